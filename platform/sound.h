// The platform library's sound device: the object both sound threads hold,
// and the library's own output device (Sound_create, Sound_write,
// Sound_delete).  The system opens its capture device itself
// (Sound_alsa_create in media/) into the same object, so that Sound_delete
// closes either kind.
//
// The board library's attribute record also names the direction and the
// sound standard; the host's Sound_Attrs (platform/dmai.h) lacks those two,
// so the direction travels beside it in Sound_DeviceAttrs.
#pragma once

#include <cstdint>

#include "platform/dmai.h"
#include "platform/sound_pcm.h"

enum Sound_Mode { Sound_Mode_OUTPUT = 0, Sound_Mode_INPUT = 1, Sound_Mode_FULLDUPLEX = 2 };
enum Sound_Std { Sound_Std_ALSA = 1 };

struct Sound_DeviceAttrs {
    Sound_Attrs attrs;
    Int mode = Sound_Mode_OUTPUT;
    Int soundStd = Sound_Std_ALSA;
};

struct Sound_Object {
    Int soundStd;
    SoundPcm *rcIn;           // capture PCM, or null
    SoundPcm *rcOut;          // playback PCM, or null
    Int sampleRate;
    Int16 channels;
    unsigned long periodSize; // frames, as granted
    unsigned long bufSize;    // frames, as granted
};

// Opens the output device: attrs' rate and channels, attrs->bufSize frames a
// period (1024 when not in 64..8192), a ring of four periods, playing from
// two.  NULL on failure (logged).
Sound_Handle Sound_create(const Sound_Attrs *attrs);
// Plays the buffer's bytes used (whole frames), blocking until the device
// has taken them.  An underrun restarts the device and the write goes on.
// 0, or a negative errno (errno set too) when the device fails.
Int Sound_write(Sound_Handle h, Buffer_Handle buf);
// Closes either direction and frees the object; NULL is ignored.
Int Sound_delete(Sound_Handle h);
