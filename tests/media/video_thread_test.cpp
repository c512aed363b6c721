// The encoder threads end to end with the capture thread and the host's
// synthetic source: ten seconds of VIDEO_STREAM1 as an H.264 elementary
// stream must satisfy ffprobe and ffmpeg (size, rate, profile, level, aspect,
// an IDR every GOP, no B-frames, the configured bit rate) and VIDEO_STREAM2
// JPEG pictures must decode.  Then pause, and a format without an encoder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/stream.h"
#include "media/video.h"
#include "platform/capture.h"
#include "platform/host.h"
#include "tests/support/video_pipeline.h"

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

double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host_options.standard = 0;
        board.params = *param_default_block();
        ParamBlock &p = board.params;
        p.Capture.Standard = 5;
        p.Video[0].StreamMode = 2; // H264_ES
        p.Video[0].BitRate = 3500000;
        p.Video[0].GOPSize = 30;
        p.Video[0].H264Profile = 100;
        p.Video[0].H264Level = 40;
        p.Video[0].AspectRatio = 1;
        p.Video[0].FrameRate = 1;
        p.Video[1].StreamMode = 3; // JPEG
        p.Video[1].FrameRate = 6;
        p.Video[1].JPEGQuality = 80;
        video_pipeline_setup();
        video_pipeline_start(threads);
        while (get_stream_run_state(VIDEO_STREAM1) == nullptr || get_stream_run_state(VIDEO_STREAM2) == nullptr)
            usleep(10000);
    }
    static void TearDownTestSuite()
    {
        video_pipeline_stop();
        for (auto &t : threads)
            t.join();
    }
    static std::vector<std::thread> threads;
};
std::vector<std::thread> Pipeline::threads;

TEST_F(Pipeline, H264StreamPlaysWithItsSettings)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    std::string path = "/tmp/r8126_video_" + std::to_string(getpid()) + ".h264";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int frames = 0, keys = 0;
    uint64_t bytes = 0;
    uint32_t last_ts = 0;
    std::vector<uint32_t> steps;
    const int want = 300; // ten seconds at 30000/1001
    std::string key_pattern;
    while (frames < want) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 2000);
        ASSERT_NE(b, nullptr) << "no frame after " << frames;
        int n = Buffer_getNumBytesUsed(b->buf);
        fwrite(Buffer_getUserPtr(b->buf), 1, (size_t)n, f);
        if (frames > 0)
            steps.push_back(b->timestamp - last_ts);
        last_ts = b->timestamp;
        key_pattern += b->keyframe ? 'K' : '.';
        keys += b->keyframe;
        bytes += (uint64_t)n;
        frames++;
    }
    stream_state_detach(&st);
    fclose(f);

    // An IDR every 30 frames, starting with the first one.
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(key_pattern[i], i % 30 == 0 ? 'K' : '.') << "frame " << i << ": " << key_pattern;
    // Capture timestamps rise by a frame period, 3003 ticks, or by whole
    // periods where a loaded machine dropped pictures (capture lost them:
    // how many depends on the host, so each step is checked to lie on the
    // frame grid rather than the typical step to be one period).
    std::sort(steps.begin(), steps.end());
    ASSERT_FALSE(steps.empty());
    EXPECT_GT(steps.front(), 0u);
    EXPECT_NEAR((double)steps.front(), 3003.0, 300.0) << "no step below a frame period";
    for (uint32_t step : steps)
        EXPECT_NEAR(step / 3003.0, std::round(step / 3003.0), 0.1) << step << " ticks: off the frame grid";
    double kbps = bytes * 8.0 / (frames * 1001.0 / 30000.0) / 1000.0;
    EXPECT_NEAR(kbps, 3500.0, 3500.0 * 0.15);

    EXPECT_EQ(run("ffprobe -v error " + path), "");
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null -"), "");
    std::string info = run("ffprobe -v error -select_streams v:0 -show_entries "
                           "stream=width,height,profile,level,r_frame_rate,sample_aspect_ratio,has_b_frames "
                           "-of default=nw=1 " + path);
    for (const char *want_line : {"width=720\n", "height=480\n", "profile=High\n", "level=40\n",
                                  "r_frame_rate=30000/1001\n", "sample_aspect_ratio=8:9\n",
                                  "has_b_frames=0\n"})
        EXPECT_NE(info.find(want_line), std::string::npos) << want_line << info;
    std::string types = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
                            "-of csv=p=0 " + path);
    EXPECT_EQ(types.find('B'), std::string::npos);
    unlink(path.c_str());
}

