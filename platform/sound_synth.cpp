// The synthetic line input: steady tones plus a beep at each video flash.
// See sound_synth.h; the beep follows the flash schedule of synth_clock.h.
// Phases are computed from the absolute sample number in integers, so a tone
// stays continuous across periods, overruns and reopens and the double never
// loses precision however long the process runs.
#include "platform/sound_synth.h"

#include <cmath>

#include "platform/synth_clock.h"

namespace {

int16_t tone(int64_t sample, int rate, int hz, int amplitude)
{
    // (hz * sample) mod rate is the phase in units of 1/rate of a cycle.
    int64_t phase = (int64_t)hz * sample % rate;
    double s = std::sin(2.0 * M_PI * (double)phase / (double)rate);
    return (int16_t)std::lround(s * amplitude);
}

} // namespace

void sound_synth_fill(int16_t *out, size_t frames, int channels, int rate,
                      int64_t first_sample)
{
    if (rate <= 0 || channels <= 0)
        return;
    for (size_t i = 0; i < frames; i++) {
        int64_t n = first_sample + (int64_t)i;
        bool beep = synth_sample_in_flash(n, rate);
        int16_t left, right;
        if (beep) {
            left = right = tone(n, rate, SYNTH_BEEP_HZ, SYNTH_BEEP_AMPLITUDE);
        } else {
            left = tone(n, rate, SYNTH_TONE_LEFT_HZ, SYNTH_TONE_AMPLITUDE);
            right = tone(n, rate, SYNTH_TONE_RIGHT_HZ, SYNTH_TONE_AMPLITUDE);
        }
        if (channels == 1) {
            out[i] = (int16_t)(((int32_t)left + right) >> 1);
        } else {
            out[i * channels] = left;
            out[i * channels + 1] = right;
            for (int c = 2; c < channels; c++)
                out[i * channels + c] = 0;
        }
    }
}
