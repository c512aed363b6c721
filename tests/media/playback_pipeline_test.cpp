// Recorded files played back through the whole media side in-process: the
// synthetic capture, both encoders, the sound capture and the record writer
// make real recordings; the file playback, the sound playback and the
// display play them, as the menus drive them through the playback control
// words.  What a user would see and hear is checked against ffmpeg's own
// decode of the same files: the pictures on the display (PSNR), the frame
// counter of the synthetic source after pause, seek, fast forward and
// rewind, and the sound that reached the output (correlation).  Files made
// by ffmpeg play as well; damaged, missing and removed files end their
// playback with a message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/storage.h"
#include "platform/synth_video.h"
#include "recording/filesys.h"
#include "recording/record.h"
#include "tests/media/display_fixture.h"
#include "tests/support/temp_root.h"

namespace stdfs = std::filesystem;
using namespace display_fixture;

namespace {

// PSNR of the display's picture against ffmpeg's, printed for the record.
double noted_psnr(const char *what, const RgbPicture &a, const RgbPicture &b, int bx = 0, int by = 0)
{
    double v = psnr(a, b, bx, by);
    std::printf("psnr %s: %.2f dB\n", what, v);
    return v;
}

struct VideoPacket {
    int64_t time90; // decode time in 90 kHz (low 32 bits for MPEG-TS)
    bool key;
};

// The video packets of a file in decode order, as ffprobe sees them.
std::vector<VideoPacket> video_packets(const std::string &file, bool ts)
{
    std::string tb = shell("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" +
                           file + "'");
    long num = 1, den = 90000;
    sscanf(tb.c_str(), "%ld/%ld", &num, &den);
    std::string out = shell("ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 '" +
                            file + "'");
    std::vector<VideoPacket> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        long long dts = 0;
        char flags[16] = "";
        if (sscanf(line.c_str(), "%lld,%15s", &dts, flags) != 2)
            continue;
        int64_t t = (int64_t)((__int128)dts * num * 90000 / den);
        if (ts)
            t &= 0xFFFFFFFFll;
        v.push_back(VideoPacket{t, strchr(flags, 'K') != nullptr});
    }
    return v;
}

class PlaybackPipeline : public ::testing::Test {
protected:
    static std::string root;
    static std::string recordedMp4, recordedTs; // board paths
    static AudioEnv audio;
    static SoundEnv sound;
    static std::atomic<bool> ticking;
    static std::thread ticker;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/r8126-playback-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        host_options.standard = 0;
        storage_prepare_root(root);
        storage_register_commands();
        filesys_reset();
        quit_reset();
        board.params = *param_default_block();
        ParamBlock &p = board.params;
        p.Capture.Standard = 5;
        p.Display.Standard = 5;
        p.Video[0].StreamMode = 2;
        p.Video[0].BitRate = 3000000;
        p.Video[0].GOPSize = 30;
        p.Video[0].H264Profile = 100;
        p.Video[0].H264Level = 40;
        p.Video[1].StreamMode = 3;
        p.Video[1].FrameRate = 6;
        p.Audio.SampleRate = 48000;
        p.Audio.Channels = 2;
        p.Audio.BitRate = 128000;
        p.Audio.Input = 1;
        p.DVR_AudioPassthru = 0;
        sound_pcm_set_alsa_device("");
        audio.channels = 2;
        sound.name = "sound";
        sound.params = &board.params;
        sound.engineName = "encode";
        sound.audio[0] = &audio;
        sound.playback = &board.playback;
        board.record[0] = RecordEnv{"record", &board.params, nullptr, nullptr, RECORD_STREAM};
        start(true, &sound);
        threads().emplace_back([] { record_thread(&board.record[0]); });
        ticking = true;
        ticker = std::thread([] {
            while (ticking) {
                fileSysTick();
                std::this_thread::sleep_for(200ms);
            }
        });
        ASSERT_TRUE(wait_until([] { return filesys_usb_count() == 2 && get_stream_run_state(RECORD_STREAM); }));
        std::this_thread::sleep_for(1500ms); // the sound capture starts a second after its thread
        recordedMp4 = record(0, "mp4");
        recordedTs = record(1, "ts");
    }

    static void TearDownTestSuite()
    {
        ticking = false;
        ticker.join();
        stop();
        stdfs::remove_all(root);
    }

    // Records about 8 s in the format and returns the file's board path.
    static std::string record(int format, const char *ext)
    {
        board.params.Recording.Format = (uint8_t)format;
        board.params.Recording.DurationMode = 0;
        log_ring_reset();
        stream_set_state_by_id(RECORD_STREAM, 1);
        std::this_thread::sleep_for(8500ms);
        stream_set_state_by_id(RECORD_STREAM, 0);
        EXPECT_TRUE(wait_until([] { return logged("safe to remove"); }, 20));
        std::string newest;
        for (auto &e : stdfs::directory_iterator(root + "/dev/sda1/DCIM"))
            if (e.path().extension() == std::string(".") + ext && e.path().string() > newest)
                newest = e.path().string();
        EXPECT_FALSE(newest.empty()) << ext;
        return newest.empty() ? "" : newest.substr(root.size());
    }

    void SetUp() override { log_ring_reset(); }
    void TearDown() override { stop_playback(); }

    // As the menus play a file: path, format, control words, run state.
    static void play(const std::string &board_path, int format = 2)
    {
        output_set_path(board_path.c_str());
        board.params.Display.StreamFormat = (uint8_t)format;
        output_control.pause = 0;
        output_control.seek = 0;
        output_control.position = 0;
        output_control.loading = 1;
        stream_set_state_by_id(OUTPUT_STREAM, 1);
    }
    static bool playing()
    {
        return board.display.mode.load() == 4 && output_control.loading.load() == 0;
    }
    static void stop_playback()
    {
        stream_set_state_by_id(OUTPUT_STREAM, 0);
        EXPECT_TRUE(wait_until([] { return board.display.mode.load() == 1; }, 10)) << "back to the live picture";
        std::this_thread::sleep_for(100ms);
    }
    static std::string host(const std::string &board_path) { return root + board_path; }
};

