// PNG rows from memory through libpng: see png_decode.h.
//
// libpng reports errors by longjmp: the function that calls it (png_run)
// holds only plain values, and what it allocates lives in the caller's
// record, so nothing is skipped on the way back.

#include "video_overlay/png_decode.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "core/log.h"

namespace {

struct PngSource {
    const uint8_t *data;
    size_t length, pos;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t want)
{
    PngSource *src = static_cast<PngSource *>(png_get_io_ptr(png));
    if (want > src->length - src->pos) {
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

void png_on_warning(png_structp, png_const_charp message) { log_printf("png warning: %s\n", message); }

struct PngDecode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource src{};
    uint32_t max_side = 0;
    unsigned flags = 0;
    const PngRowSink *sink = nullptr;
    std::vector<uint8_t> pixels;   // one row, or the whole image when interlaced
};

bool resized(std::vector<uint8_t> &v, size_t n)
{
    try {
        v.resize(n);
        return true;
    } catch (...) {
        return false;
    }
}

bool colour_taken(int colour, unsigned flags)
{
    if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        return true;
    return (flags & PNG_DECODE_ANY_COLOUR) && (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE);
}

// Everything that may longjmp runs here; its locals are plain values.
int png_run(PngDecode *d)
{
    png_structp png = d->png;
    png_infop info = d->info;
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_read_fn(png, &d->src, png_read_memory);
    png_set_user_limits(png, d->max_side, d->max_side);
    png_set_chunk_malloc_max(png, PNG_DECODE_CHUNK_MAX);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (!colour_taken(colour, d->flags)) {
        log_printf("unsupported png width=%d height=%d bitDepth=%d colorType=%d\n", (int)width, (int)height, depth,
                   colour);
        return -1;
    }
    if (interlace != PNG_INTERLACE_NONE && !(d->flags & PNG_DECODE_INTERLACED)) {
        log_printf("png: interlaced images are not supported\n");
        return -1;
    }
    if (width == 0 || height == 0 || width > d->max_side || height > d->max_side)
        return -1;
    if (depth == 16)
        png_set_strip_16(png);
    if (d->flags & PNG_DECODE_ANY_COLOUR) {
        if (colour == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb(png);
        if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_tRNS_to_alpha(png);
    }
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowbytes = png_get_rowbytes(png, info);
    unsigned channels = png_get_channels(png, info);
    if ((channels != 3 && channels != 4) || png_get_bit_depth(png, info) != 8 || rowbytes != (size_t)channels * width)
        return -1;
    PngImageInfo image{width, height, channels, colour, depth};
    if (d->sink->begin(d->sink->ctx, image) != 0)
        return -1;
    if (passes <= 1) {
        // libpng may touch a little past the row's end on some transforms.
        if (!resized(d->pixels, (rowbytes + 7) / 8 * 8 + 32))
            return -1;
        for (png_uint_32 y = 0; y < height; y++) {
            png_read_row(png, d->pixels.data(), nullptr);
            if (d->sink->row(d->sink->ctx, y, d->pixels.data()) != 0)
                return -1;
        }
        return 0;
    }
    // Each pass adds pixels to rows the passes before began.
    if (!resized(d->pixels, rowbytes * height + 32))
        return -1;
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++)
            png_read_row(png, d->pixels.data() + rowbytes * y, nullptr);
    for (png_uint_32 y = 0; y < height; y++)
        if (d->sink->row(d->sink->ctx, y, d->pixels.data() + rowbytes * y) != 0)
            return -1;
    return 0;
}

} // namespace

int png_decode_rows(std::span<const uint8_t> data, uint32_t max_side, unsigned flags, const PngRowSink &sink)
{
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0 || !sink.begin || !sink.row)
        return -1;
    PngDecode d;
    d.src = PngSource{data.data(), data.size(), 0};
    d.max_side = max_side;
    d.flags = flags;
    d.sink = &sink;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
    if (!d.png)
        return -1;
    d.info = png_create_info_struct(d.png);
    int rc = d.info ? png_run(&d) : -1;
    png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
    return rc == 0 ? 0 : -1;
}
