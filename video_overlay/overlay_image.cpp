// Overlay image files: PNG (through libpng, row by row from memory) and BMP
// (parsed here) turned into run-length code.
//
// Both decoders check every size before using it: widths and heights up to
// 4096 (libpng is told the same limit), products in 64 bits, BMP pixel data
// inside the file with rows at their padded stride, negative BMP heights as
// top-down images.  Only one row of pixels is held at a time, on the heap;
// the loader yields the processor every 32 rows so a large image does not
// hold it.  libpng reports errors by longjmp: the function that calls it
// holds only plain values, and what it allocates lives in the caller.
//
// Accepted: PNG colour types 2 (RGB), 6 (RGBA) and 4 (grey with alpha),
// 16-bit samples stripped to 8, not interlaced; BMP 24 and 32 bits,
// uncompressed, one plane.  Called by the image loader thread
// (overlay_message.cpp) and the fuzz targets.
#include <png.h>
#include <sched.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "video_overlay/bmp.h"
#include "video_overlay/overlay_internal.h"

namespace {

// ---- PNG

struct PngSource {
    const uint8_t *data;
    size_t length, pos;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t want)
{
    PngSource *src = static_cast<PngSource *>(png_get_io_ptr(png));
    size_t left = src->length - src->pos;
    if (want > left) {
        // libpng asks only for what the stream says is there: running out
        // means a cut file.
        png_error(png, "unexpected end of data");
    }
    std::memcpy(out, src->data + src->pos, want);
    src->pos += want;
}

void png_on_error(png_structp png, png_const_charp message)
{
    log_printf("png error: %s\n", message);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp message)
{
    log_printf("png warning: %s\n", message);
}

struct PngDecode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource src{};
    std::vector<uint8_t> row;     // one decoded row
    std::vector<uint8_t> rgba;    // grey+alpha expanded to RGBA
    RleCanvas *canvas = nullptr;
};

// Everything that may longjmp runs here; its locals are plain values.
int png_run(PngDecode *d)
{
    png_structp png = d->png;
    png_infop info = d->info;
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_read_fn(png, &d->src, png_read_memory);
    png_set_user_limits(png, OVERLAY_IMAGE_MAX_SIDE, OVERLAY_IMAGE_MAX_SIDE);
    png_set_chunk_malloc_max(png, OVERLAY_UPLOAD_MAX);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA &&
        colour != PNG_COLOR_TYPE_GRAY_ALPHA) {
        log_printf("unsupported png width=%d height=%d bitDepth=%d colorType=%d\n", (int)width,
                   (int)height, depth, colour);
        return -1;
    }
    if (interlace != PNG_INTERLACE_NONE) {
        log_printf("png: interlaced images are not supported\n");
        return -1;
    }
    if (depth == 16)
        png_set_strip_16(png);
    png_read_update_info(png, info);
    size_t rowbytes = png_get_rowbytes(png, info);
    size_t channels = png_get_channels(png, info);
    if (channels * (size_t)width > rowbytes || rle_init(d->canvas, width, height) != 0)
        return -1;
    d->row.resize((rowbytes + 7) / 8 * 8 + 32);
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        d->rgba.resize((size_t)width * 4);
    for (png_uint_32 r = 0; r < height; r++) {
        if (r % 32 == 0)
            sched_yield();
        png_read_row(png, d->row.data(), nullptr);
        int rc;
        if (colour == PNG_COLOR_TYPE_RGB_ALPHA) {
            rc = rle_encode_rgba_row(d->canvas, d->row.data());
        } else if (colour == PNG_COLOR_TYPE_RGB) {
            rc = rle_encode_rgb_row(d->canvas, d->row.data());
        } else {
            for (png_uint_32 i = 0; i < width; i++) {
                uint8_t g = d->row[2 * i], a = d->row[2 * i + 1];
                uint8_t *p = &d->rgba[4 * (size_t)i];
                p[0] = p[1] = p[2] = g;
                p[3] = a;
            }
            rc = rle_encode_rgba_row(d->canvas, d->rgba.data());
        }
        if (rc != 0)
            return -1;
    }
    return rle_finish(d->canvas);
}

} // namespace

int png_decode_rle(const uint8_t *data, size_t length, RleCanvas *canvas)
{
    if (!data || length < 8 || png_sig_cmp(data, 0, 8) != 0)
        return -1;
    PngDecode d;
    d.src = PngSource{data, length, 0};
    d.canvas = canvas;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
    if (!d.png)
        return -1;
    d.info = png_create_info_struct(d.png);
    int rc = d.info ? png_run(&d) : -1;
    png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
    return rc == 0 ? 0 : -1;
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
