// The host PCM seam: picks a backend at open and negotiates parameters for
// the emulated ones.  See sound_pcm.h for the choice of backend and
// sound_pcm_backend.h for the table each backend fills.
//
// Both directions pass the codec's gains (platform/mixer.h): the playback
// volume on what is written, the capture PGA's gain and mute on what is read.
//
// The emulated devices refuse what a real one would: a transfer before the
// hardware parameters are applied (-EBADFD), a period equal to the buffer
// (the caller's check depends on it), values outside the device's limits.
#include "platform/mixer.h"
#include "platform/sound_pcm_backend.h"

#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace {

// Guards the host options and the test backend, which sound_pcm_open reads while other threads may
// set them.
std::mutex g_config_lock;
bool g_config_read = false;
std::string g_alsa_device;
sound_pcm_backend_open_fn g_test_backend = nullptr;

// Reads "--set alsa-device=NAME" and "--set sound-wav=PATH" once.
void read_host_options_locked()
{
    // Only the first call reads the options; the caller holds g_config_lock.
    if (g_config_read)
        return;
    g_config_read = true;
    if (const char *dev = host_option("alsa-device"))
        g_alsa_device = dev;
    if (const char *wav = host_option("sound-wav"))
        sound_pcm_set_wav_path(host_path(wav).c_str());
}

// A backend that leaves hw_any empty has its parameters negotiated here in pcm->hw; a backend that
// fills it, such as ALSA, negotiates each parameter itself.
bool emulated(SoundPcm *pcm) { return pcm->ops->hw_any == nullptr; }

// The gains of the mixer's channels in 1/65536 steps; false when every
// channel of the layout is at unity (or the layout is not 1 or 2 channels),
// so the samples need not be touched.
bool gains_of(double (*gain_of)(int), unsigned channels, int32_t gain[2])
{
    // The two gains are in 16.16 fixed point: a gain of 1.0 is 65536. Gains of channels outside
    // the layout are computed but never count against unity.
    if (channels == 0 || channels > 2)
        return false;
    bool unity = true;
    for (unsigned ch = 0; ch < 2; ch++) {
        double g = gain_of((int)ch);
        // Only the upper end is clamped, so a huge gain cannot overflow the int32_t.
        gain[ch] = (int32_t)std::min(g * 65536.0 + 0.5, 2147483647.0);
        unity = unity && (gain[ch] == 65536 || ch >= channels);
    }
    return !unity;
}

// Scales interleaved samples in place, saturating as a codec's converter
// clips: a gain above unity never wraps a loud sample round.
void apply_gain(int16_t *samples, unsigned long frames, unsigned channels, double (*gain_of)(int))
{
    int32_t gain[2];
    if (!gains_of(gain_of, channels, gain))
        return;
    const size_t n = (size_t)frames * channels;
    for (size_t i = 0; i < n; i++) {
        // A sample of 20000 at gain 2.0 gives (20000 * 131072) >> 16 = 40000, which the clamp
        // turns into 32767 instead of letting it wrap negative.
        int64_t v = ((int64_t)samples[i] * gain[i % channels]) >> 16;
        samples[i] = (int16_t)std::clamp<int64_t>(v, INT16_MIN, INT16_MAX);
    }
}

} // namespace

void sound_pcm_set_alsa_device(const char *name)
{
    std::lock_guard<std::mutex> g(g_config_lock);
    // The options are read first so that a later first read cannot replace the name set here; a
    // null name clears it, and then no ALSA device is tried.
    read_host_options_locked();
    g_alsa_device = name ? name : "";
}

void sound_pcm_set_test_backend(sound_pcm_backend_open_fn fn)
{
    std::lock_guard<std::mutex> g(g_config_lock);
    // While set, sound_pcm_open passes every new PCM to this backend instead of choosing one; null
    // restores the normal choice.
    g_test_backend = fn;
}

