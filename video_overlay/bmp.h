// The layout of an uncompressed 24- or 32-bit BMP file, read with bounds:
// the overlay loader and the on-screen display's image layers both decode
// pixels through it.
#pragma once

#include <cstddef>
#include <cstdint>

struct BmpLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned bytes_per_pixel = 0; // 3 (BGR) or 4 (BGRA)
    bool alpha = false;           // 32-bit with some nonzero fourth byte
    bool top_down = false;
    const uint8_t *pixels = nullptr;
    uint64_t stride = 0;
};

// Checks the headers and that every row lies inside the length (the last
// row may come without its padding).  A 32-bit file whose fourth bytes are
// all 0 was written by a tool that keeps no alpha there (the byte is
// reserved in the plain format); its alpha is false so that it shows
// opaque rather than not at all.  0, or -1 for anything else, including a
// side of 0 or over max_side.
int bmp_read_layout(const uint8_t *data, size_t length, uint32_t max_side, BmpLayout *out);

// Row r counted from the top of the picture, whichever way it is stored.
inline const uint8_t *bmp_row(const BmpLayout &l, uint32_t r)
{
    uint32_t stored = l.top_down ? r : l.height - 1 - r;
    return l.pixels + l.stride * stored;
}
