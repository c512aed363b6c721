// Feeds arbitrary bytes to the check of a Wi-Fi archive found on a drive.
// The check must never read past the bytes given, whatever the header
// sizes claim, and must accept only archives whose members stay inside.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recording/filesys_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's length, so that a read past it is
    // caught by the sanitizers.
    std::vector<uint8_t> copy(data, data + size);
    int r = filesys_tar_check(copy.empty() ? nullptr : copy.data(), copy.size());
    if (r != 0 && r != -1)
        abort();
    return 0;
}
