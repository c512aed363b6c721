// The host PCM devices: the synthetic line input (pacing, content, overrun,
// beep at the flash) and the paced sink (pacing, delay, underrun recovery,
// WAV copy), plus the refusals a real device would give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/hw.h"
#include "platform/dmai.h"
#include "platform/sound.h"
#include "platform/mixer.h"
#include "platform/sound_pcm.h"
#include "platform/sound_pcm_backend.h"
#include "platform/sound_synth.h"
#include "platform/synth_clock.h"

namespace {

// Sets up a device like the sound capture thread does; returns the period.
unsigned long setup(SoundPcm *pcm, unsigned rate, unsigned channels, unsigned long period,
                    unsigned buffer_us)
{
    // The calls run in the order the capture thread uses: start from the full parameter space, set
    // access, format, rate, channels, period and buffer, then apply. Rate, period and buffer time
    // are in-out "near" values, so the period is read back after apply and returned as granted
    // rather than as asked.
    EXPECT_EQ(0, sound_pcm_hw_any(pcm));
    EXPECT_EQ(0, sound_pcm_hw_set_access_interleaved(pcm));
    EXPECT_EQ(0, sound_pcm_hw_set_format_s16le(pcm));
    EXPECT_EQ(0, sound_pcm_hw_set_rate_near(pcm, &rate));
    EXPECT_EQ(0, sound_pcm_hw_set_channels(pcm, channels));
    EXPECT_EQ(0, sound_pcm_hw_set_period_size_near(pcm, &period));
    EXPECT_EQ(0, sound_pcm_hw_set_buffer_time_near(pcm, &buffer_us));
    EXPECT_EQ(0, sound_pcm_hw_apply(pcm));
    unsigned long p = 0;
    EXPECT_EQ(0, sound_pcm_hw_get_period_size(pcm, &p));
    return p;
}

// Power of one frequency in a channel of interleaved audio (Goertzel).
double tone_power(const std::vector<int16_t> &pcm, int channels, int ch, int rate, double hz)
{
    // Frames are samples divided by channels; a trailing partial frame is not read.
    size_t n = pcm.size() / channels;
    // This is the Goertzel coefficient k = 2cos(2πf/rate); for 1000 Hz at 48 kHz that is
    // 2cos(0.1309), about 1.983.
    double k = 2.0 * cos(2.0 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = pcm[i * channels + ch] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude of the DFT bin at hz, divided by n squared so that windows of
    // different lengths compare; only ratios of these powers are used below.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)n * n);
}

// Closes the device on scope exit, so a failing ASSERT that returns early still releases it.
struct PcmCloser {
    SoundPcm *p = nullptr;
    ~PcmCloser() { if (p) sound_pcm_close(p); }
};

TEST(SoundSynth, ToneContentPerChannelAndMonoMix)
{
    const int rate = 48000;
    // A stretch well away from any flash.
    int64_t first = (int64_t)rate * 4 + rate / 2;
    // 4800 frames are 100 ms at 48 kHz, starting at frame 216000 (4.5 s); the stereo vector holds
    // 9600 samples.
    std::vector<int16_t> st(4800 * 2), mono(4800);
    sound_synth_fill(st.data(), 4800, 2, rate, first);
    sound_synth_fill(mono.data(), 4800, 1, rate, first);
    // Each channel must carry its own tone at least 20 dB (a factor of 100 in power) above the
    // other channel's tone.
    EXPECT_GT(tone_power(st, 2, 0, rate, SYNTH_TONE_LEFT_HZ),
              100 * tone_power(st, 2, 0, rate, SYNTH_TONE_RIGHT_HZ));
    EXPECT_GT(tone_power(st, 2, 1, rate, SYNTH_TONE_RIGHT_HZ),
              100 * tone_power(st, 2, 1, rate, SYNTH_TONE_LEFT_HZ));
    // Mono must equal the two channels summed in 32 bits and shifted right by one, so it does not
    // overflow; a negative odd sum rounds toward minus infinity, e.g. -3 becomes -2.
    for (size_t i = 0; i < mono.size(); i++)
        ASSERT_EQ(mono[i], (int16_t)(((int32_t)st[2 * i] + st[2 * i + 1]) >> 1)) << i;
    // Continuity: one long fill equals two fills cut anywhere.
    std::vector<int16_t> a(1000 * 2), b(1000 * 2);
    // The synthetic signal depends only on the absolute frame index passed in, so its content is a
    // function of time and not of earlier calls.
    sound_synth_fill(a.data(), 1000, 2, rate, first);
    // The first 333 frames fill samples 0..665, and the second fill starts at sample 666, which is
    // frame 333, for the remaining 667 frames.
    sound_synth_fill(b.data(), 333, 2, rate, first);
    sound_synth_fill(b.data() + 666, 667, 2, rate, first + 333);
    EXPECT_EQ(a, b);
}

TEST(SoundSynth, BeepStartsAndEndsWithTheFlash)
{
    // The cases use two rates and two flash indices, so the conversion from nanoseconds to frames
    // is checked where frames per flash period need not come out even.
    struct { int rate; int flash; } cases[] = {{48000, 1}, {44100, 3}};
    for (auto c : cases) {
        // The onset frame is the flash index times the flash period converted to frames at this
        // rate, offset by the value of synth_frame_time_ns(0, 1, 1).
        int64_t onset = synth_frame_time_ns(0, 1, 1) +
                        (int64_t)c.flash * SYNTH_FLASH_PERIOD_NS * c.rate / 1000000000LL;
        // The beep length is converted from nanoseconds to frames and truncated.
        int64_t length = SYNTH_FLASH_LENGTH_NS * c.rate / 1000000000LL;
        std::vector<int16_t> before(200 * 2), inside(200 * 2), after(200 * 2);
        // The "before" window ends exactly at the onset and the "after" window starts exactly at
        // onset + length, so both edges of the beep are checked to the frame.
        sound_synth_fill(before.data(), 200, 2, c.rate, onset - 200);
        sound_synth_fill(inside.data(), 200, 2, c.rate, onset);
        sound_synth_fill(after.data(), 200, 2, c.rate, onset + length);
        auto peak = [](const std::vector<int16_t> &v) {
            int m = 0;
            for (int16_t s : v) m = std::max(m, std::abs((int)s));
            return m;
        };
        // Outside the beep the peak stays within the tone amplitude; inside, it must exceed twice
        // that amplitude.
        EXPECT_LE(peak(before), SYNTH_TONE_AMPLITUDE) << c.rate;
        EXPECT_GT(peak(inside), SYNTH_TONE_AMPLITUDE * 2) << c.rate;
        EXPECT_LE(peak(after), SYNTH_TONE_AMPLITUDE) << c.rate;
        // Inside the beep, the beep frequency must dominate the left tone by 20 dB.
        EXPECT_GT(tone_power(inside, 2, 0, c.rate, SYNTH_BEEP_HZ),
                  100 * tone_power(inside, 2, 0, c.rate, SYNTH_TONE_LEFT_HZ));
    }
}

TEST(SoundPcmSynth, ReadsArePacedAndCarryTheTones)
{
    PcmCloser c;
    // With no ALSA device configured, capture opens the synthetic backend; the device test below
    // shows this for an empty name.
    ASSERT_EQ(0, sound_pcm_open(&c.p, "hw:0,0", SOUND_PCM_CAPTURE));
    EXPECT_STREQ("synth", sound_pcm_backend_name(c.p));
    // A buffer time of 500000 µs asks for a half-second ring.
    unsigned long period = setup(c.p, 48000, 2, 1024, 500000);
    ASSERT_EQ(1024ul, period);
    ASSERT_EQ(0, sound_pcm_start(c.p));
    std::vector<int16_t> pcm(period * 2 * 10);
    // Timing starts only after the start call, so the reads alone are measured.
    int64_t t0 = sound_pcm_now_ns();
    for (int i = 0; i < 10; i++)
        ASSERT_EQ((long)period, sound_pcm_readi(c.p, pcm.data() + i * period * 2, period));
    int64_t elapsed = sound_pcm_now_ns() - t0;
    // Ten periods cannot arrive faster than nine periods of real time.
    EXPECT_GE(elapsed, 9 * 1024LL * 1000000000LL / 48000);
    EXPECT_GT(tone_power(pcm, 2, 0, 48000, SYNTH_TONE_LEFT_HZ),
              10 * tone_power(pcm, 2, 0, 48000, SYNTH_TONE_RIGHT_HZ));
}

// The codec's capture PGA ("PGA", 0..119 in 0.5 dB steps, a switch per
// channel) acts on what the capture reads: at its reset gain the input
// comes at its own level, each step moves it 0.5 dB, a switch off mutes.
TEST(SoundPcmSynth, TheCapturePgaGainAndSwitchesActOnWhatIsRead)
{
    // Volumes are PGA steps, one per channel; on is the capture switch per channel.
    struct Case {
        long vol[2];
        int on[2];
        double want_db[2]; // against the reset gain; -200 silent
    } cases[] = {
        {{SOUND_MIXER_HOST_UNITY_PGA, SOUND_MIXER_HOST_UNITY_PGA}, {1, 1}, {0, 0}},
        {{60, 80}, {1, 1}, {-20, -10}},
        {{0, SOUND_MIXER_HOST_UNITY_PGA}, {1, 0}, {-50, -200}},
        {{119, 119}, {0, 0}, {-200, -200}},
    };
    // The first case measures the power at the reset gain per channel; later cases are given in dB
    // against it, so cases[0] must stay the unity case and run first.
    double ref[2] = {0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vol[0]);
        // Resetting the host mixer state makes each case start from the reset gain and not from
        // the previous case's settings.
        sound_mixer_host_reset();
        SoundMixer *m = nullptr;
        ASSERT_EQ(0, sound_mixer_open(&m));
        ASSERT_EQ(0, sound_mixer_attach(m, "hw:0"));
        ASSERT_EQ(0, sound_mixer_register(m));
        ASSERT_EQ(0, sound_mixer_load(m));
        // Elements are searched by name, so the order in which the mixer lists them does not
        // matter.
        SoundMixerElem *pga = sound_mixer_first_elem(m);
        while (pga && strcmp(sound_mixer_elem_name(pga), "PGA") != 0)
            pga = sound_mixer_elem_next(pga);
        ASSERT_NE(nullptr, pga);
        for (int ch = 0; ch < 2; ch++) {
            sound_mixer_set_capture_volume(pga, ch, c.vol[ch]);
            sound_mixer_set_capture_switch(pga, ch, c.on[ch]);
        }
        // The gain and switches set here must still act on a capture opened after this mixer
        // handle is closed.
        sound_mixer_close(m);

        // The beep of a flash takes the tones' place: read clear of it.
        auto flash_near = [] {
            // The lambda takes the time since the synth epoch and checks it and every 50 ms up to
            // 300 ms ahead, which covers the five periods (about 107 ms) read below with margin.
            int64_t t = sound_pcm_now_ns() - synth_epoch_ns();
            for (int64_t d = 0; d <= 300000000; d += 50000000)
                if (synth_in_flash(t + d))
                    return true;
            return false;
        };
        // Polling in 20 ms steps lets the capture begin only when no flash falls inside the
        // window.
        while (flash_near())
            usleep(20000);
        PcmCloser cap;
        ASSERT_EQ(0, sound_pcm_open(&cap.p, "hw:0,0", SOUND_PCM_CAPTURE));
        unsigned long period = setup(cap.p, 48000, 2, 1024, 500000);
        ASSERT_EQ(0, sound_pcm_start(cap.p));
        // Five periods are 5120 frames, or 10240 interleaved samples.
        std::vector<int16_t> pcm(period * 2 * 5);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ((long)period, sound_pcm_readi(cap.p, pcm.data() + i * period * 2, period));
        const double hz[2] = {SYNTH_TONE_LEFT_HZ, SYNTH_TONE_RIGHT_HZ};
        for (int ch = 0; ch < 2; ch++) {
            double power = tone_power(pcm, 2, ch, 48000, hz[ch]);
            // The case is identified by address, so only the first element of cases sets the
            // reference.
            if (&c == &cases[0]) {
                ref[ch] = power;
                ASSERT_GT(power, 0.0);
            } else if (c.want_db[ch] < -100) {
                bool silent = true;
                for (size_t i = ch; i < pcm.size(); i += 2)
                    silent = silent && pcm[i] == 0;
                EXPECT_TRUE(silent) << "channel " << ch << " muted";
            } else {
                // The level is 10·log10 of the power ratio, within 0.5 dB, one PGA step; e.g. step
                // 80 should read -10 dB.
                EXPECT_NEAR(10 * log10(power / ref[ch]), c.want_db[ch], 0.5) << "channel " << ch;
            }
        }
    }
    // The mixer is left at its reset state for the tests that follow.
    sound_mixer_host_reset();
}

TEST(SoundPcmSynth, LateReaderGetsOverrunThenRecoversAfterPrepare)
{
    PcmCloser c;
    ASSERT_EQ(0, sound_pcm_open(&c.p, "hw:0,0", SOUND_PCM_CAPTURE));
    // A buffer time of 100000 µs asks for a 100 ms ring, so the sleep below stays short.
    unsigned long period = setup(c.p, 48000, 2, 1024, 100000);
    unsigned long buffer = 0;
    ASSERT_EQ(0, sound_pcm_hw_get_buffer_size(c.p, &buffer));
    ASSERT_GT(buffer, period);
    std::vector<int16_t> pcm(period * 2);
    // No start call comes before this read; the first read is expected to start the stream and
    // return a full period.
    ASSERT_EQ((long)period, sound_pcm_readi(c.p, pcm.data(), period));
    // Stay away for longer than the whole ring.
    usleep((useconds_t)(buffer * 1000000ull / 48000 + 50000));
    // A ring that filled while nobody read reports an overrun as -EPIPE.
    EXPECT_EQ(-EPIPE, sound_pcm_readi(c.p, pcm.data(), period));
    EXPECT_EQ(-EPIPE, sound_pcm_readi(c.p, pcm.data(), period)) << "stays stopped until prepared";
    // Prepare clears the overrun, and reading then works again without an explicit start.
    ASSERT_EQ(0, sound_pcm_prepare(c.p));
    EXPECT_EQ((long)period, sound_pcm_readi(c.p, pcm.data(), period));
}

TEST(SoundPcmSynth, TimestampRulePutsTheBeepAtTheFlash)
{
    PcmCloser c;
    ASSERT_EQ(0, sound_pcm_open(&c.p, "hw:0,0", SOUND_PCM_CAPTURE));
    const unsigned rate = 48000;
    unsigned long period = setup(c.p, rate, 2, 1024, 500000);
    std::vector<int16_t> pcm(period * 2);
    ASSERT_EQ(0, sound_pcm_start(c.p));
    // Read until a period holds the beep's onset (at most one flash period).
    bool prev_loud = true;
    // The flash period is truncated to whole seconds before scaling; e.g. a 2 s period gives 2 *
    // 48000 / 1024 = 93 periods, plus 20 periods of margin.
    int periods = (int)(SYNTH_FLASH_PERIOD_NS / 1000000000LL * rate / period) + 20;
    for (int n = 0; n < periods; n++) {
        ASSERT_EQ((long)period, sound_pcm_readi(c.p, pcm.data(), period));
        unsigned long avail = 0;
        uint32_t T = 0;
        // The call gives the frames still available and the 90 kHz clock T at the moment it
        // answers.
        ASSERT_EQ(0, sound_pcm_htimestamp(c.p, &avail, &T));
        // The period's first frame was captured period + avail frames before T; e.g. 1024 + 512
        // frames at 48 kHz are 32 ms, or 2880 ticks.
        uint32_t ts = T - (uint32_t)(90000ull * (period + avail) / rate);
        for (unsigned long i = 0; i < period; i++) {
            // A sample is loud when it is 100 above the tone amplitude, checked on the left
            // channel only.
            bool loud = std::abs(pcm[2 * i]) > SYNTH_TONE_AMPLITUDE + 100;
            if (loud && !prev_loud) {
                uint32_t onset = ts + (uint32_t)(90000ull * i / rate);
                // The flash instant on the 90 kHz clock.
                // Read both clocks back to back (again if preempted between).
                int64_t now = 0, after = 0;
                uint32_t hw_now = 0;
                // Both host reads must fall within 20 µs of each other for hw_now to pair with
                // now; the pair is tried at most four times.
                for (int k = 0; k < 4 && (k == 0 || after - now > 20000); k++) {
                    now = sound_pcm_now_ns();
                    hw_now = get_hw_timestamp();
                    after = sound_pcm_now_ns();
                }
                int64_t since = now - synth_epoch_ns();
                // This floors the time since the epoch to a whole number of flash periods, giving
                // the last flash at or before now.
                int64_t flash_ns = synth_epoch_ns() + since / SYNTH_FLASH_PERIOD_NS * SYNTH_FLASH_PERIOD_NS;
                // The age of the flash is converted from nanoseconds to 90 kHz ticks as ns * 9 /
                // 100000; e.g. 10 ms is 900 ticks, subtracted from hw_now.
                uint32_t flash = hw_now - (uint32_t)((now - flash_ns) * 9 / 100000);
                // The unsigned difference cast to signed gives the right offset even if the 32-bit
                // tick counter wrapped between the two values.
                int32_t off = (int32_t)(onset - flash);
                // 3003 ticks are about 33 ms; the tighter host bound of 450 ticks is 5 ms.
                EXPECT_LT(std::abs(off), 3003) << "beep " << off << " ticks from the flash";
                EXPECT_LT(std::abs(off), 450) << "within 5 ms on the host";
                return;
            }
            prev_loud = loud;
        }
        // The last frame's state carries into the next period, so an onset at its first frame is
        // still seen as a rise.
        prev_loud = std::abs(pcm[2 * (period - 1)]) > SYNTH_TONE_AMPLITUDE + 100;
    }
    FAIL() << "no beep in a whole flash period";
}

TEST(SoundPcm, RefusesWhatARealDeviceRefuses)
{
    PcmCloser cap, play;
    ASSERT_EQ(0, sound_pcm_open(&cap.p, "hw:0,0", SOUND_PCM_CAPTURE));
    ASSERT_EQ(0, sound_pcm_open(&play.p, "hw:0,0", SOUND_PCM_PLAYBACK));
    int16_t buf[2048] = {};
    // Nothing moves before the hardware parameters are applied.
    EXPECT_EQ(-EBADFD, sound_pcm_readi(cap.p, buf, 16));
    EXPECT_EQ(-EBADFD, sound_pcm_writei(play.p, buf, 16));
    long d;
    EXPECT_EQ(-EBADFD, sound_pcm_delay(play.p, &d));
    setup(cap.p, 48000, 2, 1024, 500000);
    setup(play.p, 48000, 2, 1024, 500000);
    // Wrong direction, null buffer.
    EXPECT_EQ(-EBADF, sound_pcm_writei(cap.p, buf, 16));
    EXPECT_EQ(-EBADF, sound_pcm_readi(play.p, buf, 16));
    EXPECT_EQ(-EFAULT, sound_pcm_readi(cap.p, nullptr, 16));
    // Channel counts the codec does not have.
    EXPECT_EQ(0, sound_pcm_hw_any(cap.p));
    EXPECT_EQ(-EINVAL, sound_pcm_hw_set_channels(cap.p, 0));
    EXPECT_EQ(-EINVAL, sound_pcm_hw_set_channels(cap.p, 6));
    SoundPcm *bad = nullptr;
    // 7 is not a valid stream direction; the output pointer must stay null on failure.
    EXPECT_EQ(-EINVAL, sound_pcm_open(&bad, "hw:0,0", 7));
    EXPECT_EQ(nullptr, bad);
}

TEST(SoundPcm, ConfiguredAlsaDeviceIsUsedWhenPresentElseTheSynthetic)
{
    struct { const char *name; const char *capture; const char *playback; } cases[] = {
        {"null", "alsa", "alsa"},                    // alsa-lib's null plugin: always present
        {"hw:97,0", "synth", "sink"},                // no such card
        {"", "synth", "sink"},                       // not configured
    };
    for (auto c : cases) {
        // The device name set here applies to every later open, so it is restored to empty after
        // the loop.
        sound_pcm_set_alsa_device(c.name);
        PcmCloser cap, play;
        ASSERT_EQ(0, sound_pcm_open(&cap.p, "hw:0,0", SOUND_PCM_CAPTURE)) << c.name;
        ASSERT_EQ(0, sound_pcm_open(&play.p, "hw:0,0", SOUND_PCM_PLAYBACK)) << c.name;
        EXPECT_STREQ(c.capture, sound_pcm_backend_name(cap.p)) << c.name;
        EXPECT_STREQ(c.playback, sound_pcm_backend_name(play.p)) << c.name;
        // Only the ALSA backend is read from here: the period must be non-zero, avail_min is set
        // to one period and the software parameters applied, and a read with no start call must
        // return a full period.
        if (strcmp(c.capture, "alsa") == 0) {
            unsigned long period = setup(cap.p, 48000, 2, 1024, 500000);
            EXPECT_GT(period, 0ul);
            EXPECT_EQ(0, sound_pcm_sw_set_avail_min(cap.p, period));
            EXPECT_EQ(0, sound_pcm_sw_apply(cap.p));
            std::vector<int16_t> buf(period * 2);
            EXPECT_EQ((long)period, sound_pcm_readi(cap.p, buf.data(), period));
        }
    }
    sound_pcm_set_alsa_device("");
}

// ---- the platform's output device -------------------------------------------

struct SinkFixture : ::testing::Test {
    // The process id in the name keeps concurrent runs from writing the same WAV file.
    std::string wav = ::testing::TempDir() + "sound_pcm_test." + std::to_string(getpid()) + ".wav";
    void SetUp() override { sound_pcm_set_wav_path(wav.c_str()); }
    void TearDown() override
    {
        // The WAV copy is turned off before the file is removed.
        sound_pcm_set_wav_path("");
        unlink(wav.c_str());
    }
};

TEST_F(SinkFixture, WritesArePacedDelayAnsweredAndTheWavHoldsEverything)
{
    Sound_Attrs attrs = Sound_Attrs_STEREO_DEFAULT;
    attrs.sampleRate = 48000;
    attrs.channels = 2;
    attrs.bufSize = 1024;
    Sound_Handle s = Sound_create(&attrs);
    ASSERT_NE(nullptr, s);
    // Here the period granted equals the requested bufSize of 1024 frames.
    EXPECT_EQ(1024ul, s->periodSize);
    Buffer_Attrs ba = Buffer_Attrs_DEFAULT;
    // 4096 bytes hold 1024 interleaved stereo 16-bit frames.
    Buffer_Handle b = Buffer_create(4096, &ba);
    ASSERT_NE(nullptr, b);
    int16_t *p = reinterpret_cast<int16_t *>(Buffer_getUserPtr(b));
    sound_synth_fill(p, 1024, 2, 48000, 12345);
    Buffer_setNumBytesUsed(b, 4096);

    // 30 writes of 1024 frames are 30720 frames, 640 ms at 48 kHz.
    const int writes = 30; // 640 ms of audio
    int64_t t0 = sound_pcm_now_ns();
    for (int i = 0; i < writes; i++)
        ASSERT_EQ(0, Sound_write(s, b));
    int64_t elapsed = sound_pcm_now_ns() - t0;
    long delay = -1;
    ASSERT_EQ(0, sound_pcm_delay(s->rcOut, &delay));
    // What was written = what was played + what is queued; the queue is
    // bounded by the ring, so the writer was held back for the rest.
    EXPECT_GT(delay, 0);
    EXPECT_LE((unsigned long)delay, s->bufSize);
    // The writer is held back at least for the frames beyond one ring, with 5 ms slack; e.g. a
    // 4096-frame ring gives (30720 - 4096) / 48000, about 555 ms.
    EXPECT_GE(elapsed + 5000000, (int64_t)(writes * 1024 - (long)s->bufSize) * 1000000000LL / 48000);

    Sound_delete(s);
    // The file is closed before it is read, and the header must then hold the final data size.
    sound_pcm_close_wav();
    FILE *f = fopen(wav.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    unsigned char h[44];
    ASSERT_EQ(44u, fread(h, 1, 44, f));
    EXPECT_EQ(0, memcmp(h, "RIFF", 4));
    EXPECT_EQ(0, memcmp(h + 8, "WAVEfmt ", 8));
    // The WAV header is little-endian: the sample rate is at byte 24, the channel count at 22 and
    // the data size at 40.
    uint32_t rate = h[24] | h[25] << 8 | h[26] << 16 | (uint32_t)h[27] << 24;
    uint32_t data = h[40] | h[41] << 8 | h[42] << 16 | (uint32_t)h[43] << 24;
    EXPECT_EQ(48000u, rate);
    EXPECT_EQ(2, h[22]);
    // Every byte written must be in the copy: 30 * 4096 = 122880 bytes.
    EXPECT_EQ((uint32_t)writes * 4096, data);
    std::vector<int16_t> first(2048);
    ASSERT_EQ(2048u, fread(first.data(), 2, 2048, f));
    EXPECT_EQ(0, memcmp(first.data(), p, 4096));
    fclose(f);
    Buffer_delete(b);
}

TEST_F(SinkFixture, UnderrunAfterAPauseIsRecoveredBySoundWrite)
{
    Sound_Attrs attrs = Sound_Attrs_STEREO_DEFAULT;
    attrs.bufSize = 1024;
    Sound_Handle s = Sound_create(&attrs);
    ASSERT_NE(nullptr, s);
    Buffer_Attrs ba = Buffer_Attrs_DEFAULT;
    Buffer_Handle b = Buffer_create(4096, &ba);
    // The buffer is silence, since only the timing matters here.
    memset(Buffer_getUserPtr(b), 0, 4096);
    Buffer_setNumBytesUsed(b, 4096);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, Sound_write(s, b));
    usleep(200000); // the ring (about 85 ms) runs dry
    long delay;
    // Once the ring has emptied, delay reports the underrun as -EPIPE.
    EXPECT_EQ(-EPIPE, sound_pcm_delay(s->rcOut, &delay));
    // Sound_write recovers the underrun by itself and returns 0.
    EXPECT_EQ(0, Sound_write(s, b)) << "the pause is not a device failure";
    // An odd byte count plays the whole frames only; a bad buffer is refused.
    Buffer_setNumBytesUsed(b, 4095);
    // 4095 bytes are 1023 whole frames plus 3 bytes, which are not played.
    EXPECT_EQ(0, Sound_write(s, b));
    EXPECT_EQ(-EINVAL, Sound_write(s, nullptr));
    EXPECT_EQ(-EINVAL, Sound_write(nullptr, b));
    Sound_delete(s);
    Buffer_delete(b);
}

// The WAV copy of what was played, after the 44-byte header, and its rate.
std::vector<int16_t> wav_samples(const std::string &path, uint32_t *rate)
{
    // An unreadable file gives an empty vector, and rate is then left untouched.
    std::vector<int16_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    unsigned char h[44];
    // Samples are read only after a full 44-byte header; an odd trailing byte is not read.
    if (fread(h, 1, 44, f) == 44) {
        *rate = h[24] | h[25] << 8 | h[26] << 16 | (uint32_t)h[27] << 24;
        int16_t v;
        while (fread(&v, 2, 1, f) == 1)
            out.push_back(v);
    }
    fclose(f);
    return out;
}

TEST_F(SinkFixture, TheWavHasTheSilenceOfARingThatRanDry)
{
    Sound_Attrs attrs = Sound_Attrs_STEREO_DEFAULT;
    attrs.sampleRate = 48000;
    attrs.bufSize = 1024;
    Sound_Handle s = Sound_create(&attrs);
    ASSERT_NE(nullptr, s);
    Buffer_Attrs ba = Buffer_Attrs_DEFAULT;
    Buffer_Handle b = Buffer_create(4096, &ba);
    int16_t *p = reinterpret_cast<int16_t *>(Buffer_getUserPtr(b));
    // Every sample is 1000, so any zero in the copy is silence inserted by the sink.
    for (int i = 0; i < 2048; i++)
        p[i] = 1000;
    Buffer_setNumBytesUsed(b, 4096);
    // Sound, then the feed stops for 300 ms longer than the ring lasts,
    // then sound again.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, Sound_write(s, b));
    long delay = 0;
    sound_pcm_delay(s->rcOut, &delay);
    // The queued frames are turned into microseconds, e.g. 4096 frames are 85333 µs, plus 300 ms;
    // the delay result itself is not checked.
    usleep((useconds_t)(delay * 1000000 / 48000) + 300000);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, Sound_write(s, b));
    Sound_delete(s);
    sound_pcm_close_wav();
    uint32_t rate = 0;
    std::vector<int16_t> w = wav_samples(wav, &rate);
    ASSERT_EQ(48000u, rate);
    size_t first_zero = 0, zeros = 0;
    // Only the left channel is scanned; the loop counts zero frames and records the first.
    for (size_t i = 0; i < w.size(); i += 2)
        if (w[i] == 0 && zeros++ == 0)
            first_zero = i / 2;
    // The silence must start at frame 8192, right after the first eight writes.
    EXPECT_EQ(8u * 1024, first_zero) << "the silence comes after the first sound";
    double silence_ms = 1000.0 * (double)zeros / 48000;
    // zeros / 48 is milliseconds at 48 kHz, expected within 40 ms of the 300 ms pause.
    EXPECT_NEAR(silence_ms, 300.0, 40.0);
    // Total frames equal the 16384 written plus the inserted silence, so no written frame was
    // dropped.
    EXPECT_EQ(w.size() / 2, 16u * 1024 + zeros) << "all the sound is there";
    Buffer_delete(b);
}