std::string PlaybackPipeline::root;
std::string PlaybackPipeline::recordedMp4;
std::string PlaybackPipeline::recordedTs;
AudioEnv PlaybackPipeline::audio;
SoundEnv PlaybackPipeline::sound;
std::atomic<bool> PlaybackPipeline::ticking;
std::thread PlaybackPipeline::ticker;

// The counter of frame index k of a file, read from ffmpeg's decode.
long counter_of(const std::string &file, int k)
{
    return synth_counter(ffmpeg_frame(file, k, 720, 480));
}

// The frame of the file whose counter is c: ffmpeg's decode of it and its
// index, -1 when there is none.  Counters rise through the file; where the
// encoder dropped pictures the index is not c - c0, so the search narrows.
int frame_with_counter(const std::string &file, long c, long c0, RgbPicture *out)
{
    auto counter_at = [&](int k) {
        RgbPicture f = ffmpeg_frame(file, k, 720, 480);
        long v = synth_counter(f);
        if (v == c)
            *out = f;
        return v;
    };
    long top = c - c0; // no picture dropped: the index is exactly this
    if (top < 0)
        return -1;
    long v = counter_at((int)top);
    if (v == c)
        return (int)top;
    long lo = 0, hi = top - 1;
    while (lo <= hi) {
        long mid = lo + (hi - lo) / 2;
        v = counter_at((int)mid);
        if (v == c)
            return (int)mid;
        if (v < 0)
            return -1;
        if (v < c)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Fast forward and rewind show keyframes only, each once, in order.
void expect_keyframes_in_order(const std::vector<long> &seen, const std::vector<long> &keys, bool forward)
{
    EXPECT_GE(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), seen[i]), keys.end()) << "not a keyframe: " << seen[i];
        if (i > 0) {
            EXPECT_EQ(seen[i] > seen[i - 1], forward) << seen[i - 1] << " then " << seen[i];
        }
    }
}

