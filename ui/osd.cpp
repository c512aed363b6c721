// The OSD planes and their drawing primitives (see ui/osd.h).

#include "ui/osd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/log.h"
#include "video_overlay/overlay_internal.h"

// Each plane's attributes in osd.h field order: one buffer, video standard 5, and colour space 4
// (colour plane) or 9 (attribute plane). osd_init raises both to two buffers and replaces the
// standard.
const FbDisplayAttrs FB_DISPLAY_ATTRS_OSD = {"/dev/fb0", -1, -1, 1, 5, 4, 1};
const FbDisplayAttrs FB_DISPLAY_ATTRS_ATTR = {"/dev/fb2", -1, -1, 1, 5, 9, 1};

namespace {

// Shared by every osd_ function: the two displays, the standard they were made for, and the start
// of each plane's current back buffer. All drawing writes through these pointers, so osd_init and
// osd_flip must refresh them whenever a back index changes.
struct OsdState {
    FbDisplay *osd = nullptr;
    FbDisplay *attr = nullptr;
    int standard = 0;
    uint8_t *osd_back = nullptr;
    uint8_t *attr_back = nullptr;
};
OsdState osd_state;

// What erasing (level 0) restores: the display-channel images under the
// menus.  Used only while its size is the planes' size.
struct Underlay {
    // A width and height of 0 mean there is no underlay. Colour and level are row-major with width
    // x height entries, indexed y * width + x.
    int width = 0, height = 0;
    std::vector<uint16_t> colour;
    std::vector<uint8_t> level;   // one per pixel
};
Underlay underlay;

// Only standard 5 gives 480 lines; every other value gives 576. The width is always 720.
void std_resolution(int standard, uint32_t *w, uint32_t *h)
{
    *w = 720;
    *h = standard == 5 ? 480 : 576;
}

} // namespace

