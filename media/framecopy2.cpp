// Frame copies between media buffers (see media/framecopy2.h).  On the board
// each transfer is one request to the copy engine's driver; on the host it is
// the same two-dimensional transfer done as row copies, with every rectangle
// checked against both buffers before a byte moves.
#include "media/framecopy2.h"

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/codec_engine.h"

namespace {

// One two-dimensional transfer: `lines` rows of `bytes` at a pitch each side.
struct Transfer {
    const Int8 *src;
    Int8 *dst;
    Int32 bytes, lines, srcPitch, dstPitch;
};

void run(const Transfer &t)
{
    for (Int32 i = 0; i < t.lines; i++)
        memcpy(t.dst + (int64_t)i * t.dstPitch, t.src + (int64_t)i * t.srcPitch, (size_t)t.bytes);
}

int bytes_per_pixel(ColorSpace_Type cs)
{
    switch (cs) {
    case ColorSpace_UYVY: return 2;
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_GRAY: return 1;
    default: return 0;
    }
}

// Whether `lines` rows of `bytes` starting at `offset` with `pitch` stay
// inside a buffer of `size` bytes.
bool inside(int64_t offset, int64_t bytes, int64_t lines, int64_t pitch, int64_t size)
{
    if (offset < 0 || bytes <= 0 || lines <= 0 || pitch < bytes)
        return false;
    return offset + (lines - 1) * pitch + bytes <= size;
}

void report_failure()
{
    log_printf("[Framecopy] Failed to execute memcpy\n");
}

} // namespace

Int Framecopy_accel_execute2(Framecopy_Handle hFc, Buffer_Handle hSrc, Buffer_Handle hDst)
{
    if (hFc == nullptr || hSrc == nullptr || hDst == nullptr ||
        Buffer_getType(hSrc) != Buffer_Type_GRAPHICS || Buffer_getType(hDst) != Buffer_Type_GRAPHICS)
        return -1;
    ColorSpace_Type cs = BufferGfx_getColorSpace(hSrc);
    int bpp = bytes_per_pixel(cs);
    if (bpp == 0 || BufferGfx_getColorSpace(hDst) != cs) {
        report_failure();
        return -1;
    }
    BufferGfx_Dimensions s{}, d{};
    BufferGfx_getDimensions(hSrc, &s);
    BufferGfx_getDimensions(hDst, &d);
    const Int8 *sp = Buffer_getUserPtr(hSrc);
    Int8 *dp = Buffer_getUserPtr(hDst);
    int64_t ssize = Buffer_getSize(hSrc), dsize = Buffer_getSize(hDst);
    // Dimensions are rectangles: width x height at x, y inside the line.  The
    // source rectangle must fit the destination's; one hanging over is
    // refused rather than clipped, as the caller's geometry is wrong.
    if (sp == nullptr || dp == nullptr || s.x < 0 || s.y < 0 || d.x < 0 || d.y < 0 ||
        s.width <= 0 || s.height <= 0 || s.width > d.width || s.height > d.height ||
        (int64_t)(s.x + s.width) * bpp > s.lineLength ||
        (int64_t)(d.x + s.width) * bpp > d.lineLength) {
        report_failure();
        return -1;
    }
    Transfer luma{sp + (int64_t)s.y * s.lineLength + (int64_t)s.x * bpp,
                  dp + (int64_t)d.y * d.lineLength + (int64_t)d.x * bpp,
                  s.width * bpp, s.height, s.lineLength, d.lineLength};
    bool nv12 = cs == ColorSpace_YUV420PSEMI;
    Transfer chroma{};
    if (nv12) {
        // Chroma rows are pairs of luma rows: an odd offset has no chroma row.
        if (s.y % 2 != 0 || d.y % 2 != 0 || s.x % 2 != 0 || d.x % 2 != 0) {
            report_failure();
            return -1;
        }
        // The chroma plane follows the picture's luma rows: y + height lines.
        int64_t sc = (int64_t)(s.y + s.height) * s.lineLength;
        int64_t dc = (int64_t)(d.y + d.height) * d.lineLength;
        chroma = Transfer{sp + sc + (int64_t)(s.y / 2) * s.lineLength + s.x,
                          dp + dc + (int64_t)(d.y / 2) * d.lineLength + d.x,
                          s.width, (s.height + 1) / 2, s.lineLength, d.lineLength};
    }
    if (!inside(luma.src - sp, luma.bytes, luma.lines, luma.srcPitch, ssize) ||
        !inside(luma.dst - dp, luma.bytes, luma.lines, luma.dstPitch, dsize) ||
        (nv12 && (!inside(chroma.src - sp, chroma.bytes, chroma.lines, chroma.srcPitch, ssize) ||
                  !inside(chroma.dst - dp, chroma.bytes, chroma.lines, chroma.dstPitch, dsize)))) {
        report_failure();
        return -1;
    }
    {
        CodecLayerGuard lock;
        run(luma);
        if (nv12)
            run(chroma);
    }
    int64_t used = (int64_t)s.width * s.height * bpp;
    if (nv12)
        used = (int64_t)s.width * s.height * 3 / 2;
    Buffer_setNumBytesUsed(hDst, (Int32)used);
    return 0;
}

Int Framecopy_memcpy(Framecopy_Handle hFc, const BufferGfx_Dimensions *dim, const void *src, void *dst)
{
    if (hFc == nullptr || dim == nullptr || src == nullptr || dst == nullptr || dim->width <= 0 ||
        dim->height <= 0 || dim->lineLength < dim->width) {
        report_failure();
        return -1;
    }
    const Int8 *s = static_cast<const Int8 *>(src);
    Int8 *d = static_cast<Int8 *>(dst);
    CodecLayerGuard lock;
    if (s < d) {
        // Last line first, so that a move down inside one buffer never reads
        // a line it has already overwritten.
        for (Int32 i = dim->height - 1; i >= 0; i--)
            memmove(d + (int64_t)i * dim->lineLength, s + (int64_t)i * dim->lineLength,
                    (size_t)dim->width);
    } else {
        for (Int32 i = 0; i < dim->height; i++)
            memmove(d + (int64_t)i * dim->lineLength, s + (int64_t)i * dim->lineLength,
                    (size_t)dim->width);
    }
    return 0;
}

Int Framecopy_repeat_line(Framecopy_Handle hFc, const BufferGfx_Dimensions *dim, void *base)
{
    if (hFc == nullptr || dim == nullptr || base == nullptr || dim->width <= 0 ||
        dim->height <= 0 || dim->lineLength < dim->width) {
        report_failure();
        return -1;
    }
    Int8 *b = static_cast<Int8 *>(base);
    CodecLayerGuard lock;
    // Each line from the first one, not from its neighbour: a move of the
    // frame by one line would shift the picture instead of repeating it.
    for (Int32 i = 1; i < dim->height; i++)
        memcpy(b + (int64_t)i * dim->lineLength, b, (size_t)dim->width);
    return 0;
}