TEST_F(PlaybackPipeline, RecordingsShowTheirPicturesAndFollowPauseSeekFastForwardAndRewind)
{
    for (const std::string &rec : {recordedMp4, recordedTs}) {
        SCOPED_TRACE(rec);
        ASSERT_FALSE(rec.empty());
        std::string file = host(rec);
        bool ts = rec.ends_with(".ts");
        std::vector<VideoPacket> packets = video_packets(file, ts);
        // About 8 s of pictures; a loaded host makes the encoder drop some.
        ASSERT_GT(packets.size(), 120u);
        long c0 = counter_of(file, 0);
        ASSERT_GE(c0, 0) << "the recording shows the source's counter";
        std::vector<int> keys;
        for (size_t i = 0; i < packets.size(); i++)
            if (packets[i].key)
                keys.push_back((int)i);
        ASSERT_GE(keys.size(), 5u);

        // The status pages tell what the output shows: the live picture,
        // then the file and how its playback stands.
        std::string name = rec.substr(rec.rfind('/') + 1);
        auto shown = [] {
            char text[160];
            return std::string(display_output_text(text, sizeof text));
        };
        EXPECT_EQ(shown(), "Live picture (NTSC)");
        log_ring_reset();
        play(rec);
        ASSERT_TRUE(wait_until(playing, 10));
        ASSERT_TRUE(wait_until([] { return output_control.position.load() >= 2 * 90000; }, 10));
        EXPECT_EQ(shown(), "Playing: " + name);

        // Playing: what is on screen is the file's picture with that counter.
        RgbPicture s = screen();
        long c = synth_counter(s);
        ASSERT_GE(c, c0);
        RgbPicture ref;
        ASSERT_GE(frame_with_counter(file, c, c0, &ref), 0) << c;
        EXPECT_GE(noted_psnr(rec.c_str(), ref, s), 40.0);

        // Pause: the picture stays.
        output_control.pause = OUTPUT_PAUSED;
        EXPECT_EQ(shown(), "Paused: " + name);
        std::this_thread::sleep_for(400ms);
        long paused = synth_counter(screen());
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(synth_counter(screen()), paused);

        // Seek 3 s ahead while paused: the keyframe at or before the target.
        int64_t target = (int64_t)output_control.position.load() + 3 * 90000;
        int want = -1;
        for (int k : keys)
            if (packets[(size_t)k].time90 <= target)
                want = k;
        ASSERT_GT(want, 0);
        output_control.seek = 3 * 90000;
        ASSERT_TRUE(wait_until([] { return output_control.seek.load() == 0; }, 5));
        long wc = counter_of(file, want);
        ASSERT_TRUE(wait_until([&] { return synth_counter(screen()) == wc; }, 5))
            << "on screen " << synth_counter(screen()) << ", keyframe " << want << " shows " << wc;
        EXPECT_GE(noted_psnr("after the seek", ffmpeg_frame(file, want, 720, 480), screen()), 40.0);

        // Fast forward from the start: keyframes only, onwards, to the end.
        std::vector<long> keyCounters;
        for (int k : keys)
            keyCounters.push_back(counter_of(file, k));
        output_control.seek = -(int32_t)output_control.position.load();
        ASSERT_TRUE(wait_until([&] { return screen_counter() == keyCounters.front(); }, 5)) << "back at the start";
        output_control.seek = OUTPUT_FAST_FORWARD;
        output_control.pause = OUTPUT_PLAYING;
        std::vector<long> seen;
        // Every picture shown until the pause state is reached and the
        // pictures in flight (a few frames) are out.
        // The pause state comes as soon as the last keyframe is decoded; the
        // display may still be showing the pictures before it (a loaded host
        // slows it down), so the follow goes on until the last one expected
        // is on screen, or nothing changed for a long while.
        auto follow = [&](int until_pause, long last_expected) {
            seen.clear();
            auto end = std::chrono::steady_clock::now() + 20s;
            auto changed = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < end) {
                long v = screen_counter();
                auto now = std::chrono::steady_clock::now();
                if (v >= 0 && (seen.empty() || v != seen.back())) {
                    seen.push_back(v);
                    changed = now;
                }
                if (output_control.pause.load() == until_pause && now - changed > 400ms &&
                    (v == last_expected || now - changed > 3s))
                    return true;
                std::this_thread::sleep_for(1ms);
            }
            return false;
        };
        ASSERT_TRUE(follow(OUTPUT_END_OF_FILE, keyCounters.back())) << "fast forward reaches the end";
        expect_keyframes_in_order(seen, keyCounters, true);

        // Rewind from the end: keyframes backwards, then a pause at the first.
        long last = seen.back();
        output_control.seek = OUTPUT_REWIND;
        output_control.pause = OUTPUT_PLAYING;
        ASSERT_TRUE(follow(OUTPUT_PAUSED, keyCounters.front())) << "rewind stops at the first keyframe";
        std::string list;
        for (long v : seen)
            list += std::to_string(v) + " ";
        SCOPED_TRACE("rewind showed " + list);
        expect_keyframes_in_order(seen, keyCounters, false);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), last) << "it starts where fast forward ended";
        EXPECT_EQ(seen.back(), keyCounters.front());

        // A seek far past the end while paused shows the last keyframe, and
        // the end of the file then waits quietly: no parsing round after
        // round (each would flush the decoder again).
        output_control.seek = 60 * 90000;
        EXPECT_TRUE(wait_until([&] { return screen_counter() == keyCounters.back(); }, 10))
            << "on screen " << screen_counter() << ", last keyframe shows " << keyCounters.back();
        std::this_thread::sleep_for(300ms);
        log_ring_reset();
        std::this_thread::sleep_for(1s);
        std::string ring(LOG_RING_SIZE, '\0');
        ring.resize(log_ring_copy(0, ring.data(), ring.size()));
        size_t flushes = 0;
        for (size_t at = ring.find("flushing codec"); at != std::string::npos; at = ring.find("flushing codec", at + 1))
            flushes++;
        EXPECT_LE(flushes, 1u) << "the end of the file is not parsed again and again";
        stop_playback();
        EXPECT_EQ(shown(), "Live picture (NTSC)");
    }
}

