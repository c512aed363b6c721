// The sound playback side: the AAC record walk (rate following, skipped
// frames with unusable rates, truncated and raw records), the published
// timing, and the thread end to end: PCM and AAC records of the same tone
// come out of the paced sink as that tone, every record goes back to its
// owner, and a flush of the input fifo reopens the device instead of ending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "core/param_block.h"
#include "core/env.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "media/playback.h"
#include "media/sound.h"
#include "media/sound_capture.h"
#include "media/stream.h"
#include "platform/audio_codec.h"
#include "platform/codec_engine.h"
#include "platform/sound_pcm.h"
#include "platform/sound_synth.h"

namespace {

Engine_Handle engine()
{
    static Engine_Handle e = [] {
        Engine_Error ec;
        return Engine_open("encode", nullptr, &ec);
    }();
    return e;
}

// n frames of the synthetic tones as an ADTS stream.
std::vector<uint8_t> aac_stream(int rate, int channels, int n)
{
    AUDENC1_Params p = AUDENC1_PARAMS_DEFAULT;
    p.sampleRate = rate;
    p.numChannels = channels;
    p.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
    AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
    d.sampleRate = rate;
    Aenc1_Handle enc = Aenc1_create(engine(), "aacenc", &p, &d);
    EXPECT_NE(nullptr, enc);
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    Buffer_Handle in = Buffer_create(4096, &a), out = Buffer_create(4096, &a);
    std::vector<uint8_t> s;
    for (int i = 0; i < n; i++) {
        sound_synth_fill(reinterpret_cast<int16_t *>(Buffer_getUserPtr(in)), 1024, channels, rate,
                         (int64_t)rate * 2 + 1024 * i);
        Buffer_setNumBytesUsed(in, 1024 * channels * 2);
        Aenc1_process(enc, in, out);
        const uint8_t *o = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(out));
        s.insert(s.end(), o, o + Buffer_getNumBytesUsed(out));
    }
    Aenc1_delete(enc);
    Buffer_delete(in);
    Buffer_delete(out);
    return s;
}

std::vector<size_t> frame_offsets(const std::vector<uint8_t> &s)
{
    std::vector<size_t> offs;
    AdtsHeader h;
    for (size_t off = 0; adts_parse_header(std::span<const uint8_t>(s).subspan(off), &h) == 0;
         off += (size_t)h.frame_length)
        offs.push_back(off);
    return offs;
}

double tone_power(const int16_t *pcm, size_t n, int ch, int rate, double hz)
{
    double k = 2.0 * cos(2.0 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = pcm[i * 2 + ch] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)n * n);
}

struct Collected {
    std::vector<int16_t> pcm;
    int writes = 0;
    int fail_at = -1;
    std::vector<int> rates; // the rate each frame is to play at
};

int collect(void *ctx, Buffer_Handle b, int rate)
{
    Collected *c = static_cast<Collected *>(ctx);
    c->rates.push_back(rate);
    if (c->writes++ == c->fail_at)
        return -EIO;
    const int16_t *p = reinterpret_cast<const int16_t *>(Buffer_getUserPtr(b));
    c->pcm.insert(c->pcm.end(), p, p + Buffer_getNumBytesUsed(b) / 2);
    return 0;
}

struct AacWalk : ::testing::Test {
    ParamBlock params{};
    PlaybackAac st{};
    void SetUp() override
    {
        params.Audio.SampleRate = 48000;
        Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
        ref.reference = 1;
        Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
        st.engine = engine();
        st.in = Buffer_create(4096, &ref);
        st.out = Buffer_create(4096, &plain);
        st.rate = 48000;
        st.name = "playback";
    }
    void TearDown() override
    {
        playback_aac_close(&st);
        Buffer_delete(st.in);
        Buffer_delete(st.out);
    }
};

TEST_F(AacWalk, EveryFrameOfARecordIsDecodedInOrderAndKeepsTheTones)
{
    std::vector<uint8_t> s = aac_stream(48000, 2, 30);
    Collected c;
    ASSERT_EQ(0, playback_play_aac(&st, s.data(), s.size(), 1, collect, &c));
    EXPECT_EQ(30, c.writes);
    EXPECT_EQ(std::vector<int>(30, 48000), c.rates);
    ASSERT_EQ(30u * 2048, c.pcm.size());
    const int16_t *m = c.pcm.data() + 2048 * 4;
    size_t n = c.pcm.size() / 2 - 1024 * 4;
    EXPECT_GT(tone_power(m, n, 0, 48000, SYNTH_TONE_LEFT_HZ), 30 * tone_power(m, n, 0, 48000, SYNTH_TONE_RIGHT_HZ));
    EXPECT_GT(tone_power(m, n, 1, 48000, SYNTH_TONE_RIGHT_HZ), 30 * tone_power(m, n, 1, 48000, SYNTH_TONE_LEFT_HZ));
    EXPECT_EQ(48000u, params.Audio.SampleRate);
}

