// The record and snapshot writers in-process with the real producers (the
// synthetic capture, both encoders and the sound thread) on a host root
// with the SD card and both USB drives: MP4 and TS recordings checked with
// ffprobe and ffmpeg (the first across the wrap of the 90 kHz counter),
// mirroring, segments by duration and by size, the daily limit, a drive
// pulled mid-recording, a full drive, a snapshot, and file operations on a
// real recording.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"
#include "media/video.h"
#include "platform/host.h"
#include "platform/sound_pcm_backend.h"
#include "platform/storage.h"
#include "recording/fileops.h"
#include "recording/filesys.h"
#include "container/mp4.h"
#include "recording/record.h"
#include "container/ts_repair.h"
#include "tests/support/video_pipeline.h"
#include "tests/support/log_count.h"
#include "tests/support/wait_until.h"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// What ffprobe says about one stream of a file.
struct Probe {
    std::string codec;
    double start = -1, duration = -1;
    long frames = 0;
};

Probe probe(const std::string &path, const char *stream)
{
    Probe p;
    std::string out = run(std::string("ffprobe -v error -count_packets -select_streams ") + stream +
                          " -show_entries stream=codec_name,start_time,duration,nb_read_packets -of default=nw=1 " +
                          path);
    auto value = [&](const char *key) {
        size_t at = out.find(std::string(key) + "=");
        return at == std::string::npos ? std::string() : out.substr(at + strlen(key) + 1, out.find('\n', at) - at - strlen(key) - 1);
    };
    p.codec = value("codec_name");
    std::string s = value("start_time"), d = value("duration"), f = value("nb_read_packets");
    p.start = s.empty() || s == "N/A" ? -1 : atof(s.c_str());
    p.duration = d.empty() || d == "N/A" ? -1 : atof(d.c_str());
    p.frames = atol(f.c_str());
    return p;
}

// The decode times (seconds) and keyframe flags of one stream's packets.
struct Packet {
    double dts;
    bool key;
};
std::vector<Packet> packets(const std::string &path, const char *stream)
{
    std::string out = run(std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries packet=dts_time,flags -of csv=p=0 " + path);
    std::vector<Packet> v;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        v.push_back({atof(line.c_str()), line[comma + 1] == 'K'});
    }
    return v;
}

// Decoding the whole file prints nothing at -v error.
std::string decode_errors(const std::string &path) { return run("ffmpeg -nostdin -v error -i " + path + " -f null -"); }

