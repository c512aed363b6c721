// The time line of the host's synthetic sources.
//
// The synthetic analog video (platform/capture*) flashes the whole picture
// white for a moment every few seconds and the synthetic sound source beeps at
// the same instants, so that a recording shows at a glance whether picture and
// sound are in step.  Both sources count their time from one shared epoch, a
// CLOCK_MONOTONIC instant taken once per process, and ask this header whether
// a frame or a sample falls inside a flash.
#pragma once

#include <cstdint>

#define SYNTH_FLASH_PERIOD_NS 4000000000LL /* a flash every 4 s ... */
#define SYNTH_FLASH_LENGTH_NS 100000000LL  /* ... lasting 100 ms */

// The shared epoch in CLOCK_MONOTONIC nanoseconds (fixed at the first call).
int64_t synth_epoch_ns(void);

// Whether time t (nanoseconds since the epoch) lies inside a flash.  Negative
// times never do.
bool synth_in_flash(int64_t t_ns);

// Start of frame n of a source running at rate_num/rate_den frames a second,
// in nanoseconds since the epoch (exact for 30000/1001 and 25/1).
int64_t synth_frame_time_ns(int64_t n, int rate_num, int rate_den);
// Time of sample n at sample_rate samples a second.
int64_t synth_sample_time_ns(int64_t n, int sample_rate);

static inline bool synth_frame_in_flash(int64_t n, int rate_num, int rate_den)
{
    return synth_in_flash(synth_frame_time_ns(n, rate_num, rate_den));
}
static inline bool synth_sample_in_flash(int64_t n, int sample_rate)
{
    return synth_in_flash(synth_sample_time_ns(n, sample_rate));
}
