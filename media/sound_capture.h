// Inside the sound capture thread: the state of one capture run and the
// step done once a period, exposed so that tests can run periods against a
// scripted device without the thread around them.
#pragma once

#include <cstdint>

#include "core/param_block.h"
#include "media/sound_encode.h"
#include "media/stream.h"
#include "platform/sound.h"

#define SOUND_CAPTURE_ENCODER_FAILED (-1000)

struct SoundCaptureCtx {
    const char *name;
    const ParamBlock *params;
    Engine_Handle engine;
    Sound_Handle hSound;
    Buffer_Handle pcmHolder;   // reference: points into the PCM ring
    Buffer_Handle aacHolder;   // reference: points into the AAC ring
    Buffer_Handle mono;        // 1024 mono samples
    SoundEncoder enc;
    uint64_t periods;          // published PCM periods
    uint64_t aacFrames;        // published AAC frames
};

// Reads, stamps and publishes one period, and its AAC frame when AAC_STREAM
// runs.  0; SOUND_CAPTURE_ENCODER_FAILED when the encoder cannot be made;
// another negative value when the device failed.
int sound_capture_period(SoundCaptureCtx *c);

// Tests: registers PCM_STREAM and AAC_STREAM with their buffers once, as
// the thread does at its start.  0 or -1.
int sound_capture_register_queues(void);
StreamQueue *sound_pcm_queue(void);
StreamQueue *sound_aac_queue(void);
