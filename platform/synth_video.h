// The picture of the host's synthetic analog source.
//
// Draws frame n of the test signal into a UYVY picture: colour bars that
// scroll, a box that bounces, a band of changing noise (so that the encoders
// have real work to do), the frame number in large digits, and the whole
// picture white while the shared clock says "flash" (platform/synth_clock.h).
// Pure: the same n and size always give the same picture.  The capture
// device (platform/capture*) calls it for every captured frame; tests and
// benchmarks use it as a picture source.
#pragma once

#include <cstdint>

// pitch is the line length in bytes (at least width x 2); width is even.
void synth_draw_uyvy(uint8_t *dst, int width, int height, int pitch, int64_t n, bool flash);

// The same picture as NV12 (Y plane of height lines, then the UV plane),
// both planes with the given pitch (at least width).
void synth_draw_nv12(uint8_t *dst, int width, int height, int pitch, int64_t n, bool flash);
