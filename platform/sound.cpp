// The platform library's output sound device over the host PCM seam
// (sound_pcm.h): paced sink, or the real ALSA device when configured.
// Used by the sound playback thread; Sound_delete also closes the capture
// devices the sound capture thread opens itself.
#include "platform/sound.h"

#include <cerrno>
#include <cstdio>

#include "platform/host.h"

namespace {

int setup_output(Sound_Object *s, const Sound_Attrs *attrs)
{
    SoundPcm *pcm = s->rcOut;
    unsigned rate = (unsigned)attrs->sampleRate;
    unsigned long period = attrs->bufSize >= 64 && attrs->bufSize <= 8192
                               ? (unsigned long)attrs->bufSize : 1024ul;
    int rc = sound_pcm_hw_any(pcm);
    if (rc == 0) rc = sound_pcm_hw_set_access_interleaved(pcm);
    if (rc == 0) rc = sound_pcm_hw_set_format_s16le(pcm);
    if (rc == 0) rc = sound_pcm_hw_set_rate_near(pcm, &rate);
    if (rc == 0) rc = sound_pcm_hw_set_channels(pcm, (unsigned)attrs->channels);
    if (rc == 0) rc = sound_pcm_hw_set_period_size_near(pcm, &period);
    // Eight periods (170 ms at 48 kHz): a writer held back that long by a
    // busy machine is still heard without a gap.  Playing starts at two,
    // and a writer paced by the capture (pass-through) keeps it near that,
    // so the live sound's latency is not the ring's length.
    unsigned us = (unsigned)((uint64_t)period * 8 * 1000000u / rate);
    if (rc == 0) rc = sound_pcm_hw_set_buffer_time_near(pcm, &us);
    if (rc == 0) rc = sound_pcm_hw_apply(pcm);
    if (rc < 0)
        return rc;
    sound_pcm_hw_get_period_size(pcm, &s->periodSize);
    sound_pcm_hw_get_buffer_size(pcm, &s->bufSize);
    sound_pcm_sw_set_avail_min(pcm, s->periodSize);
    // Start once two periods wait, so one late write does not underrun.
    sound_pcm_sw_set_start_threshold(pcm, s->bufSize < 2 * s->periodSize ? s->bufSize
                                                                          : 2 * s->periodSize);
    sound_pcm_sw_set_stop_threshold(pcm, s->bufSize);
    rc = sound_pcm_sw_apply(pcm);
    if (rc < 0)
        return rc;
    s->sampleRate = (Int)rate;
    s->channels = (Int16)attrs->channels;
    return sound_pcm_prepare(pcm);
}

} // namespace

Sound_Handle Sound_create(const Sound_Attrs *attrs)
{
    if (!attrs || attrs->sampleRate <= 0 || attrs->channels < 1 || attrs->channels > 2)
        return nullptr;
    Sound_Object *s = new Sound_Object{};
    s->soundStd = Sound_Std_ALSA;
    int rc = sound_pcm_open(&s->rcOut, "hw:0,0", SOUND_PCM_PLAYBACK);
    if (rc == 0)
        rc = setup_output(s, attrs);
    if (rc < 0) {
        host_log("Sound_create: cannot open the output (%s)\n", sound_pcm_strerror(rc));
        Sound_delete(s);
        return nullptr;
    }
    return s;
}

Int Sound_write(Sound_Handle s, Buffer_Handle buf)
{
    if (!s || !s->rcOut || !buf) {
        errno = EINVAL;
        return -EINVAL;
    }
    const size_t frame_bytes = 2u * (size_t)s->channels;
    Int32 used = Buffer_getNumBytesUsed(buf);
    const char *p = reinterpret_cast<const char *>(Buffer_getUserPtr(buf));
    if (used < 0 || (used > 0 && !p)) {
        errno = EINVAL;
        return -EINVAL;
    }
    unsigned long frames = (unsigned long)used / frame_bytes;
    unsigned long done = 0;
    int underruns = 0;
    while (done < frames) {
        long n = sound_pcm_writei(s->rcOut, p + done * frame_bytes, frames - done);
        if (n == -EPIPE && underruns++ < 2) {
            // The feed paused (between files, while waiting for records):
            // restart the device and keep the samples.
            n = sound_pcm_prepare(s->rcOut);
            if (n == 0)
                continue;
        }
        if (n < 0) {
            errno = (int)-n;
            return (Int)n;
        }
        done += (unsigned long)n;
    }
    return 0;
}

Int Sound_delete(Sound_Handle s)
{
    if (!s)
        return 0;
    if (s->rcIn)
        sound_pcm_close(s->rcIn);
    if (s->rcOut)
        sound_pcm_close(s->rcOut);
    delete s;
    return 0;
}
