// The sound capture thread's own device handling: opening the codec's PCM
// with the parameters the thread needs (Sound_alsa_create), reading whole
// periods through overruns, and the period timestamp rule.  Kept apart from
// the thread so that tests can drive each step with a scripted device.
#pragma once

#include <cstdint>

#include "platform/sound.h"

// Frames of one published period, whatever period the device granted.
#define SOUND_PERIOD_FRAMES 1024u

// Opens "hw:0,0" for capture (mode 1 or 2) and/or playback (mode 0 or 2)
// with interleaved S16_LE at the rate nearest attrs' rate, attrs' channels,
// a period near 1024 frames and the largest buffer up to 500 ms.  NULL on
// any failure (logged), with everything opened so far closed again.  Close
// with Sound_delete.
Sound_Handle Sound_alsa_create(const Sound_DeviceAttrs *attrs);

struct SoundReadStats {
    uint32_t overruns;          // overruns survived while reading
};

// Reads exactly frames frames into dst: short reads are continued, an
// overrun (-EPIPE) prepares the device, is logged with the time since
// lastCaptureTime and counted, and the missing frames are read.  0, or the
// negative error of a read that failed otherwise.
int sound_read_frames(Sound_Handle h, void *dst, unsigned long frames, uint32_t lastCaptureTime,
                      SoundReadStats *stats);

// The 90 kHz capture time of the first frame of the period just read: T is
// the device's 90 kHz timestamp, taken when avail frames more were waiting.
// Wrapping 32-bit arithmetic.
uint32_t sound_period_timestamp(uint32_t T, unsigned long period, unsigned long avail,
                                unsigned rate);