FbDisplay *fb_display_create(const FbDisplayAttrs *attrs)
{
    if (attrs == nullptr) {
        log_printf("[Overlay] Must supply valid attrs\n");
        return nullptr;
    }
    log_printf("%s: attrs=%p displayDevice=%s colorSpace=%d numBufs=%d videoOutput=%d videoStd=%d\n",
               "Display_create", (const void *)attrs, attrs->device, attrs->colorSpace, attrs->numBufs,
               attrs->videoOutput, attrs->videoStd);
    // buf holds four pointers, so numBufs outside 1..4 is refused before the device is opened.
    if (attrs->numBufs < 1 || attrs->numBufs > 4) {
        log_printf("[Overlay] Failed to allocate BufTab for display buffers\n");
        return nullptr;
    }
    FbDisplay *d = new (std::nothrow) FbDisplay{};
    if (d == nullptr) {
        log_printf("[Overlay] Failed to allocate space for Display Object\n");
        return nullptr;
    }
    d->fd = Fb_open(attrs->device);
    if (d->fd == nullptr) {
        log_printf("[Overlay] Failed to open fb device %s (%s)\n", attrs->device, strerror(errno));
        delete d;
        return nullptr;
    }
    FbVarInfo var;
    FbFixInfo fix;
    if (Fb_getFix(d->fd, &fix) != 0 || Fb_getVar(d->fd, &var) != 0) {
        log_printf("[Overlay] Failed FBIOGET_VSCREENINFO on %s (%s)\n", attrs->device, strerror(EINVAL));
        Fb_close(d->fd);
        delete d;
        return nullptr;
    }
    log_printf("[Overlay] Found width=%d height=%d, yres_virtual=%d,xres_virtual=%d, line_length=%d\n", var.xres,
               var.yres, var.yres_virtual, var.xres_virtual, fix.line_length);
    // The device's mode is kept so that the failure paths and fb_display_delete can put it back.
    d->saved = var;
    uint32_t w = var.xres, h = var.yres;
    // A non-zero videoStd replaces the device's own size; for example, 5 gives 720x480. An
    // explicit width or height can then only shrink it: width 640 gives 640, while width 800 stays
    // 720.
    if (attrs->videoStd != 0) {
        std_resolution(attrs->videoStd, &w, &h);
        log_printf("VideoStd_getResolution %ldx%ld\n", (long)w, (long)h);
    }
    if (attrs->width > 0 && (uint32_t)attrs->width < w)
        w = (uint32_t)attrs->width;
    if (attrs->height > 0 && (uint32_t)attrs->height < h)
        h = (uint32_t)attrs->height;
    FbVarInfo nv = var;
    nv.xres = nv.xres_virtual = w;
    nv.yres = h;
    // The buffers stack vertically in the virtual screen. With two buffers of 480 lines,
    // yres_virtual is 960 and buffer n starts at line n * 480, which is the offset fb_display_pan
    // uses.
    nv.yres_virtual = h * (uint32_t)attrs->numBufs;
    nv.xoffset = nv.yoffset = 0;
    nv.activate = 128;
    // 16 bits matches put_pixel's two bytes per colour pixel, and 4 bits matches its two attribute
    // nibbles per byte. An unknown colour space keeps the device's depth.
    if (attrs->colorSpace == 4) {
        nv.bits_per_pixel = 16;
        nv.nonstd = 0;
    } else if (attrs->colorSpace == 9) {
        nv.bits_per_pixel = 4;
        nv.nonstd = 1;
    } else {
        log_printf("Unknown colorspace value: %d\n", attrs->colorSpace);
    }
    log_printf("[Overlay] Setting width=%d height=%d, yres_virtual=%d, xres_virtual=%d\n", nv.xres, nv.yres,
               nv.yres_virtual, nv.xres_virtual);
    // The mode is read back after setting it, so the stored width, height, depth and line_length
    // are what the device reports rather than what was asked for.
    if (Fb_putVar(d->fd, &nv) != 0 || Fb_getVar(d->fd, &nv) != 0 || Fb_getFix(d->fd, &fix) != 0) {
        log_printf("[Overlay] Failed FBIOPUT_VSCREENINFO on %s (%s)\n", attrs->device, strerror(EINVAL));
        Fb_close(d->fd);
        delete d;
        return nullptr;
    }
    log_printf("[Overlay] New width=%d, height=%d, yres_virtual=%d,xres_virtual=%d, line_length=%d\n", nv.xres,
               nv.yres, nv.yres_virtual, nv.xres_virtual, fix.line_length);
    d->numBufs = attrs->numBufs;
    d->width = nv.xres;
    d->height = nv.yres;
    d->line_length = fix.line_length;
    d->bpp = nv.bits_per_pixel;
    // One buffer is line_length bytes times the lines, including any padding at the line ends. The
    // single mapping is cut into numBufs such slices, and each slice is zeroed.
    size_t slice = (size_t)fix.line_length * nv.yres;
    uint8_t *base = Fb_map(d->fd, slice * (size_t)d->numBufs);
    if (base == nullptr) {
        log_printf("[Overlay] Failed mmap on %s (%s)\n", attrs->device, strerror(ENOMEM));
        Fb_putVar(d->fd, &d->saved);
        Fb_close(d->fd);
        delete d;
        return nullptr;
    }
    for (int n = 0; n < d->numBufs; n++) {
        d->buf[n] = base + slice * (size_t)n;
        memset(d->buf[n], 0, slice);
    }
    // Buffer 0 is shown first. With two or more buffers, drawing starts in buffer 1; with one
    // buffer, shown and back are the same buffer.
    d->shown = 0;
    d->back = d->numBufs > 1 ? 1 : 0;
    // This failure goes through fb_display_delete, which restores the saved mode, pans to 0 and
    // closes the device.
    if (fb_display_pan(d, 0) != 0 || Fb_blank(d->fd, 0) != 0) {
        log_printf("[Overlay] Error setting display buffer %s\n", attrs->device);
        fb_display_delete(d);
        return nullptr;
    }
    return d;
}

int fb_display_pan(FbDisplay *d, int index)
{
    if (d == nullptr)
        return -1;
    int r = Fb_pan(d->fd, (uint32_t)index * d->height);
    if (r != 0) {
        log_printf("[Overlay] Failed FBIOPAN_DISPLAY (%s)\n", strerror(-r));
        return -1;
    }
    return 0;
}

int fb_display_put(FbDisplay *d)
{
    if (d == nullptr)
        return -1;
    // Both indices advance together. With two buffers, shown 0 and back 1 become shown 1 and back
    // 0: the buffer just drawn goes on screen and the old one becomes the back buffer.
    d->shown = (d->shown + 1) % d->numBufs;
    d->back = (d->back + 1) % d->numBufs;
    return fb_display_pan(d, d->shown);
}