int64_t sound_pcm_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sound_pcm_sleep_until_ns(int64_t deadline_ns)
{
    struct timespec ts;
    ts.tv_sec = deadline_ns / 1000000000LL;
    ts.tv_nsec = deadline_ns % 1000000000LL;
    // clock_nanosleep returns the error number instead of setting errno; the deadline is absolute,
    // so sleeping again after a signal does not push it later.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int sound_pcm_open(SoundPcm **out, const char *device, int stream)
{
    if (!out || !device || (stream != SOUND_PCM_PLAYBACK && stream != SOUND_PCM_CAPTURE))
        return -EINVAL;
    *out = nullptr;
    // The test backend wins; otherwise a configured ALSA device is tried, and when that is absent
    // or fails, capture falls back to the synthetic input and playback to the paced sink. On any
    // failure the PCM is freed and *out stays null.
    SoundPcm *pcm = new SoundPcm;
    pcm->stream = stream;
    snprintf(pcm->device, sizeof pcm->device, "%s", device);

    sound_pcm_backend_open_fn test_fn;
    std::string alsa;
    {
        std::lock_guard<std::mutex> g(g_config_lock);
        read_host_options_locked();
        test_fn = g_test_backend;
        alsa = g_alsa_device;
    }
    int rc;
    if (test_fn) {
        rc = test_fn(pcm);
    } else {
        rc = -ENODEV;
        if (!alsa.empty()) {
            rc = sound_pcm_alsa_open(pcm, alsa.c_str());
            if (rc < 0)
                host_log("sound_pcm_open: ALSA device %s unavailable (%s), using the %s\n",
                           alsa.c_str(), snd_strerror(rc),
                           stream == SOUND_PCM_CAPTURE ? "synthetic input" : "paced sink");
        }
        if (rc < 0)
            rc = stream == SOUND_PCM_CAPTURE ? sound_pcm_synth_open(pcm) : sound_pcm_sink_open(pcm);
    }
    if (rc < 0) {
        delete pcm;
        return rc;
    }
    *out = pcm;
    return 0;
}

int sound_pcm_close(SoundPcm *pcm)
{
    if (!pcm)
        return -EINVAL;
    // The backend's close runs before the object is freed, and 0 is returned whether or not the
    // backend has one.
    if (pcm->ops && pcm->ops->close)
        pcm->ops->close(pcm);
    delete pcm;
    return 0;
}

const char *sound_pcm_strerror(int err) { return snd_strerror(err); }

const char *sound_pcm_backend_name(SoundPcm *pcm) { return pcm ? pcm->ops->name : "none"; }

int sound_pcm_hw_any(SoundPcm *pcm)
{
    if (!emulated(pcm))
        return pcm->ops->hw_any(pcm);
    // Resetting hw_applied makes every transfer and query refuse with -EBADFD until
    // sound_pcm_hw_apply succeeds again.
    pcm->hw = SoundPcmParams{};
    pcm->hw_applied = false;
    return 0;
}

int sound_pcm_hw_set_access_interleaved(SoundPcm *pcm) { return 0; }
int sound_pcm_hw_set_format_s16le(SoundPcm *pcm) { return 0; }

int sound_pcm_hw_set_rate_near(SoundPcm *pcm, unsigned *rate)
{
    if (!rate)
        return -EINVAL;
    if (!emulated(pcm))
        return pcm->ops->hw_set_rate_near(pcm, rate);
    *rate = std::clamp(*rate, SOUND_EMU_MIN_RATE, SOUND_EMU_MAX_RATE);
    pcm->hw.rate = *rate;
    return 0;
}

int sound_pcm_hw_set_channels(SoundPcm *pcm, unsigned channels)
{
    if (!emulated(pcm))
        return pcm->ops->hw_set_channels(pcm, channels);
    if (channels < 1 || channels > 2)
        return -EINVAL;
    pcm->hw.channels = channels;
    return 0;
}

int sound_pcm_hw_set_period_size_near(SoundPcm *pcm, unsigned long *frames)
{
    if (!frames)
        return -EINVAL;
    if (!emulated(pcm))
        return pcm->ops->hw_set_period_size_near(pcm, frames);
    *frames = std::clamp(*frames, SOUND_EMU_MIN_PERIOD, SOUND_EMU_MAX_PERIOD);
    pcm->hw.period = *frames;
    return 0;
}

int sound_pcm_hw_get_buffer_time_max(SoundPcm *pcm, unsigned *us)
{
    if (!us)
        return -EINVAL;
    if (!emulated(pcm))
        return pcm->ops->hw_get_buffer_time_max(pcm, us);
    *us = (unsigned)(SOUND_EMU_MAX_BUFFER * 1000000ull / pcm->hw.rate);
    return 0;
}

int sound_pcm_hw_set_buffer_time_near(SoundPcm *pcm, unsigned *us)
{
    if (!us)
        return -EINVAL;
    if (!emulated(pcm))
        return pcm->ops->hw_set_buffer_time_near(pcm, us);
    // A whole number of periods, at least two, within the ring.
    unsigned long frames = (unsigned long)((uint64_t)*us * pcm->hw.rate / 1000000u);
    // At 48000 Hz with a 1024-frame period, 100000 us is 4800 frames, so 4 periods and a buffer of
    // 4096 frames; *us comes back as 85333. Periods are dropped one at a time while the ring
    // exceeds SOUND_EMU_MAX_BUFFER, but never below two.
    unsigned long periods = std::max(2ul, frames / pcm->hw.period);
    while (periods > 2 && periods * pcm->hw.period > SOUND_EMU_MAX_BUFFER)
        periods--;
    pcm->hw.buffer = periods * pcm->hw.period;
    *us = (unsigned)((uint64_t)pcm->hw.buffer * 1000000u / pcm->hw.rate);
    return 0;
}

int sound_pcm_hw_apply(SoundPcm *pcm)
{
    if (!emulated(pcm)) {
        int rc = pcm->ops->hw_apply(pcm);
        // hw_applied is set only when the backend accepts the parameters, so a failed apply leaves
        // transfers refused.
        if (rc == 0)
            pcm->hw_applied = true;
        return rc;
    }
    if (pcm->hw.buffer == 0)
        pcm->hw.buffer = std::min(SOUND_EMU_MAX_BUFFER, pcm->hw.period * 4);
    if (pcm->hw.buffer < pcm->hw.period)
        return -EINVAL;
    pcm->hw.avail_min = pcm->hw.period;
    // Capture starts on its first read; playback starts only once the whole buffer is full, unless
    // the software parameters lower the threshold.
    pcm->hw.start_threshold = pcm->stream == SOUND_PCM_CAPTURE ? 1 : pcm->hw.buffer;
    pcm->hw.stop_threshold = pcm->hw.buffer;
    pcm->hw_applied = true;
    return pcm->ops->prepare(pcm);
}

int sound_pcm_hw_get_period_size(SoundPcm *pcm, unsigned long *frames)
{
    // A null frames pointer gives -EBADFD too, the same as parameters not yet applied.
    if (!frames || !pcm->hw_applied)
        return -EBADFD;
    *frames = pcm->hw.period;
    return 0;
}

int sound_pcm_hw_get_buffer_size(SoundPcm *pcm, unsigned long *frames)
{
    if (!frames || !pcm->hw_applied)
        return -EBADFD;
    *frames = pcm->hw.buffer;
    return 0;
}

unsigned sound_pcm_rate(SoundPcm *pcm) { return pcm->hw.rate; }
unsigned sound_pcm_channels(SoundPcm *pcm) { return pcm->hw.channels; }

int sound_pcm_sw_current(SoundPcm *pcm, unsigned long *start_threshold,
                         unsigned long *stop_threshold)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    if (start_threshold)
        *start_threshold = pcm->hw.start_threshold;
    if (stop_threshold)
        *stop_threshold = pcm->hw.stop_threshold;
    return 0;
}

