// Run-length overlay images: the writer that turns pixel rows into the code,
// and the blitters that paint a coded layer into a frame.
//
// The code holds 16 levels a pixel: a run is one byte, value in the high
// nibble and count (1..15) in the low one, or for 16..271 pixels a byte with
// count 0 followed by count - 16.  Only transparent runs (value 0) continue
// into the next row.  There is no terminator: an image ends after width x
// height pixels, and the blitters never read past the payload's length, so
// a short or hostile payload just ends the image early.  Runs that reach
// past a row's end are cut there; layers are clipped to the frame.
//
// The writer is used by the image loader (overlay_image.cpp); the blitters
// by the compositor (overlay_frame.cpp).
#include <cstring>

#include "video_overlay/overlay_internal.h"

namespace {

constexpr uint32_t kLongRun = 271;

// lut[v][c]: a value of an "RLE " image applied to one luma byte (yuv) or
// one colour byte (rgb).
struct RleTables {
    uint8_t yuv[16][256];
    uint8_t rgb[16][256];
    constexpr RleTables() : yuv{}, rgb{}
    {
        for (int c = 0; c < 256; c++) {
            int shade[7] = {c, c - (c >> 3), c - (c >> 2), (c >> 1) + (c >> 3), c >> 1,
                            (c >> 1) - (c >> 3), c >> 2};
            for (int v = 0; v < 7; v++)
                yuv[v][c] = rgb[v][c] = (uint8_t)shade[v];
            yuv[7][c] = 16;
            rgb[7][c] = 0;
            for (int g = 0; g < 8; g++) {
                yuv[8 + g][c] = (uint8_t)(43 + 28 * g);
                rgb[8 + g][c] = (uint8_t)(31 + 32 * g);
            }
        }
    }
};
constexpr RleTables kRle;

uint16_t rle565(unsigned v, uint16_t p)
{
    switch (v) {
    case 0: return p;
    case 1: return (uint16_t)(p - ((p & 0xc718) >> 3));
    case 2: return (uint16_t)(p - ((p & 0xe79c) >> 2));
    case 3: return (uint16_t)(((p & 0xf7de) >> 1) + ((p & 0xc718) >> 3));
    case 4: return (uint16_t)((p & 0xf7de) >> 1);
    case 5: return (uint16_t)(((p & 0xf7de) >> 1) - ((p & 0xc718) >> 3));
    case 6: return (uint16_t)((p & 0xe79c) >> 2);
    case 7: return 0;
    default: {
        unsigned g = v - 8;
        return (uint16_t)((3 + 4 * g) << 11 | (7 + 8 * g) << 5 | (3 + 4 * g));
    }
    }
}

// blend[v][Y]: an RLEA level v over luma Y at the layer's opacity, made
// once a layer so that a pixel costs a table read instead of a multiply.
using BlendTable = uint8_t[16][256];

void make_blend(BlendTable &t, uint32_t z)
{
    for (uint32_t v = 0; v < 16; v++)
        for (uint32_t y = 0; y < 256; y++)
            t[v][y] = (uint8_t)((16 * v * z + y * (8 - z)) >> 3);
}

// Paints `count` pixels of value v starting at pixel px of a frame row.
void paint_run(const OverlayFrame &f, uint8_t *row, uint32_t px, uint32_t count, unsigned v,
               uint32_t type, const BlendTable &blend)
{
    if (type == OVERLAY_LAYER_RLEA) {
        uint32_t step = f.layout == OVERLAY_LAYOUT_UYVY ? 2 : 1;
        uint8_t *p = row + (size_t)px * step + (step - 1);
        const uint8_t *t = blend[v];
        for (uint32_t i = 0; i < count; i++, p += step)
            *p = t[*p];
        return;
    }
    switch (f.layout) {
    case OVERLAY_LAYOUT_420SP:
    case OVERLAY_LAYOUT_GRAY: {
        uint8_t *p = row + px;
        const uint8_t *t = kRle.yuv[v];
        for (uint32_t i = 0; i < count; i++)
            p[i] = t[p[i]];
        break;
    }
    case OVERLAY_LAYOUT_UYVY: {
        uint8_t *p = row + 2 * (size_t)px + 1;
        const uint8_t *t = kRle.yuv[v];
        for (uint32_t i = 0; i < count; i++)
            p[2 * i] = t[p[2 * i]];
        break;
    }
    case OVERLAY_LAYOUT_RGB24: {
        uint8_t *p = row + 3 * (size_t)px;
        const uint8_t *t = kRle.rgb[v];
        for (uint32_t i = 0; i < 3 * count; i++)
            p[i] = t[p[i]];
        break;
    }
    case OVERLAY_LAYOUT_RGB565: {
        uint8_t *p = row + 2 * (size_t)px;
        for (uint32_t i = 0; i < count; i++) {
            uint16_t w;
            std::memcpy(&w, p + 2 * i, 2);
            w = rle565(v, w);
            std::memcpy(p + 2 * i, &w, 2);
        }
        break;
    }
    default:
        break;
    }
}

bool has_blitter(uint32_t layout, uint32_t type)
{
    bool luma = layout == OVERLAY_LAYOUT_420SP || layout == OVERLAY_LAYOUT_GRAY ||
                layout == OVERLAY_LAYOUT_UYVY;
    if (type == OVERLAY_LAYER_RLE)
        return luma || layout == OVERLAY_LAYOUT_RGB24 || layout == OVERLAY_LAYOUT_RGB565;
    return type == OVERLAY_LAYER_RLEA && luma;
}

} // namespace