// The samples of a WAV copy without its silences of more than 5 ms (where
// the output ran dry): what was played, in order.
std::vector<int16_t> without_silences(const std::vector<int16_t> &s)
{
    std::vector<int16_t> out;
    size_t frames = s.size() / 2;
    for (size_t i = 0; i < frames;) {
        size_t j = i;
        while (j < frames && s[2 * j] == 0 && s[2 * j + 1] == 0)
            j++;
        if (j == i)
            j = i + 1; // a frame of sound
        else if (j - i > 240) {
            i = j; // a silence the output made, not the file
            continue;
        }
        out.insert(out.end(), s.begin() + (long)(2 * i), s.begin() + (long)(2 * j));
        i = j;
    }
    return out;
}

// The played sound (the sound output's WAV copy) against ffmpeg's decode of
// the file's AAC track.  Whether the output ran dry on the way is not the
// question here (the real-time test measures that): its silences are left
// out.
void expect_sound_matches(const std::string &file, const std::string &wav)
{
    std::string raw = wav + ".ref.s16";
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -i '" + file + "' -vn -f s16le -ac 2 -ar 48000 '" + raw + "'"), "");
    std::vector<int16_t> ref = read_s16(raw, 0), heard = read_s16(wav, 44);
    std::vector<int16_t> played = without_silences(heard);
    unlink(raw.c_str());
    ASSERT_GT(ref.size(), 48000u * 2 * 4);
    ASSERT_GT(played.size(), 48000u * 2 * 4) << "the sound was played";
    // Windows of a second from 1 s on, each aligned on its own (an underrun
    // of the output loses a period but never shifts what follows it).
    // Where the first window should lie when nothing was lost: as far in as
    // in the file, less the file's own leading silence when the silence
    // taken from the front of what was heard swallowed it.
    auto leading_zeros = [](const std::vector<int16_t> &s) {
        size_t n = 0;
        while (n + 1 < s.size() && s[n] == 0 && s[n + 1] == 0)
            n += 2;
        return (long)n;
    };
    int windows = 0, good = 0;
    long hint = 48000 * 2 - (leading_zeros(heard) > 480 ? leading_zeros(ref) : 0);
    for (size_t at = 48000 * 2; at + 48000 * 2 * 2 < ref.size(); at += 48000 * 2, windows++) {
        std::vector<int16_t> piece(ref.begin() + (long)at, ref.begin() + (long)at + 48000 * 2);
        long o = align(played, piece, hint, 48000);
        if (o >= 0)
            hint = o + 48000 * 2;
        double c = o < 0 ? 0 : correlation(played, (size_t)o, piece, 0, piece.size());
        std::printf("sound correlation, second %zu: %.5f\n", at / 96000, c);
        if (c > 0.99)
            good++;
        else
            ADD_FAILURE() << "window at " << at / 96000 << " s: correlation " << c;
    }
    EXPECT_GE(windows, 3);
    EXPECT_EQ(good, windows);
}

TEST_F(PlaybackPipeline, RecordedSoundReachesTheOutput)
{
    for (const std::string &rec : {recordedMp4, recordedTs}) {
        SCOPED_TRACE(rec);
        std::string wav = root + "/played.wav";
        unlink(wav.c_str());
        sound_pcm_set_wav_path(wav.c_str());
        play(rec);
        ASSERT_TRUE(wait_until([] { return output_control.pause.load() == OUTPUT_END_OF_FILE; }, 30));
        std::this_thread::sleep_for(500ms);
        sound_pcm_set_wav_path("");
        stop_playback();
        expect_sound_matches(host(rec), wav);
    }
}