TEST_F(Pipeline, JpegPicturesDecode)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, 3, &st), 0);
    for (int k = 0; k < 3; k++) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 3000);
        ASSERT_NE(b, nullptr);
        int n = Buffer_getNumBytesUsed(b->buf);
        std::string path = "/tmp/r8126_video_" + std::to_string(getpid()) + ".jpg";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(Buffer_getUserPtr(b->buf), 1, (size_t)n, f);
        fclose(f);
        EXPECT_TRUE(b->keyframe);
        EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null -"), "");
        EXPECT_NE(run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + path)
                      .find("720,480"),
                  std::string::npos);
        unlink(path.c_str());
    }
    stream_state_detach(&st);
}

// The JPEG quality of a running stream changes with its next pictures.
TEST_F(Pipeline, JpegQualityFollowsTheSetting)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, 3, &st), 0);
    auto size = [&]() {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 3000);
        return b ? Buffer_getNumBytesUsed(b->buf) : -1;
    };
    int fine = 0;
    for (int k = 0; k < 3; k++)
        fine = std::max(fine, size());
    ASSERT_GT(fine, 0);
    while (stream_state_dqbuf_timeout(&st, 0) != nullptr) {
    } // what waits in the queue was made before the change
    board.params.Video[1].JPEGQuality = 10;
    video_request_settings(1);
    int coarse = 0;
    for (int k = 0; k < 6 && (coarse <= 0 || coarse * 2 >= fine); k++)
        coarse = size();
    EXPECT_GT(coarse, 0);
    EXPECT_LT(coarse * 2, fine) << "quality 10 is not smaller than 80";
    board.params.Video[1].JPEGQuality = 80;
    video_request_settings(1);
    stream_state_detach(&st);
}

// Paused: nothing is published and the queue's time offset grows by the
// paused time.
TEST_F(Pipeline, PauseHoldsFramesBackAndShiftsTime)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    ASSERT_NE(stream_state_dqbuf_timeout(&st, 2000), nullptr);
    StreamQueue *q = get_stream_queue(VIDEO_STREAM1);
    uint32_t offset0 = streamQueue_get_time_offset(q);
    set_video_paused(0, 1);
    usleep(300000);
    while (stream_state_dqbuf_timeout(&st, 50) != nullptr) {
    }
    usleep(700000);
    EXPECT_EQ(stream_state_dqbuf_timeout(&st, 100), nullptr) << "a frame while paused";
    set_video_paused(0, 0);
    uint32_t grown = streamQueue_get_time_offset(q) - offset0;
    EXPECT_GE(grown, 90000u * 8 / 10) << "about one second of ticks";
    ASSERT_NE(stream_state_dqbuf_timeout(&st, 2000), nullptr);
    stream_state_detach(&st);
}

// Modes that leave the encoder idle (an MPEG-4 mode has no encoder and
// fails its set-up; a raw mode needs none) sleep until they are stopped,
// using next to no CPU.
TEST_F(Pipeline, IdleModesDoNotSpin)
{
    // What the rest of the pipeline (the capture thread above all) takes in
    // a second: under a sanitizer that alone may be most of a core.
    double before = cpu_seconds();
    usleep(1000000);
    const double rest = cpu_seconds() - before;
    for (int mode : {10, 5}) {
        board.params.Video[1].StreamMode = (uint8_t)mode;
        StreamState st{};
        ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, mode, &st), 0) << mode;
        usleep(300000);
        before = cpu_seconds();
        usleep(1000000);
        double used = cpu_seconds() - before;
        stream_state_detach(&st);
        // A spinning thread would add a whole second.
        EXPECT_LT(used - rest, 0.5) << "mode " << mode << ": " << used << " s against " << rest << " s without";
    }
    board.params.Video[1].StreamMode = 3;
}

