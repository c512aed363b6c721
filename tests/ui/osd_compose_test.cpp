// What a viewer of the video output sees (the display PNG and the desktop
// window both show it): the picture with the OSD blended over it by each
// pixel's level.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/video_out.h"
#include "platform/video_out_view.h"
#include "ui/osd.h"

namespace {

class OsdCompose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osd_init(5), 0); }
    void TearDown() override { osd_shutdown(); }
};

// A grey UYVY or NV12 frame of 720 x 480 (Y 126: about RGB 128).
std::vector<uint8_t> grey_frame(VideoOutFormat *f, int pixelformat)
{
    *f = VideoOutFormat{};
    f->width = 720;
    f->height = 480;
    f->pixelformat = pixelformat;
    if (pixelformat == VIDEO_OUT_NV12) {
        f->bytesperline = 736;
        std::vector<uint8_t> frame((size_t)736 * 480 * 3 / 2, 128);
        std::fill(frame.begin(), frame.begin() + 736 * 480, 126);
        f->sizeimage = (uint32_t)frame.size();
        return frame;
    }
    f->bytesperline = 1440;
    std::vector<uint8_t> frame((size_t)1440 * 480);
    for (size_t i = 0; i < frame.size(); i += 2) {
        frame[i] = 128;     // U or V
        frame[i + 1] = 126; // Y
    }
    f->sizeimage = (uint32_t)frame.size();
    return frame;
}

TEST_F(OsdCompose, TheOsdLiesOverThePictureByItsLevels)
{
    OsdRect white{10, 10, 20, 20}, clear{40, 10, 20, 20}, half{70, 10, 20, 20};
    fillSquare(&white, 0xFF, 7);
    fillSquare(&clear, 0xFF, 0);
    fillSquare(&half, 0x00, 3);  // black at 3/7
    OsdRect text{100, 100, 0, 0};
    osd_draw_text(&text, "H", 1, OSD_COLOUR(255, 0, 0, 7));
    osd_flip();

    for (int pf : {VIDEO_OUT_UYVY, VIDEO_OUT_NV12}) {
        SCOPED_TRACE(pf);
        VideoOutFormat f;
        std::vector<uint8_t> frame = grey_frame(&f, pf);
        std::vector<uint8_t> rgb;
        ASSERT_EQ(video_out_compose_rgb(&f, frame.data(), &rgb), 0);
        ASSERT_EQ(rgb.size(), (size_t)720 * 480 * 3);
        auto at = [&](int x, int y, int k) { return (int)rgb[((size_t)y * 720 + x) * 3 + k]; };
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(at(15, 15, k), 255);
            EXPECT_NEAR(at(45, 15, k), 128, 3);          // transparent: the picture
            EXPECT_NEAR(at(75, 15, k), 128 * 4 / 7, 3);  // blended
            EXPECT_NEAR(at(300, 300, k), 128, 3);        // no OSD here
        }
        // Some pixel of the glyph is pure red.
        bool red = false;
        for (int y = 100; y < 116 && !red; y++)
            for (int x = 100; x < 116 && !red; x++)
                red = at(x, y, 0) == 255 && at(x, y, 1) == 0 && at(x, y, 2) == 0;
        EXPECT_TRUE(red);
    }
}

TEST_F(OsdCompose, BadFormatsAreRefused)
{
    VideoOutFormat f;
    std::vector<uint8_t> frame = grey_frame(&f, VIDEO_OUT_UYVY);
    std::vector<uint8_t> rgb;
    VideoOutFormat wide = f;
    wide.width = 5000;
    EXPECT_NE(video_out_compose_rgb(&wide, frame.data(), &rgb), 0);
    EXPECT_NE(video_out_compose_rgb(&f, nullptr, &rgb), 0);
    EXPECT_NE(video_out_compose_rgb(nullptr, frame.data(), &rgb), 0);
}

} // namespace
