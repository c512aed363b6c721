// The capture thread's interface to the rest of the system: the frame
// records that travel through the capture fifos, the input size and lock
// status it publishes, and the small pure steps of its loop (standard
// choice, decoder register settings, frame divisor) that tests drive alone.
//
// Frame records: the capture thread owns the picture buffers of both encoders
// (five each) and a record per buffer.  A record goes from an encoder's
// return fifo (hOutFifo, free) to its input fifo (hInFifo, a picture) and
// back; the geometry the encoder wants travels with the buffer itself
// (BufferGfx dimensions and colour space), and the capture thread follows it.
#pragma once

#include <cstdint>

#include "core/param_block.h"
#include "core/video_input.h"
#include "platform/dmai.h"

#define FRAME_FLAG_CAPTURE 0x10u /* the record comes from the capture thread */

struct FrameRecord {
    Buffer_Handle buf;   // NULL: an empty carrier that keeps a fifo pair primed
    Fifo_Handle owner;   // the fifo it goes back to
    uint32_t timestamp;  // capture time, 90 kHz ticks
    uint32_t time2;      // when it was handed out, 90 kHz ticks
    uint32_t sequence;
    uint8_t flags;
};

// The input size and source rate the thread publishes, and the decoder's
// register writes, are in core/video_input.h.

// Pictures the capture input lost since the process started: a gap between
// two pictures of the device longer than a frame period (the capture thread
// was too late for the device's buffers).
uint32_t capture_lost_pictures(void);
void capture_count_lost(uint32_t prev_ts, uint32_t ts, int rate_mfps);

// The pictures missing between two pictures captured at prev_ts and ts (90
// kHz ticks) of a schedule of one picture every period_ticks: a gap of n
// periods (to the nearest) holds n - 1.  0 for a gap of at most 1.5 periods
// or a time going backwards.
uint32_t capture_missing_between(uint32_t prev_ts, uint32_t ts, uint32_t period_ticks);
// A frame period in 90 kHz ticks at rate_mfps milli-frames a second times
// divisor (3003 for 29970, 3600 for 25000); 0 for a rate of 0.
uint32_t capture_period_ticks(int rate_mfps, int divisor);

// Lock status: 1 while the decoder delivers pictures.
void set_capture_lock_status(int status);
int get_capture_lock_status(void);
// Whether the capture delivers pictures, for the folders above that follow
// it (the DVR status word's video bit): the thread tells its listeners as it
// starts (1) and each time the signal goes (0) or comes back (1).
int capture_video_listen(void (*fn)(int on));   // 0, -1 when no room is left
void capture_video_unlisten(void (*fn)(int on));
void capture_video_notify(int on);

// The V4L2 standard for a Capture.Standard value: 5 NTSC, 6 PAL, 0 detect
// (detected is used).  Any other value is logged as fixed and set to 0 in
// *setting.  The detected standards 0xF900 and 0xFF06FF are taken as
// 0xB000 and 0xFF.
uint32_t capture_choose_standard(uint8_t *setting, uint32_t detected);

// One row of the decoder settings: which register, where its bits start,
// which bits it writes and which bits of the old value are kept.
struct DecoderSettingRow {
    const char *name;
    uint32_t reg;
    unsigned shift;
    uint8_t bits;
    uint8_t keep;
};
extern const DecoderSettingRow kDecoderSettings[6];
// The values of the six decoder settings in the table's order.
void capture_decoder_values(const ParamBlock *p, int values[6]);
// Writes every setting whose value differs from last[] (-1: never written)
// as a read-modify-write of its register; a value wider than its bits is
// cut to them.  read/write are the decoder's register calls.
typedef int (*decoder_read_fn)(uint32_t reg, uint64_t *value);
typedef int (*decoder_write_fn)(uint32_t reg, uint64_t value);
void capture_apply_decoder_settings(const int values[6], int last[6], decoder_read_fn rd, decoder_write_fn wr);

// The frame divisor of one encoder: give it the picture when the counter is
// at 0 and it has a free buffer; the counter waits at 0 while no buffer is
// free and otherwise advances modulo the divisor (a divisor of 0 counts as 1).
struct FrameDivisor {
    int counter;
};
// Whether this picture goes to the encoder; *took tells the counter whether
// a buffer was taken.
bool frame_divisor_due(const FrameDivisor *d);
void frame_divisor_advance(FrameDivisor *d, int divisor, bool took);