TEST_F(AacWalk, HeadersSetThePlayingRateOnlyWhenTheCodecCanRunAtIt)
{
    // The rate goes with each frame to the writer (the device follows it);
    // the user's setting is never the file's.
    struct Case { const char *what; int stream_rate; int patch_index; int want_rate; int want_writes; };
    Case cases[] = {
        {"44100 stream follows", 44100, -1, 44100, 10},
        {"reserved index 13 skipped", 48000, 13, 48000, 9},
        {"reserved index 15 skipped", 48000, 15, 48000, 9},
        {"32000 skipped", 48000, 5, 48000, 9},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        params.Audio.SampleRate = 48000;
        st.rate = 48000;
        playback_aac_close(&st);
        std::vector<uint8_t> s = aac_stream(k.stream_rate, 2, 10);
        if (k.patch_index >= 0) {
            size_t off = frame_offsets(s)[3];
            s[off + 2] = (uint8_t)((s[off + 2] & ~0x3C) | (k.patch_index << 2));
        }
        Collected c;
        ASSERT_EQ(0, playback_play_aac(&st, s.data(), s.size(), 1, collect, &c));
        EXPECT_EQ(k.want_rate, st.rate);
        EXPECT_EQ(std::vector<int>((size_t)k.want_writes, k.want_rate), c.rates);
        EXPECT_EQ(48000u, params.Audio.SampleRate);
        EXPECT_EQ(k.want_writes, c.writes);
    }
}

TEST_F(AacWalk, DamagedRecordsStopTheWalkWithoutReadingPastThem)
{
    std::vector<uint8_t> s = aac_stream(48000, 2, 6);
    std::vector<size_t> offs = frame_offsets(s);
    struct Case { const char *what; std::vector<uint8_t> bytes; int max_writes; };
    std::vector<Case> cases = {
        {"cut inside frame 4", std::vector<uint8_t>(s.begin(), s.begin() + (long)offs[4] + 20), 4},
        {"length field past the end", s, 6},
        {"garbage after two frames", s, 6},
        {"nothing", {}, 0},
        {"eight bytes", std::vector<uint8_t>(s.begin(), s.begin() + 8), 0},
    };
    cases[1].bytes[offs[2] + 3] |= 3; // frame 2 claims 6 KiB more
    for (size_t i = offs[2]; i < cases[2].bytes.size(); i++)
        cases[2].bytes[i] = (uint8_t)(i * 131);
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> exact = k.bytes; // exact size: ASan sees overreads
        Collected c;
        EXPECT_EQ(0, playback_play_aac(&st, exact.data(), exact.size(), 1, collect, &c));
        EXPECT_LE(c.writes, k.max_writes);
        EXPECT_EQ(48000u, params.Audio.SampleRate);
    }
    // After all that, a good record still plays.
    Collected c;
    EXPECT_EQ(0, playback_play_aac(&st, s.data(), s.size(), 1, collect, &c));
    EXPECT_EQ(6, c.writes);
}

TEST_F(AacWalk, RawFramesOfMp4AudioAndAFailedWrite)
{
    std::vector<uint8_t> s = aac_stream(48000, 2, 4);
    std::vector<size_t> offs = frame_offsets(s);
    // One raw frame: the ADTS frame without its 7-byte header.
    std::vector<uint8_t> raw(s.begin() + (long)offs[1] + 7, s.begin() + (long)offs[2]);
    Collected c;
    EXPECT_EQ(0, playback_play_aac(&st, raw.data(), raw.size(), 0, collect, &c));
    EXPECT_EQ(1, c.writes);
    Collected f;
    f.fail_at = 1;
    EXPECT_EQ(-EIO, playback_play_aac(&st, s.data(), s.size(), 1, collect, &f));
    EXPECT_EQ(2, f.writes) << "the walk stops at the failed write";
}

