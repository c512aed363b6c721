// In-memory OSD framebuffer devices (see platform/fb.h).

#include "platform/fb.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

// One per device node; memory holds xres_virtual x yres_virtual pixels. shown is the slice copied
// at the last pan or Fb_putVar, and viewers read it rather than memory.
struct FbDevice {
    const char *path;
    int attribute;               // 1 for the 4-bit attribute plane
    bool open = false;
    // Starts true and Fb_close sets it again, so a reopened plane stays hidden until Fb_blank(h,
    // 0).
    bool blanked = true;
    FbVarInfo var{};
    std::vector<uint8_t> memory;
    // Empty before the first pan or Fb_putVar, and whenever the slice does not fit memory;
    // shown_pixel then treats the plane as not shown.
    std::vector<uint8_t> shown;  // copy of the slice on screen
};

namespace {

// Guards every field of both devices, including the blending and test readers below.
std::mutex fb_lock;
// Index 0 is the colour plane and index 1 the attribute plane; shown_pixel relies on this order.
FbDevice fb_devices[2] = {{"/dev/fb0", 0}, {"/dev/fb2", 1}};

// Bytes per row, e.g. 720 x 16 / 8 = 1440 for fb0 and 720 x 4 / 8 = 360 for fb2.
uint32_t line_length(const FbDevice &d) { return d.var.xres_virtual * d.var.bits_per_pixel / 8; }

// Copies yres rows starting at row yoffset; the caller holds fb_lock.
void take_shown(FbDevice &d)
{
    size_t slice = (size_t)line_length(d) * d.var.yres;
    size_t start = (size_t)line_length(d) * d.var.yoffset;
    if (start + slice > d.memory.size()) {
        d.shown.clear();
        return;
    }
    d.shown.assign(d.memory.begin() + (ptrdiff_t)start, d.memory.begin() + (ptrdiff_t)(start + slice));
}

} // namespace

Fb_Handle Fb_open(const char *path)
{
    std::lock_guard<std::mutex> lock(fb_lock);
    for (FbDevice &d : fb_devices) {
        if (path == nullptr || strcmp(path, d.path) != 0)
            continue;
        if (d.open) {
            errno = EBUSY;
            return nullptr;
        }
        d.open = true;
        // Geometry and memory are set only on the first open (xres still 0), so a later open keeps
        // the earlier geometry and contents: fb0 gets 1440 x 480 = 691200 bytes, fb2 360 x 480 =
        // 172800.
        if (d.var.xres == 0) {
            d.var = FbVarInfo{720, 480, 720, 480, 0, 0, d.attribute ? 4u : 16u, (uint32_t)d.attribute, 0};
            d.memory.assign((size_t)line_length(d) * d.var.yres_virtual, 0);
        }
        return &d;
    }
    errno = ENOENT;
    return nullptr;
}

