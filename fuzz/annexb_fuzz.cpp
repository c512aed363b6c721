// The Annex B scanner over any bytes: every start code it reports is one, it
// misses none that a byte-by-byte walk finds, and the units it cuts lie
// inside the input one after another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> b(data, size);
    size_t from = 0;
    for (;;) {
        size_t found = annexb_find_start_code(b, from);
        size_t walk = from;
        while (walk + 3 <= size && !(b[walk] == 0 && b[walk + 1] == 0 && b[walk + 2] == 1))
            walk++;
        if (walk + 3 > size)
            walk = size;
        if (found != walk)
            abort();
        if (found >= size)
            break;
        from = found + 1;
    }
    size_t pos = 0, code_at = 0, last_end = 0;
    std::span<const uint8_t> unit;
    while (annexb_next_unit(b, pos, unit, code_at)) {
        size_t start = size_t(unit.data() - data);
        if (code_at < last_end || start < code_at + 3 || start + unit.size() != pos || pos > size)
            abort();
        last_end = pos;
    }
    return 0;
}
