// Fuzzes the EDID decoder with any bytes after a valid header, so that the
// fields behind it are reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ui/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> block = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    block.insert(block.end(), data, data + size);
    edid_clear_modes();
    edid_decode(block.data(), block.size());
    if (edid_mode_count() > EDID_MAX_MODES)
        abort();
    edid_decode(data, size);
    return 0;
}