// The output reopened at another rate: the WAV keeps its first rate, and
// what was played at 44.1 kHz is resampled into it, so the file lasts as
// long as what was heard and the tone keeps its pitch.
TEST_F(SinkFixture, TheWavKeepsItsRateWhenTheOutputChangesRate)
{
    // Both outputs write to the same WAV path, and the copy stays open across Sound_delete until
    // close_wav.
    const unsigned rates[] = {48000, 44100};
    for (unsigned rate : rates) {
        Sound_Attrs attrs = Sound_Attrs_STEREO_DEFAULT;
        attrs.sampleRate = (int)rate;
        attrs.bufSize = 1024;
        Sound_Handle s = Sound_create(&attrs);
        ASSERT_NE(nullptr, s);
        Buffer_Attrs ba = Buffer_Attrs_DEFAULT;
        Buffer_Handle b = Buffer_create(4096, &ba);
        int16_t *p = reinterpret_cast<int16_t *>(Buffer_getUserPtr(b));
        Buffer_setNumBytesUsed(b, 4096);
        // Half a second of a 1 kHz tone, continuous across the writes.
        for (unsigned done = 0; done < rate / 2; done += 1024) {
            for (unsigned i = 0; i < 1024; i++)
                p[2 * i] = p[2 * i + 1] = (int16_t)(8000 * sin(2 * M_PI * 1000.0 * (done + i) / rate));
            ASSERT_EQ(0, Sound_write(s, b));
        }
        Sound_delete(s);
        Buffer_delete(b);
    }
    sound_pcm_close_wav();
    uint32_t rate = 0;
    std::vector<int16_t> w = wav_samples(wav, &rate);
    EXPECT_EQ(48000u, rate);
    // Whole writes of 1024 frames: 24576 at 48 kHz and 22528 at 44.1 kHz,
    // which last 24521 frames at 48 kHz.
    EXPECT_NEAR((double)w.size() / 2, 24576 + 24521, 64);
    // The second part's tone, away from the seam.
    std::vector<int16_t> late(w.begin() + 2 * 30000, w.begin() + 2 * 48000);
    // Frames 30000..47999 lie in the 44.1 kHz part, which starts at frame 24576. 1088.4 Hz is 1000
    // * 48000 / 44100, the pitch heard if that part were copied unresampled.
    double at_1000 = tone_power(late, 2, 0, 48000, 1000), at_1088 = tone_power(late, 2, 0, 48000, 1088.4);
    // A factor of 20 in power is about 13 dB.
    EXPECT_GT(at_1000, 20 * at_1088) << "the 44.1 kHz part plays at its pitch";
}

