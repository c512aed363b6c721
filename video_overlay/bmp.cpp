// Bounded reader of the BMP layout (see video_overlay/bmp.h).

#include "video_overlay/bmp.h"

#include "platform/bytes.h"

int bmp_read_layout(const uint8_t *data, size_t length, uint32_t max_side, BmpLayout *out)
{
    // 54 bytes hold the 14-byte file header and the 40-byte info header, so every fixed offset
    // read below lies inside length.
    if (!data || !out || length < 54 || data[0] != 'B' || data[1] != 'M')
        return -1;
    uint32_t offset = bytes_rl32(data + 10);
    int32_t width = (int32_t)bytes_rl32(data + 18), height = (int32_t)bytes_rl32(data + 22);
    uint16_t planes = bytes_rl16(data + 26), bits = bytes_rl16(data + 28);
    uint32_t compression = bytes_rl32(data + 30);
    if (planes != 1 || (bits != 24 && bits != 32) || compression != 0)
        return -1;
    bool top_down = height < 0;
    // Widening before negating keeps a height of INT32_MIN from overflowing.
    int64_t h = top_down ? -(int64_t)height : height;
    if (width <= 0 || h <= 0 || (uint64_t)width > max_side || (uint64_t)h > max_side)
        return -1;
    uint64_t bpp = bits / 8;
    uint64_t row_bytes = (uint64_t)width * bpp;
    // Rows are padded to a multiple of 4 bytes: three 24-bit pixels make 9 bytes and a stride of
    // 12.
    uint64_t stride = (row_bytes + 3) & ~(uint64_t)3;
    // With sides capped at max_side, this 64-bit sum cannot wrap. The last row needs no padding.
    uint64_t need = (uint64_t)offset + stride * (uint64_t)(h - 1) + row_bytes;
    if (offset < 54 || need > length)
        return -1;
    BmpLayout l;
    l.width = (uint32_t)width;
    l.height = (uint32_t)h;
    l.bytes_per_pixel = (unsigned)bpp;
    l.top_down = top_down;
    l.pixels = data + offset;
    l.stride = stride;
    if (bits == 32)
        for (uint32_t r = 0; r < l.height && !l.alpha; r++) {
            const uint8_t *p = l.pixels + stride * r;
            for (uint32_t i = 0; i < l.width && !l.alpha; i++)
                l.alpha = p[4 * (size_t)i + 3] != 0;
        }
    *out = l;
    return 0;
}