class Record : public ::testing::Test {
protected:
    static std::string root;
    static std::vector<std::thread> threads;
    static std::atomic<bool> ticking;
    static AudioEnv audio;
    static PlaybackEnv playback;
    static SoundEnv sound;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/r8126-record-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        host_options.standard = 0;
        storage_prepare_root(root);
        storage_register_commands();
        filesys_reset();
        quit_reset();
        board.params = *param_default_block();
        // The 90 kHz counter wraps in the middle of the first recording.
        set_hw_timestamp(UINT32_MAX - 4 * 90000);
        ParamBlock &p = board.params;
        p.Capture.Standard = 5;
        p.Video[0].StreamMode = 2;
        p.Video[0].BitRate = 2000000;
        p.Video[0].GOPSize = 30;
        p.Video[0].H264Profile = 100;
        p.Video[0].H264Level = 40;
        p.Video[1].StreamMode = 3;
        p.Video[1].FrameRate = 6;
        p.Audio.SampleRate = 48000;
        p.Audio.Channels = 2;
        p.Audio.BitRate = 128000;
        p.Audio.Input = 1;
        video_pipeline_setup();
        audio.channels = 2;
        playback.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        sound.name = "sound";
        sound.params = &board.params;
        sound.engineName = "encode";
        sound.audio[0] = &audio;
        sound.playback = &playback;
        sound_pcm_set_alsa_device("");
        board.record[0] = RecordEnv{"record", &board.params, nullptr, nullptr, RECORD_STREAM};
        board.record[1] = RecordEnv{"snapshot", &board.params, nullptr, nullptr, SNAPSHOT_STREAM};
        video_pipeline_start(threads);
        threads.emplace_back([] { soundCaptureThrFxn(&sound); });
        threads.emplace_back([] { record_thread(&board.record[0]); });
        threads.emplace_back([] { record_thread(&board.record[1]); });
        ticking = true;
        threads.emplace_back([] {
            while (ticking) {
                fileSysTick();
                std::this_thread::sleep_for(200ms);
            }
        });
        while (!get_stream_run_state(VIDEO_STREAM1) || !get_stream_run_state(VIDEO_STREAM2) ||
               !get_stream_queue(AAC_STREAM) || !get_stream_run_state(RECORD_STREAM) ||
               !get_stream_run_state(SNAPSHOT_STREAM))
            usleep(10000);
        // The sound thread opens its input a second after it starts, as at
        // boot; recordings made before that would have no sound.
        ASSERT_TRUE(wait_until([] { return log_count("sound: input=") > 0; }))
            << "the sound thread never opened its input";
    }
    static void TearDownTestSuite()
    {
        ticking = false;
        video_pipeline_stop();
        for (auto &t : threads)
            t.join();
        stdfs::remove_all(root);
    }

    void SetUp() override
    {
        // Every test starts with the writer waiting for a start (a test may
        // end as the writer stops by itself, still winding down), both
        // drives in, empty, and the defaults.
        wait_idle();
        for (const char *d : {"int", "ext"}) {
            storage_set_capacity(d, 0);
            if (!storage_device_exists(d[0] == 'i' ? "/dev/sda1" : "/dev/sdb1"))
                storage_insert(d);
            stdfs::remove_all(root + (d[0] == 'i' ? "/dev/sda1/DCIM" : "/dev/sdb1/DCIM"));
        }
        wait_mounted();
        ParamBlock &p = board.params;
        p.Recording.Format = 0;
        p.Recording.DurationMode = 0;
        p.Recording.Duration = 0;
        p.Recording.Segments = 1;
        filesys_set_record_target(0);
        log_ring_reset();
    }

    void wait_mounted()
    {
        for (int i = 0; i < 50; i++) {
            if (filesys_usb_count() == 2)
                return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "drives not mounted";
    }

    // Records for about `seconds` (or until the writer stops by itself),
    // then waits for the writer to give the drives back.  Wall seconds.
    double record_for(double seconds)
    {
        auto t0 = std::chrono::steady_clock::now();
        stream_set_state_by_id(RECORD_STREAM, 1);
        while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds) &&
               (stream_get_state_by_id(RECORD_STREAM) == 1 || std::chrono::steady_clock::now() - t0 < 1s))
            std::this_thread::sleep_for(20ms);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stream_set_state_by_id(RECORD_STREAM, 0);
        wait_idle();
        return wall;
    }

    // Records until `done()` holds (or the writer stops by itself, or a
    // long deadline passes), then waits for the writer to give the drives
    // back.  For checks about how much was written: a loaded host makes
    // fewer pictures a second, so they wait for the bytes, not the clock.
    template <class Done> void record_until(Done done, double deadline_seconds = 120)
    {
        auto t0 = std::chrono::steady_clock::now();
        stream_set_state_by_id(RECORD_STREAM, 1);
        while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(deadline_seconds) &&
               (stream_get_state_by_id(RECORD_STREAM) == 1 || std::chrono::steady_clock::now() - t0 < 1s) &&
               !done())
            std::this_thread::sleep_for(20ms);
        stream_set_state_by_id(RECORD_STREAM, 0);
        wait_idle();
    }

    // Waits until the writer has ended its run: it gave the drives back,
    // stopped its own run state (which comes last) and is back waiting for
    // a start, where it clears the stop flag.  Before that a new start
    // could be undone by the writer's own stop.  The writer's wait for a
    // start is woken here, so that it clears the flag at once.
    void wait_idle()
    {
        StreamRunState *run = get_stream_run_state(RECORD_STREAM);
        EXPECT_TRUE(wait_until([run] {
            std::lock_guard<std::mutex> g(run->mutex);
            if ((run->flags & (STREAM_RUN_STOP | STREAM_RUN_STOPPED)) == STREAM_RUN_STOPPED)
                return true;
            run->cond.notify_all();
            return false;
        }, 30s)) << "the writer did not end its run";
    }

    // Waits for a start the writer refuses: its message in the log and the
    // run stopped again (after which it tries no more).
    void wait_refused(const char *message)
    {
        EXPECT_TRUE(wait_until([message] { return log_count(message) > 0; }))
            << "no \"" << message << "\" in the log";
        wait_idle();
    }

    std::string prefix()
    {
        char p[10];
        record_date_prefix(p);
        return p;
    }
    std::string file(const char *drive, int n, const char *ext)
    {
        char name[64];
        snprintf(name, sizeof name, "%s%03d.%s", prefix().c_str(), n, ext);
        return root + (drive[0] == 'i' ? "/dev/sda1/DCIM/" : "/dev/sdb1/DCIM/") + name;
    }
};

