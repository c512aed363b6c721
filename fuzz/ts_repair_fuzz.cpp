// Fuzz target: the end-of-file judgement of MPEG-TS recordings over a
// hostile file found on a drive.
//
// The first input byte chooses where the window read from the end of the
// file begins (in whole packets), the rest is the file.  The length to keep
// must lie inside the file, end on a packet boundary unless the file is
// judged whole, and a file judged whole keeps every byte.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "container/ts_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t packets = data[0];
    data++;
    size--;
    size_t from = packets * 188 <= size ? packets * 188 : 0;
    std::span<const uint8_t> tail(data + from, size - from);
    uint64_t keep = 0;
    int r = ts_repair_check(tail, from, size, &keep);
    if (keep > size)
        abort();
    if (r == TS_REPAIR_FINISHED && keep != size)
        abort();
    if (r == TS_REPAIR_CUT && (keep % 188 || keep >= size))
        abort();
    if (r == TS_REPAIR_EMPTY && keep != 0)
        abort();
    return 0;
}
