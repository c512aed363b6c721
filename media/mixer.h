// The audio codec's mixer as the system uses it: routing and gains for the
// sound threads (setMixerVolume) and the diagnostic mixer page of the web
// interface (printMixerForm renders it, setMixerFromForm applies a posted
// field; the form posts to "/mixer_settings").
#pragma once

#include <cstddef>

#include "platform/sound.h"

// Routing for the capture wiring of AudioModel (sound_status.audioModel) and
// the gains of attrs; output gains when attrs->mode is output or full duplex,
// input routing when input or full duplex.  agc: bit 0 left, bit 1 right;
// mute: bit 0 mutes the left capture channel, bit 1 the right.  0, or -1 when
// the mixer cannot be opened.  Callers never overlap (one lock inside).
int setMixerVolume(const Sound_DeviceAttrs *attrs, int agc, int mute);

// Writes the mixer page into buffer (at most size bytes, always terminated
// when size > 0) and returns the length written.  A page that does not fit
// is cut at a row boundary.
int printMixerForm(char *buffer, size_t size);

// Applies one posted field "<element>_<channel>_vol" or "<element>_<channel>_sw"
// (channel 0-30).  The value must be a plain decimal number within the
// control's range (0 or 1 for a switch).  0 when the field names a control
// (changed or already at that value), -1 for an unknown field or a bad value.
int setMixerFromForm(const char *key, const char *value);

// The board model the mixer and the sound threads act for (8126 unless a
// test sets another; 6384 has no mixer, 6384 and 6951 no audio output).
int sound_board_model(void);
void sound_set_board_model(int model);
// Tests: forget the set-up mixer and its element table, so that the next
// setMixerVolume runs its first-call set-up again.
void sound_mixer_forget(void);
