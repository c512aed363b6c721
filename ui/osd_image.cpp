// Images on the on-screen display (see ui/osd_image.h).

#include "ui/osd_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "ui/osd.h"
#include "ui/osd_rle.h"
#include "video_overlay/bmp.h"
#include "video_overlay/overlay.h"
#include "video_overlay/png_decode.h"

namespace {

// ARGB words (alpha 24-31, red 16-23, green 8-15, blue 0-7), straight alpha,
// from the rows of the one PNG decoder.
struct ArgbImage {
    // Refers to the caller's vector, which the decoder fills through the callbacks below.
    std::vector<uint32_t> &argb;
    uint32_t width = 0, height = 0;
    unsigned channels = 0;
};

// Runs once before any row. An allocation failure returns -1, which png_decode_rows treats as a
// failed decode.
int argb_begin(void *ctx, const PngImageInfo &info)
{
    auto *im = static_cast<ArgbImage *>(ctx);
    im->width = info.width;
    im->height = info.height;
    im->channels = info.channels;
    try {
        im->argb.resize((size_t)info.width * info.height);
    } catch (...) {
        return -1;
    }
    return 0;
}

int argb_row(void *ctx, uint32_t y, const uint8_t *p)
{
    auto *im = static_cast<ArgbImage *>(ctx);
    uint32_t *out = &im->argb[(size_t)y * im->width];
    for (uint32_t i = 0; i < im->width; i++, p += im->channels) {
        // Only four-channel rows carry alpha; others are opaque. Bytes 0, 1 and 2 become red,
        // green and blue.
        uint32_t a = im->channels == 4 ? p[3] : 255;
        out[i] = a << 24 | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }
    return 0;
}

int decode_png(const uint8_t *data, size_t length, int *w, int *h, std::vector<uint32_t> &argb)
{
    ArgbImage im{argb};
    PngRowSink sink{&im, argb_begin, argb_row};
    // Images with a side above OSD_IMAGE_MAX_SIDE are refused.
    if (png_decode_rows(std::span<const uint8_t>(data, length), OSD_IMAGE_MAX_SIDE,
                        PNG_DECODE_ANY_COLOUR | PNG_DECODE_INTERLACED, sink) != 0)
        return -1;
    *w = (int)im.width;
    *h = (int)im.height;
    return 0;
}

int decode_bmp(const uint8_t *data, size_t length, int *w, int *h, std::vector<uint32_t> &argb)
{
    BmpLayout l;
    if (bmp_read_layout(data, length, OSD_IMAGE_MAX_SIDE, &l) != 0)
        return -1;
    try {
        argb.resize((size_t)l.width * l.height);
    } catch (...) {
        return -1;
    }
    for (uint32_t r = 0; r < l.height; r++) {
        const uint8_t *p = bmp_row(l, r);
        uint32_t *out = &argb[(size_t)r * l.width];
        for (uint32_t i = 0; i < l.width; i++) {
            const uint8_t *q = p + (size_t)l.bytes_per_pixel * i;
            uint32_t a = l.alpha ? q[3] : 255;
            // BMP pixels hold blue, green and red in that order, then alpha when the layout
            // reports one.
            out[i] = a << 24 | (uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0];
        }
    }
    *w = (int)l.width;
    *h = (int)l.height;
    return 0;
}

struct RleFree {
    void operator()(OsdRle *r) const { osd_rle_free(r); }
};

// ---- the layer slots (overlay thread only)

struct Slot {
    OsdImage image;
    int x = 0, y = 0;
    bool visible = false;
};
// Indexed by the low four bits of a message's flags, so every layer from a message is in range.
// Later slots paint over earlier ones.
Slot slots[16];

// Compares the first four bytes; osd_image_message calls this only for messages of five bytes or
// more.
bool has_tag(const OverlayMessage *m)
{
    static const char *const kTags[] = {"RLE ", "RLEA", "TEXT", "TIME"};
    for (const char *t : kTags)
        if (memcmp(m->data.get(), t, 4) == 0)
            return true;
    return false;
}

struct Area {
    long x = 0, y = 0, w = 0, h = 0;
};

Area area_of(const Slot &s)
{
    // An empty area means there is nothing to clear.
    if (!s.visible || s.image.width <= 0)
        return Area{};
    return Area{s.x, s.y, s.image.width, s.image.height};
}

} // namespace

