// The synthetic capture device: the line input of sound_synth.h delivered
// at the negotiated rate, paced by absolute CLOCK_MONOTONIC deadlines.
//
// The device keeps a position in an absolute sample clock: samples since
// the synthetic sources' epoch (platform/synth_clock.h) at the device rate.
// A read waits until the frames asked for have "arrived", then generates
// them from their absolute sample numbers.  When the reader lets the stop
// threshold (the buffer) fill up, the device stops with an overrun like
// ALSA: every read returns -EPIPE until sound_pcm_prepare, which restarts
// capture at the present instant (the frames in between are lost, as on the
// board).
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/regs.h"
#include "platform/sound_pcm_backend.h"
#include "platform/sound_synth.h"
#include "platform/synth_clock.h"

namespace {

struct SynthState {
    bool running = false;
    bool xrun = false;
    int64_t next_sample = 0;  // absolute number of the next frame to deliver
};

SynthState *state(SoundPcm *pcm) { return static_cast<SynthState *>(pcm->priv); }

int64_t sample_now(SoundPcm *pcm)
{
    int64_t ns = sound_pcm_now_ns() - synth_epoch_ns();
    int64_t rate = pcm->hw.rate;
    return ns / 1000000000LL * rate + ns % 1000000000LL * rate / 1000000000LL;
}

int64_t sample_deadline_ns(SoundPcm *pcm, int64_t sample)
{
    int64_t rate = pcm->hw.rate;
    // The instant the frame has been captured: rounded up so that a read
    // never returns a frame before its time.
    return synth_epoch_ns() + sample / rate * 1000000000LL +
           (sample % rate * 1000000000LL + rate - 1) / rate;
}

void synth_begin(SoundPcm *pcm)
{
    SynthState *s = state(pcm);
    s->running = true;
    s->xrun = false;
    s->next_sample = sample_now(pcm);
}

int synth_prepare(SoundPcm *pcm)
{
    SynthState *s = state(pcm);
    s->running = false;
    s->xrun = false;
    return 0;
}

int synth_start(SoundPcm *pcm)
{
    if (!state(pcm)->running)
        synth_begin(pcm);
    return 0;
}

// Frames captured but not yet read; checks for an overrun.
int64_t synth_avail(SoundPcm *pcm)
{
    SynthState *s = state(pcm);
    int64_t avail = sample_now(pcm) - s->next_sample;
    if (avail < 0)
        avail = 0;
    if (pcm->hw.stop_threshold > 0 && (uint64_t)avail >= pcm->hw.stop_threshold)
        s->xrun = true;
    return avail;
}

long synth_readi(SoundPcm *pcm, void *buffer, unsigned long frames)
{
    SynthState *s = state(pcm);
    if (!s->running)
        synth_begin(pcm);
    if (s->xrun)
        return -EPIPE;
    synth_avail(pcm);
    if (s->xrun)
        return -EPIPE;
    sound_pcm_sleep_until_ns(sample_deadline_ns(pcm, s->next_sample + (int64_t)frames));
    sound_synth_fill(static_cast<int16_t *>(buffer), frames, (int)pcm->hw.channels,
                     (int)pcm->hw.rate, s->next_sample);
    s->next_sample += (int64_t)frames;
    return (long)frames;
}

int synth_delay(SoundPcm *pcm, long *frames)
{
    SynthState *s = state(pcm);
    if (s->xrun)
        return -EPIPE;
    *frames = s->running ? (long)synth_avail(pcm) : 0;
    return 0;
}

int synth_htimestamp(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k)
{
    SynthState *s = state(pcm);
    // The count and the frames available must describe the same instant:
    // take the monotonic time on both sides of the counter read and retry
    // when the thread was preempted in between.
    int64_t t1 = 0, t2 = 0;
    uint32_t T = 0;
    for (int i = 0; i < 4; i++) {
        t1 = sound_pcm_now_ns();
        T = regs_timer_read();
        t2 = sound_pcm_now_ns();
        if (t2 - t1 < 20000)
            break;
    }
    int64_t at = (t1 + t2) / 2 - synth_epoch_ns();
    int64_t rate = pcm->hw.rate;
    int64_t now_sample = at / 1000000000LL * rate + at % 1000000000LL * rate / 1000000000LL;
    int64_t av = s->running ? now_sample - s->next_sample : 0;
    *avail = av > 0 ? (unsigned long)av : 0;
    *ts90k = T;
    return 0;
}

void synth_close(SoundPcm *pcm) { delete state(pcm); }

const SoundPcmOps synth_ops = {
    "synth", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    synth_prepare, synth_start, synth_readi, nullptr, synth_delay, synth_htimestamp,
    synth_close,
};

} // namespace

int sound_pcm_synth_open(SoundPcm *pcm)
{
    if (pcm->stream != SOUND_PCM_CAPTURE)
        return -EINVAL;
    pcm->ops = &synth_ops;
    pcm->priv = new SynthState;
    return 0;
}
