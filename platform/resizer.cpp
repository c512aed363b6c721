// The host's resizer output (see platform/resizer.h).  A handle owns one
// libswscale context for its configured geometry; vertical mirroring reads
// the source bottom-up (a negative stride), horizontal mirroring reverses
// the finished output lines, since libswscale cannot mirror by itself.
#include "platform/resizer.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

// Owns the state of one resizer output. cfg is a copy of the last geometry Resizer_config
// accepted, configured stays false until a config succeeds, and sws is the handle's own libswscale
// context, replaced by each accepted config and freed by Resizer_delete.
struct Resizer_Object {
    ResizerConfig cfg{};
    bool configured = false;
    SwsContext *sws = nullptr;
};

namespace {

// Maps the output colour space to its libswscale pixel format; any other colour space gives
// AV_PIX_FMT_NONE, which Resizer_config rejects.
AVPixelFormat out_format(ColorSpace_Type cs)
{
    switch (cs) {
    case ColorSpace_UYVY: return AV_PIX_FMT_UYVY422;
    case ColorSpace_YUV420PSEMI: return AV_PIX_FMT_NV12;
    case ColorSpace_GRAY: return AV_PIX_FMT_GRAY8;
    default: return AV_PIX_FMT_NONE;
    }
}

int min_line(ColorSpace_Type cs, int width)
{
    // UYVY takes two bytes a pixel; grey and NV12 take one a pixel of luma, and an NV12 chroma
    // line of outWidth/2 interleaved U,V pairs is also width bytes long.
    return cs == ColorSpace_UYVY ? width * 2 : width;
}

// Reverses each line of a plane in units of `unit` bytes.
void mirror_plane(uint8_t *p, int lines, int line_length, int units, int unit)
{
    for (int y = 0; y < lines; y++) {
        uint8_t *l = p + (size_t)y * line_length;
        // Swaps units from both ends towards the middle; with an odd count the middle unit stays
        // put.
        for (int a = 0, b = units - 1; a < b; a++, b--)
            for (int k = 0; k < unit; k++)
                std::swap(l[a * unit + k], l[b * unit + k]);
    }
}

// UYVY pairs of pixels: swap the pairs, then the two lumas inside each.
void mirror_uyvy(uint8_t *p, int lines, int line_length, int width)
{
    // Each 4-byte unit U Y0 V Y1 shares its chroma, so whole pairs are moved first and then the
    // lumas at bytes 1 and 3 are swapped. For width 4: [U0 Y0 V0 Y1][U1 Y2 V1 Y3] becomes [U1 Y3
    // V1 Y2][U0 Y1 V0 Y0].
    mirror_plane(p, lines, line_length, width / 2, 4);
    for (int y = 0; y < lines; y++) {
        uint8_t *l = p + (size_t)y * line_length;
        for (int x = 0; x + 1 < width; x += 2)
            std::swap(l[2 * x + 1], l[2 * x + 3]);
    }
}

} // namespace

size_t Resizer_outputSize(const ResizerConfig *c)
{
    if (c == nullptr)
        return 0;
    size_t plane = (size_t)c->outLineLength * c->outHeight;
    // NV12 adds (outHeight+1)/2 chroma lines at the same line length; 640x480 with line length 640
    // needs 307200 + 153600 = 460800 bytes.
    return c->outColorSpace == ColorSpace_YUV420PSEMI ? plane + (size_t)c->outLineLength * ((c->outHeight + 1) / 2)
                                                      : plane;
}

Resizer_Handle Resizer_create(void)
{
    return new Resizer_Object;
}

void Resizer_delete(Resizer_Handle h)
{
    if (h == nullptr)
        return;
    sws_freeContext(h->sws);
    delete h;
}

int Resizer_config(Resizer_Handle h, const ResizerConfig *c)
{
    if (h == nullptr || c == nullptr)
        return -1;
    AVPixelFormat fmt = out_format(c->outColorSpace);
    bool nv12 = c->outColorSpace == ColorSpace_YUV420PSEMI;
    // Input and output widths must be even because UYVY holds pixels in pairs, and NV12 also needs
    // an even height for its half-height chroma plane.
    if (fmt == AV_PIX_FMT_NONE || c->inWidth < 2 || c->inHeight < 2 || c->inWidth % 2 != 0 ||
        c->inLineLength < c->inWidth * 2 || c->outWidth < 2 || c->outHeight < 2 ||
        c->outWidth % 2 != 0 || (nv12 && c->outHeight % 2 != 0) || c->outWidth > 4096 ||
        c->outHeight > 4096 || c->outLineLength < min_line(c->outColorSpace, c->outWidth))
        return -1;
    int flags = c->interpolate ? SWS_BILINEAR : SWS_POINT;
    // The new context is built before the old one is freed, so a failure leaves the handle's
    // previous context and geometry in place.
    SwsContext *sws = sws_getContext(c->inWidth, c->inHeight, AV_PIX_FMT_UYVY422, c->outWidth,
                                     c->outHeight, fmt, flags, nullptr, nullptr, nullptr);
    if (sws == nullptr)
        return -1;
    sws_freeContext(h->sws);
    h->sws = sws;
    h->cfg = *c;
    h->configured = true;
    return 0;
}

int Resizer_execute(Resizer_Handle h, const uint8_t *src, size_t src_size, uint8_t *dst, size_t dst_size)
{
    if (h == nullptr || !h->configured || src == nullptr || dst == nullptr)
        return -1;
    const ResizerConfig &c = h->cfg;
    // The last input line needs only its pixels, not its full line length: inLineLength 1536,
    // inWidth 720, inHeight 2 needs 1536 + 1440 = 2976 bytes.
    size_t need_in = (size_t)c.inLineLength * (c.inHeight - 1) + (size_t)c.inWidth * 2;
    if (src_size < need_in || dst_size < Resizer_outputSize(&c))
        return -1;
    const uint8_t *in[4] = {src, nullptr, nullptr, nullptr};
    int in_stride[4] = {c.inLineLength, 0, 0, 0};
    if (c.flip & 2) {
        // Upside down is done by starting at the last input line and stepping back one line length
        // each row.
        in[0] = src + (size_t)c.inLineLength * (c.inHeight - 1);
        in_stride[0] = -c.inLineLength;
    }
    uint8_t *out[4] = {dst, nullptr, nullptr, nullptr};
    int out_stride[4] = {c.outLineLength, 0, 0, 0};
    bool nv12 = c.outColorSpace == ColorSpace_YUV420PSEMI;
    if (nv12) {
        // The interleaved chroma plane begins straight after outHeight lines of luma, with the
        // same line length.
        out[1] = dst + (size_t)c.outLineLength * c.outHeight;
        out_stride[1] = c.outLineLength;
    }
    // sws_scale returns the number of output lines written; anything other than the whole picture
    // counts as a failure.
    if (sws_scale(h->sws, in, in_stride, 0, c.inHeight, out, out_stride) != c.outHeight)
        return -1;
    if (c.flip & 1) {
        if (c.outColorSpace == ColorSpace_UYVY) {
            mirror_uyvy(dst, c.outHeight, c.outLineLength, c.outWidth);
        } else {
            // For NV12 the chroma lines hold outWidth/2 two-byte U,V units, over half as many
            // lines as the luma.
            mirror_plane(dst, c.outHeight, c.outLineLength, c.outWidth, 1);
            if (nv12)
                mirror_plane(out[1], c.outHeight / 2, c.outLineLength, c.outWidth / 2, 2);
        }
    }
    return 0;
}