std::string Record::root;
std::vector<std::thread> Record::threads;
std::atomic<bool> Record::ticking;
AudioEnv Record::audio;
PlaybackEnv Record::playback;
SoundEnv Record::sound;

} // namespace

// The two containers of a recording, by Recording.Format.
const struct RecordFormat {
    int format;
    const char *ext;
} kFormats[] = {{0, "mp4"}, {1, "ts"}};

TEST_F(Record, MirroredRecordingPlaysInBothContainers)
{
    for (const RecordFormat &c : kFormats) {
        SCOPED_TRACE(c.ext);
        log_ring_reset();
        board.params.Recording.Format = (uint8_t)c.format;
        char status[64];
        stream_set_state_by_id(RECORD_STREAM, 1);
        std::this_thread::sleep_for(2s);
        get_recording_status(status, sizeof status);
        EXPECT_EQ(std::string(status).rfind("Recording 0:00:0", 0), 0u) << status;
        EXPECT_EQ(storage_mount_rw("/media/int"), 1);
        std::this_thread::sleep_for(4s);
        stream_set_state_by_id(RECORD_STREAM, 0);
        wait_idle();
        EXPECT_EQ(log_count("safe to remove"), 1);
        EXPECT_EQ(storage_mount_rw("/media/int"), 0);
        EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
        get_recording_status(status, sizeof status);
        EXPECT_STREQ(status, "Stopped");

        std::string a = file("int", 0, c.ext), b = file("ext", 0, c.ext);
        ASSERT_TRUE(stdfs::exists(a));
        EXPECT_EQ(slurp(a), slurp(b)) << "mirror differs";
        Probe v = probe(a, "v:0"), s = probe(a, "a:0");
        EXPECT_EQ(v.codec, "h264");
        EXPECT_EQ(s.codec, "aac");
        EXPECT_NEAR(v.duration, 6.0, 0.6);
        // Together to a picture: a frame period, or on a host so loaded that
        // capture lost pictures, the longest gap between the pictures kept
        // (the sound can only be cut where a picture is).
        std::vector<Packet> pk = packets(a, "v:0");
        double gap = 1001.0 / 30000;
        for (size_t i = 1; i < pk.size(); i++)
            gap = std::max(gap, pk[i].dts - pk[i - 1].dts);
        EXPECT_NEAR(v.start, s.start, gap + 0.001) << "audio and video start together";
        EXPECT_NEAR(v.start + v.duration, s.start + s.duration, std::max(0.1, gap + 0.001));
        EXPECT_EQ(decode_errors(a), "");
    }
}

TEST_F(Record, DurationSegmentsAreConsecutiveAndEndTheRecording)
{
    ParamBlock &p = board.params;
    p.Recording.DurationMode = 1;
    p.Recording.Duration = 2;
    p.Recording.Segments = 3;
    filesys_set_record_target(1);
    record_for(12);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0) << "the writer stopped after the last segment";
    EXPECT_EQ(storage_mount_rw("/media/int"), 0) << "leases released";
    EXPECT_FALSE(stdfs::exists(file("ext", 0, "mp4"))) << "internal drive only";
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        std::string f = file("int", n, "mp4");
        Probe v = probe(f, "v:0");
        EXPECT_EQ(v.codec, "h264");
        // A segment ends at the first keyframe after its two seconds: it
        // holds two seconds, and no keyframe past them but its first.  (How
        // far past them it runs depends on how many pictures a loaded host
        // let the encoder make before its next keyframe, so that is checked
        // on the keyframes themselves, not against a wall-clock bound.)
        EXPECT_GE(v.duration, 1.95);
        std::vector<Packet> pk = packets(f, "v:0");
        ASSERT_GT(pk.size(), 1u);
        for (size_t i = 1; i < pk.size(); i++)
            if (pk[i].key)
                EXPECT_LT(pk[i].dts - pk[0].dts, 2.0 + 0.01) << "keyframe " << i << " past the segment's end";
        // Frames on the grid of the frame period; a picture the loaded
        // machine dropped leaves a gap of whole periods, never a squeeze.
        EXPECT_GE(v.duration, v.frames * 1001.0 / 30000 - 0.01);
        const double period = 1001.0 / 30000;
        for (size_t i = 1; i < pk.size(); i++) {
            double step = (pk[i].dts - pk[i - 1].dts) / period;
            EXPECT_GE(step, 0.9) << "packet " << i;
            EXPECT_NEAR(step, std::round(step), 0.1) << "packet " << i << " off the frame grid";
        }
        std::string flags = run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + f);
        EXPECT_EQ(flags.substr(0, 1), "K") << "starts with a keyframe";
        EXPECT_EQ(decode_errors(f), "");
    }
    EXPECT_FALSE(stdfs::exists(file("int", 3, "mp4")));
}

