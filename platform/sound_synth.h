// The synthetic line input of the host: what the board's audio codec would
// hear if a test generator were wired to it.  Left and right carry steady
// tones of different pitch so that a listener (or a test) can tell the
// channels apart after mono down-mixing; both carry a short, louder beep at
// each instant the synthetic video source flashes white, so that lip-sync
// can be measured end to end.
//
// Everything is a pure function of a sample's number on the shared time
// line of the synthetic sources (platform/synth_clock.h: samples since its
// epoch), so the content never depends on when a reader started, how late it
// was, or how the periods were cut, and the beep is exactly where the video
// flashes.
#pragma once

#include <cstddef>
#include <cstdint>

#define SYNTH_TONE_LEFT_HZ 440
#define SYNTH_TONE_RIGHT_HZ 1000
#define SYNTH_BEEP_HZ 3000
#define SYNTH_TONE_AMPLITUDE 6000           // about -15 dBFS
#define SYNTH_BEEP_AMPLITUDE 20000

// Fills frames of interleaved signed 16-bit audio (1 or 2 channels) whose
// first frame is sample number first_sample since the synthetic epoch at
// rate samples a second.
void sound_synth_fill(int16_t *out, size_t frames, int channels, int rate,
                      int64_t first_sample);
