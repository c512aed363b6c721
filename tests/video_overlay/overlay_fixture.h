// Small image files for the overlay tests, fuzz seeds and benchmarks: PNGs
// written with libpng (any colour type, depth and interlace) and BMPs
// written byte by byte.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace overlay_fixture {

inline void png_write_memory(png_structp png, png_bytep data, png_size_t n)
{
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

inline void png_no_flush(png_structp) {}

// pixels: height rows of width x samples-per-pixel samples, each sample one
// byte (depth 8), two big-endian bytes (depth 16) or packed in bytes (depths
// 1, 2, 4).  Palette images get a grey palette of 256 entries.  trns, when
// given, is the transparency chunk: the alpha of the first palette entries,
// or the one transparent grey level or red, green, blue (8-bit samples).
inline std::vector<uint8_t> make_png(uint32_t width, uint32_t height, int colour, int depth,
                                     const std::vector<uint8_t> &pixels, bool interlaced = false,
                                     const std::vector<uint8_t> &trns = {})
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_write_memory, png_no_flush);
    png_set_IHDR(png, info, width, height, depth, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_color pal[256];
        for (int i = 0; i < 256; i++)
            pal[i] = png_color{(png_byte)i, (png_byte)i, (png_byte)i};
        png_set_PLTE(png, info, pal, 256);
    }
    if (!trns.empty()) {
        png_color_16 key{};
        key.gray = trns[0];
        key.red = trns[0];
        key.green = trns.size() > 1 ? trns[1] : 0;
        key.blue = trns.size() > 2 ? trns[2] : 0;
        png_set_tRNS(png, info, trns.data(), colour == PNG_COLOR_TYPE_PALETTE ? (int)trns.size() : 0, &key);
    }
    png_write_info(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(height);
    for (uint32_t r = 0; r < height; r++)
        rows[r] = const_cast<png_bytep>(pixels.data() + r * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v[at + i] = (uint8_t)(x >> (8 * i));
}

// A BMP of rgba pixels (top row first), 24 or 32 bits, rows padded to 4
// bytes unless pad is false; a negative height stores the rows top-down.
inline std::vector<uint8_t> make_bmp(int32_t width, int32_t height, int bits,
                                     const std::vector<uint8_t> &rgba, bool pad = true)
{
    uint32_t h = height < 0 ? -height : height;
    uint32_t row = width * (bits / 8), stride = pad ? (row + 3) & ~3u : row;
    std::vector<uint8_t> v(54 + (size_t)stride * h, 0);
    v[0] = 'B';
    v[1] = 'M';
    put32(v, 2, (uint32_t)v.size());
    put32(v, 10, 54);
    put32(v, 14, 40);
    put32(v, 18, (uint32_t)width);
    put32(v, 22, (uint32_t)height);
    v[26] = 1;
    v[28] = (uint8_t)bits;
    for (uint32_t r = 0; r < h; r++) {
        uint32_t stored = height < 0 ? r : h - 1 - r;
        for (int32_t i = 0; i < width; i++) {
            const uint8_t *p = &rgba[((size_t)r * width + i) * 4];
            uint8_t *q = &v[54 + (size_t)stored * stride + (size_t)i * (bits / 8)];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            if (bits == 32)
                q[3] = p[3];
        }
    }
    return v;
}

} // namespace overlay_fixture