int osd_image_decode(const uint8_t *data, size_t length, OsdImage *image)
{
    if (data == nullptr || image == nullptr)
        return -1;
    int w = 0, h = 0;
    std::vector<uint32_t> argb;
    // BMP is tried only when PNG decoding fails.
    if (decode_png(data, length, &w, &h, argb) != 0 && decode_bmp(data, length, &w, &h, argb) != 0)
        return -1;
    // The codec takes colours multiplied by their alpha.
    for (uint32_t &p : argb) {
        // Colours are premultiplied: alpha 128 turns red 255 into 255 * 128 / 255 = 128. Opaque
        // pixels are left as they are.
        uint32_t a = p >> 24;
        if (a == 255)
            continue;
        uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
        p = a << 24 | r << 16 | g << 8 | b;
    }
    std::unique_ptr<OsdRle, RleFree> rle(osd_rle_create(w, h));
    if (!rle || osd_rle_encode(rle.get(), argb.data()) != 0)
        return -1;
    image->width = w;
    image->height = h;
    // The planes are moved out before the unique_ptr frees the codec object.
    image->colour = std::move(rle->colour);
    image->attr = std::move(rle->attr);
    return 0;
}

namespace {

// The visible slots in slot order as one picture of the planes' size: what
// the menus erase back to.
void compose_underlay(void)
{
    int w = osd_width(), h = osd_height();
    bool any = false;
    for (const Slot &s : slots)
        any = any || (s.visible && s.image.width > 0);
    if (!any || !osd_ready()) {
        osd_set_underlay(0, 0, {}, {});
        return;
    }
    std::vector<uint16_t> colour((size_t)w * h, 0);
    std::vector<uint8_t> level((size_t)w * h, 0);
    for (const Slot &s : slots) {
        if (!s.visible || s.image.width <= 0)
            continue;
        // Each image is clipped to the planes. A later slot overwrites an earlier one wherever its
        // level is above 0.
        int x0 = std::max(s.x, 0), y0 = std::max(s.y, 0);
        int x1 = (int)std::min<long>((long)s.x + s.image.width, w), y1 = (int)std::min<long>((long)s.y + s.image.height, h);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                size_t i = (size_t)(y - s.y) * (size_t)s.image.width + (size_t)(x - s.x);
                int l = (i & 1) ? (s.image.attr[i / 2] & 0x0F) : (s.image.attr[i / 2] >> 4);
                if (l > 0) {
                    colour[(size_t)y * w + x] = s.image.colour[i];
                    level[(size_t)y * w + x] = (uint8_t)std::min(l, 7);
                }
            }
    }
    osd_set_underlay(w, h, std::move(colour), std::move(level));
}

} // namespace

void osd_image_redraw(void)
{
    compose_underlay();
    for (const Slot &s : slots)
        if (s.visible && s.image.width > 0)
            osd_draw_planes(s.x, s.y, s.image.width, s.image.height, s.image.colour.data(), s.image.attr.data());
}

// Only the slots and the underlay are cleared; the planes keep their pixels until they are next
// drawn and flipped.
void osd_image_reset(void)
{
    for (Slot &s : slots)
        s = Slot{};
    osd_set_underlay(0, 0, {}, {});
}

int osd_image_message(const OverlayMessage *m)
{
    if (m == nullptr)
        return -1;
    // Messages under five bytes act on the slot without data: length 3 moves it, length 0 hides
    // it, and lengths 1, 2 and 4 show it again if it holds an image, or else fail. Moving keeps
    // the slot's visibility.
    unsigned layer = m->flags & 0x0F;
    Slot &s = slots[layer];
    Area old = area_of(s);
    if (m->length < 5) {
        if (m->length == 3) {
            s.x = m->x;
            s.y = m->y;
        } else if (m->length == 0) {
            s.visible = false;
        } else if (s.image.width > 0) {
            s.visible = true;
        } else {
            return -1;
        }
    } else if (!m->data) {
        return -1;
    } else if (has_tag(m)) {
        log_printf("osd image: layer %u: the display shows image files only\n", layer);
        return -1;
    } else {
        OsdImage image;
        // A failed decode leaves the slot as it was.
        if (osd_image_decode(m->data.get(), m->length, &image) != 0) {
            log_printf("osd image: layer %u: %u bytes are no image\n", layer, m->length);
            return -1;
        }
        s.image = std::move(image);
        s.x = m->x;
        s.y = m->y;
        s.visible = true;
        log_printf("osd image: layer %u %dx%d at %d,%d\n", layer, s.image.width, s.image.height, s.x, s.y);
    }
    // The old place goes back to what lies under it now, then every image
    // is painted in slot order.
    compose_underlay();
    // The underlay is composed before clearing, so the old place shows the other slots and this
    // slot's new state instead of transparency; clear_area then erases to it.
    if (old.w > 0)
        osd_clear_area(old.x, old.y, old.w, old.h);
    osd_image_redraw();
    osd_flip();
    return 0;
}