// A still requested of the H.264 stream comes as a JPEG entry with the
// still flag, between the H.264 frames.
TEST_F(Pipeline, StillOfTheH264Stream)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    ASSERT_NE(stream_state_dqbuf_timeout(&st, 2000), nullptr);
    video_request_snapshot(0);
    bool seen = false;
    for (int k = 0; k < 60 && !seen; k++) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 2000);
        ASSERT_NE(b, nullptr);
        if (!b->still)
            continue;
        seen = true;
        const uint8_t *d = (const uint8_t *)Buffer_getUserPtr(b->buf);
        int n = Buffer_getNumBytesUsed(b->buf);
        ASSERT_GT(n, 4);
        EXPECT_EQ(d[0], 0xFF);
        EXPECT_EQ(d[1], 0xD8);
        EXPECT_EQ(d[n - 2], 0xFF);
        EXPECT_EQ(d[n - 1], 0xD9);
    }
    EXPECT_TRUE(seen);
    stream_state_detach(&st);
}

// Whether an access unit starts with SPS, PPS and an IDR slice, as a joiner
// needs it.
bool starts_with_headers(const StreamBuffer *b)
{
    const uint8_t *d = (const uint8_t *)Buffer_getUserPtr(b->buf);
    int n = Buffer_getNumBytesUsed(b->buf);
    std::string types;
    for (int i = 0; i + 4 < n && types.size() < 3; i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
            types += (char)('0' + (d[i + 4] & 0x1F));
    return types == "785";
}

// A forced keyframe: asked for in the middle of a GOP, an IDR with its
// headers comes on one of the next pictures; asked again at once, another
// comes at once; a third is not forced before a second of capture time has
// passed since the first, but it comes.
TEST_F(Pipeline, KeyframeOnRequest)
{
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    // Catch up with the live edge early in a GOP, so that the request comes
    // well before the next GOP start (which would serve it unforced).
    int since_key = -1;
    for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 300);
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, tries == 0 || since_key < 0 ? 2000 : 0);
        if (b != nullptr) {
            since_key = b->keyframe ? 0 : since_key >= 0 ? since_key + 1 : -1;
            continue;
        }
        if (since_key >= 3 && since_key <= 15)
            break; // nothing waits: this is the live edge
        ASSERT_NE(b = stream_state_dqbuf_timeout(&st, 2000), nullptr);
        since_key = b->keyframe ? 0 : since_key >= 0 ? since_key + 1 : -1;
    }
    // The capture time of the next keyframe within `limit` pictures, 0 for none.
    auto next_keyframe = [&](int limit) -> uint32_t {
        for (int k = 0; k < limit; k++) {
            StreamBuffer *f = stream_state_dqbuf_timeout(&st, 2000);
            if (f == nullptr)
                return 0;
            if (f->keyframe) {
                EXPECT_TRUE(starts_with_headers(f));
                return f->timestamp;
            }
        }
        return 0;
    };
    video_request_keyframe(0);
    video_request_keyframe(7); // ignored
    uint32_t forced_ts = next_keyframe(8);
    ASSERT_NE(forced_ts, 0u) << "no keyframe within 8 pictures of the request";
    // A second client right after: at once too.
    video_request_keyframe(0);
    uint32_t second_ts = next_keyframe(8);
    ASSERT_NE(second_ts, 0u) << "no keyframe within 8 pictures of the second request";
    // A third: a second after the first.
    video_request_keyframe(0);
    uint32_t next_ts = next_keyframe(60);
    ASSERT_NE(next_ts, 0u) << "the third request was dropped";
    EXPECT_GE(next_ts - forced_ts, 90000u - 3003u);
    stream_state_detach(&st);
}

// What a test reads from an SPS: profile, level and picture size.
struct SpsInfo {
    int profile = -1, level = -1, width = -1, height = -1;
    bool operator==(const SpsInfo &o) const
    {
        return profile == o.profile && level == o.level && width == o.width && height == o.height;
    }
};

// Reads the bits of an SPS (emulation prevention bytes taken out).
struct SpsBits {
    std::vector<uint8_t> rbsp;
    size_t pos = 0;
    bool bad = false;
    unsigned bit()
    {
        if (pos >= rbsp.size() * 8) {
            bad = true;
            return 0;
        }
        unsigned b = rbsp[pos / 8] >> (7 - pos % 8) & 1;
        pos++;
        return b;
    }
    unsigned bits(int n)
    {
        unsigned v = 0;
        while (n--)
            v = v << 1 | bit();
        return v;
    }
    unsigned ue()
    {
        int zeros = 0;
        while (!bad && bit() == 0 && zeros < 32)
            zeros++;
        return (1u << zeros) - 1 + bits(zeros);
    }
};