void fb_display_delete(FbDisplay *d)
{
    if (d == nullptr)
        return;
    Fb_putVar(d->fd, &d->saved);
    Fb_pan(d->fd, 0);
    Fb_close(d->fd);
    delete d;
}

int osd_init(int standard)
{
    // Tearing down first lets osd_init run again, for example with another standard, without
    // keeping the previous planes.
    osd_shutdown();
    FbDisplayAttrs a = FB_DISPLAY_ATTRS_OSD, b = FB_DISPLAY_ATTRS_ATTR;
    // Two buffers per plane let one be shown while the other is drawn.
    a.numBufs = b.numBufs = 2;
    a.videoStd = b.videoStd = standard;
    osd_state.osd = fb_display_create(&a);
    if (osd_state.osd == nullptr) {
        log_printf("%s %d: Failed to create OSD device\n", __func__, __LINE__);
        return -1;
    }
    osd_state.attr = fb_display_create(&b);
    if (osd_state.attr == nullptr) {
        log_printf("%s %d: Failed to create OSD attr device\n", __func__, __LINE__);
        // Frees the colour plane already made, so osd_ready stays false.
        osd_shutdown();
        return -1;
    }
    osd_state.standard = standard;
    log_printf("hOSD has %d bufs, hAttr has %d bufs, std=%s\n", osd_state.osd->numBufs, osd_state.attr->numBufs,
               standard == 5 ? "NTSC" : "PAL");
    osd_state.osd_back = osd_state.osd->buf[osd_state.osd->back];
    osd_state.attr_back = osd_state.attr->buf[osd_state.attr->back];
    return 0;
}

void osd_shutdown(void)
{
    for (FbDisplay **d : {&osd_state.osd, &osd_state.attr}) {
        if (*d != nullptr) {
            // Buffer 0 is zeroed because fb_display_delete pans back to it, which leaves the plane
            // showing an empty buffer.
            memset((*d)->buf[0], 0, (size_t)(*d)->line_length * (*d)->height);
            fb_display_delete(*d);
            *d = nullptr;
        }
    }
    osd_state.osd_back = osd_state.attr_back = nullptr;
    osd_state.standard = 0;
}

int osd_ready(void) { return osd_state.osd != nullptr && osd_state.attr != nullptr; }
// Before osd_init the sizes read 720x480, so callers can lay out without planes.
int osd_width(void) { return osd_state.osd ? (int)osd_state.osd->width : 720; }
int osd_height(void) { return osd_state.osd ? (int)osd_state.osd->height : 480; }
int osd_standard(void) { return osd_state.standard; }

void osd_flip(void)
{
    if (!osd_ready())
        return;
    // The colour plane is flipped, waited on and copied before the attribute plane. The copy makes
    // the new back buffer start from the picture now on screen. With one buffer, back equals shown
    // and nothing is copied.
    for (FbDisplay *d : {osd_state.osd, osd_state.attr}) {
        fb_display_put(d);
        Fb_waitVsync(d->fd);
        if (d->back != d->shown)
            memcpy(d->buf[d->back], d->buf[d->shown], (size_t)d->line_length * d->height);
    }
    osd_state.osd_back = osd_state.osd->buf[osd_state.osd->back];
    osd_state.attr_back = osd_state.attr->buf[osd_state.attr->back];
}