// A seek asked for while the last pictures of a file play out (the reader
// is at its end, the display is not) is served, not dropped with the end:
// the menu's Rew pressed then went nowhere.
TEST_F(PlaybackPipeline, ASeekAskedForAsTheFileEndsIsServed)
{
    log_ring_reset();
    play(recordedMp4);
    ASSERT_TRUE(wait_until(playing, 10));
    // Logged as the reader meets the end, before the pictures it read
    // ahead are shown.
    ASSERT_TRUE(wait_until([] { return logged(" eof"); }, 30));
    ASSERT_NE(output_control.pause.load(), OUTPUT_END_OF_FILE) << "the last pictures were already shown";
    output_control.seek = -3 * 90000;
    EXPECT_TRUE(wait_until([] { return logged("seek to"); }, 5)) << "the seek was dropped";
    EXPECT_TRUE(wait_until([] { return output_control.pause.load() == OUTPUT_PLAYING && output_control.seek.load() == 0 &&
                                       output_control.position.load() > 0; }, 5));
    // It plays on from there to the end again.
    EXPECT_TRUE(wait_until([] { return output_control.pause.load() == OUTPUT_END_OF_FILE; }, 15));
    stop_playback();
}

// Writes frames of the synthetic source as a raw stream for ffmpeg to
// encode, their counters from `first` on.
std::string synth_input(const std::string &dir, int width, int height, int frames, long first = 1000)
{
    std::string path = dir + "/synth." + std::to_string(width) + "x" + std::to_string(height) + ".uyvy";
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<uint8_t> pic((size_t)width * height * 2);
    for (int n = 0; n < frames; n++) {
        synth_draw_uyvy(pic.data(), width, height, width * 2, first + n, false);
        fwrite(pic.data(), 1, pic.size(), f);
    }
    fclose(f);
    return path;
}

