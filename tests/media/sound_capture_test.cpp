// One period of the sound capture thread at a time, against a scripted
// device: whole 1024-frame periods whatever the device grants or however it
// cuts its reads, survival of an overrun, the timestamp rule, AAC frames
// only while AAC_STREAM runs and never empty, mono down-mixing, and the
// device opening refusing a period equal to its buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/param_block.h"
#include "media/sound.h"
#include "media/sound_alsa.h"
#include "media/sound_capture.h"
#include "media/sound_encode.h"
#include "media/stream.h"
#include "platform/audio_codec.h"
#include "platform/codec_engine.h"
#include "platform/sound_pcm_backend.h"

namespace {

// The scripted capture device.
struct Script {
    // Period size that s_period hands back whatever was asked for; each case still expects one
    // whole 1024-frame period (4096 bytes of 16-bit stereo).
    unsigned long grant_period = 1024;
    unsigned long buffer_periods = 8;
    unsigned long max_chunk = 100000;  // frames a read returns at most
    int epipe_at = -1;                 // read call that reports an overrun
    int fail_at = -1;                  // read call that fails with -EIO
    // Index of the next s_readi call, counted from 0 and advanced by the overrun and failure calls
    // too, so epipe_at = 1 hits the second read.
    int calls = 0;
    uint32_t next_value = 0;           // sample counter written into the frames
    uint32_t T = 1000000;              // 90 kHz count htimestamp answers
    // Frames s_htimestamp reports as still waiting in the device; the expected period timestamp
    // goes back over these as well as over the period itself.
    unsigned long avail = 0;
} g_script;

// Resets the hardware parameters so that each open starts from defaults and the hooks below fill
// in rate, channels, period and buffer.
int s_hw_any(SoundPcm *pcm) { pcm->hw = SoundPcmParams{}; return 0; }
int s_rate(SoundPcm *pcm, unsigned *rate) { pcm->hw.rate = *rate; return 0; }
int s_channels(SoundPcm *pcm, unsigned ch) { pcm->hw.channels = ch; return 0; }
// Ignores the requested size and grants the scripted one, so the capture code has to cope with a
// period that is not the 1024 frames it wants.
int s_period(SoundPcm *pcm, unsigned long *f)
{
    *f = g_script.grant_period;
    pcm->hw.period = *f;
    return 0;
}
int s_btmax(SoundPcm *, unsigned *us) { *us = 2000000; return 0; }
// Sizes the buffer as period times buffer_periods and reports it in microseconds at the rate
// s_rate stored earlier; for example 1024 × 8 frames at 48000 Hz gives 170666 µs. With
// buffer_periods = 1 the buffer equals the period.
int s_btime(SoundPcm *pcm, unsigned *us)
{
    pcm->hw.buffer = pcm->hw.period * g_script.buffer_periods;
    *us = (unsigned)(pcm->hw.buffer * 1000000ull / pcm->hw.rate);
    return 0;
}
int s_apply(SoundPcm *pcm) { return 0; }
int s_sw_apply(SoundPcm *) { return 0; }
int s_prepare(SoundPcm *) { return 0; }
int s_start(SoundPcm *) { return 0; }
// Each call first checks the scripted overrun and failure indexes, which return before any sample
// is written. Otherwise it fills up to max_chunk frames with a running 15-bit counter, so a period
// assembled without gaps or repeats reads 0, 1, 2, ... in order.
long s_readi(SoundPcm *pcm, void *buf, unsigned long frames)
{
    int call = g_script.calls++;
    if (call == g_script.epipe_at)
        return -EPIPE;
    if (call == g_script.fail_at)
        return -EIO;
    unsigned long n = std::min(frames, g_script.max_chunk);
    int16_t *p = static_cast<int16_t *>(buf);
    // Counts samples rather than frames: n frames of interleaved channels.
    for (unsigned long i = 0; i < n * pcm->hw.channels; i++)
        p[i] = (int16_t)(g_script.next_value++ & 0x7FFF);
    return (long)n;
}
int s_delay(SoundPcm *, long *f) { *f = 0; return 0; }
// Answers with the scripted backlog and 90 kHz count.
int s_htimestamp(SoundPcm *, unsigned long *avail, uint32_t *ts)
{
    *avail = g_script.avail;
    *ts = g_script.T;
    return 0;
}
void s_close(SoundPcm *) {}

// Positional initialiser that must follow the field order of SoundPcmOps; the slot after s_readi
// is left null.
const SoundPcmOps script_ops = {
    "script", s_hw_any, s_rate, s_channels, s_period, s_btmax, s_btime, s_apply, s_sw_apply,
    s_prepare, s_start, s_readi, nullptr, s_delay, s_htimestamp, s_close,
};

// Installed as the test backend, so every device that Sound_alsa_create opens runs on script_ops.
int open_script(SoundPcm *pcm)
{
    pcm->ops = &script_ops;
    return 0;
}

struct CaptureTest : ::testing::Test {
    ParamBlock params{};
    SoundCaptureCtx c{};
    Engine_Handle engine = nullptr;
    std::vector<Buffer_Handle> bufs;