namespace {

// There is no bounds check, so callers must clip first. Colour is stored low byte first. An even x
// uses the high nibble of the attribute byte and an odd x the low one; for example, x 5 writes
// byte 2's low nibble. raise_only skips only the attribute write when the stored level is already
// at least level, so the colour bytes are written either way.
inline void put_pixel(int x, int y, uint16_t colour, int level, bool raise_only)
{
    FbDisplay *c = osd_state.osd, *a = osd_state.attr;
    uint8_t *cp = osd_state.osd_back + (size_t)y * c->line_length + (size_t)x * 2;
    cp[0] = (uint8_t)(colour & 0xFF);
    cp[1] = (uint8_t)(colour >> 8);
    uint8_t *ap = osd_state.attr_back + (size_t)y * a->line_length + (size_t)x / 2;
    int old = (x & 1) ? (*ap & 0x0F) : (*ap >> 4);
    if (raise_only && old >= level)
        return;
    *ap = (x & 1) ? (uint8_t)((*ap & 0xF0) | (level & 0x0F)) : (uint8_t)((*ap & 0x0F) | (level & 0x0F) << 4);
}

// Second bytes after 0xC3 and their glyphs.
const uint8_t kLatin1[][2] = {
    {0x81, 157}, {0x84, 142}, {0x85, 143}, {0x89, 144}, {0x91, 165}, {0x96, 153}, {0x9C, 154},
    {0xA0, 133}, {0xA1, 160}, {0xA2, 131}, {0xA3, 158}, {0xA4, 132}, {0xA5, 134}, {0xA7, 135},
    {0xA8, 138}, {0xA9, 130}, {0xAA, 136}, {0xAB, 137}, {0xAC, 141}, {0xAD, 161}, {0xAE, 140},
    {0xAF, 139}, {0xB1, 164}, {0xB2, 149}, {0xB3, 162}, {0xB4, 147}, {0xB5, 159}, {0xB6, 148},
    {0xB9, 151}, {0xBA, 163}, {0xBB, 150}, {0xBC, 129}, {0xBF, 152},
};

} // namespace

// Only two-byte sequences led by 0xC2 or 0xC3 are translated, and they consume two bytes. Any
// other byte, including other UTF-8 lead or continuation bytes, is returned as its own glyph with
// used 1. When length is 0, used is 1 and the result is a space.
int osd_glyph_of(const uint8_t *text, size_t length, size_t *used)
{
    *used = 1;
    if (length == 0)
        return ' ';
    uint8_t c = text[0];
    if ((c == 0xC3 || c == 0xC2) && length >= 2) {
        *used = 2;
        uint8_t d = text[1];
        if (c == 0xC2 && d == 0xBF)
            return 168;
        // This is a linear search. A second byte that is not listed, or any 0xC2 pair other than
        // the one above, is logged and gives a space, and still consumes two bytes.
        if (c == 0xC3)
            for (const auto &m : kLatin1)
                if (m[0] == d)
                    return m[1];
        log_printf("unhandled unicode %02x %02x\n", c, d);
        return ' ';
    }
    return c;
}

void osd_draw_text(OsdRect *rect, const char *text, int count, uint32_t colour)
{
    if (rect == nullptr || text == nullptr || count < 0)
        return;
    // The size is set before the readiness and bounds checks, so callers get it even when nothing
    // is drawn; for example, count 5 gives 80x16.
    rect->width = 16L * count;
    rect->height = 16;
    if (!osd_ready())
        return;
    long w = osd_state.osd->width, h = osd_state.osd->height;
    // All count cells must fit on the plane; text is never partly clipped.
    if (rect->y < 0 || rect->y + 16 > h || rect->x < 0 || rect->x + 16L * count > w)
        return;
    // The colour is reduced to RGB565 from the top bits of each channel. For example, red 255,
    // green 128, blue 64 gives 31 << 11 | 32 << 5 | 8 = 0xFC08. The blend level is bits 29-31, so
    // 0..7.
    uint16_t c565 = (uint16_t)(((colour >> 19) & 0x1F) << 11 | ((colour >> 10) & 0x3F) << 5 | ((colour >> 3) & 0x1F));
    int level = (int)(colour >> 29);
    const uint8_t *p = (const uint8_t *)text;
    size_t left = strlen(text);
    // count counts cells, not bytes: a two-byte sequence fills one cell. Text that runs out pads
    // the rest with spaces, and bytes beyond count cells are ignored.
    for (int n = 0; n < count; n++) {
        int glyph = ' ';
        if (left > 0) {
            size_t used;
            glyph = osd_glyph_of(p, left, &used);
            p += used;
            left -= used;
        }
        int x0 = (int)rect->x + 16 * n;
        for (int row = 0; row < 16; row++) {
            // Each glyph row is 16 bits with bit 15 in the leftmost column.
            uint32_t bits = overlay_glyph_row(2, (uint8_t)glyph, (uint32_t)row);
            for (int col = 0; col < 16; col++)
                if (bits & (0x8000u >> col))
                    put_pixel(x0 + col, (int)rect->y + row, c565, level, false);
        }
    }
}

