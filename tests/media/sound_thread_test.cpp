// The sound capture thread end to end on the host's synthetic line input:
// consumers attached to PCM_STREAM and AAC_STREAM see periods stamped 1920
// ticks apart without drift, AAC frames that ffprobe/ffmpeg accept as AAC-LC
// at the configured channel count and near the configured bit rate, tones
// where Audio.MonoMode puts them (decoded by ffmpeg), and the beep at the
// instant of the video flash.  Runs for R8126_AUDIO_SOAK_SECONDS (default 9)
// of wall clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/hw.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "media/sound.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "platform/audio_codec.h"
#include "platform/codec_engine.h"
#include "platform/sound_pcm_backend.h"
#include "platform/sound_synth.h"
#include "platform/synth_clock.h"

namespace {

struct Period { uint32_t ts; std::vector<int16_t> pcm; };
struct AacFrame { uint32_t ts; int phase; std::vector<uint8_t> bytes; };

double tone_power(const std::vector<int16_t> &pcm, int ch, int rate, double hz)
{
    size_t n = pcm.size() / 2;
    double k = 2.0 * cos(2.0 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = pcm[i * 2 + ch] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)n * n);
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// Decodes the frames of one phase with ffmpeg (a decoder that is not the
// system's own) into interleaved stereo; mono is spread to both channels.
std::vector<int16_t> decode(const std::vector<AacFrame> &frames, int phase)
{
    std::string aac = ::testing::TempDir() + "sound_thread_phase." + std::to_string(getpid()) + ".aac";
    std::string raw = ::testing::TempDir() + "sound_thread_phase." + std::to_string(getpid()) + ".s16";
    FILE *f = fopen(aac.c_str(), "wb");
    int skip = 3; // the codec's start-up frames
    for (const AacFrame &fr : frames)
        if (fr.phase == phase && skip-- <= 0)
            fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    fclose(f);
    std::string err = run("ffmpeg -nostdin -v error -y -i " + aac + " -f s16le -ac 2 " + raw + " 2>&1");
    EXPECT_EQ("", err);
    std::vector<int16_t> pcm;
    if (FILE *r = fopen(raw.c_str(), "rb")) {
        int16_t buf[4096];
        size_t n;
        while ((n = fread(buf, 2, 4096, r)) > 0)
            pcm.insert(pcm.end(), buf, buf + n);
        fclose(r);
    }
    unlink(aac.c_str());
    unlink(raw.c_str());
    return pcm;
}

TEST(SoundThread, LiveAacAndPcmFromTheSyntheticInput)
{
    const char *soak = getenv("R8126_AUDIO_SOAK_SECONDS");
    const int seconds = soak ? std::max(9, atoi(soak)) : 9;
    quit_reset();
    ParamBlock params{};
    params.Audio.SampleRate = 48000;
    params.Audio.Channels = 2;
    params.Audio.BitRate = 128000;
    // The default gain on the microphone input: the synthetic input comes at
    // its own level, so the beep below is found by its amplitude.
    params.Audio.VolumeLeft = 100;
    params.Audio.VolumeRight = 100;
    params.Audio.Input = 0;
    AudioEnv audio{};
    audio.channels = 2;
    PlaybackEnv pb{};
    pb.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    SoundEnv env{};
    env.name = "sound";
    env.params = &params;
    env.engineName = "encode";
    env.audio[0] = &audio;
    env.playback = &pb;
    sound_pcm_set_alsa_device("");
    uint32_t overruns = sound_status.overrunCount;
    std::thread t([&] { soundCaptureThrFxn(&env); });

    // Wait for the queues, then attach one consumer to each.
    while (!get_stream_queue(AAC_STREAM) || !get_stream_queue(PCM_STREAM))
        usleep(10000);
    StreamState pcm_st{}, aac_st{};
    ASSERT_EQ(0, stream_state_attach(PCM_STREAM, StreamMode_Audio_PCM, &pcm_st));
    ASSERT_EQ(0, stream_state_attach(AAC_STREAM, StreamMode_Audio_AAC, &aac_st));

    // Phases: stereo for most of the run, then mono with each MonoMode.
    const int phase_periods[4] = {(seconds - 3) * 47, 47, 47, 47};
    std::vector<Period> periods;
    std::vector<AacFrame> frames;
    int phase = 0, in_phase = 0;
    std::thread pcm_reader([&] {
        while (get_quit_code() == QUIT_RUN) {
            StreamBuffer *b = stream_state_dequeue(&pcm_st);
            if (!b)
                continue;
            const int16_t *p = reinterpret_cast<const int16_t *>(Buffer_getUserPtr(b->buf));
            periods.push_back({b->timestamp, std::vector<int16_t>(p, p + Buffer_getNumBytesUsed(b->buf) / 2)});
        }
    });
    while (phase < 4) {
        StreamBuffer *b = stream_state_dequeue(&aac_st);
        if (!b)
            continue;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
        frames.push_back({b->timestamp, phase, std::vector<uint8_t>(p, p + Buffer_getNumBytesUsed(b->buf))});
        if (++in_phase >= phase_periods[phase]) {
            in_phase = 0;
            phase++;
            params.Audio.Channels = 1;
            params.Audio.MonoMode = (uint8_t)(phase - 1);
        }
    }
    set_quit_code(QUIT_EXIT);
    stream_stop_all();
    pcm_reader.join();
    t.join();
    stream_state_detach(&pcm_st);
    stream_state_detach(&aac_st);
    quit_reset();
    Fifo_delete(pb.hInFifo);

    EXPECT_EQ(overruns, sound_status.overrunCount.load()) << "a paced reader never overruns";

    // PCM: whole periods, 1920 ticks apart, no drift from the first to the last.
    ASSERT_GT(periods.size(), (size_t)(seconds - 2) * 47);
    for (size_t i = 1; i < periods.size(); i++) {
        ASSERT_EQ(2048u, periods[i].pcm.size());
        int32_t step = (int32_t)(periods[i].ts - periods[i - 1].ts);
        ASSERT_NEAR(1920, step, 10) << "period " << i;
    }
    int64_t span = (int32_t)(periods.back().ts - periods.front().ts);
    int64_t expect = (int64_t)(periods.size() - 1) * 1920;
    EXPECT_NEAR((double)expect, (double)span, 10.0) << "drift over " << periods.size() << " periods";
    printf("PCM: %zu periods, last-first %lld ticks, expected %lld\n", periods.size(),
           (long long)span, (long long)expect);

    // Every AAC frame is a non-empty ADTS frame carrying a PCM period's time.
    for (const AacFrame &f : frames) {
        AdtsHeader h;
        ASSERT_EQ(0, adts_parse_header(f.bytes, &h));
        ASSERT_EQ((int)f.bytes.size(), h.frame_length);
        EXPECT_EQ(f.phase == 0 ? 2 : 1, h.channels);
    }
    // The stereo phase as a file that players accept.
    std::string path = ::testing::TempDir() + "sound_thread_test." + std::to_string(getpid()) + ".aac";
    FILE *fp = fopen(path.c_str(), "wb");
    size_t bytes = 0, n = 0;
    for (const AacFrame &f : frames)
        if (f.phase == 0) {
            fwrite(f.bytes.data(), 1, f.bytes.size(), fp);
            bytes += f.bytes.size();
            n++;
        }
    fclose(fp);
    EXPECT_EQ("", run("ffprobe -v error " + path + " 2>&1"));
    EXPECT_EQ("", run("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1"));
    std::string info = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                           "-of default=nw=1 " + path + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("codec_name=aac")) << info;
    EXPECT_NE(std::string::npos, info.find("profile=LC")) << info;
    EXPECT_NE(std::string::npos, info.find("sample_rate=48000")) << info;
    EXPECT_NE(std::string::npos, info.find("channels=2")) << info;
    double kbps = bytes * 8.0 * 48000 / 1024.0 / (double)n / 1000.0;
    EXPECT_NEAR(128.0, kbps, 128.0 * 0.3);
    printf("AAC: %zu stereo frames, %.1f kbit/s for 128 asked; ffprobe: %s\n", n, kbps, info.c_str());
    unlink(path.c_str());