    void SetUp() override
    {
        // g_script is global and is mutated by every test, so it is reset here before the device
        // is opened.
        g_script = Script{};
        sound_pcm_set_test_backend(open_script);
        ASSERT_EQ(0, sound_capture_register_queues());
        params.Audio.SampleRate = 48000;
        params.Audio.Channels = 2;
        params.Audio.BitRate = 128000;
        Engine_Error ec;
        engine = Engine_open("encode", nullptr, &ec);
        ASSERT_NE(nullptr, engine);
        // Reference holders are created with reference = 1 for the PCM and AAC output; the
        // 2048-byte plain buffer holds 1024 down-mixed 16-bit mono frames.
        Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
        ref.reference = 1;
        Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
        c.name = "sound";
        c.params = &params;
        c.engine = engine;
        c.pcmHolder = Buffer_create(8192, &ref);
        c.aacHolder = Buffer_create(4096, &ref);
        c.mono = Buffer_create(2048, &plain);
        // AAC_STREAM starts off, so no AAC frames are encoded until a test turns it on.
        stream_set_state_by_id(AAC_STREAM, 0);
    }
    void TearDown() override
    {
        stream_set_state_by_id(AAC_STREAM, 0);
        // A test may already have deleted the device and cleared the handle.
        if (c.hSound)
            Sound_delete(c.hSound);
        sound_encoder_close(&c.enc);
        Buffer_delete(c.pcmHolder);
        Buffer_delete(c.aacHolder);
        Buffer_delete(c.mono);
        Engine_close(engine);
        sound_pcm_set_test_backend(nullptr);
    }
    void open()
    {
        Sound_DeviceAttrs a;
        a.attrs.sampleRate = (Int)params.Audio.SampleRate;
        a.attrs.channels = 2;
        a.mode = Sound_Mode_INPUT;
        c.hSound = Sound_alsa_create(&a);
        ASSERT_NE(nullptr, c.hSound);
    }
    // Reads the entry for the newest sequence (next_seq - 1) under the queue's mutex, copying its
    // bytes before the lock is released. It returns an all-zero entry if the sequence is no longer
    // in the queue.
    static StreamQueueEntry newest(StreamQueue *q, std::vector<uint8_t> *data = nullptr)
    {
        std::lock_guard<std::mutex> g(q->mutex);
        StreamQueueEntry *e = stream_queue_lookup(q, q->next_seq - 1);
        if (!e)
            return StreamQueueEntry{0, 0, 0, 0};
        if (data)
            data->assign(q->user + e->offset, q->user + e->offset + e->length);
        return *e;
    }
};

TEST_F(CaptureTest, PeriodIsWholeAndStampedOnceHoweverTheDeviceCutsIt)
{
    // grant and chunk set what the device grants and the most frames a read returns; epipe is the
    // read index that overruns and overruns is the expected rise in the overrun counter.
    struct Case { const char *what; unsigned long grant, chunk; int epipe; uint32_t overruns; };
    Case cases[] = {
        {"one read", 1024, 100000, -1, 0},
        {"pieces", 1024, 300, -1, 0},
        {"granted 940", 940, 940, -1, 0},
        {"granted 2048", 2048, 100000, -1, 0},
        {"overrun in the middle", 1024, 400, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_script = Script{};
        g_script.grant_period = k.grant;
        g_script.max_chunk = k.chunk;
        g_script.epipe_at = k.epipe;
        // The existing note covers the wrap at T; avail below adds 200 waiting frames to the
        // backlog.
        g_script.T = 0x00000100;   // just past the wrap: the rule wraps too
        g_script.avail = 200;
        open();
        uint32_t overruns = sound_status.overrunCount;
        uint32_t seq = sound_pcm_queue()->next_seq;
        // Each case must publish exactly one period, whether it came in one read, in 300-frame
        // pieces, from a 940- or 2048-frame grant, or across an overrun.
        ASSERT_EQ(0, sound_capture_period(&c));
        EXPECT_EQ(seq + 1, sound_pcm_queue()->next_seq) << "published once";
        std::vector<uint8_t> data;
        StreamQueueEntry e = newest(sound_pcm_queue(), &data);
        EXPECT_EQ(4096u, e.length);
        EXPECT_EQ(STREAM_FLAG_KEYFRAME, e.flags);
        // Worked value: 90000 × (1024 + 200) / 48000 = 2295 ticks, and 0x100 − 2295 wraps to
        // 0xFFFFF809.
        EXPECT_EQ(0x100u - 90000u * (1024 + 200) / 48000, e.timestamp);
        EXPECT_EQ(e.timestamp, sound_status.lastTimestamp.load());
        // Every frame is there, in order, none twice.
        const int16_t *s = reinterpret_cast<const int16_t *>(data.data());
        // 2048 samples are 1024 stereo frames. Because the overrun read returns before writing,
        // the counter carries on without a gap, so sample i must equal i.
        for (int i = 0; i < 2048; i++)
            ASSERT_EQ(i, s[i]) << "sample " << i;
        EXPECT_EQ(overruns + k.overruns, sound_status.overrunCount.load());
        // Closing the device lets the next case's open pick up its own grant.
        Sound_delete(c.hSound);
        c.hSound = nullptr;
    }
}

TEST_F(CaptureTest, ReadFailureIsReported)
{
    // Only call 0 fails, so the second period below reads normally.
    g_script.fail_at = 0;
    open();
    int rc = sound_capture_period(&c);
    EXPECT_LT(rc, 0);
    EXPECT_NE(SOUND_CAPTURE_ENCODER_FAILED, rc) << "a device failure, not an encoder one";
    EXPECT_EQ(0, sound_capture_period(&c)) << "the abandoned reservation is taken again";
}

TEST_F(CaptureTest, AacFramesOnlyWhileAacStreamRunsEachWithItsPeriodsTimestamp)
{
    open();
    uint32_t aac_seq = sound_aac_queue()->next_seq;
    ASSERT_EQ(0, sound_capture_period(&c));
    // While AAC_STREAM is off, no frame is queued and the encoder is never opened.
    EXPECT_EQ(aac_seq, sound_aac_queue()->next_seq) << "no consumer, no encoding";
    EXPECT_EQ(nullptr, c.enc.h);

    stream_set_state_by_id(AAC_STREAM, 1);
    // Each row sets the channels, MonoMode and bit rate applied before its five periods.
    struct { int channels, mono_mode; uint32_t bitrate; } cases[] = {
        {2, 0, 128000}, {1, 0, 64000}, {1, 1, 64000}, {1, 2, 96000}, {2, 0, 256000},
    };
    for (auto k : cases) {
        params.Audio.Channels = (uint8_t)k.channels;
        params.Audio.MonoMode = (uint8_t)k.mono_mode;
        params.Audio.BitRate = k.bitrate;
        for (int i = 0; i < 5; i++) {
            // Advances by 90000 × 1024 / 48000 = 1920 ticks, one period at 48 kHz.
            g_script.T += 1920;
            aac_seq = sound_aac_queue()->next_seq;
            ASSERT_EQ(0, sound_capture_period(&c));
            ASSERT_EQ(aac_seq + 1, sound_aac_queue()->next_seq) << "one AAC frame a period";
            std::vector<uint8_t> frame;
            StreamQueueEntry a = newest(sound_aac_queue(), &frame);
            StreamQueueEntry p = newest(sound_pcm_queue());
            EXPECT_EQ(p.timestamp, a.timestamp);
            // 7 bytes is the size of an ADTS header without CRC, so a frame must carry some
            // payload.
            ASSERT_GT(a.length, 7u) << "never an empty frame";
            AdtsHeader h;
            ASSERT_EQ(0, adts_parse_header(frame, &h));
            EXPECT_EQ(k.channels, h.channels);
            EXPECT_EQ((int)a.length, h.frame_length);
        }
        // After its periods, the encoder has been reopened at the row's bit rate.
        EXPECT_EQ((int)k.bitrate, c.enc.bitRate);
    }
    EXPECT_EQ(4096u, newest(sound_pcm_queue()).length) << "PCM stays stereo when AAC is mono";
}

TEST(SoundMonoMix, ModesPickMeanRightOrLeft)
{
    // Pairs of left and right samples, including both extremes and an odd sum, to test rounding
    // and overflow.
    const int16_t st[] = {100, 300, -32768, -32768, 32767, 32767, -3, 2};
    struct { int mode; int16_t want[4]; } cases[] = {
        {0, {200, -32768, 32767, -1}},
        {1, {300, -32768, 32767, 2}},
        {2, {100, -32768, 32767, -3}},
    };
    for (auto k : cases) {
        int16_t mono[4];
        sound_mono_mix(st, mono, 4, k.mode);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(k.want[i], mono[i]) << "mode " << k.mode << " sample " << i;
    }
}

TEST(SoundPeriodTimestamp, RuleAcrossRatesAndTheWrap)
{
    // Expected value is T − 90000 × (period + avail) / rate, wrapping modulo 2^32. For example
    // 90000 × 1024 / 44100 = 2089.8 truncates to 2089, and rate 0 must yield 0 here.
    struct { uint32_t T; unsigned long period, avail; unsigned rate; uint32_t want; } cases[] = {
        {100000, 1024, 0, 48000, 100000 - 1920},
        {100000, 1024, 1024, 48000, 100000 - 3840},
        {100000, 1024, 0, 44100, 100000 - 2089},
        {500, 1024, 0, 48000, (uint32_t)(500 - 1920)},
        {0, 1024, 0, 0, 0},
    };
    for (auto k : cases)
        EXPECT_EQ(k.want, sound_period_timestamp(k.T, k.period, k.avail, k.rate));
}

TEST(SoundAlsaCreate, RefusesAPeriodEqualToTheBufferAndClosesWhatItOpened)
{
    g_script = Script{};
    // With the buffer equal to one period, creation must fail and must close whatever it had
    // already opened.
    g_script.buffer_periods = 1;
    sound_pcm_set_test_backend(open_script);
    Sound_DeviceAttrs a;
    a.mode = Sound_Mode_FULLDUPLEX;
    EXPECT_EQ(nullptr, Sound_alsa_create(&a));
    EXPECT_EQ(nullptr, Sound_alsa_create(nullptr));
    g_script.buffer_periods = 4;
    Sound_Handle h = Sound_alsa_create(&a);
    ASSERT_NE(nullptr, h);
    EXPECT_NE(nullptr, h->rcIn);
    EXPECT_NE(nullptr, h->rcOut);
    // The expected byte size of the created buffer once four periods are granted.
    EXPECT_EQ(4096ul, h->bufSize);
    Sound_delete(h);
    // This test has no fixture, so it removes the test backend itself.
    sound_pcm_set_test_backend(nullptr);
}

} // namespace
