// PNG files held in memory, decoded row by row through libpng 1.6: the one
// PNG reader of the system.  The overlay image loader turns the rows into
// run-length code (overlay_image.cpp); the on-screen display's image layers
// turn them into its planes (ui/osd_image.cpp).
//
// Bounds: libpng reads only through a memory reader that never passes the
// end of the bytes.  The header is read and its sides checked (1 to max_side,
// also libpng's own limits) before the sink hears of the image and before any
// pixel buffer exists; an ancillary chunk is held to PNG_DECODE_CHUNK_MAX
// bytes once inflated.  Rows are handed over one at a time, top first, as
// 8-bit RGB or RGBA from one row buffer; only an interlaced image is held
// whole, as its rows are complete after the last pass only.
//
// Accepted: colour types 2 (RGB), 6 (RGBA) and 4 (grey with alpha, handed
// over as RGBA), not interlaced.  PNG_DECODE_ANY_COLOUR adds grey (as RGB)
// and palettes (as RGB), any bit depth, and transparency chunks (as RGBA);
// PNG_DECODE_INTERLACED adds interlaced images.  16-bit samples are cut to
// their high byte.  Refusals log "unsupported png width=%d height=%d
// bitDepth=%d colorType=%d"; libpng's messages are logged as "png warning:
// %s" and "png error: %s".  A pure function of its bytes and the sink, so
// the fuzz target (fuzz/overlay_image_fuzz.cpp) calls it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Largest inflated ancillary chunk (text, colour profile) taken.
#define PNG_DECODE_CHUNK_MAX (1u << 20)

enum : unsigned {
    PNG_DECODE_ANY_COLOUR = 1u,
    PNG_DECODE_INTERLACED = 2u,
};

struct PngImageInfo {
    uint32_t width = 0, height = 0;
    unsigned channels = 0;   // of the rows handed over: 3 (RGB) or 4 (RGBA)
    int colour_type = 0;     // as the file gives them
    int bit_depth = 0;
};

// Where the image goes.  begin hears the checked header once, before any
// row; row gets rows 0 to height - 1 in order, width x channels bytes each.
// Either returns 0 to go on, or non-zero to end the decode (a failure).
struct PngRowSink {
    void *ctx;
    int (*begin)(void *ctx, const PngImageInfo &info);
    int (*row)(void *ctx, uint32_t y, const uint8_t *pixels);
};

// Decodes data (flags PNG_DECODE_*) into the sink.  0 when every row was
// handed over, -1 otherwise (not a PNG, cut, damaged, refused, a side of 0
// or over max_side, no memory, or the sink said stop).
int png_decode_rows(std::span<const uint8_t> data, uint32_t max_side, unsigned flags, const PngRowSink &sink);
