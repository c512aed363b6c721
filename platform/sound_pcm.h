// The host's PCM devices, shaped like the ALSA calls the sound threads make
// (open, hardware and software parameters, readi/writei, prepare, delay,
// htimestamp), so the system's own device opening reads step by step like
// it would on the board.
//
// Behind one handle sits one of three backends:
//  - the real ALSA device named by the host option "alsa-device", when
//    it is configured and opens;
//  - otherwise, for capture, a synthetic line input (sound_synth.h) paced at
//    its sample rate by absolute CLOCK_MONOTONIC deadlines; a reader that
//    falls a whole buffer behind gets -EPIPE (overrun) like from ALSA;
//  - otherwise, for playback, a sink that drains at the real rate, answers
//    the delay query, reports an underrun with -EPIPE and copies what it
//    plays into a WAV file when the host option "sound-wav" is set.
// Tests may install their own backend (sound_pcm_backend.h).
//
// Results follow ALSA: 0 or a count on success, a negative errno on failure.
#pragma once

#include <cstdint>

struct SoundPcm;

enum SoundPcmStream { SOUND_PCM_PLAYBACK = 0, SOUND_PCM_CAPTURE = 1 };

// Opens device (the board's name, e.g. "hw:0,0") for one direction.
int sound_pcm_open(SoundPcm **pcm, const char *device, int stream);
int sound_pcm_close(SoundPcm *pcm);
const char *sound_pcm_strerror(int err);
// Which backend serves the handle: "alsa", "synth", "sink" or a test's name.
const char *sound_pcm_backend_name(SoundPcm *pcm);

// Hardware parameters, in the order a device is set up.  Interleaved
// read/write access and signed 16-bit little-endian samples are the only
// layout the system uses, so those two setters take no value.
int sound_pcm_hw_any(SoundPcm *pcm);
int sound_pcm_hw_set_access_interleaved(SoundPcm *pcm);
int sound_pcm_hw_set_format_s16le(SoundPcm *pcm);
int sound_pcm_hw_set_rate_near(SoundPcm *pcm, unsigned *rate);
int sound_pcm_hw_set_channels(SoundPcm *pcm, unsigned channels);
int sound_pcm_hw_set_period_size_near(SoundPcm *pcm, unsigned long *frames);
int sound_pcm_hw_get_buffer_time_max(SoundPcm *pcm, unsigned *us);
int sound_pcm_hw_set_buffer_time_near(SoundPcm *pcm, unsigned *us);
int sound_pcm_hw_apply(SoundPcm *pcm);
int sound_pcm_hw_get_period_size(SoundPcm *pcm, unsigned long *frames);
int sound_pcm_hw_get_buffer_size(SoundPcm *pcm, unsigned long *frames);
unsigned sound_pcm_rate(SoundPcm *pcm);
unsigned sound_pcm_channels(SoundPcm *pcm);

// Software parameters.
int sound_pcm_sw_current(SoundPcm *pcm, unsigned long *start_threshold,
                         unsigned long *stop_threshold);
int sound_pcm_sw_set_avail_min(SoundPcm *pcm, unsigned long frames);
int sound_pcm_sw_set_start_threshold(SoundPcm *pcm, unsigned long frames);
int sound_pcm_sw_set_stop_threshold(SoundPcm *pcm, unsigned long frames);
int sound_pcm_sw_apply(SoundPcm *pcm);

int sound_pcm_prepare(SoundPcm *pcm);
int sound_pcm_start(SoundPcm *pcm);
// Blocking transfers of interleaved frames: the count moved, or -EPIPE on an
// overrun/underrun (then sound_pcm_prepare), or another negative errno.
long sound_pcm_readi(SoundPcm *pcm, void *buffer, unsigned long frames);
long sound_pcm_writei(SoundPcm *pcm, const void *buffer, unsigned long frames);
// Frames between the application pointer and what is heard/captured now.
int sound_pcm_delay(SoundPcm *pcm, long *frames);
// Frames available now and the 90 kHz hardware count of that instant (the
// board's driver puts the 90 kHz count into the timestamp's first word; on
// the host the device time is converted to the same clock).
int sound_pcm_htimestamp(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k);

// The host options this layer reads ("--set alsa-device=NAME", "--set
// sound-wav=PATH", an absolute path lying under the root) are taken on the
// first open; tests may set them directly.  An empty name clears.
void sound_pcm_set_alsa_device(const char *name);
void sound_pcm_set_wav_path(const char *path);
// Finishes the WAV file (header sizes) and closes it.
void sound_pcm_close_wav(void);
