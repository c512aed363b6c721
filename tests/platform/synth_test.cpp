// The synthetic sources' shared time line and test picture: flashes fall on
// the same instants for frames and samples, frame times are exact for the
// NTSC rate, and the picture is deterministic, white in a flash and
// different from one frame to the next.
#include <gtest/gtest.h>

#include <vector>

#include "platform/synth_clock.h"
#include "platform/synth_video.h"

namespace {

TEST(SynthClock, FlashWindows)
{
    struct {
        int64_t t_ns;
        bool flash;
    } rows[] = {
        {0, true},
        {SYNTH_FLASH_LENGTH_NS - 1, true},
        {SYNTH_FLASH_LENGTH_NS, false},
        {SYNTH_FLASH_PERIOD_NS - 1, false},
        {SYNTH_FLASH_PERIOD_NS, true},
        {7 * SYNTH_FLASH_PERIOD_NS + SYNTH_FLASH_LENGTH_NS / 2, true},
        {-1, false},
        {-SYNTH_FLASH_PERIOD_NS, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(synth_in_flash(r.t_ns), r.flash) << r.t_ns;
}

TEST(SynthClock, FramesAndSamplesShareTheFlash)
{
    struct {
        int num, den;
    } rates[] = {{30000, 1001}, {25, 1}};
    for (const auto &r : rates) {
        // Over a minute, every flash covers the same count of frames, and a
        // flash frame's start lies inside a flash of the sound's time line.
        int64_t frames = 60LL * r.num / r.den;
        int flash_frames = 0;
        for (int64_t n = 0; n < frames; n++) {
            if (!synth_frame_in_flash(n, r.num, r.den))
                continue;
            flash_frames++;
            int64_t sample = synth_frame_time_ns(n, r.num, r.den) * 48000 / 1000000000;
            EXPECT_TRUE(synth_sample_in_flash(sample + 1, 48000)) << n;
        }
        EXPECT_EQ(flash_frames, 15 * 3) << r.num;
    }
    // 48000 Hz: samples 0..4799 beep, 4800 does not.
    EXPECT_TRUE(synth_sample_in_flash(4799, 48000));
    EXPECT_FALSE(synth_sample_in_flash(4800, 48000));
    // Exact NTSC frame times, also far from the epoch.
    EXPECT_EQ(synth_frame_time_ns(30000, 30000, 1001), 1001000000000LL);
    EXPECT_EQ(synth_frame_time_ns(3000000000LL, 30000, 1001), 100100000000000000LL);
}

TEST(SynthVideo, DeterministicMovingAndFlashing)
{
    const int w = 720, h = 480, pitch = 1472;
    std::vector<uint8_t> a(pitch * h), b(pitch * h), c(pitch * h, 0x33);
    synth_draw_uyvy(a.data(), w, h, pitch, 1234, false);
    synth_draw_uyvy(b.data(), w, h, pitch, 1234, false);
    EXPECT_EQ(a, b);
    synth_draw_uyvy(b.data(), w, h, pitch, 1235, false);
    EXPECT_NE(a, b);
    synth_draw_uyvy(c.data(), w, h, pitch, 1235, true);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w * 2; x += 2) {
            ASSERT_EQ(c[y * pitch + x], 128);
            ASSERT_EQ(c[y * pitch + x + 1], 235);
        }
        for (int x = w * 2; x < pitch; x++)
            ASSERT_EQ(c[y * pitch + x], 0x33) << "padding written";
    }
    // NV12 and UYVY show the same luma.
    std::vector<uint8_t> nv(pitch * h * 3 / 2);
    synth_draw_nv12(nv.data(), w, h, pitch, 1234, false);
    for (int y = 0; y < h; y += 37)
        for (int x = 0; x < w; x += 13)
            ASSERT_EQ(nv[y * pitch + x], a[y * pitch + 2 * x + 1]) << x << "," << y;
}

} // namespace
