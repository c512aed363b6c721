// apply_params and the queries built on the settings: the restart mask is
// taken once and acted on, the encoder-format conflict is resolved, users and
// RTSP restarts reach the event byte, and apply never blocks a thread that
// sets settings meanwhile; bit-rate estimates, resolution choices and the
// latency records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/hw.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/stream_mode.h"

namespace {

class ParamApplyTest : public ::testing::Test {
protected:
    ParamBlock block;
    void SetUp() override
    {
        param_use_block(&block);
        load_default_params();
        restart_mask_take();
        quit_reset();
    }
    void TearDown() override
    {
        quit_reset();
        param_use_block(nullptr);
    }
};

TEST_F(ParamApplyTest, RestartMaskIsTakenAndEventsRaised)
{
    ASSERT_EQ(param_set_string("User[1].Name", "ops"), nullptr);
    ASSERT_EQ(param_set_string("User[1].Permission", "3"), nullptr);
    block.GuestPermission = 1; // no administrator left
    ASSERT_NE(restart_mask_get() & (1u << RESTART_USERS), 0u);
    apply_params();
    EXPECT_EQ(restart_mask_get(), 0u);
    EXPECT_EQ(*quit_event_byte(), 1);
    EXPECT_EQ(block.GuestPermission, 5u);

    *quit_event_byte() = 0;
    ASSERT_EQ(param_set_string("RTSP_Port", "8554"), nullptr);
    apply_params();
    EXPECT_EQ(*quit_event_byte(), 2);
    EXPECT_EQ(get_quit_code(), 0);
}

// Every path that changes the users ends with the RTSP server told to
// reload them, also those that write the block without param_set (the
// defaults) and a rename, whose row marks no restart; the defaults also
// restart what they changed (here the RTSP server's port).
TEST_F(ParamApplyTest, UserChangesOfEveryKindReachTheRtspServer)
{
    const struct {
        const char *what;
        void (*change)(ParamBlock &b);
        int event;
    } cases[] = {
        {"a rename", [](ParamBlock &) { ASSERT_EQ(param_set_string("User[0].Name", "boss"), nullptr); }, 1},
        {"the defaults", [](ParamBlock &) { load_default_params(); }, 2},
        {"the defaults, network kept", [](ParamBlock &) { restore_defaults_keep_network(); }, 2},
        {"a direct write", [](ParamBlock &b) { std::strcpy(b.User[0].Password, "other"); }, 1},
        {"nothing", [](ParamBlock &) {}, 0},
    };
    for (const auto &c : cases) {
        std::strcpy(block.User[0].Name, "admin");
        std::strcpy(block.User[0].Password, "s3cret");
        block.User[0].Permission = 5;
        block.RTSP_Port = 8554;
        block.GuestPermission = 1;
        apply_params();
        restart_mask_take();
        *quit_event_byte() = 0;
        c.change(block);
        apply_params();
        EXPECT_EQ(*quit_event_byte(), c.event) << c.what;
    }
    // The defaults leave no user and guests at Admin.
    load_default_params();
    EXPECT_EQ(block.User[0].Name[0], 0);
    EXPECT_EQ(block.GuestPermission, 5u);
}

TEST_F(ParamApplyTest, EncoderFormatConflictFollowsTheChangedChannel)
{
    const struct {
        const char *name;
        const char *mode;
        int other_before, other_after;
    } cases[] = {
        // Video[1] becomes MPEG-4 in MP4: Video[0] (H.264 TS with AAC) turns
        // MPEG-4 too, keeping its own audio and mux.
        {"Video[1].StreamMode", "11", StreamMode_H264_AAC_TS, StreamMode_MPEG4_AAC_TS},
        {"Video[0].StreamMode", "14", StreamMode_MPEG4_ES, StreamMode_H264_ES},
        {"Video[0].StreamMode", "3", StreamMode_MPEG4_ES, StreamMode_MPEG4_ES}, // JPEG: no conflict
    };
    for (const auto &c : cases) {
        bool second = std::strstr(c.name, "[1]") != nullptr;
        uint8_t &other = block.Video[second ? 0 : 1].StreamMode;
        other = (uint8_t)c.other_before;
        ASSERT_EQ(param_set_string(c.name, c.mode), nullptr);
        apply_params();
        EXPECT_EQ(other, c.other_after) << c.name << "=" << c.mode;
    }
}

// A thread that keeps setting restart settings while another applies them:
// neither waits on the other for good, and no mark is lost twice-applied.
TEST_F(ParamApplyTest, ApplyDoesNotBlockSetters)
{
    std::atomic<bool> stop{false};
    std::atomic<int> sets{0};
    std::thread setter([&] {
        for (int i = 0; !stop; i++) {
            param_set_string("Capture.Brightness", std::to_string(i & 255).c_str());
            sets++;
        }
    });
    // Applies run until the setter has been through many rounds beside them.
    int applies = 0;
    while (sets.load() < 2000 || applies < 50) {
        apply_params();
        applies++;
    }
    stop = true;
    setter.join();
    restart_mask_take();
    apply_params();
    EXPECT_EQ(restart_mask_get(), 0u);
}

TEST_F(ParamApplyTest, BitRateEstimates)
{
    block.Video[0].BitRate = 1880000;
    block.Video[1].BitRate = 1000000;
    block.Audio.BitRate = 192000;
    block.Audio.Channels = 2;
    block.Audio.SampleRate = 48000;
    const struct {
        int stream, mode, expected;
    } cases[] = {
        {1, StreamMode_H264_ES, 1880000},
        {1, StreamMode_H264_TS, 1880000 + 1880000 / 188 * 8},
        {1, StreamMode_H264_AAC_TS, 2072000 + 2072000 / 188 * 8},
        {2, StreamMode_JPEG, 1000000},
        {5, StreamMode_H264_ES, 192000},
        {4, StreamMode_H264_ES, 2 * 48000 * 16},
        {9, StreamMode_H264_AAC_TS, 192000 + 192000 / 188 * 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_stream_bitrate_estimate(c.stream, c.mode), c.expected)
            << c.stream << "/" << c.mode;
}

TEST_F(ParamApplyTest, ResolutionChoicesFollowTheStandard)
{
    block.Capture.Standard = 6;
    const char *const *pal = get_resolution_options();
    EXPECT_STREQ(pal[0], "Auto");
    EXPECT_STREQ(pal[1], "720x576");
    EXPECT_EQ(pal[10], nullptr);
    block.Capture.Standard = 0;
    EXPECT_STREQ(get_resolution_options()[1], "720x480");
    setStreamResolution(1, 352, 240);
    int w = 0, h = 0;
    EXPECT_EQ(getStreamResolution(1, &w, &h), 0);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(getStreamResolution(2, &w, &h), -1);
}

TEST_F(ParamApplyTest, LatencyRecordsRestartWhenRead)
{
    LatencyStats *r = latency_stats(LATENCY_RTSP_B);
    ASSERT_NE(r, nullptr);
    char buf[64];
    param_get("latency_rtsp_b", buf, sizeof buf); // start clean
    uint32_t now = get_hw_timestamp();
    latency_stats_add(r, now - 900);   // 10 ms
    latency_stats_add(r, now - 2700);  // 30 ms
    ASSERT_GT(param_get("latency_rtsp_b", buf, sizeof buf), 0);
    int lo, hi, avg;
    ASSERT_EQ(std::sscanf(buf, "min:%d max:%d avg:%d (ms)", &lo, &hi, &avg), 3) << buf;
    EXPECT_GE(lo, 10);
    EXPECT_LT(lo, 15);
    EXPECT_GE(hi, 30);
    EXPECT_GE(avg, 20);
    ASSERT_GT(param_get("latency_rtsp_b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "min:100000 max:0 avg:0 (ms)");
    EXPECT_EQ(latency_stats(LATENCY_COUNT), nullptr);
}

TEST_F(ParamApplyTest, PendingVideoCounter)
{
    uint32_t v = 0;
    EXPECT_EQ(take_pending_video_counter(&v), 0);
    ASSERT_EQ(param_set_string("VideoCounter", "1234"), nullptr);
    EXPECT_EQ(take_pending_video_counter(&v), 1);
    EXPECT_EQ(v, 1234u);
    EXPECT_EQ(take_pending_video_counter(&v), 0);
}

} // namespace
