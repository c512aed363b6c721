// The AAC side of the sound capture thread: the "aacenc" instance that
// follows the audio settings, and the stereo-to-mono down-mix.
#pragma once

#include <cstdint>

#include "platform/audio_codec.h"

struct SoundEncoder {
    Aenc1_Handle h;
    int channels;      // of the AAC stream
    int rate;
    int bitRate;       // the dynamic bit rate in force
};

// Makes the encoder fit (rate, channels): rebuilt when missing or when
// either differs, then the bit rate set when it differs.  thread names the
// caller in the log.  0, or -1 when the encoder cannot be created (the
// caller ends); a refused bit rate is logged and survived.
int sound_encoder_update(SoundEncoder *enc, Engine_Handle engine, const char *thread, int rate,
                         int channels, int bitRate);
void sound_encoder_close(SoundEncoder *enc);

// Audio.MonoMode: 0 the mean of left and right, 1 the right, 2 the left.
void sound_mono_mix(const int16_t *stereo, int16_t *mono, unsigned frames, int mode);
