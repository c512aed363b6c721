// The paced playback sink: a device ring of the negotiated size that the
// "hardware" drains at the sample rate, measured on CLOCK_MONOTONIC.
//
// Writes block while the ring is full, like a blocking ALSA write, so the
// writer is paced by the rate.  Playing starts when the start threshold is
// reached (the buffer size, as the playback device is set up).  When the
// ring runs dry while playing the sink stops with an underrun: writes return
// -EPIPE until sound_pcm_prepare.  The delay query gives the frames queued
// and not yet heard.  What is played is copied to the WAV file when one is
// configured, which lets tests listen to what was heard: frames as playing
// takes them (from the start threshold on), and where the ring ran dry a
// silence as long as the device stood still.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/bytes.h"
#include "platform/regs.h"
#include "platform/host.h"
#include "platform/sound_pcm_backend.h"

namespace {

struct SinkState {
    bool running = false;
    bool xrun = false;
    int64_t start_ns = 0;      // when playing began
    uint64_t written = 0;      // frames written since playing began (or prepare)
    int64_t dry_ns = 0;        // when the ring ran dry, until playing starts again (0: it did not)
    std::vector<char> unplayed; // written before playing began: copied to the WAV when it does
};

SinkState *state(SoundPcm *pcm) { return static_cast<SinkState *>(pcm->priv); }

// Frames the hardware has played by now (never more than were written).
uint64_t played(SoundPcm *pcm, int64_t now_ns)
{
    SinkState *s = state(pcm);
    if (!s->running)
        return 0;
    int64_t el = now_ns - s->start_ns;
    if (el < 0)
        el = 0;
    uint64_t rate = pcm->hw.rate;
    uint64_t n = (uint64_t)el / 1000000000ull * rate + (uint64_t)el % 1000000000ull * rate / 1000000000ull;
    if (n >= s->written) {
        // The ring ran dry: the device has stopped, at the end of what it had.
        if (!s->xrun && s->dry_ns == 0)
            s->dry_ns = s->start_ns + (int64_t)(s->written * 1000000000ull / rate);
        s->xrun = true;
        return s->written;
    }
    return n;
}

int sink_prepare(SoundPcm *pcm)
{
    SinkState *s = state(pcm);
    int64_t dry = s->dry_ns;
    std::vector<char> unplayed = std::move(s->unplayed);
    *s = SinkState{};
    s->dry_ns = dry;
    s->unplayed = std::move(unplayed);
    return 0;
}

// The WAV copy is what a listener hears: a silence where the ring ran dry
// (as long as the device was stopped), then what was written meanwhile.
void wav_catch_up(SoundPcm *pcm, int64_t now_ns)
{
    SinkState *s = state(pcm);
    const unsigned channels = pcm->hw.channels;
    if (s->dry_ns != 0 && now_ns > s->dry_ns) {
        // A stopped device is heard as silence; at most a minute of it.
        uint64_t frames = std::min<uint64_t>((uint64_t)(now_ns - s->dry_ns) * pcm->hw.rate / 1000000000ull,
                                             60ull * pcm->hw.rate);
        std::vector<int16_t> zeros(4096 * channels, 0);
        while (frames > 0) {
            unsigned long n = (unsigned long)std::min<uint64_t>(frames, 4096);
            sound_pcm_wav_append(zeros.data(), n, channels, pcm->hw.rate);
            frames -= n;
        }
    }
    s->dry_ns = 0;
    if (!s->unplayed.empty())
        sound_pcm_wav_append(s->unplayed.data(), s->unplayed.size() / (2u * channels), channels, pcm->hw.rate);
    s->unplayed.clear();
}

int sink_start(SoundPcm *pcm)
{
    SinkState *s = state(pcm);
    if (!s->running) {
        s->running = true;
        s->start_ns = sound_pcm_now_ns();
        wav_catch_up(pcm, s->start_ns);
    }
    return 0;
}

long sink_writei(SoundPcm *pcm, const void *buffer, unsigned long frames)
{
    SinkState *s = state(pcm);
    const unsigned long ring = pcm->hw.buffer;
    const size_t frame_bytes = 2u * pcm->hw.channels;
    const char *p = static_cast<const char *>(buffer);
    unsigned long done = 0;
    while (done < frames) {
        unsigned long queued = (unsigned long)(s->written - played(pcm, sound_pcm_now_ns()));
        if (s->xrun)
            return done ? (long)done : -EPIPE;
        if (queued >= ring) {
            // Wait for the frame that frees one period of room.
            uint64_t target = s->written - ring + std::min<unsigned long>(pcm->hw.period, frames - done);
            int64_t deadline = s->start_ns + (int64_t)(target * 1000000000ull / pcm->hw.rate) + 1;
            sound_pcm_sleep_until_ns(deadline);
            continue;
        }
        unsigned long n = std::min(frames - done, ring - queued);
        if (s->running)
            sound_pcm_wav_append(p + done * frame_bytes, n, pcm->hw.channels, pcm->hw.rate);
        else
            s->unplayed.insert(s->unplayed.end(), p + done * frame_bytes, p + (done + n) * frame_bytes);
        s->written += n;
        done += n;
        if (!s->running && s->written >= pcm->hw.start_threshold)
            sink_start(pcm);
    }
    return (long)done;
}

int sink_delay(SoundPcm *pcm, long *frames)
{
    SinkState *s = state(pcm);
    uint64_t p = played(pcm, sound_pcm_now_ns());
    if (s->xrun)
        return -EPIPE;
    *frames = (long)(s->written - p);
    return 0;
}

int sink_htimestamp(SoundPcm *pcm, unsigned long *avail, uint32_t *ts90k)
{
    SinkState *s = state(pcm);
    uint64_t p = played(pcm, sound_pcm_now_ns());
    uint64_t queued = s->written - p;
    *avail = queued >= pcm->hw.buffer ? 0 : (unsigned long)(pcm->hw.buffer - queued);
    *ts90k = regs_timer_read();
    return 0;
}

void sink_close(SoundPcm *pcm)
{
    // What never started playing is drained as a closing device does; a
    // silence before it is not heard by anybody and not written.
    SinkState *s = state(pcm);
    s->dry_ns = 0;
    wav_catch_up(pcm, 0);
    delete s;
}

const SoundPcmOps sink_ops = {
    "sink", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    sink_prepare, sink_start, nullptr, sink_writei, sink_delay, sink_htimestamp,
    sink_close,
};

// ---- WAV copy --------------------------------------------------------------
// One file for the whole process: every sink appends to it, so a test hears
// everything that was played across device reopens.  The header's sizes are
// rewritten after every append, so the file is valid even if the process is
// killed.  The format is the one of the first append.  What a device plays
// at another rate (the output reopened for a file at 44.1 kHz, or after
// Audio.SampleRate changed) is resampled to the file's rate, so that the file
// keeps lasting as long as what was heard and every part of it plays at its
// own pitch: one file, one time line, which a second file or a header that
// names only one rate could not give.

std::mutex g_wav_lock;
std::string g_wav_path;
FILE *g_wav = nullptr;
uint32_t g_wav_bytes = 0;
unsigned g_wav_channels = 0;

// The converter from a device's rate to the file's, kept from one append to
// the next so that the filter runs on across them; NULL while the device
// plays at the file's rate.
SwrContext *g_wav_swr = nullptr;
unsigned g_wav_swr_rate = 0;

void wav_write_header_locked(unsigned channels, unsigned rate)
{
    unsigned char h[44];
    memcpy(h, "RIFF", 4);
    bytes_wl32(h + 4, 36 + g_wav_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    bytes_wl32(h + 16, 16);                   // fmt chunk size
    bytes_wl16(h + 20, 1);                    // PCM
    bytes_wl16(h + 22, (uint16_t)channels);
    bytes_wl32(h + 24, rate);
    bytes_wl32(h + 28, rate * channels * 2);  // byte rate
    bytes_wl16(h + 32, (uint16_t)(channels * 2)); // block align
    bytes_wl16(h + 34, 16);                   // bits per sample
    memcpy(h + 36, "data", 4);
    bytes_wl32(h + 40, g_wav_bytes);
    fseek(g_wav, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, g_wav);
    fseek(g_wav, 0, SEEK_END);
}

unsigned g_wav_rate = 0;

// Appends interleaved frames in the file's format (the caller checked the
// channel count), stopping at the 4 GiB that RIFF sizes allow.
void wav_put_locked(const void *frames, unsigned long count)
{
    size_t bytes = (size_t)count * g_wav_channels * 2;
    if ((uint64_t)g_wav_bytes + bytes > 0xFFFFFFF0ull - 36)
        return; // RIFF sizes are 32 bits: stop at 4 GiB
    fwrite(frames, 1, bytes, g_wav);
    g_wav_bytes += (uint32_t)bytes;
}

// Empties the converter into the file (the last samples its filter holds)
// and lets it go.
void wav_drop_converter_locked()
{
    if (!g_wav_swr)
        return;
    if (g_wav) {
        int room = swr_get_out_samples(g_wav_swr, 0);
        if (room > 0) {
            std::vector<int16_t> out((size_t)room * g_wav_channels);
            uint8_t *o = reinterpret_cast<uint8_t *>(out.data());
            int n = swr_convert(g_wav_swr, &o, room, nullptr, 0);
            if (n > 0)
                wav_put_locked(out.data(), (unsigned long)n);
        }
    }
    swr_free(&g_wav_swr);
    g_wav_swr_rate = 0;
}

// A converter from `rate` to the file's rate; false when none can be made.
bool wav_converter_locked(unsigned rate)
{
    if (g_wav_swr && g_wav_swr_rate == rate)
        return true;
    wav_drop_converter_locked();
    AVChannelLayout layout;
    av_channel_layout_default(&layout, (int)g_wav_channels);
    int rc = swr_alloc_set_opts2(&g_wav_swr, &layout, AV_SAMPLE_FMT_S16, (int)g_wav_rate, &layout,
                                 AV_SAMPLE_FMT_S16, (int)rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || swr_init(g_wav_swr) < 0) {
        swr_free(&g_wav_swr);
        return false;
    }
    g_wav_swr_rate = rate;
    return true;
}

} // namespace

int sound_pcm_sink_open(SoundPcm *pcm)
{
    if (pcm->stream != SOUND_PCM_PLAYBACK)
        return -EINVAL;
    pcm->ops = &sink_ops;
    pcm->priv = new SinkState;
    return 0;
}

void sound_pcm_set_wav_path(const char *path)
{
    sound_pcm_close_wav();
    std::lock_guard<std::mutex> g(g_wav_lock);
    g_wav_path = path ? path : "";
}

void sound_pcm_close_wav(void)
{
    std::lock_guard<std::mutex> g(g_wav_lock);
    if (g_wav) {
        wav_drop_converter_locked();
        wav_write_header_locked(g_wav_channels, g_wav_rate);
        fclose(g_wav);
    }
    swr_free(&g_wav_swr);
    g_wav_swr_rate = 0;
    g_wav = nullptr;
    g_wav_bytes = 0;
    g_wav_channels = 0;
    g_wav_rate = 0;
}

void sound_pcm_wav_append(const void *frames, unsigned long count, unsigned channels,
                          unsigned rate)
{
    std::lock_guard<std::mutex> g(g_wav_lock);
    if (g_wav_path.empty())
        return;
    if (!g_wav) {
        g_wav = fopen(g_wav_path.c_str(), "w+b");
        if (!g_wav) {
            host_log("sound_pcm_wav_append: cannot create %s\n", g_wav_path.c_str());
            g_wav_path.clear();
            return;
        }
        g_wav_bytes = 0;
        g_wav_channels = channels;
        g_wav_rate = rate;
        wav_write_header_locked(channels, rate);
    }
    if (channels != g_wav_channels)
        return; // a different layout cannot go into the same data chunk
    if (rate == g_wav_rate) {
        wav_drop_converter_locked();
        wav_put_locked(frames, count);
    } else if (wav_converter_locked(rate)) {
        int room = swr_get_out_samples(g_wav_swr, (int)count);
        if (room > 0) {
            std::vector<int16_t> out((size_t)room * channels);
            uint8_t *o = reinterpret_cast<uint8_t *>(out.data());
            const uint8_t *in = static_cast<const uint8_t *>(frames);
            int n = swr_convert(g_wav_swr, &o, room, &in, (int)count);
            if (n > 0)
                wav_put_locked(out.data(), (unsigned long)n);
        }
    } else {
        host_log("sound_pcm_wav_append: cannot resample %u Hz to %u Hz\n", rate, g_wav_rate);
        return;
    }
    wav_write_header_locked(g_wav_channels, g_wav_rate);
    fflush(g_wav);
}