TEST_F(PlaybackPipeline, FilesMadeByFfmpegPlayToo)
{
    std::string dir = root + "/tmp";
    stdfs::create_directories(dir);
    // Each file's pictures count from its own first counter, far above the
    // live picture's: that counter follows the clock from the capture's
    // first picture (30 a second), so a file counting from 1000 matches the
    // live picture still on screen while the file loads whenever its
    // playback starts about 35 s in, and the first grab is then the live
    // picture.  Nor can the last picture of one file pass for one of the
    // next.
    struct Case {
        const char *name;
        std::string args;
        long first;
    } cases[] = {
        // B-frames, a sync table, several NAL units a sample.
        {"ffmpeg.mp4", "-c:v libx264 -preset veryfast -crf 16 -g 30 -bf 2 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 160k",
         500000},
        {"ffmpeg.ts", "-c:v libx264 -preset veryfast -crf 16 -g 30 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 160k",
         600000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = synth_input(dir, 720, 480, 180, c.first);
        // A chirp: sound that never repeats, so that every second aligns once.
        std::string in = "-f rawvideo -pix_fmt uyvy422 -s 720x480 -r 30000/1001 -i '" + raw +
                         "' -f lavfi -i 'aevalsrc=0.4*sin(2*PI*(200+60*t)*t)|0.3*sin(2*PI*(500+40*t)*t):s=48000:d=6' ";
        std::string out = dir + "/" + c.name;
        ASSERT_EQ(shell("ffmpeg -nostdin -v error -y " + in + c.args + " -shortest '" + out + "'"), "");
        unlink(raw.c_str());
        std::string wav = root + "/ffmpeg.wav";
        unlink(wav.c_str());
        sound_pcm_set_wav_path(wav.c_str());
        play(std::string("/tmp/") + c.name);
        ASSERT_TRUE(wait_until(playing, 10));
        // "Playing" comes with the first unit read; the live picture stays
        // on screen until the file's first picture is shown.
        auto in_file = [&c](long v) { return v >= c.first && v < c.first + 180; };
        ASSERT_TRUE(wait_until([&] { return in_file(screen_counter()) && screen_counter() >= c.first + 30; }, 10))
            << "a second into the file";
        // Three pictures, each the one of ffmpeg's decode with its counter.
        int grabbed = 0;
        for (; grabbed < 3; grabbed++) {
            RgbPicture s = screen();
            long counter = synth_counter(s);
            if (!in_file(counter) && output_control.pause.load() == OUTPUT_END_OF_FILE)
                break; // the file ended during the slow grabs
            ASSERT_TRUE(in_file(counter)) << counter;
            RgbPicture ref;
            ASSERT_GE(frame_with_counter(out, counter, c.first, &ref), 0) << counter;
            EXPECT_GE(noted_psnr(c.name, ref, s), 40.0) << "frame " << counter;
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_GE(grabbed, 1) << "no picture of the file grabbed";
        ASSERT_TRUE(wait_until([] { return output_control.pause.load() == OUTPUT_END_OF_FILE; }, 20));
        std::this_thread::sleep_for(500ms);
        sound_pcm_set_wav_path("");
        stop_playback();
        expect_sound_matches(out, wav);
    }

}

// Encodes `frames` pictures of the synthetic source (counters from `first`)
// and a chirp at `rate` Hz, piped to ffmpeg with the output arguments `args`
// (codecs, muxer); what ffmpeg complained of, "" when it did not.
std::string encode_synth(const std::string &out, int frames, long first, int rate, const std::string &args)
{
    std::string log = out + ".log";
    char secs[32];
    snprintf(secs, sizeof secs, "%.3f", frames * 1001.0 / 30000.0);
    std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt uyvy422 -s 720x480 -r 30000/1001 -i - "
                      "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*(200+60*t)*t)|0.3*sin(2*PI*(500+40*t)*t):s=" +
                      std::to_string(rate) + ":d=" + secs + "' " + args + " -shortest '" + out + "' 2>'" + log + "'";
    FILE *p = popen(cmd.c_str(), "w");
    if (!p)
        return "popen failed";
    std::vector<uint8_t> pic(720 * 480 * 2);
    for (int n = 0; n < frames; n++) {
        synth_draw_uyvy(pic.data(), 720, 480, 1440, first + n, false);
        fwrite(pic.data(), 1, pic.size(), p);
    }
    int rc = pclose(p);
    std::string complaint = shell("cat '" + log + "'");
    unlink(log.c_str());
    return rc == 0 ? complaint : "ffmpeg exited " + std::to_string(rc) + ": " + complaint;
}

// How a file played: the pace of its pictures on the display against the
// clock, and the sound written meanwhile.
struct PlayedTiming {
    double ratio = 0;        // media seconds shown per second of the clock
    long shown = 0;          // distinct pictures seen on the display
    double sound_s = 0;      // from the first to the last sound of the file, in seconds
    double longest_gap_ms = 0; // the longest silence inside it
    double longest_gap_at = 0; // where it begins, seconds after the first sound
};

// Follows the display's counter from the file's first picture to its end:
// the time each counter is first seen, fitted by least squares.
PlayedTiming follow_playback(long first, long frames)
{
    std::vector<std::pair<double, long>> seen;
    auto t0 = std::chrono::steady_clock::now();
    long last = -1;
    while (output_control.pause.load() != OUTPUT_END_OF_FILE &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(frames / 10 + 20)) {
        long c = screen_counter();
        if (c >= first && c < first + frames && c != last) {
            last = c;
            seen.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    PlayedTiming t;
    t.shown = (long)seen.size();
    // From a second in: the start (the first pictures, the sound's first
    // buffer) is not the pace.
    std::vector<std::pair<double, long>> fit;
    for (auto &p : seen)
        if (!seen.empty() && p.first >= seen.front().first + 1.0)
            fit.push_back(p);
    if (fit.size() < 10)
        return t;
    double n = (double)fit.size(), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto &p : fit) {
        double y = (double)(p.second - first) * 1001.0 / 30000.0;
        sx += p.first;
        sy += y;
        sxx += p.first * p.first;
        sxy += p.first * y;
    }
    t.ratio = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return t;
}

// The sound in the output's WAV copy: the span from its first to its last
// sound, and the longest silence inside it.
void measure_sound(const std::string &wav, PlayedTiming *t)
{
    std::vector<int16_t> s = read_s16(wav, 44);
    FILE *f = fopen(wav.c_str(), "rb");
    uint32_t rate = 0;
    if (f) {
        fseek(f, 24, SEEK_SET);
        if (fread(&rate, 4, 1, f) != 1)
            rate = 0;
        fclose(f);
    }
    if (rate == 0 || s.size() < 4)
        return;
    size_t frames = s.size() / 2;
    auto loud = [&](size_t i) { return std::abs(s[2 * i]) > 64 || std::abs(s[2 * i + 1]) > 64; };
    size_t a = 0, b = frames;
    while (a < frames && !loud(a))
        a++;
    while (b > a && !loud(b - 1))
        b--;
    t->sound_s = (double)(b - a) / rate;
    size_t run = 0, longest = 0, at = 0;
    for (size_t i = a; i < b; i++) {
        run = loud(i) ? 0 : run + 1;
        if (run > longest) {
            longest = run;
            at = i + 1 - run;
        }
    }
    t->longest_gap_ms = 1000.0 * (double)longest / rate;
    t->longest_gap_at = (double)(at - a) / rate;
}

double probe_seconds(const std::string &file, const char *stream)
{
    return atof(shell("ffprobe -v error -select_streams " + std::string(stream) +
                      " -show_entries stream=duration -of csv=p=0 '" + file + "'")
                    .c_str());
}

TEST_F(PlaybackPipeline, FilesMadeByFfmpegPlayInRealTimeWithAllTheirSound)
{
    std::string dir = root + "/tmp";
    stdfs::create_directories(dir);
    // ffmpeg's default muxing: an MPEG-TS PES holds several AAC frames and
    // its audio runs behind the video in the file; B-frames come out of the
    // decoder in another order than they go in.
    struct Case {
        const char *name;
        int rate;
        std::string args;
    } cases[] = {
        {"ts-48k.ts", 48000, "-c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -g 30 -bf 0 "
                             "-c:a aac -ar 48000 -ac 2 -f mpegts"},
        {"ts-bframes-44k.ts", 44100, "-c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -g 30 "
                                     "-c:a aac -ar 44100 -ac 2 -f mpegts"},
        {"mp4-44k.mp4", 44100, "-c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -g 30 -bf 0 "
                               "-c:a aac -ar 44100 -ac 2"},
        {"mp4-bframes-48k.mp4", 48000, "-c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -g 30 "
                                       "-c:a aac -ar 48000 -ac 2"},
    };
    const int frames = 300; // 10 s
    long first = 700000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        first += 10000;
        std::string out = dir + "/" + c.name;
        ASSERT_EQ(encode_synth(out, frames, first, c.rate, c.args), "");
        std::string wav = root + "/timing.wav";
        unlink(wav.c_str());
        sound_pcm_set_wav_path(wav.c_str());
        play(std::string("/tmp/") + c.name);
        ASSERT_TRUE(wait_until([&] { long v = screen_counter(); return v >= first && v < first + frames; }, 15))
            << "the file's first picture";
        PlayedTiming t = follow_playback(first, frames);
        std::this_thread::sleep_for(500ms);
        sound_pcm_set_wav_path("");
        stop_playback();
        measure_sound(wav, &t);
        double audio_s = probe_seconds(out, "a:0");
        std::printf("%s: %.4f of real time, %ld of %d pictures shown, sound %.3f s of %.3f s, longest gap %.1f ms "
                    "at %.2f s\n",
                    c.name, t.ratio, t.shown, frames, t.sound_s, audio_s, t.longest_gap_ms, t.longest_gap_at);
        EXPECT_NEAR(t.ratio, 1.0, 0.02) << "pictures at the file's own pace";
        EXPECT_NEAR(t.sound_s / audio_s, 1.0, 0.02) << "the sound covers the file";
        // A gap comes from a sound output that ran dry: its ring (eight
        // periods) and the twelve records behind it outlast the threads'
        // hold-ups on a busy machine, but not on one loaded far beyond its
        // cores without real-time priorities (an MP4's records hold one
        // frame each: 256 ms of them).
        EXPECT_LE(t.longest_gap_ms, 50.0) << "no gap in the sound";
        // The file's rate is the playback's only: capture keeps the user's.
        EXPECT_TRUE(wait_until([] { return board.params.Audio.SampleRate == 48000; }, 5))
            << board.params.Audio.SampleRate;
    }
    // The next recording is made at the user's rate.
    std::string rec = record(0, "mp4");
    EXPECT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 '" +
                    host(rec) + "'"),
              "48000\n");
}