int sound_pcm_sw_set_avail_min(SoundPcm *pcm, unsigned long frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    pcm->hw.avail_min = frames;
    return 0;
}

int sound_pcm_sw_set_start_threshold(SoundPcm *pcm, unsigned long frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    // A threshold of zero is raised to one frame.
    pcm->hw.start_threshold = std::max(1ul, frames);
    return 0;
}

int sound_pcm_sw_set_stop_threshold(SoundPcm *pcm, unsigned long frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    pcm->hw.stop_threshold = frames;
    return 0;
}

int sound_pcm_sw_apply(SoundPcm *pcm)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    // A backend without sw_apply accepts the software parameters as stored in pcm->hw.
    return pcm->ops->sw_apply ? pcm->ops->sw_apply(pcm) : 0;
}

int sound_pcm_prepare(SoundPcm *pcm)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    return pcm->ops->prepare(pcm);
}

int sound_pcm_start(SoundPcm *pcm)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    return pcm->ops->start(pcm);
}

long sound_pcm_readi(SoundPcm *pcm, void *buffer, unsigned long frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    if (pcm->stream != SOUND_PCM_CAPTURE || !pcm->ops->readi)
        return -EBADF;
    if (!buffer)
        return -EFAULT;
    long got = pcm->ops->readi(pcm, buffer, frames);
    // Only the frames actually read are scaled, by the capture gain and mute, after the backend
    // has filled the buffer.
    if (got > 0)
        apply_gain(static_cast<int16_t *>(buffer), (unsigned long)got, pcm->hw.channels,
                   sound_mixer_host_capture_gain);
    return got;
}

long sound_pcm_writei(SoundPcm *pcm, const void *buffer, unsigned long frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    if (pcm->stream != SOUND_PCM_PLAYBACK || !pcm->ops->writei)
        return -EBADF;
    if (!buffer)
        return -EFAULT;
    // The codec's playback volume: the samples are scaled as its DAC would
    // scale them (unity passes them untouched).
    const unsigned channels = pcm->hw.channels;
    int32_t gain[2];
    if (!gains_of(sound_mixer_host_playback_gain, channels, gain))
        return pcm->ops->writei(pcm, buffer, frames);
    // The caller's buffer is const, so the samples are scaled in a copy of frames * channels
    // samples and the copy is written instead.
    std::vector<int16_t> scaled(static_cast<const int16_t *>(buffer),
                                static_cast<const int16_t *>(buffer) + (size_t)frames * channels);
    apply_gain(scaled.data(), frames, channels, sound_mixer_host_playback_gain);
    return pcm->ops->writei(pcm, scaled.data(), frames);
}

int sound_pcm_delay(SoundPcm *pcm, long *frames)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    if (!frames)
        return -EINVAL;
    // Both the delay and the timestamp below require applied parameters and non-null output
    // pointers before the backend is asked.
    return pcm->ops->delay(pcm, frames);
}

int sound_pcm_htimestamp(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k)
{
    if (!pcm->hw_applied)
        return -EBADFD;
    if (!avail || !ts90k)
        return -EINVAL;
    return pcm->ops->htimestamp(pcm, avail, ts90k);
}
