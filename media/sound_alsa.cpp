// Opening the codec's PCM for the sound capture thread, and reading whole
// periods from it (see sound_alsa.h).  The device calls go through the
// host's PCM seam (platform/sound_pcm.h); the object is the platform's
// Sound_Object so that the platform's Sound_delete closes it.
//
// The thread publishes 1024-frame periods.  A device may grant another
// period size; the reader asks for exactly 1024 frames anyway and keeps
// reading until they are all in, so every published period is whole.
#include "media/sound_alsa.h"

#include <cerrno>
#include <cstdio>

#include "core/hw.h"
#include "core/log.h"
#include "core/process.h"
#include "platform/sound_pcm.h"

namespace {

// The single device name used for every open, and repeated in each log message below.
const char *const kDevice = "hw:0,0";

// Logs the formatted message and returns -1 from the enclosing function; the do-while(0) wrapper
// lets it stand as one statement after an if.
#define FAIL_IF(cond, ...)           \
    do {                             \
        if (cond) {                  \
            log_printf(__VA_ARGS__); \
            return -1;               \
        }                            \
    } while (0)

// Narrows the configuration in a fixed order: interleaved access, S16_LE, the nearest rate, the
// channels, a period near s->periodSize and a buffer time capped at 500 ms. It then applies them
// and reads back what was granted.
int sound_alsa_set_hw_params(Sound_Object *s, SoundPcm *pcm, const Sound_Attrs *a)
{
    int rc;
    const char *dev = kDevice;
    FAIL_IF((rc = sound_pcm_hw_any(pcm)) < 0,
            "[Sound] Failed to init ALSA hardware param structure on %s (%s)\n", dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_hw_set_access_interleaved(pcm)) < 0,
            "[Sound] Failed to set ALSA access type on %s (%s)\n", dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_hw_set_format_s16le(pcm)) < 0,
            "[Sound] Failed to set sample format on %s (%s)\n", dev, sound_pcm_strerror(rc));
    unsigned rate = (unsigned)a->sampleRate;
    // The rate goes in by pointer because set_rate_near may replace it with the nearest supported
    // rate; that granted rate is what is stored at the end.
    FAIL_IF((rc = sound_pcm_hw_set_rate_near(pcm, &rate)) < 0,
            "[Sound] Failed to set sample rate to %d on %s (%s)\n", a->sampleRate, dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_hw_set_channels(pcm, (unsigned)a->channels)) < 0,
            "[Sound] Failed to set channel count to %d on %s (%s)\n", a->channels, dev, sound_pcm_strerror(rc));
    unsigned long period = s->periodSize;
    FAIL_IF((rc = sound_pcm_hw_set_period_size_near(pcm, &period)) < 0,
            "[Sound] Failed to set the period size to %d on %s (%s)\n", (int)s->periodSize, dev, sound_pcm_strerror(rc));
    // A different period is only logged, not fatal: sound_read_frames still reads exactly the
    // frames asked for, however the device groups them.
    if (period != s->periodSize)
        log_printf("[Sound] Failed to set period size (%d) , got (%d) on %s (%s)\n", (int)s->periodSize,
                   (int)period, dev, sound_pcm_strerror(0));
    unsigned us = 0;
    FAIL_IF((rc = sound_pcm_hw_get_buffer_time_max(pcm, &us)) < 0,
            "[Sound] Failed to get maximum buffer time on %s (%s)\n", dev, sound_pcm_strerror(rc));
    // The device maximum is capped, e.g. a maximum of 2,000,000 µs becomes a request for 500,000
    // µs.
    if (us > 500000)
        us = 500000;
    FAIL_IF((rc = sound_pcm_hw_set_buffer_time_near(pcm, &us)) < 0,
            "[Sound] Failed to set maximum buffer time on %s (%s)\n", dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_hw_apply(pcm)) < 0,
            "[Sound] Failed to set ALSA parameters on %s (%s)\n", dev, sound_pcm_strerror(rc));
    unsigned long granted = 0, buffer = 0;
    sound_pcm_hw_get_period_size(pcm, &granted);
    sound_pcm_hw_get_buffer_size(pcm, &buffer);
    // A buffer holding only one period is refused.
    FAIL_IF(granted == buffer, "[Sound] Can't use period size equal to buf size (%d == %d)\n", (int)granted,
            (int)buffer);
    // The granted period, buffer and rate replace the requested ones, so callers read the real
    // values from s.
    s->periodSize = granted;
    s->bufSize = buffer;
    s->sampleRate = (Int)rate;
    return 0;
}

// Wakes the reader once a whole period is available. A capture stream starts at a threshold of 1
// frame, while playback waits for a full buffer. Both stop when bufSize frames are available.
int sound_alsa_set_sw_params(Sound_Object *s, SoundPcm *pcm, bool capture)
{
    int rc;
    const char *dev = kDevice;
    unsigned long start = 0, stop = 0;
    // start and stop are read only for the log line below.
    FAIL_IF((rc = sound_pcm_sw_current(pcm, &start, &stop)) < 0,
            "[Sound] Failed to read the current swparams on %s (%s)\n", dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_sw_set_avail_min(pcm, s->periodSize)) < 0,
            "[Sound] Failed to set avail min to (%d) on %s (%s)\n", (int)s->periodSize, dev, sound_pcm_strerror(rc));
    log_printf("current start=%lu stop=%lu bufSize=%lu periodSize=%lu\n", start, stop, s->bufSize, s->periodSize);
    unsigned long threshold = capture ? 1 : s->bufSize;
    FAIL_IF((rc = sound_pcm_sw_set_start_threshold(pcm, threshold)) < 0,
            "[Sound] Failed to set start threashold to (%d) on %s (%s)\n", (int)threshold, dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_sw_set_stop_threshold(pcm, s->bufSize)) < 0,
            "[Sound] Failed to set start threashold to (%d) on %s (%s)\n", (int)s->bufSize, dev, sound_pcm_strerror(rc));
    FAIL_IF((rc = sound_pcm_sw_apply(pcm)) < 0,
            "[Sound] Failed to set swparams on %s (%s)\n", dev, sound_pcm_strerror(rc));
    return 0;
}