int Fb_close(Fb_Handle h)
{
    if (h == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    // Closing keeps var and memory; it only hides the plane and drops its shown copy.
    h->open = false;
    h->blanked = true;
    h->shown.clear();
    return 0;
}

int Fb_getVar(Fb_Handle h, FbVarInfo *var)
{
    if (h == nullptr || var == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    *var = h->var;
    return 0;
}

int Fb_putVar(Fb_Handle h, const FbVarInfo *var)
{
    if (h == nullptr || var == nullptr)
        return -EINVAL;
    uint32_t bpp = h->attribute ? 4 : 16;
    // The last test keeps a row a whole number of bytes: at 4 bpp an xres_virtual of 721 gives
    // 2884 bits and is refused.
    if (var->xres == 0 || var->xres > 4096 || var->yres == 0 || var->yres_virtual < var->yres ||
        var->yres_virtual > 8192 || var->xres_virtual < var->xres || var->xres_virtual > 4096 ||
        var->bits_per_pixel != bpp || (var->xres_virtual * bpp) % 8 != 0)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    size_t old_size = h->memory.size();
    h->var = *var;
    // A pan offset that no longer fits is reset to 0 rather than refused.
    if (h->var.yoffset + h->var.yres > h->var.yres_virtual)
        h->var.yoffset = 0;
    size_t size = (size_t)line_length(*h) * h->var.yres_virtual;
    // Memory is zeroed only when its byte size changes, and assign may reallocate, so a pointer
    // from Fb_map should be taken again afterwards.
    if (size != old_size)
        h->memory.assign(size, 0);
    // Refreshes the shown copy so the new geometry shows without a pan.
    take_shown(*h);
    return 0;
}

int Fb_getFix(Fb_Handle h, FbFixInfo *fix)
{
    if (h == nullptr || fix == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    fix->line_length = line_length(*h);
    fix->smem_len = h->memory.size();
    return 0;
}

uint8_t *Fb_map(Fb_Handle h, size_t length)
{
    if (h == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(fb_lock);
    if (length > h->memory.size())
        return nullptr;
    return h->memory.data();
}

int Fb_pan(Fb_Handle h, uint32_t yoffset)
{
    if (h == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    // With yres 480 and yres_virtual 960, offsets 0..480 are accepted and 481 is refused.
    if (yoffset + h->var.yres > h->var.yres_virtual)
        return -EINVAL;
    h->var.yoffset = yoffset;
    take_shown(*h);
    return 0;
}

int Fb_waitVsync(Fb_Handle h) { return h == nullptr ? -EINVAL : 0; }

int Fb_blank(Fb_Handle h, int blank)
{
    if (h == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(fb_lock);
    h->blanked = blank != 0;
    return 0;
}

namespace {

// Colour and level at (x, y) of the shown slices; caller holds fb_lock.
bool shown_pixel(int x, int y, uint16_t *colour, int *level)
{
    const FbDevice &c = fb_devices[0], &a = fb_devices[1];
    if (!c.open || !a.open || c.blanked || a.blanked || c.shown.empty() || a.shown.empty())
        return false;
    if (x < 0 || y < 0 || (uint32_t)x >= c.var.xres || (uint32_t)y >= c.var.yres || (uint32_t)x >= a.var.xres ||
        (uint32_t)y >= a.var.yres)
        return false;
    // The colour plane is 2 bytes per pixel, low byte first; the attribute plane packs two pixels
    // per byte. At x=5, y=2 and width 720: ci = 2*1440+10 = 2890 and ai = 2*360+2 = 722, and odd x
    // takes the low nibble.
    size_t ci = (size_t)y * line_length(c) + (size_t)x * 2;
    size_t ai = (size_t)y * line_length(a) + (size_t)x / 2;
    if (ci + 1 >= c.shown.size() || ai >= a.shown.size())
        return false;
    *colour = (uint16_t)(c.shown[ci] | c.shown[ci + 1] << 8);
    uint8_t b = a.shown[ai];
    *level = (x & 1) ? (b & 0x0F) : (b >> 4);
    // Levels 8..15 count as 7, fully opaque.
    if (*level > 7)
        *level = 7;
    return true;
}

} // namespace

void fb_blend_rgb(uint8_t *rgb, int width, int height)
{
    if (rgb == nullptr || width <= 0 || height <= 0)
        return;
    std::lock_guard<std::mutex> lock(fb_lock);
    uint16_t colour;
    int level;
    // Returns at once when the colour plane is closed and the origin is not shown; otherwise each
    // pixel is tested on its own.
    if (!shown_pixel(0, 0, &colour, &level) && !fb_devices[0].open)
        return;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            if (!shown_pixel(x, y, &colour, &level) || level == 0)
                continue;
            uint8_t *p = rgb + ((size_t)y * width + x) * 3;
            int r = (colour >> 11) & 0x1F, g = (colour >> 5) & 0x3F, b = colour & 0x1F;
            // Widens the 5- and 6-bit channels to 8 bits by repeating their top bits: r=31 gives
            // 248|7 = 255, and g=63 gives 252|3 = 255.
            int osd[3] = {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
            for (int k = 0; k < 3; k++)
                p[k] = (uint8_t)((p[k] * (7 - level) + osd[k] * level + 3) / 7);
        }
}

int fb_shown_pixel(int x, int y, uint16_t *colour, int *level)
{
    if (colour == nullptr || level == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(fb_lock);
    return shown_pixel(x, y, colour, level) ? 0 : -1;
}
