// The on-screen display: two framebuffer planes over the display output, a
// colour plane (RGB565) and an attribute plane (blend level 0..7 per pixel),
// each double buffered.  Everything is drawn into the back buffers of the
// overlay thread and shown by osd_flip; flip copies the picture just shown
// into the new back buffer so that drawing goes on from what is on screen.
// All drawing runs on the overlay thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fb.h"

struct OverlayEnv;

struct FbDisplayAttrs {
    const char *device;
    int width, height;   // -1: from the video standard or the device
    int numBufs;
    int videoStd;        // 5 NTSC, 6 PAL, 0 the device's size
    int colorSpace;      // 4 RGB565 colour plane, 9 attribute plane
    int videoOutput;
};
extern const FbDisplayAttrs FB_DISPLAY_ATTRS_OSD;   // {"/dev/fb0", -1, -1, 1, 5, 4, 1}
extern const FbDisplayAttrs FB_DISPLAY_ATTRS_ATTR;  // {"/dev/fb2", -1, -1, 1, 5, 9, 1}

struct FbDisplay {
    Fb_Handle fd;
    int numBufs;
    uint8_t *buf[4];
    uint32_t width, height, line_length, bpp;
    FbVarInfo saved;
    int shown;           // index of the buffer on screen
    int back;            // index of the next back buffer
};

FbDisplay *fb_display_create(const FbDisplayAttrs *attrs);
// Shows the next buffer (the back buffer just drawn).
int fb_display_put(FbDisplay *display);
int fb_display_pan(FbDisplay *display, int index);
void fb_display_delete(FbDisplay *display);

struct OsdRect {
    long x, y, width, height;
};

// Colours: bits 0-7 blue, 8-15 green, 16-23 red, 29-31 blend level.
#define OSD_COLOUR(r, g, b, level) ((uint32_t)(b) | (uint32_t)(g) << 8 | (uint32_t)(r) << 16 | (uint32_t)(level) << 29)
#define OSD_WHITE OSD_COLOUR(255, 255, 255, 7)
#define OSD_RED565 0xF800
#define OSD_WHITE565 0xFFFF

// (Re)creates both planes for a video standard (5 NTSC 720x480, else PAL
// 720x576).  0 or -1.
int osd_init(int standard);
void osd_flip(void);
void osd_shutdown(void);
int osd_ready(void);
int osd_width(void);
int osd_height(void);
int osd_standard(void);
// count characters of text at rect->x, rect->y (16x16 cells); rect gets
// width 16 x count and height 16.  Nothing is drawn when it does not fit.
void osd_draw_text(OsdRect *rect, const char *text, int count, uint32_t colour);
// A 16x16 one-bit image (bit 15 leftmost); set pixels get colour and level 7.
void osd_draw_icon(int x, int y, const uint16_t *bitmap, uint16_t colour565);
// Fills the rectangle with the colour byte in the colour plane and level in
// the attribute plane.  A rectangle outside the plane is not drawn.
void fillSquare(const OsdRect *rect, uint8_t colour, int level);
// Paints a picture of w x h pixels (colour plane RGB565, attribute nibbles
// two per byte, even pixel high) with its top-left corner at x, y, clipped
// to the planes; pixels of level 0 leave the planes as they are.
void osd_draw_planes(int x, int y, int w, int h, const uint16_t *colour, const uint8_t *attr);
// Makes the part of the rectangle that lies on the planes transparent.
void osd_clear_area(long x, long y, long w, long h);
// What lies under the menus (the display-channel images): width x height
// colours and levels.  Erasing with fillSquare level 0 restores it in place
// of transparency.  Sizes that do not match the planes turn it off.
void osd_set_underlay(int width, int height, std::vector<uint16_t> colour, std::vector<uint8_t> level);
// The back buffer's pixel (tests): colour and level, -1 outside.
int osd_back_pixel(int x, int y, uint16_t *colour, int *level);

// The glyph a UTF-8 sequence maps to: consumes 1 or 2 bytes of text (at
// most length), returns the glyph code.
int osd_glyph_of(const uint8_t *text, size_t length, size_t *used);

// Icons of the status line.
extern const uint16_t osd_icon_record[16];
extern const uint16_t osd_icon_pause[16];
extern const uint16_t osd_icon_play[16];
extern const uint16_t osd_icon_ff[16];
extern const uint16_t osd_icon_rew[16];
extern const uint16_t osd_icon_load[16];
extern const uint16_t osd_icon_end[16];
extern const uint16_t osd_icon_mute[16];
