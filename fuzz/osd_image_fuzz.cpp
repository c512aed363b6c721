// Fuzzes the decoder of images sent to the display channel (PNG and BMP
// into OSD planes): whatever the bytes, it returns, and what it accepts has
// planes of the size it reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/osd_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsdImage image;
    if (osd_image_decode(data, size, &image) == 0) {
        size_t n = (size_t)image.width * image.height;
        if (image.width <= 0 || image.height <= 0 || image.width > OSD_IMAGE_MAX_SIDE ||
            image.height > OSD_IMAGE_MAX_SIDE || image.colour.size() != n || image.attr.size() != (n + 1) / 2)
            abort();
    }
    return 0;
}