TEST(PlaybackTiming, DelayAndClockOffset)
{
    // The frames queued before what was just written are heard before it:
    // a write of several frames counts all of them as its own.
    struct { long delay, written; int rate; uint32_t now, ts, want_delay, want_offset; } cases[] = {
        {3072, 1024, 48000, 100000, 90000, 3840, 13840},
        {1024, 1024, 48000, 100000, 90000, 0, 10000},
        {500, 1024, 48000, 100000, 90000, 0, 10000},
        {2048, 1024, 48000, 10, 0xFFFFFF00u, 1920, 10 + 1920 + 0x100},
        {3072, 1024, 44100, 0, 0, 4179, 4179},
        {5120, 4096, 48000, 100000, 90000, 1920, 11920},
    };
    for (auto k : cases) {
        uint32_t serial = sound_status.clockSerial.load();
        playback_publish_timing(k.delay, k.written, k.rate, k.now, k.ts);
        EXPECT_EQ(k.want_delay, sound_status.outputDelay.load());
        EXPECT_EQ(k.want_offset, sound_status.audioClockOffset.load());
        EXPECT_EQ(serial + 1, sound_status.clockSerial.load());
    }
}

// ---- the thread ----------------------------------------------------------------

// How often the thread opened its device so far, and the rate of the last
// opening, from the log.
uint32_t log_mark = 0; // where the log stood when the test's thread started

std::string log_text()
{
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(log_mark, text.data(), text.size()));
    return text;
}

int device_opens()
{
    std::string text = log_text();
    int n = 0;
    for (size_t at = 0; (at = text.find("Sound playback device started", at)) != std::string::npos; at++)
        n++;
    return n;
}

int last_open_rate()
{
    std::string text = log_text();
    size_t at = text.rfind("Sound playback device started");
    size_t r = at == std::string::npos ? at : text.find("srate=", at);
    return r == std::string::npos ? 0 : atoi(text.c_str() + r + 6);
}

struct ThreadTest : ::testing::Test {
    ParamBlock params{};
    PlaybackEnv env{};
    std::thread t;
    Fifo_Handle mine = nullptr;   // owner of the test's records
    std::string wav = ::testing::TempDir() + "playback_test." + std::to_string(getpid()) + ".wav";

    void SetUp() override
    {
        quit_reset();
        params.Audio.SampleRate = 48000;
        params.Audio.OutVolumeLeft = 100;
        params.Audio.OutVolumeRight = 100;
        env.name = "playback";
        env.params = &params;
        env.engineName = "encode";
        env.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        env.hOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        env.audioAdts = 1;
        mine = Fifo_create(&Fifo_Attrs_DEFAULT);
        sound_pcm_set_wav_path(wav.c_str());
        sound_status.playbackEnded = 0;
        log_mark = log_ring_head();
        t = std::thread([this] { soundPlaybackThrFxn(&env); });
    }
    void TearDown() override
    {
        set_quit_code(QUIT_EXIT);
        t.join();
        quit_reset();
        sound_pcm_set_wav_path("");
        unlink(wav.c_str());
        Fifo_delete(env.hInFifo);
        Fifo_delete(env.hOutFifo);
        Fifo_delete(mine);
    }
    // Sends a record and waits until it comes back.
    void play(AudioRecord *rec)
    {
        ASSERT_EQ(0, Fifo_put(env.hInFifo, rec));
        AudioRecord *back = nullptr;
        ASSERT_EQ(Dmai_EOK, Fifo_get(mine, &back));
        ASSERT_EQ(rec, back);
    }
};

