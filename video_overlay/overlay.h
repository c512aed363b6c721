// Video overlays: the four overlay channels that burn a text block and up to
// sixteen image or text layers into the video frames.
//
//   channel 0: first encoder's pictures   (text settings Video[0].OSD)
//   channel 1: second encoder's pictures  (Video[1].OSD)
//   channel 2: the display output         (Display.OSD; drawn by the display)
//   channel 3: capture's UYVY picture     (Video[0].OSD, shared with 0)
//
// The channels live in video_overlay/overlay_channel.cpp; each has a mutex
// that guards its geometry, its text layout and its layer slots.  Layer
// payloads are reference counted: a slot copied to another channel shares
// them, and a frame being drawn keeps the payloads it reads alive even when a
// message replaces the slot meanwhile.  The text settings records live in
// the settings block and are written by other threads (settings, messages):
// the compositor reads them through one atomic snapshot per frame.
//
// Callers: main (overlay_init), the capture thread (frame geometry and
// drawing of channels 0, 1 and 3), apply_params (overlay_set_osd), the web
// overlay upload (overlay_message), later the display thread, the menus and
// the DVR command server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/param_block.h"

struct ParamBlock;

#define OVERLAY_CHANNELS 4
#define OVERLAY_LAYERS 16
#define OVERLAY_TEXT_SIZE 180         // expanded text: 179 characters and a NUL
#define OVERLAY_IMAGE_MAX_SIDE 4096   // widest and tallest image file decoded
// An image (a file or run-length code) for channel 0 or 1 is at most as wide and as tall as the
// channel's picture, and the layers of a channel (with the images still
// being loaded into it) hold at most this many pictures' worth of pixels:
// every frame blends each of them.
#define OVERLAY_LAYER_PICTURES 2
#define OVERLAY_UPLOAD_MAX (1 << 20)  // largest message payload accepted
#define OVERLAY_LOADERS_MAX 4         // image loader threads at once

// Layer types.
enum {
    OVERLAY_LAYER_OFF = 0,
    OVERLAY_LAYER_RLE = 1,       // run-length image, shadow and grey levels
    OVERLAY_LAYER_RLEA = 2,      // run-length image blended with z eighths
    OVERLAY_LAYER_CONVERTED = 3, // never made here (see overlay_image.cpp)
    OVERLAY_LAYER_TEXT = 4,      // payload is an OverlayOsdRecord
};

// Pixel layouts of a frame.
enum {
    OVERLAY_LAYOUT_420SP = 0,   // luma plane, then interleaved Cb/Cr at half height
    OVERLAY_LAYOUT_UYVY = 2,    // Cb Y0 Cr Y1 per pixel pair
    OVERLAY_LAYOUT_RGB24 = 3,   // three bytes a pixel
    OVERLAY_LAYOUT_RGB565 = 4,  // one 16-bit word a pixel
    OVERLAY_LAYOUT_GRAY = 9,    // luma plane only
};

// A payload shared by the slots (and frames being drawn) that hold it.
using OverlayPayload = std::shared_ptr<const uint8_t[]>;

struct OverlayLayer {
    OverlayPayload data;
    uint32_t length;     // payload bytes
    int32_t x, y;        // top-left corner; may be negative (clipped)
    uint32_t width, height;
    uint32_t z;          // RLEA opacity in eighths (0..8); sent along otherwise
    uint32_t type;       // OVERLAY_LAYER_*; 0 hides the layer, keeping its payload
    uint32_t payload_type; // what the payload holds (1 or 2 run-length, 4 text)
};

// The message through which the web upload, the DVR server and the menus
// change a channel.  Payloads of 0..4 bytes are commands (the length is
// the command); longer ones start with a tag ("RLE ", "RLEA", "TEXT",
// "TIME") or are an image file (PNG or BMP).
struct OverlayMessage {
    std::unique_ptr<uint8_t[]> data;
    uint32_t length;
    int32_t x, y;
    uint32_t width, height;
    uint32_t flags;      // bits 0-3 layer slot, bits 4-5 channel
    uint32_t z;
    uint32_t type;       // set for run-length images
};

// ---- channels (overlay_channel.cpp)
void overlay_init(ParamBlock *params);
// width: the picture's pixels a line (0 when unknown; the line length may be
// padded past it).
void overlay_set_frame_format(int channel, int width, int height, int layout, int line_length);
void overlay_layout_text(int channel, OverlayOsdRecord *record);
void overlay_get_text_box(int channel, int *x, int *y, int *w, int *h);
void overlay_set_osd(int channel, OverlayOsdRecord *record);
void overlay_copy_channel(int from, int to);
void overlay_clear_layer(int layer);
void overlay_clear_channel(int channel);
void overlay_set_text_layer(int layer, int x, int y, const char *text, int font, int background);
// A copy of one layer slot (tests, the menus' editors).
OverlayLayer overlay_get_layer(int channel, int layer);
// Replaces one slot whole; the old payload is released after the lock.
void overlay_put_layer(int channel, int layer, OverlayLayer layer_value);

// ---- messages (overlay_message.cpp)
// Why a message was refused, in words for the person who sent it.
struct OverlayRefusal {
    char text[192] = "";
};
// Applies one message; takes over its payload.  0, or -1 when it was
// refused (malformed, a channel it does not serve, no loader free, an
// image file whose size is past the bounds above), with the reason in *why
// when given.  The image's header is read here, before its loader starts.
// Messages for the display channel (2) are checked the same way against the
// display's picture and the images it holds, then handed to the on-screen
// display through the receiver it registered (overlay_display_receiver),
// which shows image files only.
int overlay_message(OverlayMessage *message, OverlayRefusal *why = nullptr);
// Forgets the sizes of the display's images (the on-screen display was made
// anew without them; tests).
void overlay_display_images_reset(void);
// The image loader thread: decodes the payload into the addressed layer.
void *overlay_image_thread(void *message_copy);
// Waits until no image loader runs and joins those that ended (tests,
// shutdown); 0, or -1 on time-out.
int overlay_wait_loaders(int timeout_ms);
// Width and height from the header of a PNG or BMP file; -1 when the
// bytes start no image of either kind or it gives no size (up to
// OVERLAY_IMAGE_MAX_SIDE for a PNG).  Reads the header only.
int overlay_image_size(const uint8_t *data, size_t length, uint32_t *width, uint32_t *height);
// The receiver of the display channel's messages: the on-screen display
// registers it; it takes the message over (0) or refuses it (-1, the
// message kept).  Without one such a message is refused as busy.  NULL
// takes it away.
using OverlayDisplayReceiver = int (*)(OverlayMessage *message);
void overlay_display_receiver(OverlayDisplayReceiver receive);

// ---- text (overlay_text.cpp)
uint8_t rgb_to_y(const uint8_t *pixel);
uint8_t rgb_to_cr(const uint8_t *pixel);
uint8_t rgb_to_cb(const uint8_t *pixel);
// Expands a template: local time read once, escapes replaced, at most max
// characters and a NUL written to out (which holds max + 1 bytes).
void overlay_expand_text(int channel, const OverlayOsdRecord *record, const char *templ,
                         char *out, size_t max);

// ---- drawing (overlay_frame.cpp)
void overlay_draw_frame(int channel, uint8_t *frame);
void overlay_draw_frame_count(int channel, uint8_t *frame, uint32_t counter);
void overlay_draw_string(int channel, uint8_t *frame, const char *text);
