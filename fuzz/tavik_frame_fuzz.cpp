// Fuzzes the tavik frame assembly, checks and processing: bytes from the
// port become frames that are checked and carried out (without a DVR
// client the recorder keys fail as they would with the service down); each
// reply must be a well-formed frame.
#include <cstdint>
#include <cstdlib>

#include "remote/tavik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TavikReader r;
    tavik_reader_reset(&r);
    for (size_t i = 0; i < size; i++) {
        if (!tavik_reader_feed(&r, data[i]))
            continue;
        if (r.n > TAVIK_MAX)
            abort();
        uint8_t reply[TAVIK_MAX];
        size_t n = tavik_process_frame(std::span<const uint8_t>(r.buf, r.n), reply);
        tavik_reader_reset(&r);
        if (n && (n < 7 || reply[1] != n || tavik_frame_check(std::span<const uint8_t>(reply, n)) != nullptr))
            abort();
    }
    return 0;
}
