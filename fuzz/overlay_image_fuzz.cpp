// Fuzzes the overlay image decoders and the one PNG decoder under them: the
// input is tried as a PNG and as a BMP; whatever decodes is painted as an
// RLEA layer into a small frame, so the code the decoders write must also be
// code the blitter accepts.  The PNG decoder also runs in the display's mode
// (any colour, interlaced) into a sink that checks what it is handed: the
// header once and first, sides within the limit, every row once and in
// order, and all of them when it reports success.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_overlay/overlay_internal.h"
#include "video_overlay/png_decode.h"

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

// The display's limit (ui/osd_image.h).
constexpr uint32_t kMaxSide = 2048;

struct Check {
    int begins = 0;
    PngImageInfo info;
    uint32_t rows = 0;
    uint32_t sum = 0;
};

int check_begin(void *ctx, const PngImageInfo &info)
{
    auto *c = static_cast<Check *>(ctx);
    if (c->begins++ != 0 || info.width == 0 || info.height == 0 || info.width > kMaxSide ||
        info.height > kMaxSide || (info.channels != 3 && info.channels != 4))
        abort();
    c->info = info;
    return 0;
}

int check_row(void *ctx, uint32_t y, const uint8_t *pixels)
{
    auto *c = static_cast<Check *>(ctx);
    if (c->begins != 1 || y != c->rows++)
        abort();
    // Every byte of the row is read, so a row shorter than it claims shows.
    for (size_t i = 0; i < (size_t)c->info.width * c->info.channels; i++)
        c->sum += pixels[i];
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RleCanvas png, bmp;
    if (png_decode_rle(data, size, &png) == 0)
        paint(png);
    if (bmp_decode_rle(data, size, &bmp) == 0)
        paint(bmp);
    Check c;
    PngRowSink sink{&c, check_begin, check_row};
    if (png_decode_rows(std::span<const uint8_t>(data, size), kMaxSide,
                        PNG_DECODE_ANY_COLOUR | PNG_DECODE_INTERLACED, sink) == 0 &&
        c.rows != c.info.height)
        abort();
    return 0;
}
