// Images on the on-screen display: what the web upload sends to the display
// channel.  A PNG or BMP file is decoded, converted to the two OSD planes
// through the OSD run-length codec and kept in one of 16 layer slots; the
// visible slots are painted over the OSD in slot order at their position.
// Short messages switch a slot off (length 0), on again (1, 2, 4) or move
// it (3), as they do for the other overlay channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct OverlayMessage;

// Widest and tallest image the display takes.
#define OSD_IMAGE_MAX_SIDE 2048

struct OsdImage {
    int width = 0, height = 0;
    std::vector<uint16_t> colour;  // width x height RGB565
    std::vector<uint8_t> attr;     // levels, two per byte, even pixel high
};

// Decodes a PNG (RGB, RGBA, grey, grey with alpha, palette) or an
// uncompressed 24- or 32-bit BMP into OSD planes.  0, or -1 for anything
// else (cut, oversized, unknown format).  A pure function of its bytes.
int osd_image_decode(const uint8_t *data, size_t length, OsdImage *image);

// Applies one display-channel message to the layer slots and shows the
// result (overlay thread only).  0, or -1 when nothing changed.
int osd_image_message(const OverlayMessage *message);
// Queues a message of the display channel for the overlay thread, which
// shows it on its next round (overlay_thread.cpp); 0, or -1 when refused
// (too large, or too many waiting).  The receiver the menu registers with
// the overlay channels.
int overlay_send_message(OverlayMessage *message);
// Paints the visible slots again (after the planes were made anew).
void osd_image_redraw(void);
// Forgets every slot.
void osd_image_reset(void);