TEST_F(Record, SizeSegmentsStayBelowTheLimit)
{
    ParamBlock &p = board.params;
    p.Recording.DurationMode = 4;
    p.Recording.Duration = 1024; // KiB
    p.Recording.Format = 1;
    // Until the writer has moved on to a third file, so two are complete.
    record_until([&] { return stdfs::exists(file("int", 2, "ts")); });
    int files = 0;
    for (int n = 0; n < 20 && stdfs::exists(file("int", n, "ts")); n++) {
        SCOPED_TRACE(n);
        files++;
        EXPECT_LT(stdfs::file_size(file("int", n, "ts")), 1u << 20);
        EXPECT_EQ(probe(file("int", n, "ts"), "v:0").codec, "h264");
        EXPECT_EQ(decode_errors(file("int", n, "ts")), "");
    }
    EXPECT_GE(files, 2);
}

TEST_F(Record, ZeroSizeLimitNeverLoopsOnEmptyFiles)
{
    ParamBlock &p = board.params;
    p.Recording.DurationMode = 4;
    p.Recording.Duration = 0;
    record_for(3);
    // Each file holds at least its first picture; none is empty.
    int files = 0;
    for (int n = 0; n < 1000 && stdfs::exists(file("int", n, "mp4")); n++, files++)
        EXPECT_GT(probe(file("int", n, "mp4"), "v:0").frames, 0) << n;
    EXPECT_GE(files, 1);
    EXPECT_LE(files, 10) << "one file per group of pictures at most";
}

TEST_F(Record, DailyLimitStopsWithItsMessage)
{
    stdfs::create_directories(root + "/dev/sda1/DCIM");
    for (int n = 0; n < 1000; n++)
        std::ofstream(file("int", n, n % 2 ? "mp4" : "MP4")) << "x";
    stdfs::create_directories(root + "/dev/sdb1/DCIM");
    std::ofstream(file("ext", 0, "ts")) << "other extension";
    stream_set_state_by_id(RECORD_STREAM, 1);
    wait_refused("error: can't start recording, daily limit reached");
    EXPECT_EQ(log_count("error: can't start recording, daily limit reached"), 1) << "tried once, no loop";
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
    char status[64];
    get_recording_status(status, sizeof status);
    EXPECT_STREQ(status, "Too many recordings for today");
    EXPECT_EQ(slurp(file("int", 5, "mp4")), "x") << "no recording truncated";
    stdfs::remove_all(root + "/dev/sda1/DCIM");
    board.params.Recording.Format = 1;
    record_for(2);
    EXPECT_TRUE(stdfs::exists(file("int", 1, "ts"))) << "000.ts is taken on the other drive";
    EXPECT_FALSE(stdfs::exists(file("int", 0, "ts")));
    EXPECT_EQ(slurp(file("ext", 0, "ts")), "other extension");
}

TEST_F(Record, PulledDriveLeavesTheOtherFileGrowing)
{
    stream_set_state_by_id(RECORD_STREAM, 1);
    std::this_thread::sleep_for(2500ms);
    storage_unplug("int");
    std::this_thread::sleep_for(2500ms);
    stream_set_state_by_id(RECORD_STREAM, 0);
    wait_idle();
    std::string b = file("ext", 0, "mp4");
    Probe v = probe(b, "v:0");
    EXPECT_NEAR(v.duration, 5.0, 0.7);
    EXPECT_EQ(decode_errors(b), "");
    storage_replug("int");
}

