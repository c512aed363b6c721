// The sound threads' shared record and entry points.
//
// SoundStatus is the one process-wide record of the sound side: written by
// the sound capture thread ("sound", media/sound_capture.cpp), the sound
// playback thread ("playback", media/playback.cpp) and the mixer
// (media/mixer.cpp); read by the display and the file playback thread for
// lip-sync (audioClockOffset) and by the web pages.  Each field has one
// writer; the words are atomics so readers need no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/mixer.h"
#include "platform/mixer.h"
#include "platform/sound.h"

// The 19 essential elements of the codec's mixer, by role.
enum SoundElem {
    SOUND_ELEM_PLAYBACK_VOLUME = 0,   // "Master" or "PCM"
    SOUND_ELEM_CAPTURE_VOLUME,        // "Capture" or "PGA"
    SOUND_ELEM_AGC,
    SOUND_ELEM_LEFT_LINE1L_MUX,
    SOUND_ELEM_RIGHT_LINE1R_MUX,
    SOUND_ELEM_RIGHT_LINE1L_MUX,
    SOUND_ELEM_LEFT_LINE1R_MUX,
    SOUND_ELEM_LEFT_PGA_LINE1L,
    SOUND_ELEM_LEFT_PGA_LINE1R,
    SOUND_ELEM_LEFT_PGA_LINE2L,
    SOUND_ELEM_LEFT_PGA_MIC3L,
    SOUND_ELEM_LEFT_PGA_MIC3R,
    SOUND_ELEM_RIGHT_PGA_LINE1R,
    SOUND_ELEM_RIGHT_PGA_LINE1L,
    SOUND_ELEM_RIGHT_PGA_LINE2R,
    SOUND_ELEM_RIGHT_PGA_MIC3R,
    SOUND_ELEM_RIGHT_PGA_MIC3L,
    SOUND_ELEM_LINE_DAC,
    SOUND_ELEM_LINE1,
    SOUND_ELEM_COUNT
};

struct SoundStatus {
    SoundMixer *formMixer;
    SoundMixer *pageMixer;
    SoundMixer *setupMixer;           // kept open by setMixerVolume
    SoundMixerElem *elem[SOUND_ELEM_COUNT];
    std::atomic<uint16_t> audioModel;
    std::atomic<uint32_t> outputDelay;      // 90 kHz ticks queued before the newest buffer
    std::atomic<uint32_t> audioClockOffset; // hw time heard - media timestamp
    std::atomic<uint32_t> clockSerial;      // counts the clocks published (a new one is this one's)
    std::atomic<uint32_t> playbackEnded;
    std::atomic<uint32_t> lastTimestamp;
    std::atomic<uint32_t> lastCaptureTime;
    std::atomic<uint32_t> overrunCount;
    uint8_t codecRegs[256];
};

extern SoundStatus sound_status;

// Thread entries (argument: SoundEnv / PlaybackEnv).
void *soundCaptureThrFxn(void *arg);
void *soundPlaybackThrFxn(void *arg);