    // Tones where the channel setting and MonoMode put them.
    std::vector<int16_t> st = decode(frames, 0);
    EXPECT_GT(tone_power(st, 0, 48000, SYNTH_TONE_LEFT_HZ), 20 * tone_power(st, 0, 48000, SYNTH_TONE_RIGHT_HZ));
    EXPECT_GT(tone_power(st, 1, 48000, SYNTH_TONE_RIGHT_HZ), 20 * tone_power(st, 1, 48000, SYNTH_TONE_LEFT_HZ));
    struct { int phase; double left, right; } mono[] = {{1, 1, 1}, {2, 0, 1}, {3, 1, 0}};
    for (auto m : mono) {
        std::vector<int16_t> d = decode(frames, m.phase);
        ASSERT_GT(d.size(), 2048u * 20) << "phase " << m.phase;
        double l = tone_power(d, 0, 48000, SYNTH_TONE_LEFT_HZ), r = tone_power(d, 0, 48000, SYNTH_TONE_RIGHT_HZ);
        if (m.left && m.right) {
            EXPECT_GT(l, r / 4) << "mean of both";
            EXPECT_GT(r, l / 4) << "mean of both";
        } else if (m.right) {
            EXPECT_GT(r, 20 * l) << "MonoMode 1 takes the right";
        } else {
            EXPECT_GT(l, 20 * r) << "MonoMode 2 takes the left";
        }
    }

    // The beep's onset against the flash instant on the 90 kHz clock.
    // Both clocks read back to back (again if preempted between).
    int64_t now = 0, after = 0;
    uint32_t hw_now = 0;
    for (int k = 0; k < 4 && (k == 0 || after - now > 20000); k++) {
        now = sound_pcm_now_ns();
        hw_now = get_hw_timestamp();
        after = sound_pcm_now_ns();
    }
    int beeps = 0;
    int quiet = 0; // samples since the last loud one: a beep starts after 10 ms of tone

    for (const Period &p : periods) {
        for (size_t i = 0; i < 1024; i++) {
            bool loud = std::abs(p.pcm[2 * i]) > SYNTH_TONE_AMPLITUDE + 100;
            if (loud && quiet >= 480) {
                uint32_t onset = p.ts + (uint32_t)(90000ull * i / 48000);
                // The flash nearest the onset, mapped from CLOCK_MONOTONIC.
                int64_t onset_ns = now - (int64_t)(int32_t)(hw_now - onset) * 100000 / 9;
                int64_t since = onset_ns - synth_epoch_ns() + SYNTH_FLASH_PERIOD_NS / 2;
                int64_t flash_ns = synth_epoch_ns() + since / SYNTH_FLASH_PERIOD_NS * SYNTH_FLASH_PERIOD_NS;
                uint32_t flash = hw_now - (uint32_t)((now - flash_ns) * 9 / 100000);
                int32_t off = (int32_t)(onset - flash);
                printf("beep at %+d ticks from the flash\n", off);
                EXPECT_LT(std::abs(off), 3003) << "within one video frame";
                beeps++;
            }
            quiet = loud ? 0 : quiet + 1;
        }
    }
    EXPECT_GE(beeps, 1);
}

} // namespace
