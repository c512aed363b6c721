// Overlay image files turned into run-length code: PNG through the one PNG
// decoder (png_decode.h, row by row from memory) and BMP (parsed through
// bmp.h).
//
// Both check every size before using it: widths and heights up to 4096,
// products in 64 bits, BMP pixel data inside the file with rows at their
// padded stride, negative BMP heights as top-down images.  Only one row of
// pixels is held at a time, on the heap; the loader yields the processor
// every 32 rows so a large image does not hold it.
//
// Accepted: PNG colour types 2 (RGB), 6 (RGBA) and 4 (grey with alpha),
// 16-bit samples stripped to 8, not interlaced; BMP 24 and 32 bits,
// uncompressed, one plane.  Called by the image loader thread
// (overlay_message.cpp) and the fuzz targets.
#include <sched.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "video_overlay/bmp.h"
#include "video_overlay/overlay_internal.h"
#include "video_overlay/png_decode.h"

namespace {

// ---- PNG: rows into run-length code as they come

struct RlePng {
    RleCanvas *canvas;
    unsigned channels;
};

int rle_png_begin(void *ctx, const PngImageInfo &info)
{
    auto *r = static_cast<RlePng *>(ctx);
    r->channels = info.channels;
    return rle_init(r->canvas, info.width, info.height);
}

int rle_png_row(void *ctx, uint32_t y, const uint8_t *pixels)
{
    auto *r = static_cast<RlePng *>(ctx);
    if (y % 32 == 0)
        sched_yield();
    return r->channels == 4 ? rle_encode_rgba_row(r->canvas, pixels) : rle_encode_rgb_row(r->canvas, pixels);
}

} // namespace

int png_decode_rle(const uint8_t *data, size_t length, RleCanvas *canvas)
{
    if (!data || !canvas)
        return -1;
    RlePng r{canvas, 0};
    PngRowSink sink{&r, rle_png_begin, rle_png_row};
    if (png_decode_rows(std::span<const uint8_t>(data, length), OVERLAY_IMAGE_MAX_SIDE, 0, sink) != 0)
        return -1;
    return rle_finish(canvas);
}

int bmp_decode_rle(const uint8_t *data, size_t length, RleCanvas *canvas)
{
    BmpLayout l;
    if (bmp_read_layout(data, length, OVERLAY_IMAGE_MAX_SIDE, &l) != 0)
        return -1;
    if (rle_init(canvas, l.width, l.height) != 0)
        return -1;
    std::vector<uint8_t> row;
    try {
        row.resize((size_t)l.width * 4);
    } catch (...) {
        return -1;
    }
    for (uint32_t r = 0; r < l.height; r++) {
        if (r % 32 == 0)
            sched_yield();
        const uint8_t *p = bmp_row(l, r);
        int rc;
        if (l.bytes_per_pixel == 4) {
            for (uint32_t i = 0; i < l.width; i++) {
                uint8_t *q = &row[4 * (size_t)i];
                q[0] = p[4 * i + 2];
                q[1] = p[4 * i + 1];
                q[2] = p[4 * i];
                q[3] = l.alpha ? p[4 * i + 3] : 255;
            }
            rc = rle_encode_rgba_row(canvas, row.data());
        } else {
            for (uint32_t i = 0; i < l.width; i++) {
                uint8_t *q = &row[3 * (size_t)i];
                q[0] = p[3 * i + 2];
                q[1] = p[3 * i + 1];
                q[2] = p[3 * i];
            }
            rc = rle_encode_rgb_row(canvas, row.data());
        }
        if (rc != 0)
            return -1;
    }
    return rle_finish(canvas);
}