// The status pages name the drives the running recording writes to, not
// those the record target would choose now, and after it the target's.
TEST_F(Record, StatusNamesTheDrivesBeingWritten)
{
    auto target = [] {
        char text[96];
        record_target_text(text, sizeof text);
        return std::string(text);
    };
    auto within = [](const std::function<bool()> &test) {
        for (int i = 0; i < 100 && !test(); i++)
            std::this_thread::sleep_for(50ms);
        return test();
    };
    EXPECT_EQ(target(), "Both USB drives");
    stream_set_state_by_id(RECORD_STREAM, 1);
    ASSERT_TRUE(within([] { return storage_mount_rw("/media/ext") == 1; }));
    filesys_set_record_target(1); // the next recording's choice
    EXPECT_EQ(target(), "Both USB drives");
    storage_unplug("ext");
    EXPECT_TRUE(within([&] { return target() == "Internal USB drive"; })) << target();
    filesys_set_record_target(2);
    EXPECT_EQ(target(), "Internal USB drive") << "still writing there";
    stream_set_state_by_id(RECORD_STREAM, 0);
    wait_idle();
    EXPECT_EQ(target(), "None: the external USB drive is not present");
    storage_replug("ext");
    wait_mounted();
    EXPECT_EQ(target(), "External USB drive");
}

TEST_F(Record, PulledOnlyDriveEndsTheRecordingCleanly)
{
    // Nothing may touch the pulled drive's file after it was closed, not
    // even the end of the MP4 file (a write to a closed stream).
    filesys_set_record_target(2);
    stream_set_state_by_id(RECORD_STREAM, 1);
    std::this_thread::sleep_for(2500ms);
    storage_unplug("ext");
    for (int i = 0; i < 100 && stream_get_state_by_id(RECORD_STREAM) == 1; i++)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0) << "the recording stops";
    EXPECT_GE(log_count("error: file write failed"), 1);
    char status[64];
    get_recording_status(status, sizeof status);
    EXPECT_STREQ(status, "Storage full or write error");
    EXPECT_EQ(log_count("mp4 error"), 0) << "the closed file was written to";
    storage_replug("ext");
}

TEST_F(Record, FullDriveEndsTheFileCleanly)
{
    filesys_set_record_target(2);
    storage_set_capacity("ext", 3u << 20);
    std::this_thread::sleep_for(300ms);
    // Until the drive is full: the writer stops by itself then.
    record_until([] { return false; });
    EXPECT_GE(log_count("error: storage full"), 1);
    char status[64];
    get_recording_status(status, sizeof status);
    EXPECT_STREQ(status, "Storage full or write error");
    std::string b = file("ext", 0, "mp4");
    EXPECT_GT(probe(b, "v:0").duration, 2.0);
    EXPECT_EQ(decode_errors(b), "");
    EXPECT_FALSE(stdfs::exists(file("ext", 1, "mp4"))) << "no second file on a full drive";
}

TEST_F(Record, NoStorageStopsWithItsMessage)
{
    filesys_set_record_target(2);
    storage_remove("ext");
    for (int i = 0; i < 20 && filesys_usb_count() != 1; i++)
        std::this_thread::sleep_for(100ms);
    stream_set_state_by_id(RECORD_STREAM, 1);
    wait_refused("error: can't start recording, no storage device");
    EXPECT_EQ(log_count("error: can't start recording, no storage device"), 1);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
}