TEST_F(ThreadTest, PcmAndAacRecordsComeOutAsTheSameTone)
{
    // The thread lends its twelve records through the return fifo.
    for (int i = 0; i < PLAYBACK_RECORDS; i++) {
        AudioRecord *r = nullptr;
        ASSERT_EQ(Dmai_EOK, Fifo_get(env.hOutFifo, &r));
        EXPECT_EQ(PLAYBACK_RECORD_BYTES, Buffer_getSize(r->buf));
        EXPECT_TRUE(r->flags & AUDIO_RECORD_PCM);
    }
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    Buffer_Handle b = Buffer_create(64 * 1024, &a);
    AudioRecord rec{b, mine, 90000, AUDIO_RECORD_PCM};
    // 24 periods of PCM, then the same tones as 24 AAC frames in 4 records.
    for (int i = 0; i < 24; i++) {
        sound_synth_fill(reinterpret_cast<int16_t *>(Buffer_getUserPtr(b)), 1024, 2, 48000,
                         48000 * 2 + 1024 * i);
        Buffer_setNumBytesUsed(b, 4096);
        rec.flags = AUDIO_RECORD_PCM;
        play(&rec);
    }
    std::vector<uint8_t> s = aac_stream(48000, 2, 24);
    std::vector<size_t> offs = frame_offsets(s);
    offs.push_back(s.size());
    for (int r = 0; r < 4; r++) {
        size_t from = offs[r * 6], to = offs[r * 6 + 6];
        memcpy(Buffer_getUserPtr(b), s.data() + from, to - from);
        Buffer_setNumBytesUsed(b, (Int32)(to - from));
        rec.flags = 0;
        play(&rec);
        EXPECT_TRUE(rec.flags & AUDIO_RECORD_PCM) << "marked as played";
    }
    EXPECT_GT(sound_status.outputDelay.load(), 0u);
    set_quit_code(QUIT_EXIT);
    t.join();
    EXPECT_EQ(1u, sound_status.playbackEnded.load());
    sound_pcm_close_wav();
    t = std::thread([] {});

    FILE *f = fopen(wav.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    fseek(f, 44, SEEK_SET);
    std::vector<int16_t> pcm(48 * 2048);
    size_t got = fread(pcm.data(), 4, 48 * 1024, f) ;
    fclose(f);
    ASSERT_EQ(48u * 1024, got);
    // The PCM half and the decoded half carry the same tones in the same
    // channels (the decoded half starts after the codec's first frames).
    const int16_t *first = pcm.data() + 2048 * 2, *second = pcm.data() + 2048 * 28;
    size_t n = 1024 * 18;
    for (const int16_t *half : {first, second}) {
        EXPECT_GT(tone_power(half, n, 0, 48000, SYNTH_TONE_LEFT_HZ),
                  30 * tone_power(half, n, 0, 48000, SYNTH_TONE_RIGHT_HZ));
        EXPECT_GT(tone_power(half, n, 1, 48000, SYNTH_TONE_RIGHT_HZ),
                  30 * tone_power(half, n, 1, 48000, SYNTH_TONE_LEFT_HZ));
    }
    double p1 = tone_power(first, n, 0, 48000, SYNTH_TONE_LEFT_HZ);
    double p2 = tone_power(second, n, 0, 48000, SYNTH_TONE_LEFT_HZ);
    EXPECT_NEAR(1.0, p2 / p1, 0.3) << "same loudness";
    Buffer_delete(b);
}

TEST_F(ThreadTest, AFileAtAnotherRatePlaysAtItAndTheUsersRateComesBack)
{
    for (int i = 0; i < 300 && device_opens() == 0; i++)
        usleep(10000);
    int opens = device_opens();
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    Buffer_Handle b = Buffer_create(64 * 1024, &a);
    AudioRecord rec{b, mine, 90000, 0};
    std::vector<uint8_t> s = aac_stream(44100, 2, 12);
    std::vector<size_t> offs = frame_offsets(s);
    offs.push_back(s.size());
    for (int r = 0; r < 2; r++) {
        size_t from = offs[r * 6], to = offs[r * 6 + 6];
        memcpy(Buffer_getUserPtr(b), s.data() + from, to - from);
        Buffer_setNumBytesUsed(b, (Int32)(to - from));
        rec.flags = 0;
        play(&rec);
    }
    EXPECT_EQ(44100u, env.fileRate.load()) << "the file's rate";
    EXPECT_EQ(48000u, params.Audio.SampleRate) << "the user's setting stays";
    EXPECT_EQ(opens + 1, device_opens()) << "opened again at 44100 Hz";
    EXPECT_TRUE(last_open_rate() == 44100) << last_open_rate();
    // The file ends: back to the user's rate.
    env.fileRate = 0;
    for (int i = 0; i < 600 && last_open_rate() != 48000; i++)
        usleep(10000);
    EXPECT_EQ(48000, last_open_rate());
    EXPECT_EQ(48000u, params.Audio.SampleRate);
    Buffer_delete(b);
}

TEST_F(ThreadTest, PassThroughPlaysTheNewestLivePeriodAndSkipsTheRest)
{
    ASSERT_EQ(0, sound_capture_register_queues());
    StreamQueue *q = sound_pcm_queue();
    env.audioPassthru = 1;
    while (streamQueue_attach_count(q) < 1)
        usleep(10000);
    // The capture runs ahead: bursts of four periods every period time.  The
    // output keeps the real rate, so it can only play one of each burst.
    const int bursts = 40;
    int16_t id = 1;
    for (int b = 0; b < bursts; b++) {
        for (int k = 0; k < 4; k++, id++) {
            int64_t off = ringbuffer_preallocate(q, STREAM_PCM_FRAME_BYTES);
            ASSERT_GE(off, 0);
            int16_t *p = reinterpret_cast<int16_t *>(q->user + off);
            for (int i = 0; i < 2048; i++)
                p[i] = id;
            ringbuffer_enqueue(q, STREAM_PCM_FRAME_BYTES, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
        }
        usleep(21333);
    }
    usleep(300000);
    env.audioPassthru = 0;
    set_quit_code(QUIT_EXIT);
    t.join();
    t = std::thread([] {});
    sound_pcm_close_wav();
    FILE *f = fopen(wav.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    fseek(f, 44, SEEK_SET);
    // The periods in the order heard: runs of their id (0 is a silence,
    // where the output had nothing for a while).
    std::vector<int> played;
    int16_t frame[2];
    while (fread(frame, 4, 1, f) == 1)
        if (frame[0] != 0 && (played.empty() || played.back() != frame[0]))
            played.push_back(frame[0]);
    fclose(f);
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(id - 1, played.back()) << "the newest period is played";
    EXPECT_LT(played.size(), (size_t)(bursts * 4) / 2) << "older periods are skipped, not queued";
    for (size_t i = 1; i < played.size(); i++)
        EXPECT_LT(played[i - 1], played[i]) << "never an old period after a newer one";
}

TEST_F(ThreadTest, FlushOfTheInputFifoReopensTheDeviceAndTheThreadGoesOn)
{
    // Past the start-up wait, with the device open.
    for (int i = 0; i < 300 && device_opens() == 0; i++)
        usleep(10000);
    int opens = device_opens();
    ASSERT_GT(opens, 0);
    Fifo_flush(env.hInFifo);
    for (int i = 0; i < 300 && device_opens() == opens; i++)
        usleep(10000);
    EXPECT_EQ(opens + 1, device_opens()) << "the flush closes the device and opens it again";
    EXPECT_EQ(0u, sound_status.playbackEnded.load()) << "a flush is not the end";

    // And a record sent after it is played: it comes back, its tone in the WAV.
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    Buffer_Handle b = Buffer_create(4096, &a);
    AudioRecord rec{b, mine, 90000, AUDIO_RECORD_PCM};
    int16_t *p = reinterpret_cast<int16_t *>(Buffer_getUserPtr(b));
    for (int i = 0; i < 10; i++) {
        sound_synth_fill(p, 1024, 2, 48000, 48000 * 2 + 1024 * i);
        Buffer_setNumBytesUsed(b, 4096);
        ASSERT_EQ(0, Fifo_put(env.hInFifo, &rec));
        ASSERT_GT(Fifo_poll_timeout(mine, 5000), 0) << "record " << i << " never came back";
        AudioRecord *back = nullptr;
        ASSERT_EQ(Dmai_EOK, Fifo_get(mine, &back));
    }
    set_quit_code(QUIT_EXIT);
    t.join();
    t = std::thread([] {});
    sound_pcm_close_wav();
    FILE *f = fopen(wav.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    fseek(f, 44, SEEK_SET);
    std::vector<int16_t> pcm(10 * 2048);
    size_t got = fread(pcm.data(), 4, 10 * 1024, f);
    fclose(f);
    ASSERT_EQ(10u * 1024, got);
    EXPECT_GT(tone_power(pcm.data(), 1024 * 8, 0, 48000, SYNTH_TONE_LEFT_HZ),
              30 * tone_power(pcm.data(), 1024 * 8, 0, 48000, SYNTH_TONE_RIGHT_HZ));
    Buffer_delete(b);
}

// The second decoding entry: AAC records from a reader come out as PCM
// records of the same tones for a player, raw PCM passes through in
// record-sized pieces, and another format is refused.
TEST(AudioPlaybackEntry, DecodesAReadersRecordsForAPlayer)
{
    quit_reset();
    AudioPlaybackEnv env{};
    env.name = "audioPlayback";
    env.engineName = "encode";
    env.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    env.hOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    env.hSoundOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    env.hSoundInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    std::thread t([&] { audioPlaybackThrFxn(&env); });
    while (!get_stream_run_state(AUDIO_PLAYBACK_STREAM))
        usleep(10000);
    Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
    Buffer_Handle big = Buffer_create(20000, &plain);
    AudioRecord in{big, nullptr, 1234, 0};

    // Fills the reader's record, sends it and gathers what the player gets
    // until the record is back.
    auto run = [&](const uint8_t *data, size_t n) {
        memcpy(Buffer_getUserPtr(big), data, n);
        Buffer_setNumBytesUsed(big, (Int32)n);
        Fifo_put(env.hInFifo, &in);
        std::vector<int16_t> pcm;
        for (;;) {
            if (Fifo_poll_timeout(env.hSoundInFifo, 20) > 0) {
                AudioRecord *r = nullptr;
                Fifo_get(env.hSoundInFifo, &r);
                EXPECT_EQ(r->flags, AUDIO_RECORD_PCM);
                EXPECT_EQ(r->timestamp, 1234u);
                const int16_t *p = (const int16_t *)Buffer_getUserPtr(r->buf);
                pcm.insert(pcm.end(), p, p + Buffer_getNumBytesUsed(r->buf) / 2);
                Fifo_put(r->owner, r); // the player gives it back
            } else if (Fifo_getNumEntries(env.hOutFifo) > 0) {
                AudioRecord *back = nullptr;
                Fifo_get(env.hOutFifo, &back);
                EXPECT_EQ(back, &in);
                return pcm;
            }
        }
    };

    env.format = 1;
    stream_set_state_by_id(AUDIO_PLAYBACK_STREAM, 1);
    std::vector<uint8_t> aac = aac_stream(48000, 2, 4);
    std::vector<int16_t> pcm = run(aac.data(), aac.size());
    ASSERT_EQ(pcm.size(), 4u * 1024 * 2) << "four frames, 1024 stereo samples each";
    EXPECT_GT(tone_power(pcm.data() + 2048, 2048, 0, 48000, SYNTH_TONE_LEFT_HZ),
              30 * tone_power(pcm.data() + 2048, 2048, 0, 48000, SYNTH_TONE_RIGHT_HZ));
    // A damaged frame in the middle: the rest of the record is dropped.
    std::vector<uint8_t> bad = aac;
    std::vector<size_t> offs = frame_offsets(aac);
    bad[offs[2] + 1] = 0x00;
    EXPECT_EQ(run(bad.data(), bad.size()).size(), 2u * 1024 * 2);
    stream_set_state_by_id(AUDIO_PLAYBACK_STREAM, 0);
    usleep(300000);

    env.format = 3;
    stream_set_state_by_id(AUDIO_PLAYBACK_STREAM, 1);
    std::vector<uint8_t> raw(10000);
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = (uint8_t)i;
    pcm = run(raw.data(), raw.size());
    ASSERT_EQ(pcm.size() * 2, raw.size()) << "4096 + 4096 + 1808 bytes";
    EXPECT_EQ(memcmp(pcm.data(), raw.data(), raw.size()), 0);
    stream_set_state_by_id(AUDIO_PLAYBACK_STREAM, 0);
    usleep(300000);

    log_ring_reset();
    env.format = 2;
    stream_set_state_by_id(AUDIO_PLAYBACK_STREAM, 1);
    usleep(300000);
    char text[4096];
    text[log_ring_copy(0, text, sizeof text - 1)] = 0;
    EXPECT_NE(strstr(text, "invalid audio decoder format"), nullptr);

    // The small sender: a record from a fifo, filled, to its owner.
    AudioRecord spare{Buffer_create(64, &plain), env.hOutFifo, 0, 0};
    Fifo_Handle pool = Fifo_create(&Fifo_Attrs_DEFAULT);
    Fifo_put(pool, &spare);
    EXPECT_EQ(audio_record_send(pool, raw.data(), 100, 7, 0), -1) << "does not fit";
    EXPECT_EQ(audio_record_send(pool, raw.data(), 64, 7, AUDIO_RECORD_PCM), 0);
    AudioRecord *got = nullptr;
    ASSERT_EQ(Fifo_get(env.hOutFifo, &got), 0);
    EXPECT_EQ(got, &spare);
    EXPECT_EQ(Buffer_getNumBytesUsed(spare.buf), 64);

    set_quit_code(1);
    t.join();
    Buffer_delete(spare.buf);
    Buffer_delete(big);
    for (Fifo_Handle f : {env.hInFifo, env.hOutFifo, env.hSoundOutFifo, env.hSoundInFifo, pool})
        Fifo_delete(f);
    quit_reset();
}

} // namespace