TEST_F(PlaybackPipeline, JpegSnapshotStaysOnScreenAndLargerPicturesAreRefused)
{
    std::string dir = root + "/tmp";
    stdfs::create_directories(dir);
    // A PAL-sized snapshot on the NTSC display shows its middle 480 lines.
    std::string raw576 = synth_input(dir, 720, 576, 1);
    std::string jpg = dir + "/snap.jpg";
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt uyvy422 -s 720x576 -i '" + raw576 +
                    "' -q:v 2 '" + jpg + "'"),
              "");
    RgbPicture ref = ffmpeg_frame(jpg, 0, 720, 576);
    play("/tmp/snap.jpg", 3);
    ASSERT_TRUE(wait_until([&] { return psnr(screen(0), ref, 0, 48) >= 40.0; }, 10))
        << "psnr " << psnr(screen(), ref, 0, 48);
    uint64_t shown = VideoOut_framesShown();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(noted_psnr("PAL-sized JPEG", screen(), ref, 0, 48), 40.0) << "it stays";
    EXPECT_GT(VideoOut_framesShown(), shown + 10) << "decoded again each round";
    EXPECT_EQ(output_control.pause.load(), OUTPUT_PLAYING);
    stop_playback();

    // Larger than 720 x 576: refused, not shown, the playback ends.
    std::string big = dir + "/big.jpg";
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720 -frames:v 1 '" + big + "'"), "");
    log_ring_reset();
    play("/tmp/big.jpg", 3);
    EXPECT_TRUE(wait_until([] { return output_control.pause.load() == OUTPUT_NOT_PLAYABLE; }, 10));
    EXPECT_TRUE(wait_until([] { return logged("jpeg process return"); }, 5));
    stop_playback();
}