TEST_F(Record, CutRecordingPlaysUpToItsLastSync)
{
    for (const RecordFormat &c : kFormats) {
        SCOPED_TRACE(c.ext);
        log_ring_reset();
        board.params.Recording.Format = (uint8_t)c.format;
        stream_set_state_by_id(RECORD_STREAM, 1);
        std::this_thread::sleep_for(8500ms);
        // What a power cut or a killed process would leave on each drive.
        std::string cut[2] = {root + "/cut-int." + c.ext, root + "/cut-ext." + c.ext};
        run("cp " + file("int", 0, c.ext) + " " + cut[0] + "; cp " + file("ext", 0, c.ext) + " " + cut[1]);
        stream_set_state_by_id(RECORD_STREAM, 0);
        wait_idle();
        for (const std::string &f : cut) {
            SCOPED_TRACE(f);
            int fd = open(f.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            int r = c.format == 0 ? mp4_repair_fd(fd, 0, nullptr) : ts_repair_fd(fd, 0, nullptr);
            close(fd);
            EXPECT_TRUE(r == 0 || r == 1) << r;
            Probe v = probe(f, "v:0");
            // Synced every five seconds: at least the first five of 8.5.
            EXPECT_GE(v.duration, 4.5);
            EXPECT_EQ(decode_errors(f), "");
        }
        Probe whole = probe(file("int", 0, c.ext), "v:0");
        EXPECT_GE(whole.duration, 8.0);
        EXPECT_EQ(decode_errors(file("int", 0, c.ext)), "");
    }
}

TEST_F(Record, EncoderRebuildStartsTheNextFileAtItsKeyFrame)
{
    ParamBlock &p = board.params;
    filesys_set_record_target(1);
    stream_set_state_by_id(RECORD_STREAM, 1);
    std::this_thread::sleep_for(3s);
    // Another size and profile: the encoder is built anew and starts with
    // an IDR carrying its new SPS and PPS.
    p.Video[0].Width = 352;
    p.Video[0].Height = 240;
    p.Video[0].H264Profile = 66;
    video_request_settings(0); // as apply_params does after a save
    std::this_thread::sleep_for(3s);
    stream_set_state_by_id(RECORD_STREAM, 0);
    wait_idle();
    p.Video[0].Width = 0;
    p.Video[0].Height = 0;
    p.Video[0].H264Profile = 100;
    video_request_settings(0);
    EXPECT_EQ(log_count("the video parameters changed: next file"), 1);
    struct Expect {
        int n;
        const char *size, *profile;
    } files[] = {{0, "720x480", "High"}, {1, "352x240", "Constrained Baseline"}};
    for (const Expect &e : files) {
        SCOPED_TRACE(e.n);
        std::string f = file("int", e.n, "mp4");
        std::string out = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,profile "
                              "-of csv=p=0:s=x " + f);
        EXPECT_EQ(out, std::string(e.profile) + "x" + e.size + "\n");
        EXPECT_GT(probe(f, "v:0").duration, 1.5);
        std::string flags = run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + f);
        EXPECT_EQ(flags.substr(0, 1), "K") << "starts with a keyframe";
        EXPECT_EQ(decode_errors(f), "");
        EXPECT_EQ(probe(f, "a:0").codec, "aac");
    }
    EXPECT_FALSE(stdfs::exists(file("int", 2, "mp4")));
}

TEST_F(Record, RefusedStartsLeaveNoEmptyFiles)
{
    // The external drive cannot take the file: the internal one's new file
    // goes too.
    stdfs::create_directories(root + "/dev/sdb1");
    std::ofstream(root + "/dev/sdb1/DCIM") << "a file where the folder belongs";
    stream_set_state_by_id(RECORD_STREAM, 1);
    wait_refused("error: file open failed");
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
    EXPECT_GE(log_count("error: file open failed"), 1);
    EXPECT_FALSE(stdfs::exists(file("int", 0, "mp4")));
    stdfs::remove(root + "/dev/sdb1/DCIM");
    // A drive too full to start on.
    log_ring_reset();
    filesys_set_record_target(1);
    storage_set_capacity("int", 3u << 19);
    std::this_thread::sleep_for(300ms);
    stream_set_state_by_id(RECORD_STREAM, 1);
    wait_refused("error: storage full");
    EXPECT_EQ(log_count("error: storage full"), 1);
    EXPECT_FALSE(stdfs::exists(file("int", 0, "mp4")));
    EXPECT_EQ(storage_mount_rw("/media/int"), 0) << "the lease went back";
}

TEST_F(Record, SnapshotIsOneJpegOfPictureB)
{
    stream_set_state_by_id(SNAPSHOT_STREAM, 1);
    for (int i = 0; i < 100 && log_count("stopping jpeg stream") == 0; i++)
        std::this_thread::sleep_for(100ms);
    // The stream winds down after its last line; a loaded host takes a while.
    for (int i = 0; i < 200 && stream_get_state_by_id(SNAPSHOT_STREAM) != 0; i++)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stream_get_state_by_id(SNAPSHOT_STREAM), 0);
    std::string j = file("int", 0, "jpg");
    ASSERT_TRUE(stdfs::exists(j));
    EXPECT_EQ(slurp(j), slurp(file("ext", 0, "jpg")));
    std::string out = run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + j);
    EXPECT_EQ(out.substr(0, 6), "mjpeg,") << out;
    EXPECT_FALSE(stdfs::exists(file("int", 1, "jpg")));
}

