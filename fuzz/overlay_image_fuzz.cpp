// Fuzzes the overlay image decoders: the input is tried as a PNG and as a
// BMP; whatever decodes is painted as an RLEA layer into a small frame, so
// the code the decoders write must also be code the blitter accepts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "video_overlay/overlay_internal.h"

namespace {

void paint(RleCanvas &c)
{
    static std::vector<uint8_t> frame(96 * 64, 0x80);
    auto bytes = std::make_unique<uint8_t[]>(c.buffer.size() + 1);
    std::memcpy(bytes.get(), c.buffer.data(), c.buffer.size());
    OverlayLayer l{};
    l.data = OverlayPayload(std::move(bytes));
    l.length = (uint32_t)c.buffer.size();
    l.x = -3;
    l.y = -2;
    l.width = c.width;
    l.height = c.height;
    l.z = 5;
    l.type = OVERLAY_LAYER_RLEA;
    overlay_blit_layer(OverlayFrame{frame.data(), 96, 64, OVERLAY_LAYOUT_GRAY}, l);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RleCanvas png, bmp;
    if (png_decode_rle(data, size, &png) == 0)
        paint(png);
    if (bmp_decode_rle(data, size, &bmp) == 0)
        paint(bmp);
    return 0;
}
