// The shared epoch and flash schedule of the synthetic sources (see
// platform/synth_clock.h).  Pure arithmetic apart from the one clock read
// that fixes the epoch.
#include "platform/synth_clock.h"

#include <time.h>

int64_t synth_epoch_ns(void)
{
    static const int64_t epoch = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }();
    return epoch;
}

bool synth_in_flash(int64_t t_ns)
{
    return t_ns >= 0 && t_ns % SYNTH_FLASH_PERIOD_NS < SYNTH_FLASH_LENGTH_NS;
}

// 128-bit intermediates: n x 1e9 x den overflows 64 bits after a few days.
int64_t synth_frame_time_ns(int64_t n, int rate_num, int rate_den)
{
    if (rate_num <= 0 || rate_den <= 0)
        return 0;
    return (int64_t)((__int128)n * 1000000000 * rate_den / rate_num);
}

int64_t synth_sample_time_ns(int64_t n, int sample_rate)
{
    if (sample_rate <= 0)
        return 0;
    return (int64_t)((__int128)n * 1000000000 / sample_rate);
}