void osd_draw_icon(int x, int y, const uint16_t *bitmap, uint16_t colour565)
{
    if (!osd_ready() || bitmap == nullptr)
        return;
    // The whole 16x16 icon must fit, or nothing is drawn.
    if (x < 0 || y < 0 || x + 16 > (int)osd_state.osd->width || y + 16 > (int)osd_state.osd->height)
        return;
    for (int row = 0; row < 16; row++)
        for (int col = 0; col < 16; col++)
            if (bitmap[row] & (0x8000u >> col))
                put_pixel(x + col, y + row, colour565, 7, true);
}

void fillSquare(const OsdRect *rect, uint8_t colour, int level)
{
    if (rect == nullptr || !osd_ready())
        return;
    long pw = osd_state.osd->width, ph = osd_state.osd->height;
    if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 || rect->x + rect->width > pw ||
        rect->y + rect->height > ph) {
        log_printf("%s: %ld,%ld %ldx%ld %ldx%ld\n", "fillSquare", rect->x, rect->y, rect->width, rect->height, pw, ph);
        return;
    }
    FbDisplay *c = osd_state.osd, *a = osd_state.attr;
    // Erasing restores the underlay only when it matches the plane size. Pixels where the underlay
    // has level 0 get the fill colour and level 0.
    if (level == 0 && underlay.width == pw && underlay.height == ph) {
        // Erasing uncovers the images under the menus.
        for (long y = rect->y; y < rect->y + rect->height; y++)
            for (long x = rect->x; x < rect->x + rect->width; x++) {
                size_t i = (size_t)y * (size_t)pw + (size_t)x;
                if (int l = underlay.level[i]) {
                    put_pixel((int)x, (int)y, underlay.colour[i], l, false);
                    continue;
                }
                // The colour byte is doubled so that both bytes match the memset below.
                put_pixel((int)x, (int)y, (uint16_t)(colour | colour << 8), 0, false);
            }
        return;
    }
    uint8_t nib = (uint8_t)(level & 0x0F);
    for (long y = rect->y; y < rect->y + rect->height; y++) {
        // memset puts the colour byte in both bytes of every pixel, so 0xFF fills 0xFFFF and 0
        // fills 0x0000.
        memset(osd_state.osd_back + (size_t)y * c->line_length + (size_t)rect->x * 2, colour, (size_t)rect->width * 2);
        uint8_t *row = osd_state.attr_back + (size_t)y * a->line_length;
        for (long x = rect->x; x < rect->x + rect->width; x++) {
            uint8_t *ap = row + x / 2;
            *ap = (x & 1) ? (uint8_t)((*ap & 0xF0) | nib) : (uint8_t)((*ap & 0x0F) | nib << 4);
        }
    }
}

void osd_draw_planes(int x, int y, int w, int h, const uint16_t *colour, const uint8_t *attr)
{
    if (!osd_ready() || colour == nullptr || attr == nullptr || w <= 0 || h <= 0)
        return;
    long pw = osd_state.osd->width, ph = osd_state.osd->height;
    // The picture is clipped to the plane, and a picture wholly off the plane draws nothing.
    long x0 = std::max<long>(x, 0), y0 = std::max<long>(y, 0);
    long x1 = std::min<long>((long)x + w, pw), y1 = std::min<long>((long)y + h, ph);
    for (long py = y0; py < y1; py++)
        for (long px = x0; px < x1; px++) {
            // Indices are in picture coordinates with row stride w. With the picture at x -10,
            // plane column 0 reads picture column 10, and pixel i's level is nibble i of attr,
            // with even indices in the high nibble.
            size_t i = (size_t)(py - y) * (size_t)w + (size_t)(px - x);
            int level = (i & 1) ? (attr[i / 2] & 0x0F) : (attr[i / 2] >> 4);
            // Level 0 leaves the plane untouched, and levels 8..15 are drawn as 7.
            if (level > 0)
                put_pixel((int)px, (int)py, colour[i], std::min(level, 7), false);
        }
}

