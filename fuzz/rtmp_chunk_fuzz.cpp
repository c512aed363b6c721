// Fuzzes what an RTMP player sends after the handshake: chunk headers and
// payloads (split into reads of a size the first byte picks, as a socket
// would deliver them), the messages they reassemble to, and the AMF0
// values of command messages, read the way the server reads them.  The
// reader draws on a small shared pool, which holds exactly what the reader
// set aside and is whole again once the reader is released.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"

static void read_values(std::span<const uint8_t> body)
{
    AmfReader r{body};
    AmfValue v;
    AmfValue prop;
    while (!r.at_end()) {
        size_t before = r.pos;
        amf_object_get(&r, "app", &prop);
        if (amf_read(&r, &v) != 0) {
            if (r.pos != before)
                __builtin_trap(); // a refused value moves nothing
            break;
        }
        if (r.pos <= before || r.pos > body.size())
            __builtin_trap();
        if ((v.type == AMF0_STRING || v.type == AMF0_LONG_STRING) &&
            (v.text.data() < reinterpret_cast<const char *>(body.data()) ||
             v.text.data() + v.text.size() > reinterpret_cast<const char *>(body.data() + body.size())))
            __builtin_trap();
    }
}

static int on_message(void *, const RtmpMessage &m)
{
    if (m.body.size() != m.header.length || m.header.length > RTMP_MAX_MESSAGE)
        __builtin_trap();
    if (m.header.type == RTMP_MSG_AMF0_COMMAND || m.header.type == RTMP_MSG_AMF0_DATA)
        read_values(m.body);
    else if (m.header.type == RTMP_MSG_AMF3_COMMAND && !m.body.empty())
        read_values(m.body.subspan(1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t step = size_t(data[0]) * 4 + 1;
    std::span<const uint8_t> in(data + 1, size - 1);
    read_values(in);
    RtmpChunkPool pool;
    pool.limit = 64 * 1024;
    RtmpChunkReader reader;
    reader.pool = &pool;
    std::vector<uint8_t> pending;
    for (size_t pos = 0; pos < in.size(); pos += step) {
        std::span<const uint8_t> piece = in.subspan(pos, std::min(step, in.size() - pos));
        pending.insert(pending.end(), piece.begin(), piece.end());
        long used = rtmp_chunk_parse(&reader, pending, on_message, nullptr);
        if (used < 0)
            break;
        if (size_t(used) > pending.size())
            __builtin_trap();
        pending.erase(pending.begin(), pending.begin() + used);
        if (pending.size() >= RTMP_MAX_CHUNK_HEADER)
            __builtin_trap(); // only part of a chunk header is ever left over
        if (reader.chunk_size < 1 || reader.chunk_size > RTMP_MAX_CHUNK_SIZE || reader.buffered > RTMP_MAX_MESSAGE)
            __builtin_trap();
        if (pool.used.load() > pool.limit || pool.used.load() != reader.charged)
            __builtin_trap();
    }
    rtmp_chunk_release(&reader);
    if (pool.used.load() != 0 || reader.buffered != 0 || reader.declared != 0)
        __builtin_trap();
    return 0;
}
