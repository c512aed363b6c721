// Feeds arbitrary bytes to the unpacking of a custom web content zip.  It
// must never read past the input, never unpack more than its bound, and
// every member it accepts must have a name that stays in the web root.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    std::vector<CustomZipEntry> entries;
    constexpr size_t kBound = 1u << 20;
    if (customzip_parse(std::span<const uint8_t>(copy.data(), copy.size()), kBound, &entries))
        return 0;
    size_t total = 0;
    for (const auto &e : entries) {
        total += e.data.size();
        std::string n = "/" + e.name + "/";
        if (e.name.empty() || e.name[0] == '/' || n.find("/../") != std::string::npos ||
            (e.mode & ~0777u) != 0)
            abort();
    }
    if (total > kBound)
        abort();
    return 0;
}