TEST_F(PlaybackPipeline, DamagedMissingAndRemovedFilesEndTheirPlayback)
{
    std::string dir = root + "/tmp";
    stdfs::create_directories(dir);
    std::vector<uint8_t> mp4 = [&] {
        std::ifstream f(host(recordedMp4), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
    }();
    ASSERT_GT(mp4.size(), 100000u);
    auto write = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary).write((const char *)bytes.data(), (long)bytes.size());
        return "/tmp/" + name;
    };
    std::vector<uint8_t> noise(300000);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (uint8_t)((i * 2654435761u) >> 11);
    // The moov at the end is cut off: nothing to play.
    std::vector<uint8_t> cut(mp4.begin(), mp4.begin() + (long)mp4.size() / 2);
    // Sample bytes damaged in the middle of the mdat (found by walking the
    // top-level boxes: the space kept for the moov comes first, and how far
    // the mdat reaches depends on what the encoder made of the recording).
    size_t mdat = 0, mdat_size = 0;
    for (size_t o = 0; o + 8 <= mp4.size();) {
        uint64_t size = (uint64_t)mp4[o] << 24 | mp4[o + 1] << 16 | mp4[o + 2] << 8 | mp4[o + 3];
        if (size == 1 && o + 16 <= mp4.size()) {
            size = 0;
            for (int k = 0; k < 8; k++)
                size = size << 8 | mp4[o + 8 + k];
        }
        if (memcmp(&mp4[o + 4], "mdat", 4) == 0) {
            mdat = o;
            mdat_size = (size_t)std::min<uint64_t>(size ? size : mp4.size() - o, mp4.size() - o);
            break;
        }
        if (size < 8)
            break;
        o += size;
    }
    ASSERT_GT(mdat_size, 100000u) << "the recording has an mdat";
    std::vector<uint8_t> damaged = mp4;
    for (size_t i = mdat + mdat_size / 4; i < mdat + mdat_size / 2; i += 97)
        damaged[i] ^= 0xA5;
    std::vector<uint8_t> ts = [&] {
        std::ifstream f(host(recordedTs), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
    }();
    std::vector<uint8_t> tsCut(ts.begin(), ts.begin() + (long)ts.size() / 3 + 77);
    struct Case {
        std::string path;
        int format;
        int pause; // where the playback ends up
    } cases[] = {
        {write("cut.mp4", cut), 2, OUTPUT_NOT_PLAYABLE},
        {write("noise.mp4", noise), 2, OUTPUT_NOT_PLAYABLE},
        {write("noise.ts", noise), 2, OUTPUT_NOT_PLAYABLE},
        {write("noise.h264", noise), 2, OUTPUT_NOT_PLAYABLE},
        {write("noise.jpg", noise), 3, OUTPUT_NOT_PLAYABLE},
        {write("damaged.mp4", damaged), 2, OUTPUT_END_OF_FILE},
        {write("cut.ts", tsCut), 2, OUTPUT_END_OF_FILE},
        {"/tmp/missing.mp4", 2, OUTPUT_NOT_PLAYABLE},
        {"", 2, OUTPUT_NOT_PLAYABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        play(c.path, c.format);
        EXPECT_TRUE(wait_until([&] { return output_control.pause.load() == c.pause; }, 30))
            << "pause state " << output_control.pause.load();
        stop_playback();
    }

    // A file removed while it plays (its drive pulled): the playback ends.
    std::string copy = write("gone.mp4", mp4);
    play(copy);
    ASSERT_TRUE(wait_until(playing, 10));
    unlink((root + copy).c_str());
    EXPECT_TRUE(wait_until([] { return board.display.mode.load() == 1; }, 10)) << "the live picture is back";
    EXPECT_EQ(output_control.pause.load(), OUTPUT_NOT_PLAYABLE);
    EXPECT_TRUE(logged("is gone, playback ends"));
}

} // namespace
