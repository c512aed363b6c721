// Fuzz target: the keyframe test that the file playback runs over access
// units read from recorded files.  The first byte picks the format.
#include <cstddef>
#include <cstdint>

#include "media/video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const int formats[4] = {2, 10, 16, 3};
    is_keyframe(data + 1, size - 1, formats[data[0] & 3]);
    return 0;
}