TEST_F(Record, CopyMoveRenameAndDeleteOfARecording)
{
    filesys_set_record_target(1);
    record_for(7);
    std::string name = prefix() + "000.mp4";
    std::string src = file("int", 0, "mp4");
    ASSERT_TRUE(stdfs::exists(src));
    ASSERT_GT(stdfs::file_size(src), 1u << 20) << "two chunks at least, so the drop-out lands mid-copy";
    std::string original = slurp(src);

    // The destination drops off the bus after the first chunk and is back
    // after its port is power-cycled; the copy resumes.
    filesys_copy_set_waits(2, 20);
    bool pulled = false;
    FilesysProgress ui{[](void *arg, unsigned) {
                           bool *p = static_cast<bool *>(arg);
                           if (!*p) {
                               *p = true;
                               storage_unplug("ext");
                           }
                           return 0;
                       },
                       &pulled};
    EXPECT_EQ(filesys_copy_file(0, name.c_str(), 0, &ui), ERR_FILE_OK);
    filesys_copy_set_waits(5, 300);
    EXPECT_TRUE(pulled);
    EXPECT_EQ(log_count("resuming copy operation at"), 1);
    EXPECT_EQ(slurp(file("ext", 0, "mp4")), original);
    EXPECT_EQ(decode_errors(file("ext", 0, "mp4")), "");

    // Rename on the external drive, then move it back: copy and delete.
    EXPECT_EQ(filesys_rename(1, name.c_str(), "moved.mp4"), 0);
    EXPECT_EQ(filesys_copy_file(1, "moved.mp4", 0, nullptr), ERR_FILE_OK);
    EXPECT_EQ(filesys_delete(1, "moved.mp4", nullptr), 0);
    EXPECT_FALSE(stdfs::exists(root + "/dev/sdb1/DCIM/moved.mp4"));
    EXPECT_EQ(slurp(root + "/dev/sda1/DCIM/moved.mp4"), original);
    EXPECT_EQ(filesys_delete(0, name.c_str(), nullptr), 0);
    EXPECT_FALSE(stdfs::exists(src));
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
}

TEST(RecordNames, LowestNumberFreeOnBothDrives)
{
    using L = std::vector<std::string>;
    struct Case {
        L a, b;
        int want;
    } cases[] = {
        {{}, {}, 0},
        {{"20261212-000.mp4", "20261212-001.mp4", "20261212-002.mp4"}, {"20261212-001.mp4"}, 3},
        {{"20261212-000.mp4", "20261212-002.mp4"}, {}, 1},
        {{"20261212-000.MP4"}, {}, 1},               // FAT ignores the case
        {{"20261212-000.ts"}, {}, 0},                // another extension
        {{"20261211-000.mp4"}, {}, 0},               // another day
        {{"20261212-00x.mp4", "20261212-0001.mp4"}, {}, 0},
        {{"20261212-000.mp4.part"}, {}, 0},
    };
    for (const Case &c : cases) {
        L lists[2] = {c.a, c.b};
        EXPECT_EQ(record_pick_number(lists, 2, "20261212-", "mp4"), c.want);
    }
    L full;
    for (int n = 0; n < 1000; n++) {
        char name[32];
        snprintf(name, sizeof name, "20261212-%03d.mp4", n);
        full.push_back(name);
    }
    L lists[2] = {full, {}};
    EXPECT_EQ(record_pick_number(lists, 2, "20261212-", "mp4"), -1);
}

TEST(RecordNames, WaitForTheFileName)
{
    char name[32];
    std::thread t([] {
        std::this_thread::sleep_for(100ms);
        record_publish_path("/media/int/DCIM/20261212-007.mp4");
    });
    EXPECT_EQ(filesys_wait_record_filename(name, sizeof name, 2000), 0);
    t.join();
    EXPECT_STREQ(name, "20261212-007.mp4");
    EXPECT_NE(filesys_wait_record_filename(name, 8, 50), 0);
    EXPECT_STREQ(name, "unknown");
    char tiny[4];
    record_publish_path("/x/abcdefgh");
    std::thread t2([] {
        std::this_thread::sleep_for(50ms);
        record_publish_path("/x/abcdefgh");
    });
    filesys_wait_record_filename(tiny, sizeof tiny, 2000);
    t2.join();
    EXPECT_EQ(strlen(tiny), 3u) << "always terminated";
}
