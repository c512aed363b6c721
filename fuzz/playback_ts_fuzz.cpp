// Fuzz target: the file playback's handling of a hostile .ts file: read in
// buffers as the playback thread reads it, its PES split by the
// demultiplexer, each audio PES cut into sound records of whole ADTS
// frames (never more than a record holds, never outside the PES), each
// video PES tested for a keyframe and cut into access units, and the
// keyframe index built and searched as seeks do.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/output.h"
#include "media/video.h"
#include "container/tsmux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (4 << 20))
        return 0;
    size_t chunk = 188 + size_t(data[0]) * 61;
    data++;
    size--;
    tsmux_ctx *ctx = tsmux_create();
    tsdemux_probe(ctx, data, size < chunk ? size : chunk);
    std::vector<uint8_t> buf, out(1 << 18);
    std::vector<TsKeyframe> index;
    size_t fed = 0;
    for (int guard = 0; guard < 100000; guard++) {
        size_t take = size - fed < chunk ? size - fed : chunk;
        buf.insert(buf.end(), data + fed, data + fed + take);
        fed += take;
        if (fed == size)
            ctx->dump_on_end = 1;
        long n = tsdemux_parse(ctx, TSDEMUX_ANY_PID, out.data(), out.size(), buf.data(), buf.size());
        size_t used = ctx->demux.consumed;
        if (used > buf.size() || n < 0 || (size_t)n > out.size() || ctx->demux.done_start + (size_t)(n > 0 ? n : 0) > out.size())
            abort();
        buf.erase(buf.begin(), buf.begin() + (long)used);
        if (n > 0) {
            std::span<const uint8_t> pes(out.data() + ctx->demux.done_start, (size_t)n);
            if (ctx->demux.done_pid == ctx->audio.pid) {
                for (const AacPiece &p : output_split_adts(pes, 4096, nullptr))
                    if (p.length == 0 || p.length > 4096 || p.offset + p.length > pes.size())
                        abort();
            } else {
                if (is_keyframe(pes.data(), pes.size(), 2)) {
                    if (index.empty() || ctx->demux.done_offset > index.back().offset)
                        index.push_back(TsKeyframe{ctx->demux.done_offset, (uint32_t)ctx->demux.done_pts, 0});
                    long k = output_ts_find_keyframe(index, (uint32_t)ctx->demux.done_pts);
                    if (k >= (long)index.size())
                        abort();
                }
                for (size_t off = 0; off < pes.size();) {
                    size_t u = output_access_unit(pes.subspan(off), 2, true);
                    if (u == 0 || u > pes.size() - off)
                        abort();
                    off += u;
                }
            }
            continue;
        }
        if (fed == size)
            break;
    }
    tsmux_delete(ctx);
    return 0;
}
