// The analog video capture device of the host: the decoder and the capture
// block (CCDC) behind a small V4L2-shaped interface.
//
// What the board's media graph offers is listed by entity name (the capture
// thread checks its chains against it); the capture node itself takes a
// standard, a UYVY format and user-pointer buffers, and delivers pictures of
// the synthetic analog source (platform/synth_video.h) paced by absolute
// CLOCK_MONOTONIC deadlines from the shared synthetic epoch, each stamped with
// the 90 kHz counter.  Like the driver it refuses what the driver refuses: a
// buffer queued twice, a buffer too small for the format, a dequeue with no
// buffer queued or while not streaming.
//
// Test seams: the signal can be removed and restored, and the next call of a
// kind can be made to fail.  Callers: the capture thread (media/capture*).
#pragma once

#include <cstdint>

// Video standards as the decoder reports them.
#define CAPTURE_STD_525_60 0xB000u   /* NTSC family */
#define CAPTURE_STD_625_50 0xFFu     /* PAL family */
#define CAPTURE_STD_525_MASK 0xF900u /* any of these bits: 525 lines */

// Picture controls.
enum CaptureControl {
    CAPTURE_CID_BRIGHTNESS = 0,
    CAPTURE_CID_CONTRAST,
    CAPTURE_CID_SATURATION,
    CAPTURE_CID_HUE,
    CAPTURE_CID_COUNT,
};

// Entity types of the media graph.
#define CAPTURE_ENTITY_SUBDEV 1
#define CAPTURE_ENTITY_VIDEO_NODE 2

// The graph's entity of that name: 0 with its id and type, -1 when the
// graph has none.
int Capture_findEntity(const char *name, int *id, int *type);
// Enables the link between two entities; -1 when there is no such link.
int Capture_setupLink(int source_id, int sink_id);

typedef struct CaptureDevice *Capture_Handle;

// Opens the capture node.  NULL when opening fails (injected).
Capture_Handle Capture_open(void);
void Capture_close(Capture_Handle h);

// The standard the decoder detects on its input (follows --standard).
int Capture_queryStandard(Capture_Handle h, uint32_t *std);
// Sets the standard; -EINVAL for 0 or a standard of neither family.
int Capture_setStandard(Capture_Handle h, uint32_t std);
// The standard set last (0 before any).
uint32_t Capture_getStandard(Capture_Handle h);

// UYVY of width x height.  *bytesperline in: wanted (0: the driver's
// choice), out: granted; *sizeimage out.  -EINVAL for a size other than the
// standard's picture or a line too short, -EBUSY while streaming.
int Capture_setFormat(Capture_Handle h, int width, int height, uint32_t *bytesperline,
                      uint32_t *sizeimage);

// count user-pointer buffers; 0 releases them.  -EBUSY while streaming.
int Capture_requestBuffers(Capture_Handle h, int count);
// Queues buffer index at ptr (length bytes).  -EINVAL for a bad index, a
// buffer already queued, or one shorter than the image.
int Capture_queueBuffer(Capture_Handle h, int index, void *ptr, uint32_t length);
int Capture_streamOn(Capture_Handle h);
// Stops and gives every queued buffer back (none stays queued).
int Capture_streamOff(Capture_Handle h);
// Waits up to timeout_ms for the next picture.  0 with the buffer index and
// its 90 kHz timestamp; -ETIMEDOUT when no picture came (no signal, or the
// time-out is shorter than the wait); -EINVAL when not streaming or no buffer
// is queued; an injected error otherwise.
int Capture_dequeueBuffer(Capture_Handle h, int timeout_ms, int *index, uint32_t *timestamp);
// Buffers queued and not yet dequeued.
int Capture_queuedCount(Capture_Handle h);

// Picture controls: brightness, contrast, saturation 0..255 (128 neutral),
// hue -128..127 (0 neutral).  They act on the pictures delivered from the
// next dequeue on (platform/picture_adjust.h).
int Capture_getControl(Capture_Handle h, int id, int *value);
int Capture_setControl(Capture_Handle h, int id, int value);

// The decoder's registers through the driver's debug register calls
// (platform/decoder_regs.h).
int Capture_writeRegister(Capture_Handle h, int match_type, int match_addr, uint32_t reg, uint64_t value);
int Capture_readRegister(Capture_Handle h, int match_type, int match_addr, uint32_t reg, uint64_t *value);

// ---- test seams ---------------------------------------------------------
void Capture_testSetSignal(bool present);
bool Capture_testSignal(void);
enum CaptureTestOp { CAPTURE_OP_OPEN, CAPTURE_OP_DQBUF, CAPTURE_OP_QBUF, CAPTURE_OP_STREAMON, CAPTURE_OP_COUNT };
// The next call of that kind fails with err (a negative errno value).
void Capture_testFailNext(CaptureTestOp op, int err);
