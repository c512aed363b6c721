// The glyph painter: paints an expanded text into a frame in one of the six
// styles, for every pixel layout.
//
// A text row is first turned into one bit a pixel for the whole span of its
// line, then painted by layout.  Luma planes (4:2:0 semi-planar, grey) change
// only luma bytes through a per-style table; UYVY writes whole pixel-pair
// words where the style gives the pair a fixed colour (white on black, black
// on white, two text pixels over a dimmed background) so that the text has
// neutral chroma, and only luma bytes otherwise; the RGB layouts paint each
// pixel grey.  Every write is bounded by the frame: a line that would pass
// the bottom or the right edge is not painted.  Called by the compositor
// (overlay_frame.cpp) with the channel's lock held.
#include <array>
#include <cstring>

#include "video_overlay/overlay_internal.h"

namespace {

constexpr uint8_t kWhite = 239, kBlack = 16;
constexpr int kStyles = 6;
constexpr uint32_t kSpanMax = (OVERLAY_TEXT_SIZE - 1) * 16;

// lut[style][bit][Y]: the new luma of a pixel.
struct StyleTable {
    uint8_t lut[kStyles][2][256];
    constexpr StyleTable() : lut{}
    {
        for (int y = 0; y < 256; y++) {
            uint8_t v = (uint8_t)y;
            uint8_t bg[kStyles] = {kBlack, v, (uint8_t)((v & 0xfe) >> 1), (uint8_t)((v & 0xfc) >> 2), v,
                                   kWhite};
            uint8_t fg[kStyles] = {kWhite, kWhite, kWhite, kWhite, kBlack, kBlack};
            for (int s = 0; s < kStyles; s++) {
                lut[s][0][y] = bg[s];
                lut[s][1][y] = fg[s];
            }
        }
    }
};
constexpr StyleTable kStyle;

uint16_t grey565(uint8_t g)
{
    return (uint16_t)((g & 0xf8) << 8 | (g & 0xfc) << 3 | g >> 3);
}

uint16_t style565(int style, int bit, uint16_t p)
{
    if (bit)
        return grey565(style >= 4 ? kBlack : kWhite);
    switch (style) {
    case 0: return grey565(kBlack);
    case 2: return (uint16_t)((p & 0xf7de) >> 1);
    case 3: return (uint16_t)((p & 0xe79c) >> 2);
    case 5: return grey565(kWhite);
    default: return p;
    }
}

// One pixel pair of UYVY (both pixels inside the text).
void paint_pair(uint8_t *q, int style, int b0, int b1)
{
    const auto &t = kStyle.lut[style];
    bool whole = style == 0 || style == 5 || ((style == 2 || style == 3) && b0 && b1);
    if (whole) {
        q[0] = 128;
        q[2] = 128;
    }
    q[1] = t[b0][q[1]];
    q[3] = t[b1][q[3]];
}

// Paints one pixel row of a text line: bits[i] for pixel x + i.
void paint_span(const OverlayFrame &f, uint8_t *row, uint32_t x, const uint8_t *bits, uint32_t n,
                int style)
{
    const auto &t = kStyle.lut[style];
    switch (f.layout) {
    case OVERLAY_LAYOUT_420SP:
    case OVERLAY_LAYOUT_GRAY: {
        uint8_t *p = row + x;
        for (uint32_t i = 0; i < n; i++)
            p[i] = t[bits[i]][p[i]];
        break;
    }
    case OVERLAY_LAYOUT_UYVY: {
        uint32_t i = 0;
        if (x & 1) { // the first pixel's pair partner is not text: luma only
            row[2 * x + 1] = t[bits[0]][row[2 * x + 1]];
            i = 1;
        }
        for (; i + 1 < n; i += 2)
            paint_pair(row + 2 * (x + i), style, bits[i], bits[i + 1]);
        if (i < n)
            row[2 * (x + i) + 1] = t[bits[i]][row[2 * (x + i) + 1]];
        break;
    }
    case OVERLAY_LAYOUT_RGB24: {
        uint8_t *p = row + 3 * x;
        for (uint32_t i = 0; i < 3 * n; i++)
            p[i] = t[bits[i / 3]][p[i]];
        break;
    }
    case OVERLAY_LAYOUT_RGB565: {
        uint8_t *p = row + 2 * x;
        for (uint32_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            v = style565(style, bits[i], v);
            std::memcpy(p + 2 * i, &v, 2);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

uint32_t overlay_layout_bytes(uint32_t layout)
{
    switch (layout) {
    case OVERLAY_LAYOUT_420SP:
    case OVERLAY_LAYOUT_GRAY: return 1;
    case OVERLAY_LAYOUT_UYVY:
    case OVERLAY_LAYOUT_RGB565: return 2;
    case OVERLAY_LAYOUT_RGB24: return 3;
    default: return 0;
    }
}

uint32_t overlay_frame_width(const OverlayFrame &frame)
{
    uint32_t bpp = overlay_layout_bytes(frame.layout);
    return bpp ? frame.line_length / bpp : 0;
}

void overlay_paint_text(const OverlayFrame &f, uint32_t x, uint32_t y, const char *text, int font,
                        int style, uint32_t chars_per_line)
{
    if (!f.data || !text || font < 1 || font > 2 || style < 0 || style >= kStyles)
        return;
    const uint32_t gw = overlay_glyph_width(font), gh = overlay_glyph_height(font);
    const uint32_t width = overlay_frame_width(f);
    if (width == 0 || x >= width)
        return;
    uint32_t fit = (width - x) / gw;
    if (chars_per_line > fit)
        chars_per_line = fit;
    std::array<uint8_t, kSpanMax> bits;

    const char *line = text;
    for (uint32_t top = y;; top += gh) {
        const char *end = std::strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : std::strlen(line);
        if (top > f.height || f.height - top < gh)
            return; // this line and every later one would pass the bottom
        uint32_t n = (uint32_t)(len < chars_per_line ? len : chars_per_line);
        if (n * gw > kSpanMax)
            n = kSpanMax / gw;
        for (uint32_t r = 0; r < gh && n; r++) {
            for (uint32_t k = 0; k < n; k++) {
                uint32_t row = overlay_glyph_row(font, (uint8_t)line[k], r);
                for (uint32_t b = 0; b < gw; b++)
                    bits[k * gw + b] = (uint8_t)(row >> (gw - 1 - b) & 1);
            }
            paint_span(f, f.data + (size_t)(top + r) * f.line_length, x, bits.data(), n * gw, style);
        }
        if (!end)
            return;
        line = end + 1;
    }
}
