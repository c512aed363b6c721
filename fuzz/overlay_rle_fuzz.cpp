// Fuzzes the run-length blitters with hostile layers: a 10-byte header gives
// the image's width, height, x, y, z and the frame layout and layer type;
// the rest is the code.  The frame is sized exactly, so any write past it
// is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "video_overlay/overlay_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    static const uint32_t layouts[5] = {OVERLAY_LAYOUT_420SP, OVERLAY_LAYOUT_UYVY,
                                        OVERLAY_LAYOUT_RGB24, OVERLAY_LAYOUT_RGB565,
                                        OVERLAY_LAYOUT_GRAY};
    uint32_t layout = layouts[(data[9] & 0x7f) % 5];
    uint32_t width = 70 + (data[9] >> 7), height = 50;
    uint32_t line = width * overlay_layout_bytes(layout);
    std::vector<uint8_t> frame((size_t)line * height, 0x80);
    OverlayLayer l{};
    l.width = (uint32_t)(data[0] | data[1] << 8);
    l.height = (uint32_t)(data[2] | data[3] << 8);
    l.x = (int16_t)(data[4] | data[5] << 8);
    l.y = (int16_t)(data[6] | data[7] << 8);
    l.z = data[8] & 0x0f;
    l.type = data[8] & 0x10 ? OVERLAY_LAYER_RLEA : OVERLAY_LAYER_RLE;
    auto bytes = std::make_unique<uint8_t[]>(size - 10 + 1);
    std::memcpy(bytes.get(), data + 10, size - 10);
    l.data = OverlayPayload(std::move(bytes));
    l.length = (uint32_t)(size - 10);
    overlay_blit_layer(OverlayFrame{frame.data(), line, height, layout}, l);
    return 0;
}
