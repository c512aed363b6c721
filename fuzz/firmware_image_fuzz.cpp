// Feeds arbitrary bytes to the checks a firmware image passes before flash
// is touched: the plain image check and the split of a combined image.
// Neither may read past the bytes given, whatever the header sizes claim,
// and a combined image's spans must lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recording/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    std::span<const uint8_t> bytes(copy.data(), copy.size());
    FwImageHeader header;
    fw_image_check(bytes, true, &header);
    FwCombined parts;
    if (fw_combined_parse(bytes, &parts) == nullptr || parts.wifi_missing) {
        auto inside = [&](std::span<const uint8_t> s) {
            return s.empty() || (s.data() >= copy.data() && s.data() + s.size() <= copy.data() + copy.size());
        };
        if (!inside(parts.firmware) || !inside(parts.wifi))
            abort();
        fw_image_check(parts.firmware, true, &header);
    }
    return 0;
}
