// The encoder threads' own rules, without threads: settings from Video[n],
// the H.264 level choice, the codec parameter records, the keyframe test of
// the file playback, picture averaging, the JPEG quality back-off and the
// stale-picture rule.
#include <gtest/gtest.h>

#include <vector>

#include "core/params.h"
#include "media/video.h"
#include "platform/codec_engine.h"
#include "platform/synth_video.h"

namespace {

TEST(VideoParams, LevelChoice)
{
    struct {
        int w, h, rate, bitrate, profile, configured;
        int computed, used;
    } rows[] = {
        {720, 480, 29970, 3500000, 100, 40, 30, 40},  // level 3.0 fits; a configured 4.0 stays
        {720, 480, 29970, 3500000, 100, 21, 30, 30},  // a configured level too low is raised
        {720, 576, 25000, 3500000, 77, 30, 30, 30},
        {720, 480, 59940, 3500000, 100, 30, 31, 31},  // twice the macroblock rate
        {720, 480, 29970, 11000000, 66, 30, 31, 31},  // 11 Mbit/s is past 3.0's 10000 kbit/s
        {720, 480, 29970, 11000000, 100, 30, 30, 30}, // ... but not past 1.25 x that for High
        {176, 144, 15000, 100000, 66, 10, 9, 9},      // 1b over a configured 1.0
        {176, 144, 15000, 50000, 66, 10, 10, 10},
        {800, 600, 60000, 50000000, 100, 40, 41, 41},
    };
    for (const auto &r : rows) {
        int computed = h264_level_for(r.w, r.h, r.rate, r.bitrate, r.profile, 0);
        EXPECT_EQ(computed, r.computed) << r.w << "x" << r.h << "@" << r.rate << " " << r.bitrate;
        EXPECT_EQ(h264_choose_level(r.configured, computed, 0), r.used);
    }
}

TEST(VideoParams, ReduceResolution)
{
    struct {
        int w, h, rw, rh;
    } rows[] = {
        {720, 480, 720, 480}, {768, 576, 768, 576}, {1280, 720, 640, 360},
        {1920, 1080, 640, 360}, {3840, 2160, 1280, 720}, {4096, 3072, 640, 480},
    };
    for (const auto &r : rows) {
        int w = r.w, h = r.h;
        reduce_resolution(&w, &h);
        EXPECT_EQ(w, r.rw) << r.w << "x" << r.h;
        EXPECT_EQ(h, r.rh) << r.w << "x" << r.h;
    }
}

TEST(VideoParams, SettingsFromVideoN)
{
    ParamBlock p = *param_default_block();
    p.Video[0].Width = 800, p.Video[0].Height = 600; // more than the input
    p.Video[0].StreamMode = 2;
    p.Video[0].FrameRate = 0;
    p.Video[0].Flip = 3;
    VideoSettings s;
    video_get_parameters(&p, 0, 720, 480, 29970, &s);
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.pixfmt, ColorSpace_YUV420PSEMI);
    EXPECT_EQ(s.lineLength, 736);
    EXPECT_EQ(s.divisor, 1);
    EXPECT_EQ(s.frameRate, 29970);
    EXPECT_EQ(s.flip, 3);

    p.Video[1].Width = 0, p.Video[1].Height = 0;
    p.Video[1].StreamMode = 3; // JPEG: UYVY, flip bit 2 only
    p.Video[1].Flip = 7;
    p.Video[1].FrameRate = 5;
    video_get_parameters(&p, 1, 720, 576, 25000, &s);
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(s.height, 576);
    EXPECT_EQ(s.pixfmt, ColorSpace_UYVY);
    EXPECT_EQ(s.lineLength, 1440);
    EXPECT_EQ(s.flip, 4);
    EXPECT_EQ(s.frameRate, 5000);
}