int rle_init(RleCanvas *c, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > OVERLAY_IMAGE_MAX_SIDE || height > OVERLAY_IMAGE_MAX_SIDE)
        return -1;
    try {
        c->buffer.assign((size_t)width * height, 0);
    } catch (...) {
        return -1;
    }
    c->written = 0;
    c->width = width;
    c->height = height;
    c->run_count = 0;
    c->run_value = 0;
    return 0;
}

int rle_put_run(RleCanvas *c, uint8_t value, uint32_t count)
{
    if (c->run_count >= 1) {
        size_t need = c->run_count < 16 ? 1 : 2;
        // The code is never longer than one byte a pixel; a canvas that
        // would overflow was fed more pixels than it was made for.
        if (c->written + need > c->buffer.size())
            return -1;
        if (c->run_count < 16) {
            c->buffer[c->written++] = (uint8_t)(c->run_value | c->run_count);
        } else {
            c->buffer[c->written++] = c->run_value;
            c->buffer[c->written++] = (uint8_t)(c->run_count - 16);
        }
    }
    c->run_value = value & 0xf0;
    c->run_count = count;
    return 0;
}

namespace {

int put_pixel(RleCanvas *c, uint8_t value)
{
    if (value == c->run_value && c->run_count >= 1 && c->run_count < kLongRun) {
        c->run_count++;
        return 0;
    }
    return rle_put_run(c, value, 1);
}

// Only transparent runs cross a row end.
int end_row(RleCanvas *c)
{
    return c->run_count && c->run_value ? rle_put_run(c, 0, 0) : 0;
}

uint32_t luma16(const uint8_t *p)
{
    return 19595u * p[0] + 38469u * p[1] + 7471u * p[2];
}

} // namespace

int rle_encode_rgba_row(RleCanvas *c, const uint8_t *row)
{
    for (uint32_t i = 0; i < c->width; i++, row += 4) {
        uint32_t y = luma16(row);
        uint8_t a = row[3], v;
        if (c->type == OVERLAY_LAYER_RLE) {
            if (a == 0 || (y >> 17) <= 15)
                v = (uint8_t)((a >> 1) & 0x70);
            else
                v = (uint8_t)(0x80 | ((y >> 17) & 0x70));
        } else {
            v = a <= 16 ? 0 : (uint8_t)((y >> 16) & 0xf0);
            if (a > 16 && v == 0)
                v = 0x10; // opaque black stays visible
        }
        if (put_pixel(c, v) != 0)
            return -1;
    }
    return end_row(c);
}

int rle_encode_rgb_row(RleCanvas *c, const uint8_t *row)
{
    for (uint32_t i = 0; i < c->width; i++, row += 3) {
        uint32_t y = luma16(row);
        uint8_t v;
        if (c->type == OVERLAY_LAYER_RLE) {
            v = (uint8_t)(0x80 + ((y >> 17) & 0x70));
        } else {
            v = (uint8_t)((y >> 16) & 0xf0);
            if (v == 0)
                v = 0x10;
        }
        if (put_pixel(c, v) != 0)
            return -1;
    }
    return end_row(c);
}

int rle_finish(RleCanvas *c)
{
    if (rle_put_run(c, 0, 0) != 0)
        return -1;
    c->buffer.resize(c->written);
    c->buffer.shrink_to_fit();
    return 0;
}

void overlay_blit_layer(const OverlayFrame &f, const OverlayLayer &l)
{
    if (!f.data || !l.data || l.width == 0 || l.height == 0 || !has_blitter(f.layout, l.type))
        return;
    const uint32_t fw = overlay_frame_width(f);
    const uint32_t z = l.z > 8 ? 8 : l.z;
    if (fw == 0 || f.height == 0)
        return;
    BlendTable blend;
    if (l.type == OVERLAY_LAYER_RLEA)
        make_blend(blend, z);
    const uint8_t *code = l.data.get();
    const size_t length = l.length;
    // Image row r lands on frame row y + r; columns likewise.
    const int64_t x0 = l.x, y0 = l.y;
    uint32_t row = 0, col = 0;
    size_t i = 0;
    while (i < length && row < l.height) {
        uint8_t b = code[i++];
        unsigned v = b >> 4;
        uint32_t n = b & 15;
        if (n == 0) {
            if (i >= length)
                break; // a long run cut off by the payload's end
            n = (uint32_t)code[i++] + 16;
        }
        if (v == 0) {
            // Transparent: may run on into the next rows.
            uint64_t pos = (uint64_t)col + n;
            row += (uint32_t)(pos / l.width);
            col = (uint32_t)(pos % l.width);
            continue;
        }
        uint32_t k = n < l.width - col ? n : l.width - col; // cut at the row end
        int64_t fy = y0 + row;
        if (fy >= (int64_t)f.height)
            break; // every later row is lower still
        if (fy >= 0) {
            int64_t a = x0 + col, e = a + k;
            if (a < 0)
                a = 0;
            if (e > (int64_t)fw)
                e = fw;
            if (a < e)
                paint_run(f, f.data + (size_t)fy * f.line_length, (uint32_t)a, (uint32_t)(e - a), v,
                          l.type, blend);
        }
        col += k;
        if (col == l.width) {
            col = 0;
            row++;
        }
    }
}
