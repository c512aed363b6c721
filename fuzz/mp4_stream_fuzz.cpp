// Fuzz target: the MP4 reader's memory input (the consumer of an MP4
// stream) and the box dumper.
//
// The first input byte chooses the piece size the rest is queued in, so
// boxes cut at every buffer boundary are explored.  mp4_get_mdat must never
// hand out bytes outside the queued buffer, and mp4_buf_take never reports
// more than was queued.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = 16 + (size_t)data[0] * 13;
    data++;
    size--;
    mp4_muxer *m = mp4_create_reader();
    std::vector<uint8_t> buf;
    size_t fed = 0;
    for (int rounds = 0; rounds < 4096; rounds++) {
        // Unconsumed bytes stay at the front; new bytes are added behind.
        size_t add = std::min(piece, size - fed);
        buf.insert(buf.end(), data + fed, data + fed + add);
        fed += add;
        if (buf.empty())
            break;
        mp4_buf_put(m, buf.data(), buf.size());
        for (int k = 0; k < 256; k++) {
            const uint8_t *payload = nullptr;
            size_t n = 0;
            if (mp4_get_mdat(m, &payload, &n) != 0)
                break;
            if (payload < buf.data() || payload + n > buf.data() + buf.size())
                abort();
            for (uint32_t id = 1; id < 3; id++)
                mp4_track_next_timestamp(m, id);
        }
        size_t used = mp4_buf_take(m);
        if (used > buf.size())
            abort();
        buf.erase(buf.begin(), buf.begin() + (ptrdiff_t)used);
        if (mp4_has_error(m) || (used == 0 && add == 0))
            break;
    }
    mp4_delete(m);
    return 0;
}