TEST(VideoParams, H264Records)
{
    VideoSettings s{};
    s.width = 720, s.height = 480, s.lineLength = 736, s.format = 2;
    s.sourceRate = 29970, s.divisor = 1, s.frameRate = 29970;
    s.profile = 100, s.level = 40, s.gop = 30, s.aspect = 1, s.rateMode = 0, s.bitRate = 50000;
    VIDENC1_Params p;
    VIDENC1_DynamicParams d;
    video_h264_params(s, &p, &d);
    EXPECT_EQ(d.targetBitRate, 100000) << "50000 is raised to the minimum";
    EXPECT_EQ(d.refFrameRate, 30000);
    EXPECT_EQ(d.timeScale, 60000);
    EXPECT_EQ(d.numUnitsInTicks, 1001);
    EXPECT_EQ(d.aspectRatioPresent, 1);
    EXPECT_EQ(d.aspectRatioX, 8);
    EXPECT_EQ(d.aspectRatioY, 9);
    EXPECT_EQ(d.intraFrameInterval, 30);
    EXPECT_EQ(d.rcAlgo, 6);
    EXPECT_EQ(p.entropyMode, 1);
    EXPECT_EQ(p.seqScalingFlag, 1);
    EXPECT_EQ(p.levelIdc, 40);

    // Rate modes pick their QP limits; above 6 the first row.
    struct {
        int mode, algo, qmax, qmin, qmaxi, qmini;
    } rows[] = {{1, 1, 45, 0, 42, 0}, {2, 2, 51, 0, 51, 0}, {4, 1, 45, 20, 42, 15},
                {6, 1, 51, 40, 51, 30}, {9, 1, 51, 0, 51, 0}};
    for (const auto &r : rows) {
        s.rateMode = r.mode;
        video_h264_params(s, &p, &d);
        EXPECT_EQ(d.rcAlgo, r.algo) << r.mode;
        EXPECT_EQ(d.rcQMax, r.qmax) << r.mode;
        EXPECT_EQ(d.rcQMin, r.qmin) << r.mode;
        EXPECT_EQ(d.rcQMaxI, r.qmaxi) << r.mode;
        EXPECT_EQ(d.rcQMinI, r.qmini) << r.mode;
    }

    // PAL at a third of the rate, 16:9, baseline, no bit rate.
    s.height = 576, s.sourceRate = 25000, s.divisor = 3, s.frameRate = 8333, s.aspect = 2;
    s.profile = 66, s.bitRate = 0;
    video_h264_params(s, &p, &d);
    EXPECT_EQ(d.timeScale, 8333);
    EXPECT_EQ(d.numUnitsInTicks, 500);
    EXPECT_EQ(d.refFrameRate, 8500);
    EXPECT_EQ(p.rateControlPreset, 4);
    EXPECT_EQ(d.targetBitRate, 100000);
    EXPECT_EQ(d.aspectRatioX, 64); // 16 x 576 : 9 x 720
    EXPECT_EQ(d.aspectRatioY, 45);
    EXPECT_EQ(p.entropyMode, 0);
}

TEST(VideoParams, JpegRecords)
{
    VideoSettings s{};
    s.width = 720, s.height = 480, s.lineLength = 1440, s.pixfmt = ColorSpace_UYVY;
    struct {
        int quality, flip, q, rotation;
    } rows[] = {{90, 0, 90, 0}, {1, 4, 2, 90}, {100, 3, 97, 180}, {50, 7, 50, 270}};
    for (const auto &r : rows) {
        s.jpegQuality = r.quality, s.flip = r.flip;
        IMGENC1_Params p;
        IMGENC1_DynamicParams d;
        video_jpeg_params(s, &p, &d);
        EXPECT_EQ(d.qValue, r.q);
        EXPECT_EQ(d.rotation, r.rotation);
        EXPECT_EQ(d.inputChromaFormat, XDM_YUV_422ILE);
    }
}

TEST(VideoKeyframe, Table)
{
    struct {
        const char *what;
        std::vector<uint8_t> data;
        int format;
        bool key;
    } rows[] = {
        {"SPS first", {0, 0, 0, 1, 0x67, 0x64}, 2, true},
        {"IDR first", {0, 0, 0, 1, 0x65, 0x88}, 2, true},
        {"P slice", {0, 0, 0, 1, 0x41, 0x9A}, 2, false},
        {"AUD then SPS", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67}, 2, true},
        {"AUD then P", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41}, 2, false},
        {"AUD cut short", {0, 0, 0, 1, 0x09}, 2, false},
        {"3-byte start code", {0, 0, 1, 0x65}, 2, false},
        {"empty", {}, 2, false},
        {"MPEG-4 I VOP", {0, 0, 1, 0xB6, 0x10}, 10, true},
        {"MPEG-4 P VOP", {0, 0, 1, 0xB6, 0x50}, 16, false},
        {"MPEG-4 VOS then I VOP", {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x00}, 10, true},
        {"MPEG-4 VOP cut short", {0, 0, 1, 0xB6}, 10, false},
        {"JPEG counts as key", {0xFF, 0xD8}, 3, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(is_keyframe(r.data.data(), r.data.size(), r.format), r.key) << r.what;
}

