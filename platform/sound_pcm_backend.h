// Inside the host PCM seam: the handle, the backend table of functions and
// the parameter space the emulated backends share.  Only the backends
// (sound_pcm_alsa.cpp, sound_pcm_synth.cpp, sound_pcm_sink.cpp) and tests
// that script their own device include this.
#pragma once

#include <cstdint>

#include "platform/sound_pcm.h"

struct SoundPcmParams {
    unsigned rate = 48000;
    unsigned channels = 2;
    unsigned long period = 1024;   // frames
    unsigned long buffer = 0;      // frames; 0 until set or applied
    unsigned long avail_min = 0;
    unsigned long start_threshold = 1;
    unsigned long stop_threshold = 0;
};

struct SoundPcmOps {
    const char *name;
    // Emulated backends leave the hw_*/sw_* entries null: the seam negotiates
    // in pcm->hw itself.  The ALSA backend fills them.
    int (*hw_any)(SoundPcm *pcm);
    int (*hw_set_rate_near)(SoundPcm *pcm, unsigned *rate);
    int (*hw_set_channels)(SoundPcm *pcm, unsigned channels);
    int (*hw_set_period_size_near)(SoundPcm *pcm, unsigned long *frames);
    int (*hw_get_buffer_time_max)(SoundPcm *pcm, unsigned *us);
    int (*hw_set_buffer_time_near)(SoundPcm *pcm, unsigned *us);
    int (*hw_apply)(SoundPcm *pcm);
    int (*sw_apply)(SoundPcm *pcm);
    // Every backend fills these.
    int (*prepare)(SoundPcm *pcm);
    int (*start)(SoundPcm *pcm);
    long (*readi)(SoundPcm *pcm, void *buffer, unsigned long frames);
    long (*writei)(SoundPcm *pcm, const void *buffer, unsigned long frames);
    int (*delay)(SoundPcm *pcm, long *frames);
    int (*htimestamp)(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k);
    void (*close)(SoundPcm *pcm);
};

struct SoundPcm {
    const SoundPcmOps *ops = nullptr;
    int stream = SOUND_PCM_PLAYBACK;
    char device[64] = {};
    SoundPcmParams hw;          // requested, then granted
    bool hw_applied = false;
    void *priv = nullptr;       // the backend's own state
};

// Limits of the emulated devices (like a small codec's DMA ring).
#define SOUND_EMU_MIN_RATE 8000u
#define SOUND_EMU_MAX_RATE 96000u
#define SOUND_EMU_MIN_PERIOD 64ul
#define SOUND_EMU_MAX_PERIOD 8192ul
#define SOUND_EMU_MAX_BUFFER 32768ul

// Opens a backend for a handle whose stream and device are set: fills
// pcm->ops and pcm->priv.  0 or a negative errno.
typedef int (*sound_pcm_backend_open_fn)(SoundPcm *pcm);
int sound_pcm_alsa_open(SoundPcm *pcm, const char *alsa_name);
int sound_pcm_synth_open(SoundPcm *pcm);
int sound_pcm_sink_open(SoundPcm *pcm);

// Tests: every later open uses fn instead of the usual choice (nullptr
// restores it).
void sound_pcm_set_test_backend(sound_pcm_backend_open_fn fn);

// The WAV copy of the sink (sound_pcm_sink.cpp).
void sound_pcm_wav_append(const void *frames, unsigned long count, unsigned channels,
                          unsigned rate);
// Monotonic nanoseconds (pacing only).
int64_t sound_pcm_now_ns(void);
// Sleeps until the monotonic deadline.
void sound_pcm_sleep_until_ns(int64_t deadline_ns);
