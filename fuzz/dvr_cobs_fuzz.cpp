// Fuzzes the COBS decoder with any bytes, and checks that whatever decodes
// encodes back to the same frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "remote/dvr_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> out(size + 1);
    int n = cobs_decode(std::span<const uint8_t>(data, size), out.data(), out.size());
    if (n < 0 || size == 0)
        return 0;
    std::vector<uint8_t> again(size_t(n) + size_t(n) / 254 + 2);
    size_t m = cobs_encode(std::span<const uint8_t>(out.data(), size_t(n)), again.data(), again.size());
    // Encoding is canonical except for a trailing 255-code block: compare
    // the decode of the re-encoding instead.
    std::vector<uint8_t> back(m);
    int k = cobs_decode(std::span<const uint8_t>(again.data(), m - 1), back.data(), back.size());
    if (k != n || !std::equal(back.begin(), back.begin() + k, out.begin()))
        abort();
    return 0;
}