// The SPS in front of a keyframe's slices; profile -1 when there is none
// (or it uses what this little reader does not follow).
SpsInfo keyframe_sps(const StreamBuffer *b)
{
    SpsInfo info;
    const uint8_t *d = (const uint8_t *)Buffer_getUserPtr(b->buf);
    int n = Buffer_getNumBytesUsed(b->buf);
    if (n < 9 || d[0] || d[1] || d[2] || d[3] != 1 || (d[4] & 0x1F) != 7)
        return info;
    SpsBits r;
    for (int i = 5, zeros = 0; i < n; i++) {
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && d[i] == 1)
            break; // the next start code
        zeros = d[i] == 0 ? zeros + 1 : 0;
        r.rbsp.push_back(d[i]);
    }
    int profile = (int)r.bits(8);
    r.bits(8);
    int level = (int)r.bits(8);
    r.ue();
    if (profile == 100) {
        if (r.ue() == 3)
            r.bit();
        r.ue(), r.ue(), r.bit();
        if (r.bit())
            return info; // scaling lists
    }
    r.ue();
    unsigned poc = r.ue();
    if (poc == 0)
        r.ue();
    else if (poc == 1)
        return info;
    r.ue(), r.bit();
    int w_mbs = (int)r.ue() + 1, h_units = (int)r.ue() + 1;
    int frame_mbs_only = (int)r.bit();
    if (!frame_mbs_only)
        r.bit();
    r.bit();
    int cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit())
        cl = (int)r.ue(), cr = (int)r.ue(), ct = (int)r.ue(), cb = (int)r.ue();
    if (r.bad)
        return info;
    info.profile = profile;
    info.level = level;
    info.width = w_mbs * 16 - 2 * (cl + cr);
    info.height = (2 - frame_mbs_only) * h_units * 16 - 2 * (2 - frame_mbs_only) * (ct + cb);
    return info;
}

// Settings changed under a playing stream reach the encoder without a new
// start: the bit rate changes on the running instance with no extra
// keyframe; profile, level and size rebuild it, and a keyframe with the new
// SPS comes within a few pictures; a new GOP size sets the keyframe spacing.
// Every frame from the rebuild's keyframe on decodes.
TEST_F(Pipeline, RunningEncoderFollowsSettings)
{
    ParamVideo &v = board.params.Video[0];
    const ParamVideo saved = v;
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    int since_key = -1, gap = -1; // frames since the last keyframe; spacing of the last two
    auto next = [&](unsigned ms = 2000) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, ms);
        if (b && b->keyframe) {
            gap = since_key >= 0 ? since_key + 1 : -1;
            since_key = 0;
        } else if (b && since_key >= 0) {
            since_key++;
        }
        return b;
    };
    // Reads what is queued: a change made then is in the frames that follow.
    auto catch_up = [&]() {
        while (next(0) != nullptr) {
        }
    };
    while (since_key < 3)
        ASSERT_NE(next(), nullptr);
    catch_up();

    // The bit rate: every keyframe of the next 1.5 s is a GOP start.
    v.BitRate = 1000000;
    video_request_settings(0);
    for (int k = 0; k < 45; k++) {
        StreamBuffer *b = next();
        ASSERT_NE(b, nullptr);
        if (b->keyframe)
            EXPECT_EQ(gap, 30) << "an extra keyframe for a new bit rate";
    }

    struct Row {
        const char *what;
        void (*apply)(ParamVideo &);
        SpsInfo sps;
    } rows[] = {
        {"profile", [](ParamVideo &p) { p.H264Profile = 66; }, {66, 40, 720, 480}},
        {"level", [](ParamVideo &p) { p.H264Level = 31; }, {66, 31, 720, 480}},
        {"size", [](ParamVideo &p) { p.Width = 352, p.Height = 240; }, {66, 31, 352, 240}},
        {"profile and size", [](ParamVideo &p) { p.H264Profile = 77, p.Width = 640, p.Height = 480; },
         {77, 31, 640, 480}},
    };
    for (const Row &r : rows) {
        catch_up();
        r.apply(v);
        video_request_settings(0);
        StreamBuffer *b = nullptr;
        int k = 0;
        for (; k < 20; k++) {
            ASSERT_NE(b = next(), nullptr) << r.what;
            if (b->keyframe && keyframe_sps(b) == r.sps)
                break;
        }
        ASSERT_LT(k, 20) << r.what << ": no keyframe with the new SPS";
        std::string path = "/tmp/r8126_follow_" + std::to_string(getpid()) + ".h264";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int n = 0; n < 15; n++) {
            fwrite(Buffer_getUserPtr(b->buf), 1, (size_t)Buffer_getNumBytesUsed(b->buf), f);
            if (n < 14)
                ASSERT_NE(b = next(), nullptr) << r.what;
        }
        fclose(f);
        EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null -"), "") << r.what;
        unlink(path.c_str());
    }

    // A GOP of 10 shows as keyframes 10 pictures apart.
    catch_up();
    v.GOPSize = 10;
    video_request_settings(0);
    int tens = 0;
    for (int k = 0; k < 60 && tens < 2; k++) {
        StreamBuffer *b = next();
        ASSERT_NE(b, nullptr);
        if (b->keyframe && gap == 10)
            tens++;
    }
    EXPECT_EQ(tens, 2) << "no keyframes 10 pictures apart";

    stream_state_detach(&st);
    // Only the fields changed above: the capture thread reads others of
    // the block without a lock all the time.
    v.BitRate = saved.BitRate, v.H264Profile = saved.H264Profile, v.H264Level = saved.H264Level;
    v.Width = saved.Width, v.Height = saved.Height, v.GOPSize = saved.GOPSize;
    video_request_settings(0);
}