TEST(VideoStill, AveragingAndStaleness)
{
    const uint8_t a[4] = {0, 10, 255, 100}, b[4] = {2, 11, 255, 0}, c[4] = {4, 12, 0, 50},
                  d[4] = {6, 13, 0, 50};
    const uint8_t *pics[4] = {a, b, c, d};
    struct {
        int count;
        uint8_t want[4];
    } rows[] = {{2, {1, 10, 255, 50}}, {3, {2, 11, 170, 50}}, {4, {3, 11, 127, 50}}};
    for (const auto &r : rows) {
        uint8_t out[4];
        video_average_pictures(out, pics, r.count, 4);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(r.want, r.want + 4)) << r.count;
    }
    EXPECT_TRUE(video_picture_stale(0, 0, 1000));
    EXPECT_FALSE(video_picture_stale(0, 5, 1000));
    EXPECT_FALSE(video_picture_stale(100000, 1, 100000 + 45000));
    EXPECT_TRUE(video_picture_stale(100000, 1, 100000 + 45001));
    EXPECT_FALSE(video_picture_stale(0xFFFFF000u, 1, 0x1000)) << "across the counter's wrap";
}

// A picture that does not fit even at quality 2 is dropped, the quality
// stops at 2 or above, and the room is never written past.
TEST(VideoStill, JpegBackOffStopsAndDrops)
{
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    IMGENC1_Handle h = IMGENC1_create(e, "jpegenc", nullptr);
    ASSERT_NE(h, nullptr);
    const int w = 720, hgt = 480, pitch = 736;
    std::vector<uint8_t> pic((size_t)pitch * hgt * 3 / 2);
    synth_draw_nv12(pic.data(), w, hgt, pitch, 99, false);
    IMGENC1_DynamicParams d = IMGENC1_DYNAMICPARAMS_DEFAULT;
    d.captureWidth = pitch, d.qValue = 11;
    ASSERT_EQ(IMGENC1_control(h, XDM_SETPARAMS, &d, nullptr), IMGENC1_EOK);
    XDM_BufDesc in{};
    in.numBufs = 2;
    in.bufs[0] = pic.data(), in.bufSizes[0] = pitch * hgt;
    in.bufs[1] = pic.data() + pitch * hgt, in.bufSizes[1] = pitch * hgt / 2;

    std::vector<uint8_t> out(600 + 64, 0xA5);
    EXPECT_EQ(jpeg_encode_with_backoff(h, &d, &in, out.data(), 600, "test"), -1);
    EXPECT_GE(d.qValue, 2);
    EXPECT_LT(d.qValue, 5);
    for (int i = 600; i < 664; i++)
        ASSERT_EQ(out[i], 0xA5);

    // With room enough for a lower quality the back-off lands there.
    d.qValue = 97;
    IMGENC1_control(h, XDM_SETPARAMS, &d, nullptr);
    std::vector<uint8_t> big(1 << 20);
    int full = jpeg_encode_with_backoff(h, &d, &in, big.data(), (int)big.size(), "test");
    ASSERT_GT(full, 0);
    d.qValue = 97;
    IMGENC1_control(h, XDM_SETPARAMS, &d, nullptr);
    int n = jpeg_encode_with_backoff(h, &d, &in, big.data(), full * 2 / 3, "test");
    EXPECT_GT(n, 0);
    EXPECT_LE(n, full * 2 / 3);
    EXPECT_LT(d.qValue, 97);
    IMGENC1_delete(h);
    Engine_close(e);
}

} // namespace

