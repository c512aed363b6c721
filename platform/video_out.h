// The analog video output device of the host ("/dev/video6") behind a small
// V4L2-shaped interface: capabilities, outputs, the analog standard, one
// UYVY or NV12 format and user-pointer buffers that are queued, shown and
// dequeued at the standard's vertical sync.
//
// Timing follows the board's output: from stream-on a vertical sync comes
// every 3003 ticks of 90 kHz at NTSC and every 3600 at PAL, on absolute
// CLOCK_MONOTONIC deadlines.  At each sync the oldest buffer queued before it
// becomes the one shown, and the one shown before becomes dequeueable; with
// nothing new queued the shown buffer stays on screen.  So a dequeue waits
// until a newer buffer is shown, and a writer that queues one buffer per
// dequeue is paced at one picture per sync.  Like the driver, the device
// refuses a buffer queued twice or while shown, a buffer shorter than the
// image, a format other than the standard's picture, and changes while
// buffers are requested.
//
// What is shown can be seen two ways: a PNG of the current output, on
// request (VideoOut_savePng, and with the host option "display-png=PATH" the
// file PATH under the root is written whenever it is missing, so a user or a
// test removes it to get a fresh one), and with "display=window" an SDL2
// window that shows the output at its real rate (platform/video_out_window*).
// Headless by default.  The device state is process-wide: one open at a time.
// Caller: the display thread (media/display*).
#pragma once

#include <cstddef>
#include <cstdint>

#define VIDEO_OUT_STD_NTSC 0xB000ull
#define VIDEO_OUT_STD_PAL 0xFFull

#define VIDEO_OUT_CAP_VIDEO_OUTPUT 0x00000002u
#define VIDEO_OUT_CAP_STREAMING 0x04000000u

enum VideoOutPixelFormat { VIDEO_OUT_UYVY = 0, VIDEO_OUT_NV12 = 1 };
enum VideoOutField { VIDEO_OUT_FIELD_NONE = 1, VIDEO_OUT_FIELD_INTERLACED = 4 };

struct VideoOutCaps {
    char driver[16];
    char card[32];
    uint32_t capabilities;
};

struct VideoOutFormat {
    int width, height;
    int pixelformat;       // VideoOutPixelFormat
    uint32_t bytesperline; // in: wanted (0: the device's choice); out: granted
    uint32_t sizeimage;    // out
    int field;             // VideoOutField
};

typedef struct VideoOutDevice *VideoOut_Handle;

// Opens the output node; NULL with errno set (ENOENT for another path, EBUSY
// while it is open, or an injected failure).
VideoOut_Handle VideoOut_open(const char *path);
// Stops streaming and releases the buffers.
int VideoOut_close(VideoOut_Handle h);

int VideoOut_querycap(VideoOut_Handle h, VideoOutCaps *caps);
// The name and capabilities of output index; -EINVAL past the last one.
int VideoOut_enumOutput(VideoOut_Handle h, int index, char *name, size_t name_size, uint32_t *caps);
int VideoOut_setOutput(VideoOut_Handle h, int index);
// NTSC or PAL; -EINVAL for others, -EBUSY while buffers are requested.
int VideoOut_setStd(VideoOut_Handle h, uint64_t std);
int VideoOut_getFormat(VideoOut_Handle h, VideoOutFormat *f);
int VideoOut_setFormat(VideoOut_Handle h, VideoOutFormat *f);
// count user-pointer buffers (0 releases them); the count granted, or a
// negative errno (-EBUSY while streaming).
int VideoOut_requestBuffers(VideoOut_Handle h, int count);
int VideoOut_queueBuffer(VideoOut_Handle h, int index, void *ptr, uint32_t length);
// Waits up to timeout_ms for a buffer the device is done with: 0 with its
// index, -ETIMEDOUT, or -EINVAL when not streaming.
int VideoOut_dequeueBuffer(VideoOut_Handle h, int timeout_ms, int *index);
int VideoOut_streamOn(VideoOut_Handle h);
int VideoOut_streamOff(VideoOut_Handle h);

// ---- views of the output ---------------------------------------------------
// Writes the picture on screen as an RGB PNG (written beside the path and
// renamed into place, so a reader never sees half a file).  0, -ENODATA when
// nothing has been shown since the last stream-on, or another negative errno.
int VideoOut_savePng(const char *path);
// Copies the picture on screen (tests): its format and bytes.  0 or -ENODATA.
int VideoOut_snapshot(VideoOutFormat *f, uint8_t *dst, size_t room);
// Pictures shown since the process started (a buffer replacing another).
uint64_t VideoOut_framesShown(void);
// Stops the viewer thread (PNG requests, the window) and joins it
// (shutdown); the next open starts it again.
void VideoOut_stopViewer(void);

// ---- test seams ------------------------------------------------------------
enum VideoOutTestOp { VIDEO_OUT_OP_OPEN, VIDEO_OUT_OP_S_OUTPUT, VIDEO_OUT_OP_REQBUFS, VIDEO_OUT_OP_DQBUF,
                      VIDEO_OUT_OP_COUNT };
// The next call of that kind fails with err (a negative errno value).
void VideoOut_testFailNext(VideoOutTestOp op, int err);