TEST_F(SinkFixture, TheMixersPlaybackVolumeScalesWhatIsPlayed)
{
    // The DAC volume of the codec's mixer ("PCM", 0..127) as the sound
    // output's settings put it: 0 silent, half of it -6 dB.
    struct Case {
        // The wanted levels follow 20·log10(vol / 127): 63 gives 20·log10(0.496), about -6.09 dB.
        long left, right;
        double want_db_left, want_db_right; // below full scale; -200 silent
    } cases[] = {{127, 127, 0.0, 0.0}, {63, 127, -6.09, 0.0}, {0, 63, -200, -6.09}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        sound_mixer_host_reset();
        SoundMixer *m = nullptr;
        ASSERT_EQ(0, sound_mixer_open(&m));
        ASSERT_EQ(0, sound_mixer_attach(m, "hw:0"));
        ASSERT_EQ(0, sound_mixer_register(m));
        ASSERT_EQ(0, sound_mixer_load(m));
        SoundMixerElem *pcm = sound_mixer_first_elem(m);
        while (pcm && strcmp(sound_mixer_elem_name(pcm), "PCM") != 0)
            pcm = sound_mixer_elem_next(pcm);
        ASSERT_NE(nullptr, pcm);
        sound_mixer_set_playback_volume(pcm, 0, c.left);
        sound_mixer_set_playback_volume(pcm, 1, c.right);
        sound_mixer_close(m);

        // Removing and re-setting the path makes each case's WAV hold only that case's output.
        unlink(wav.c_str());
        sound_pcm_set_wav_path(wav.c_str());
        Sound_Attrs attrs = Sound_Attrs_STEREO_DEFAULT;
        attrs.sampleRate = 48000;
        attrs.bufSize = 1024;
        Sound_Handle s = Sound_create(&attrs);
        ASSERT_NE(nullptr, s);
        Buffer_Attrs ba = Buffer_Attrs_DEFAULT;
        Buffer_Handle b = Buffer_create(4096, &ba);
        int16_t *p = reinterpret_cast<int16_t *>(Buffer_getUserPtr(b));
        for (int i = 0; i < 1024; i++)
            p[2 * i] = p[2 * i + 1] = (int16_t)(16000 * sin(2 * M_PI * 1000 * i / 48000.0));
        Buffer_setNumBytesUsed(b, 4096);
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(0, Sound_write(s, b));
        Sound_delete(s);
        sound_pcm_close_wav();
        uint32_t rate = 0;
        std::vector<int16_t> w = wav_samples(wav, &rate);
        // Eight writes of 2048 samples are expected, so nothing is lost or added.
        ASSERT_EQ(8u * 2048, w.size());
        for (int ch = 0; ch < 2; ch++) {
            // The energy of the copy's first 1024 frames is compared with the buffer that was
            // written; a silent channel must have exactly zero energy.
            double sum = 0, ref = 0;
            for (size_t i = 0; i < 1024; i++) {
                sum += (double)w[2 * i + ch] * w[2 * i + ch];
                ref += (double)p[2 * i + ch] * p[2 * i + ch];
            }
            double want = ch ? c.want_db_right : c.want_db_left;
            if (want < -100) {
                EXPECT_EQ(0.0, sum) << "channel " << ch << " silent";
            } else {
                // The tolerance is 0.2 dB.
                EXPECT_NEAR(10 * log10(sum / ref), want, 0.2) << "channel " << ch;
            }
        }
        Buffer_delete(b);
    }
    sound_mixer_host_reset();
}

TEST(SoundCreate, RefusesAttributesTheDeviceCannotTake)
{
    Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
    // Null attributes, zero channels and a zero rate each give a null handle, while deleting a
    // null handle returns 0.
    EXPECT_EQ(nullptr, Sound_create(nullptr));
    a.channels = 0;
    EXPECT_EQ(nullptr, Sound_create(&a));
    a.channels = 2;
    a.sampleRate = 0;
    EXPECT_EQ(nullptr, Sound_create(&a));
    EXPECT_EQ(0, Sound_delete(nullptr));
}

} // namespace