namespace {

// Forced IDRs: one a second on average, a second one at once when the
// second before had none; a pending request is served as soon as there is
// credit, never dropped; an IDR the encoder made for itself covers the
// requests made before it; the 90 kHz clock may wrap.
TEST(VideoKeyframe, ForcedIdrPacing)
{
    struct Step {
        uint32_t requests, ts;
        bool idr;  // what the picture came out as (forced ones always IDR here)
        bool due;  // expected: forced
    };
    const uint32_t base = 0xFFFF0000u; // the counter wraps during the run
    const Step steps[] = {
        {0, base, false, false},               // nothing asked
        {1, base + 3003, true, true},          // first request: at once
        {1, base + 6006, false, false},        // served
        {2, base + 9009, true, true},          // a client joining right after: at once too
        {3, base + 60060, false, false},       // a third inside the second: pending
        {3, base + 90090, false, false},       // still short of a second's credit
        {3, base + 93003, true, true},         // a second after the first forced one
        {4, base + 96006, false, false},
        {4, base + 99009, true, false},        // a GOP start serves it, nothing forced
        {4, base + 300000, false, false},
        {5, base + 303003, true, true},        // long after: at once
        {6, base + 306006, true, true},        // and the one right after it
        {7, base + 309009, false, false},      // a third only a second later
    };
    KeyframePacer k{};
    int i = 0;
    for (const Step &s : steps) {
        bool due = keyframe_pacer_due(&k, s.requests, s.ts);
        EXPECT_EQ(due, s.due) << "step " << i;
        keyframe_pacer_done(&k, s.requests, s.ts, s.idr || due, due);
        i++;
    }
    // A forced picture that failed to encode leaves the request pending.
    KeyframePacer f{};
    ASSERT_TRUE(keyframe_pacer_due(&f, 1, 1000));
    keyframe_pacer_done(&f, 1, 1000, false, true);
    ASSERT_TRUE(keyframe_pacer_due(&f, 1, 1000 + 3003));
    keyframe_pacer_done(&f, 1, 1000 + 3003, false, true);
    EXPECT_FALSE(keyframe_pacer_due(&f, 1, 1000 + 6006));
    EXPECT_TRUE(keyframe_pacer_due(&f, 1, 1000 + 3003 + 90000));
}

} // namespace

namespace {

// How a running encoder follows a settings change: new dynamic parameters
// for the running instance, or a rebuild for what an instance or the
// capture's buffers cannot change.
TEST(VideoParams, FollowingSettingsChanges)
{
    ParamBlock p = *param_default_block();
    p.Video[0].StreamMode = 2;
    p.Video[0].H264Level = 30; // what 720 x 480 at 3.5 Mbit/s needs
    p.Video[1].StreamMode = 3;
    struct {
        const char *what;
        int index;
        void (*change)(ParamVideo &);
        int follow;
    } rows[] = {
        {"nothing", 0, [](ParamVideo &) {}, VIDEO_FOLLOW_NONE},
        {"bit rate", 0, [](ParamVideo &v) { v.BitRate = 1000000; }, VIDEO_FOLLOW_PARAMS},
        {"rate mode", 0, [](ParamVideo &v) { v.RateMode = 4; }, VIDEO_FOLLOW_PARAMS},
        {"GOP", 0, [](ParamVideo &v) { v.GOPSize = 10; }, VIDEO_FOLLOW_PARAMS},
        {"frame rate", 0, [](ParamVideo &v) { v.FrameRate = 2; }, VIDEO_FOLLOW_PARAMS},
        {"aspect", 0, [](ParamVideo &v) { v.AspectRatio = 2; }, VIDEO_FOLLOW_PARAMS},
        {"JPEG quality of an H.264 stream", 0, [](ParamVideo &v) { v.JPEGQuality = 20; }, VIDEO_FOLLOW_NONE},
        {"profile", 0, [](ParamVideo &v) { v.H264Profile = 66; }, VIDEO_FOLLOW_REBUILD},
        {"level", 0, [](ParamVideo &v) { v.H264Level = 31; }, VIDEO_FOLLOW_REBUILD},
        {"a bit rate past the level", 0, [](ParamVideo &v) { v.BitRate = 20000000; }, VIDEO_FOLLOW_REBUILD},
        {"size", 0, [](ParamVideo &v) { v.Width = 352, v.Height = 240; }, VIDEO_FOLLOW_REBUILD},
        {"format", 0, [](ParamVideo &v) { v.StreamMode = 3; }, VIDEO_FOLLOW_REBUILD},
        {"JPEG quality", 1, [](ParamVideo &v) { v.JPEGQuality = 20; }, VIDEO_FOLLOW_PARAMS},
        {"JPEG rotation", 1, [](ParamVideo &v) { v.Flip = 4; }, VIDEO_FOLLOW_PARAMS},
        {"JPEG size", 1, [](ParamVideo &v) { v.Width = 176, v.Height = 144; }, VIDEO_FOLLOW_REBUILD},
        {"bit rate of a JPEG stream", 1, [](ParamVideo &v) { v.BitRate = 1000000; }, VIDEO_FOLLOW_NONE},
    };
    for (const auto &r : rows) {
        ParamBlock q = p;
        VideoSettings was, now;
        video_read_settings(&q, r.index, 720, 480, 29970, &was);
        r.change(q.Video[r.index]);
        video_read_settings(&q, r.index, 720, 480, 29970, &now);
        EXPECT_EQ(video_follow_settings(was, now), r.follow) << r.what;
    }
}

} // namespace
