// Fuzzes the OSD run-length decoder: the first two bytes choose the planes'
// size, the rest is the stream.  The planes are exactly their size, so a
// write past them is caught by the sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ui/osd_rle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int w = data[0] % 64 + 1, h = data[1] % 64 + 1;
    std::vector<uint16_t> colour((size_t)w * h);
    std::vector<uint8_t> attr(((size_t)w * h + 1) / 2);
    OsdRleState s{colour.data(), attr.data(), w, h, 0, 7, 0};
    size_t used = osd_rle_decode(data + 2, size - 2, &s);
    if (used > size - 2 || s.pos > (size_t)w * h)
        abort();
    return 0;
}
