// Fuzz target: the MPEG-TS demultiplexer over hostile .ts bytes.
//
// The first two input bytes choose how the file is fed (chunk size, and one
// PID or video and audio together) and how much output room the
// demultiplexer gets, so cut packets, PES packets that outgrow the output
// and every split of a buffer are explored along with the packet contents.  Checks the promises the playback thread relies on:
// a returned PES fits the output, consumption never exceeds the buffer, and
// the parser always makes progress or asks for more data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "container/tsmux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t chunk = 64 + size_t(data[0]) * 37;
    size_t capacity = 1 + size_t(data[1]) * 97;
    data += 2;
    size -= 2;

    tsmux_ctx *ctx = tsmux_create();
    uint32_t pid = tsdemux_probe(ctx, data, size);
    if (pid == 0)
        pid = ctx->audio.pid ? ctx->audio.pid : 0x100;
    if (chunk & 1)
        pid = TSDEMUX_ANY_PID;   // video and audio from one pass
    std::vector<uint8_t> buffer, out(capacity);
    size_t at = 0;
    for (int last = 0; last < 2;) {
        if (at < size) {
            size_t n = size - at < chunk ? size - at : chunk;
            buffer.insert(buffer.end(), data + at, data + at + n);
            at += n;
        } else {
            ctx->dump_on_end = 1;
            last++;
        }
        for (;;) {
            long n = tsdemux_parse(ctx, pid, out.data(), out.size(), buffer.data(), buffer.size());
            if (n < 0 || ctx->demux.consumed > buffer.size())
                abort();
            if (n > 0 && (ctx->demux.done_start > capacity || size_t(n) > capacity - ctx->demux.done_start))
                abort();
            buffer.erase(buffer.begin(), buffer.begin() + long(ctx->demux.consumed));
            if (n == 0)
                break;
        }
        if (buffer.size() >= 2 * TS_PACKET_SIZE)
            abort();  // whole packets left behind with nothing returned
    }
    tsmux_delete(ctx);
    return 0;
}
