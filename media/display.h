// The display output thread ("display", displayThrFxn) and its parts: the
// output device object it opens on the video output node, the picture
// placement and fills it draws with, and the pacing against the sound.
//
// The thread shows, by the mode word of its DisplayEnv, the live picture of
// the capture thread (1), colour bars (2), one white frame with a test tone
// (3) or the pictures of the file playback thread (4); overlay channel 2 is
// drawn into every picture it queues.  See media/display.cpp.
#pragma once

#include <cstdint>

#include "platform/dmai.h"
#include "platform/video_out.h"

// Wakes the display thread out of any of its short sleeps (shutdown, stop).
void display_wakeup(void);
// Sleeps up to ms, or until display_wakeup.
void display_sleep_ms(int ms);

// ---- standards ---------------------------------------------------------------
#define DISPLAY_STD_NTSC 5
#define DISPLAY_STD_PAL 6
// Name for the logs: "AUTO", "NTSC", "PAL", "480P", ..., or "other".
const char *display_std_name(int std);
// Frame period in 90 kHz ticks: 3003 for NTSC, 3600 for every other standard.
uint32_t display_std_period(int std);
int display_std_height(int std);   // 480 for NTSC, 576 for PAL

// ---- pictures (media/display_frame.cpp) ------------------------------------------
// Where a picture of pw x ph goes in a display of dw x dh: centred, clipped
// to the display (a larger picture shows its middle), never at a negative
// offset, with every offset and the size even so that UYVY pixel pairs and
// NV12 chroma rows stay whole.
struct DisplayPlacement {
    int srcX, srcY;  // first pixel of the picture shown
    int dstX, dstY;  // where it lands in the display
    int width, height;
};
void display_place(int dw, int dh, int pw, int ph, DisplayPlacement *p);

// Copies the placed rectangle of src (a UYVY or NV12 picture whose chroma
// follows its height lines) into dst (a display buffer of the same colour
// space, chroma after its own height lines), row by row as the copy engine
// moves them.  Both rectangles are checked against their buffers first (the
// pitches may differ).  0 or -1.
int display_copy_picture(Buffer_Handle src, Buffer_Handle dst, const DisplayPlacement *p);

// Fills a picture buffer with black by its colour space (UYVY 0x00800080
// words; NV12 luma 0 and chroma 0x80; grey 0).  0 or -1.
Int Frame_blackFill(Framecopy_Handle fc, Buffer_Handle b);
// Blackens the rectangle x, y, w, h of a display buffer (clipped to it).
void display_clear_rect(Buffer_Handle b, int x, int y, int w, int h);
// Makes the pattern buffer a UYVY frame of the standard's size holding the
// eight colour bars, or a white frame.  0 or -1.
int display_make_pattern(Framecopy_Handle fc, Buffer_Handle pattern, int std, bool white);

// How far (90 kHz ticks, signed) a picture stamped picture_ts lies ahead of
// the sound being heard now: (picture_ts - period) - (now - audio_offset),
// with wrap-around arithmetic.
int32_t display_pace_ticks(uint32_t picture_ts, uint32_t period, uint32_t now, uint32_t audio_offset);

// ---- the output device object (media/display_device.cpp) ----------------------
struct Display_Object;
typedef Display_Object *Display_Handle;

// Opens and sets up the output node for the standard and the geometry of the
// table's buffers, retrying the output selection and the buffer request every
// 100 ms until quit.  NULL on a fatal failure (logged).
Display_Handle Display_create(BufTab_Handle tab, int std, ColorSpace_Type cs, const BufferGfx_Dimensions *dim);
// Queues a display buffer (index = its id, length = its bytes used); the
// last of the table's buffers starts streaming.  0 or -1.
int Display_put(Display_Handle d, Buffer_Handle b);
// A buffer the device is done with: 0 with it, 1 when none came within
// timeout_ms, -1 on failure.
int Display_get(Display_Handle d, Buffer_Handle *b, int timeout_ms);
// Buffers handed to the device since it was opened.
int Display_handedOver(Display_Handle d);
int Display_delete(Display_Handle d);