// Opens one direction and configures hardware, then software parameters. On an open failure *pcm
// is cleared. On a parameter failure *pcm stays set, so Sound_delete still closes it.
int open_direction(Sound_Object *s, SoundPcm **pcm, int stream, const Sound_Attrs *a)
{
    int rc = sound_pcm_open(pcm, kDevice, stream);
    if (rc < 0) {
        log_printf(stream == SOUND_PCM_CAPTURE ? "[Sound] Failed to open ALSA sound device for input %s (%s)\n"
                                               : "[Sound] Failed to open ALSA sound device for output %s (%s)\n",
                   kDevice, sound_pcm_strerror(rc));
        *pcm = nullptr;
        return -1;
    }
    // periodSize is reset before each direction, because in full duplex the capture open has
    // already overwritten it with its granted period.
    s->periodSize = SOUND_PERIOD_FRAMES;
    if (sound_alsa_set_hw_params(s, *pcm, a) < 0)
        return -1;
    return sound_alsa_set_sw_params(s, *pcm, stream == SOUND_PCM_CAPTURE);
}

} // namespace

// Capture opens before playback, and a capture failure skips the playback open. Channels are
// stored before any open, since sound_read_frames sizes frames from them.
Sound_Handle Sound_alsa_create(const Sound_DeviceAttrs *attrs)
{
    if (!attrs) {
        log_printf("Sound_alsa_create: attrs\n");
        return nullptr;
    }
    Sound_Object *s = new Sound_Object{};
    s->soundStd = attrs->soundStd;
    s->periodSize = SOUND_PERIOD_FRAMES;
    s->channels = (Int16)attrs->attrs.channels;
    const int mode = attrs->mode;
    bool ok = true;
    if (mode == Sound_Mode_INPUT || mode == Sound_Mode_FULLDUPLEX)
        ok = open_direction(s, &s->rcIn, SOUND_PCM_CAPTURE, &attrs->attrs) == 0;
    if (ok && (mode == Sound_Mode_OUTPUT || mode == Sound_Mode_FULLDUPLEX))
        ok = open_direction(s, &s->rcOut, SOUND_PCM_PLAYBACK, &attrs->attrs) == 0;
    if (!ok) {
        // Also reached with one direction already open; deleting s closes it.
        Sound_delete(s); // sound_alsa_free: closes what was opened
        return nullptr;
    }
    return s;
}

int sound_read_frames(Sound_Handle h, void *dst, unsigned long frames, uint32_t lastCaptureTime,
                      SoundReadStats *stats)
{
    if (!h || !h->rcIn || !dst)
        return -EINVAL;
    // Two bytes per S16 sample times the channels, e.g. stereo gives 4 bytes, so 1024 frames fill
    // 4096 bytes.
    const size_t frame_bytes = 2u * (size_t)h->channels;
    char *p = static_cast<char *>(dst);
    unsigned long done = 0;
    int overruns_here = 0;
    while (done < frames) {
        long n = sound_pcm_readi(h->rcIn, p + done * frame_bytes, frames - done);
        // After an overrun the device is prepared again, and the loop continues at done, keeping
        // frames already read.
        if (n == -EPIPE) {
            // Overrun: the frames already in stay; the gap is lost.
            uint32_t gap = get_hw_timestamp() - lastCaptureTime;
            int rc = sound_pcm_prepare(h->rcIn);
            // The gap is in 90 kHz ticks, so dividing by 90 gives ms; e.g. 9000 ticks logs 100 ms.
            log_stderr("overrun!!! last capture was %d ms ago (cpu %d)\n", (int)(gap / 90), get_cpu_load());
            if (stats)
                stats->overruns++;
            // A device that overruns on every read is broken, not late.
            if (rc < 0 || ++overruns_here > 16)
                return rc < 0 ? rc : -EIO;
            continue;
        }
        // Not ready is returned at once rather than retried.
        if (n == -EAGAIN) {
            log_printf("[Sound] Device not ready %s\n", sound_pcm_strerror((int)n));
            return (int)n;
        }
        if (n < 0)
            return (int)n;
        // A zero-frame read would never advance done, so it ends the call as -EIO.
        if (n == 0)
            return -EIO;
        done += (unsigned long)n;
    }
    return 0;
}

// Steps back over the period just read plus the frames still waiting, e.g. period 1024, avail 512
// at 48000 Hz gives 90000*1536/48000 = 2880 ticks before T. The 64-bit product avoids overflow,
// and a rate of 0 returns T unchanged.
uint32_t sound_period_timestamp(uint32_t T, unsigned long period, unsigned long avail, unsigned rate)
{
    if (rate == 0)
        return T;
    return T - (uint32_t)(90000ull * (period + avail) / rate);
}