// A standard change under a running H.264 stream: the encoder sets up again
// at the new size and frames keep coming, starting with a keyframe.
TEST_F(Pipeline, LiveStandardChangeKeepsFramesFlowing)
{
    __atomic_store_n(&board.params.Capture.Standard, 5, __ATOMIC_RELAXED);
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    for (int k = 0; k < 10; k++)
        ASSERT_NE(stream_state_dqbuf_timeout(&st, 2000), nullptr);
    __atomic_store_n(&board.params.Capture.Standard, 6, __ATOMIC_RELAXED);
    int w = 0, h = 0;
    for (int i = 0; i < 200 && !(capture_get_input_size(&w, &h) == 0 && h == 576); i++)
        usleep(10000);
    ASSERT_EQ(h, 576);
    // Frames in flight from before the change may still come; then a
    // keyframe of the new size and the frames after it.
    int after_key = -1;
    for (int k = 0; k < 80 && after_key < 20; k++) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 2000);
        ASSERT_NE(b, nullptr) << "frames stopped after the standard change";
        if (after_key >= 0)
            after_key++;
        else if (b->keyframe && k > 0)
            after_key = 0;
    }
    EXPECT_GE(after_key, 20);
    stream_state_detach(&st);
}

// PAL: the capture restarts at 720 x 576 and the stream follows at 25 fps
// with the 4:3 sample aspect of that size.
TEST_F(Pipeline, PalStreamPlays)
{
    __atomic_store_n(&board.params.Capture.Standard, 6, __ATOMIC_RELAXED);
    int w = 0, h = 0;
    for (int i = 0; i < 200 && !(capture_get_input_size(&w, &h) == 0 && h == 576); i++)
        usleep(10000);
    ASSERT_EQ(h, 576);
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, 2, &st), 0);
    std::string path = "/tmp/r8126_video_pal_" + std::to_string(getpid()) + ".h264";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int frames = 0;
    std::string keys;
    while (frames < 125) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, 2000);
        ASSERT_NE(b, nullptr);
        if (frames == 0 && !b->keyframe)
            continue; // joined a running stream: the file starts at a keyframe
        fwrite(Buffer_getUserPtr(b->buf), 1, (size_t)Buffer_getNumBytesUsed(b->buf), f);
        keys += b->keyframe ? 'K' : '.';
        frames++;
    }
    stream_state_detach(&st);
    fclose(f);
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(keys[i], i % 30 == 0 ? 'K' : '.') << keys;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null -"), "");
    std::string info = run("ffprobe -v error -select_streams v:0 -show_entries "
                           "stream=width,height,r_frame_rate,sample_aspect_ratio -of default=nw=1 " + path);
    for (const char *want : {"width=720\n", "height=576\n", "r_frame_rate=25/1\n",
                             "sample_aspect_ratio=16:15\n"})
        EXPECT_NE(info.find(want), std::string::npos) << want << info;
    unlink(path.c_str());
}

} // namespace
