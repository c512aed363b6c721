// The real ALSA backend of the host PCM seam, used when the host option
// "alsa-device=NAME" names a device that opens.  Each seam call is the ALSA
// call of the same name on one hardware- and one software-parameter record
// held here.  Capture timestamps are taken on CLOCK_MONOTONIC and converted
// to the 90 kHz count the sound thread expects from the board's driver.
#include <alsa/asoundlib.h>
#include <time.h>

#include <cerrno>

#include "platform/regs.h"
#include "platform/sound_pcm_backend.h"

namespace {

// Owns the ALSA handle and its two parameter records; each pointer stays null until its step
// succeeds, so alsa_close can free a half-opened state.
struct AlsaState {
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
};

AlsaState *state(SoundPcm *pcm) { return static_cast<AlsaState *>(pcm->priv); }

// Loads the full configuration space, then fixes interleaved access and S16_LE at once, the only
// layout the system uses.
int alsa_hw_any(SoundPcm *pcm)
{
    AlsaState *a = state(pcm);
    int rc = snd_pcm_hw_params_any(a->pcm, a->hw);
    if (rc < 0)
        return rc;
    rc = snd_pcm_hw_params_set_access(a->pcm, a->hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc < 0)
        return rc;
    return snd_pcm_hw_params_set_format(a->pcm, a->hw, SND_PCM_FORMAT_S16_LE);
}

int alsa_set_rate(SoundPcm *pcm, unsigned *rate)
{
    AlsaState *a = state(pcm);
    // ALSA moves *rate to the nearest rate it supports; only on success is that granted rate
    // mirrored into pcm->hw.
    int rc = snd_pcm_hw_params_set_rate_near(a->pcm, a->hw, rate, nullptr);
    if (rc == 0)
        pcm->hw.rate = *rate;
    return rc;
}

int alsa_set_channels(SoundPcm *pcm, unsigned channels)
{
    AlsaState *a = state(pcm);
    int rc = snd_pcm_hw_params_set_channels(a->pcm, a->hw, channels);
    if (rc == 0)
        pcm->hw.channels = channels;
    return rc;
}

int alsa_set_period(SoundPcm *pcm, unsigned long *frames)
{
    AlsaState *a = state(pcm);
    // Goes through snd_pcm_uframes_t because its width need not match unsigned long; *frames
    // receives ALSA's granted value even when the call fails.
    snd_pcm_uframes_t f = *frames;
    int rc = snd_pcm_hw_params_set_period_size_near(a->pcm, a->hw, &f, nullptr);
    *frames = f;
    return rc;
}

int alsa_get_buffer_time_max(SoundPcm *pcm, unsigned *us)
{
    return snd_pcm_hw_params_get_buffer_time_max(state(pcm)->hw, us, nullptr);
}

int alsa_set_buffer_time(SoundPcm *pcm, unsigned *us)
{
    AlsaState *a = state(pcm);
    return snd_pcm_hw_params_set_buffer_time_near(a->pcm, a->hw, us, nullptr);
}

int alsa_hw_apply(SoundPcm *pcm)
{
    AlsaState *a = state(pcm);
    // Installs the negotiated parameters, then reads back the granted period and buffer sizes and
    // the driver's default thresholds, so pcm->hw holds granted values before the software setters
    // run.
    int rc = snd_pcm_hw_params(a->pcm, a->hw);
    if (rc < 0)
        return rc;
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(a->hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(a->hw, &buffer);
    pcm->hw.period = period;
    pcm->hw.buffer = buffer;
    rc = snd_pcm_sw_params_current(a->pcm, a->sw);
    if (rc < 0)
        return rc;
    snd_pcm_uframes_t start = 0, stop = 0;
    snd_pcm_sw_params_get_start_threshold(a->sw, &start);
    snd_pcm_sw_params_get_stop_threshold(a->sw, &stop);
    pcm->hw.start_threshold = start;
    pcm->hw.stop_threshold = stop;
    // avail_min starts at one period, so the default wakeup is once per period.
    pcm->hw.avail_min = period;
    return 0;
}

int alsa_sw_apply(SoundPcm *pcm)
{
    AlsaState *a = state(pcm);
    // Each step runs only while the previous ones succeeded; rc holds the first failure.
    int rc = snd_pcm_sw_params_set_avail_min(a->pcm, a->sw, pcm->hw.avail_min);
    if (rc == 0)
        rc = snd_pcm_sw_params_set_start_threshold(a->pcm, a->sw, pcm->hw.start_threshold);
    if (rc == 0)
        rc = snd_pcm_sw_params_set_stop_threshold(a->pcm, a->sw, pcm->hw.stop_threshold);
    if (rc == 0)
        rc = snd_pcm_sw_params_set_tstamp_mode(a->pcm, a->sw, SND_PCM_TSTAMP_ENABLE);
    if (rc == 0)
        snd_pcm_sw_params_set_tstamp_type(a->pcm, a->sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (rc == 0)
        rc = snd_pcm_sw_params(a->pcm, a->sw);
    return rc;
}

int alsa_prepare(SoundPcm *pcm) { return snd_pcm_prepare(state(pcm)->pcm); }

int alsa_start(SoundPcm *pcm)
{
    int rc = snd_pcm_start(state(pcm)->pcm);
    // A playback device starts by itself at its threshold; asking again is
    // not an error the caller can act on.
    return rc == -EBADFD ? 0 : rc;
}

long alsa_readi(SoundPcm *pcm, void *buffer, unsigned long frames)
{
    return snd_pcm_readi(state(pcm)->pcm, buffer, frames);
}

long alsa_writei(SoundPcm *pcm, const void *buffer, unsigned long frames)
{
    return snd_pcm_writei(state(pcm)->pcm, buffer, frames);
}

int alsa_delay(SoundPcm *pcm, long *frames)
{
    snd_pcm_sframes_t d = 0;
    // *frames is written whatever rc is; it stays 0 when ALSA did not fill it.
    int rc = snd_pcm_delay(state(pcm)->pcm, &d);
    *frames = d;
    return rc;
}

int alsa_htimestamp(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k)
{
    snd_pcm_uframes_t av = 0;
    snd_htimestamp_t ts = {0, 0};
    int rc = snd_pcm_htimestamp(state(pcm)->pcm, &av, &ts);
    *avail = av;
    // The 90 kHz count and the monotonic time are read back to back and form one anchor for "now".
    uint32_t now90k = regs_timer_read();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With no timestamp (error, or an all-zero time) the current count stands in, and ALSA's rc is
    // passed on.
    if (rc < 0 || (ts.tv_sec == 0 && ts.tv_nsec == 0)) {
        *ts90k = now90k;
        return rc;
    }
    // Nanoseconds since the device timestamp; clamped at zero in case the timestamp lies after the
    // anchor.
    int64_t age_ns = ((int64_t)now.tv_sec - ts.tv_sec) * 1000000000LL + (now.tv_nsec - ts.tv_nsec);
    if (age_ns < 0)
        age_ns = 0;
    *ts90k = now90k - (uint32_t)(age_ns * 9 / 100000);
    return 0;
}

void alsa_close(SoundPcm *pcm)
{
    AlsaState *a = state(pcm);
    if (a->pcm)
        snd_pcm_close(a->pcm);
    if (a->hw)
        snd_pcm_hw_params_free(a->hw);
    if (a->sw)
        snd_pcm_sw_params_free(a->sw);
    delete a;
}

const SoundPcmOps alsa_ops = {
    "alsa", alsa_hw_any, alsa_set_rate, alsa_set_channels, alsa_set_period,
    alsa_get_buffer_time_max, alsa_set_buffer_time, alsa_hw_apply, alsa_sw_apply,
    alsa_prepare, alsa_start, alsa_readi, alsa_writei, alsa_delay, alsa_htimestamp,
    alsa_close,
};

} // namespace

// Opens the device for the handle's direction, then allocates both parameter records.
int sound_pcm_alsa_open(SoundPcm *pcm, const char *alsa_name)
{
    AlsaState *a = new AlsaState;
    snd_pcm_stream_t dir = pcm->stream == SOUND_PCM_CAPTURE ? SND_PCM_STREAM_CAPTURE
                                                            : SND_PCM_STREAM_PLAYBACK;
    int rc = snd_pcm_open(&a->pcm, alsa_name, dir, 0);
    if (rc == 0)
        rc = snd_pcm_hw_params_malloc(&a->hw);
    if (rc == 0)
        rc = snd_pcm_sw_params_malloc(&a->sw);
    // ops and priv are set before the failure check so that alsa_close can free whatever was
    // allocated; both are then cleared, leaving the handle with no backend.
    pcm->priv = a;
    pcm->ops = &alsa_ops;
    if (rc < 0) {
        alsa_close(pcm);
        pcm->priv = nullptr;
        pcm->ops = nullptr;
        return rc;
    }
    return 0;
}