void osd_clear_area(long x, long y, long w, long h)
{
    if (!osd_ready())
        return;
    long pw = osd_state.osd->width, ph = osd_state.osd->height;
    long x0 = std::max<long>(x, 0), y0 = std::max<long>(y, 0);
    long x1 = std::min<long>(x + w, pw), y1 = std::min<long>(y + h, ph);
    // A rectangle wholly off the plane does nothing.
    if (x1 <= x0 || y1 <= y0)
        return;
    OsdRect r{x0, y0, x1 - x0, y1 - y0};
    // Colour 0 with level 0 takes fillSquare's erase path, so an underlay of matching size shows
    // through instead of transparency.
    fillSquare(&r, 0, 0);
}

void osd_set_underlay(int width, int height, std::vector<uint16_t> colour, std::vector<uint8_t> level)
{
    // Non-positive sizes give n 0. Any size mismatch clears the underlay instead of keeping the
    // old one.
    size_t n = width > 0 && height > 0 ? (size_t)width * (size_t)height : 0;
    if (n == 0 || colour.size() != n || level.size() != n) {
        // Width 0 can never equal the plane width, so erasing then leaves pixels transparent.
        underlay = Underlay{};
        return;
    }
    underlay.width = width;
    underlay.height = height;
    // The vectors are taken by value and moved in, so the caller's copies are not kept.
    underlay.colour = std::move(colour);
    underlay.level = std::move(level);
}

int osd_back_pixel(int x, int y, uint16_t *colour, int *level)
{
    if (!osd_ready() || x < 0 || y < 0 || x >= (int)osd_state.osd->width || y >= (int)osd_state.osd->height)
        return -1;
    // This reads the back buffer, which after osd_flip holds the same picture as the screen until
    // the next drawing.
    const uint8_t *cp = osd_state.osd_back + (size_t)y * osd_state.osd->line_length + (size_t)x * 2;
    *colour = (uint16_t)(cp[0] | cp[1] << 8);
    uint8_t b = osd_state.attr_back[(size_t)y * osd_state.attr->line_length + (size_t)x / 2];
    *level = (x & 1) ? (b & 0x0F) : (b >> 4);
    return 0;
}

// clang-format off
const uint16_t osd_icon_record[16] = {0x0000, 0x07E0, 0x1FF8, 0x3FFC, 0x3FFC, 0x7FFE, 0x7FFE, 0x7FFE,
                                      0x7FFE, 0x7FFE, 0x7FFE, 0x3FFC, 0x3FFC, 0x1FF8, 0x07E0, 0x0000};
// One uint16_t per row, with bit 15 as the leftmost pixel, as osd_draw_icon reads them.
const uint16_t osd_icon_pause[16] = {0x0000, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C,
                                     0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x3C3C, 0x0000};
const uint16_t osd_icon_play[16] = {0x0000, 0x3000, 0x3C00, 0x3F00, 0x3FC0, 0x3FF0, 0x3FFC, 0x3FFF,
                                    0x3FFF, 0x3FFC, 0x3FF0, 0x3FC0, 0x3F00, 0x3C00, 0x3000, 0x0000};
const uint16_t osd_icon_ff[16] = {0x0000, 0x0000, 0x8080, 0xC0C0, 0xF0F0, 0xFCFC, 0xFFFF, 0xFFFF,
                                  0xFFFF, 0xFCFC, 0xF0F0, 0xC0C0, 0x8080, 0x0000, 0x0000, 0x0000};
const uint16_t osd_icon_rew[16] = {0x0000, 0x0000, 0x0101, 0x0303, 0x0F0F, 0x3F3F, 0xFFFF, 0xFFFF,
                                   0xFFFF, 0x3F3F, 0x0F0F, 0x0303, 0x0101, 0x0000, 0x0000, 0x0000};
const uint16_t osd_icon_load[16] = {0x0000, 0x07E0, 0x1818, 0x2004, 0x4002, 0x4182, 0x8181, 0x8181,
                                    0x81F1, 0x8001, 0x4002, 0x4002, 0x2004, 0x1818, 0x07E0, 0x0000};
const uint16_t osd_icon_end[16] = {0x0000, 0x0000, 0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC,
                                   0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC, 0x3FFC, 0x0000, 0x0000};
const uint16_t osd_icon_mute[16] = {0x0000, 0x0100, 0x0300, 0x0700, 0x7F00, 0x7F42, 0x7F24, 0x7F18,
                                    0x7F18, 0x7F24, 0x7F42, 0x7F00, 0x0700, 0x0300, 0x0100, 0x0000};
// clang-format on
