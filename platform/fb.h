// The OSD framebuffer devices of the host: "/dev/fb0", the colour plane
// (RGB565, 16 bits per pixel), and "/dev/fb2", the attribute plane (4 bits
// per pixel, the even pixel in the high nibble) whose value is the blend
// level of the colour plane over the video output (0 transparent .. 7
// opaque).  Each device is a block of memory of xres x yres_virtual pixels
// that its user maps and pans like a Linux framebuffer; the slice at the pan
// offset is what is shown.
//
// The video output's views (the display PNG) blend the shown slices over
// the picture with fb_blend_rgb.  Pan takes a copy of the shown slice, so a
// viewer never reads memory the drawing thread writes.
#pragma once

#include <cstddef>
#include <cstdint>

struct FbVarInfo {
    uint32_t xres, yres;
    uint32_t xres_virtual, yres_virtual;
    uint32_t xoffset, yoffset;
    uint32_t bits_per_pixel;
    uint32_t nonstd;
    uint32_t activate;
};

struct FbFixInfo {
    uint32_t line_length;
    size_t smem_len;
};

typedef struct FbDevice *Fb_Handle;

// Opens "/dev/fb0" or "/dev/fb2"; NULL with errno (ENOENT other paths,
// EBUSY while open).
Fb_Handle Fb_open(const char *path);
int Fb_close(Fb_Handle h);
int Fb_getVar(Fb_Handle h, FbVarInfo *var);
// Sets the geometry (1..4096 wide, 1..8192 virtual lines, 16 bpp for fb0, 4
// bpp for fb2); memory is cleared when its size changes.  -EINVAL otherwise.
int Fb_putVar(Fb_Handle h, const FbVarInfo *var);
int Fb_getFix(Fb_Handle h, FbFixInfo *fix);
// The device memory (line_length x yres_virtual bytes); NULL when length
// is more than that.
uint8_t *Fb_map(Fb_Handle h, size_t length);
// Shows the slice at yoffset: -EINVAL when it does not fit.
int Fb_pan(Fb_Handle h, uint32_t yoffset);
int Fb_waitVsync(Fb_Handle h);
int Fb_blank(Fb_Handle h, int blank);

// Blends the shown OSD over an RGB24 picture (width x height, rows of
// width x 3 bytes); the OSD's top-left corner lies on the picture's.
void fb_blend_rgb(uint8_t *rgb, int width, int height);
// Tests: the shown colour and level of a pixel; -1 when no plane is shown.
int fb_shown_pixel(int x, int y, uint16_t *colour, int *level);
