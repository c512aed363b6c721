// Walks arbitrary bytes as a run of ADTS frames the way the sound playback
// thread walks a record: parse a header, check its length against what is
// left, step over the frame.  Every header the parser accepts must describe
// itself consistently.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/audio_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
        AdtsHeader h;
        if (adts_parse_header(rest, &h) != 0) {
            rest = rest.subspan(1);
            continue;
        }
        if (h.header_length != 7 && h.header_length != 9)
            abort();
        if (h.frame_length < h.header_length || h.frame_length > 8191)
            abort();
        if (h.sf_index < 0 || h.sf_index > 15 || h.channels < 0 || h.channels > 7)
            abort();
        if ((size_t)h.frame_length > rest.size())
            break;
        rest = rest.subspan((size_t)h.frame_length);
    }
    return 0;
}
