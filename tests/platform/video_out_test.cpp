// The host's video output device: what it refuses as the driver would, the
// sync pacing (a buffer queued is shown at the next sync, a dequeue gives
// back the one it replaced), and the PNG of what is on screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/host.h"
#include "platform/video_out.h"
#include "tests/support/picture_check.h"
#include "tests/support/threads.h"

namespace {

struct Device {
    VideoOut_Handle h = VideoOut_open("/dev/video6");
    ~Device()
    {
        if (h)
            VideoOut_close(h);
    }
};

VideoOutFormat uyvy_ntsc()
{
    VideoOutFormat f{};
    f.width = 720;
    f.height = 480;
    f.pixelformat = VIDEO_OUT_UYVY;
    return f;
}

TEST(VideoOut, RefusesWhatTheDriverRefuses)
{
    EXPECT_EQ(VideoOut_open("/dev/video5"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    Device d;
    ASSERT_NE(d.h, nullptr);
    EXPECT_EQ(VideoOut_open("/dev/video6"), nullptr) << "one user at a time";
    EXPECT_EQ(errno, EBUSY);

    VideoOutCaps caps{};
    ASSERT_EQ(VideoOut_querycap(d.h, &caps), 0);
    EXPECT_TRUE(caps.capabilities & VIDEO_OUT_CAP_VIDEO_OUTPUT);
    EXPECT_EQ(VideoOut_enumOutput(d.h, 1, nullptr, 0, nullptr), -EINVAL);
    EXPECT_EQ(VideoOut_setStd(d.h, 0x1234), -EINVAL);
    ASSERT_EQ(VideoOut_setStd(d.h, VIDEO_OUT_STD_NTSC), 0);

    VideoOutFormat wrong = uyvy_ntsc();
    wrong.height = 576; // not the standard's picture
    EXPECT_EQ(VideoOut_setFormat(d.h, &wrong), -EINVAL);
    VideoOutFormat narrow = uyvy_ntsc();
    narrow.bytesperline = 1000;
    EXPECT_EQ(VideoOut_setFormat(d.h, &narrow), -EINVAL);
    VideoOutFormat f = uyvy_ntsc();
    ASSERT_EQ(VideoOut_setFormat(d.h, &f), 0);
    EXPECT_EQ(f.bytesperline, 1440u);
    EXPECT_EQ(f.sizeimage, 1440u * 480);

    EXPECT_EQ(VideoOut_requestBuffers(d.h, 3), 3);
    EXPECT_EQ(VideoOut_setFormat(d.h, &f), -EBUSY) << "buffers are requested";
    EXPECT_EQ(VideoOut_setStd(d.h, VIDEO_OUT_STD_PAL), -EBUSY);
    std::vector<uint8_t> mem(3 * f.sizeimage);
    int idx = -1;
    EXPECT_EQ(VideoOut_dequeueBuffer(d.h, 10, &idx), -EINVAL) << "not streaming";
    EXPECT_EQ(VideoOut_queueBuffer(d.h, 3, mem.data(), f.sizeimage), -EINVAL) << "no such buffer";
    EXPECT_EQ(VideoOut_queueBuffer(d.h, 0, mem.data(), f.sizeimage - 1), -EINVAL) << "too short";
    EXPECT_EQ(VideoOut_queueBuffer(d.h, 0, nullptr, f.sizeimage), -EFAULT);
    ASSERT_EQ(VideoOut_queueBuffer(d.h, 0, mem.data(), f.sizeimage), 0);
    EXPECT_EQ(VideoOut_queueBuffer(d.h, 0, mem.data(), f.sizeimage), -EINVAL) << "queued twice";
    EXPECT_EQ(VideoOut_savePng("/nonexistent/x.png"), -ENODATA) << "nothing shown before stream-on";
}

TEST(VideoOut, OneNewPictureEverySyncAndTheReplacedOneComesBack)
{
    Device d;
    ASSERT_NE(d.h, nullptr);
    ASSERT_EQ(VideoOut_setStd(d.h, VIDEO_OUT_STD_NTSC), 0);
    VideoOutFormat f = uyvy_ntsc();
    ASSERT_EQ(VideoOut_setFormat(d.h, &f), 0);
    ASSERT_EQ(VideoOut_requestBuffers(d.h, 3), 3);
    std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(f.sizeimage));
    for (int i = 0; i < 3; i++) {
        memset(bufs[i].data(), 0x10 * (i + 1), f.sizeimage);
        ASSERT_EQ(VideoOut_queueBuffer(d.h, i, bufs[i].data(), f.sizeimage), 0);
    }
    uint64_t shown0 = VideoOut_framesShown();
    ASSERT_EQ(VideoOut_streamOn(d.h), 0);
    // Each dequeue returns the buffer shown before the one now on screen;
    // queueing it again keeps the cycle going, one buffer a sync.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<int> order;
    for (int n = 0; n < 12; n++) {
        int idx = -1;
        ASSERT_EQ(VideoOut_dequeueBuffer(d.h, 2000, &idx), 0);
        order.push_back(idx);
        VideoOutFormat sf{};
        std::vector<uint8_t> shot(f.sizeimage);
        ASSERT_EQ(VideoOut_snapshot(&sf, shot.data(), shot.size()), 0);
        EXPECT_NE(shot[0], bufs[idx][0]) << "the buffer given back is not the one on screen";
        EXPECT_EQ(VideoOut_queueBuffer(d.h, idx, bufs[idx].data(), f.sizeimage), 0);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], (int)(i % 3)) << "in queueing order";
    EXPECT_GE(VideoOut_framesShown() - shown0, 12u);
    EXPECT_GT(secs, 12 * 0.030) << "paced by the syncs (3003 ticks each)";
    EXPECT_LT(secs, 30.0); // a hang guard only

    // With nothing new queued, the picture stays and a dequeue times out.
    int idx = -1;
    ASSERT_EQ(VideoOut_dequeueBuffer(d.h, 2000, &idx), 0);
    ASSERT_EQ(VideoOut_dequeueBuffer(d.h, 2000, &idx), 0);
    EXPECT_EQ(VideoOut_dequeueBuffer(d.h, 100, &idx), -ETIMEDOUT);

    // The PNG shows the picture on screen: a flat UYVY grey.
    std::string png = ::testing::TempDir() + "video_out." + std::to_string(getpid()) + ".png";
    ASSERT_EQ(VideoOut_savePng(png.c_str()), 0);
    RgbPicture p = read_png(png);
    unlink(png.c_str());
    ASSERT_EQ(p.width, 720);
    ASSERT_EQ(p.height, 480);
    VideoOutFormat sf{};
    std::vector<uint8_t> shot(f.sizeimage);
    ASSERT_EQ(VideoOut_snapshot(&sf, shot.data(), shot.size()), 0);
    int grey = shot[0]; // chroma and luma bytes are the same value
    int want = std::clamp((int)std::lround((grey - 16) * 255.0 / 219.0 + 1.402 * 255.0 / 224.0 * (grey - 128)),
                          0, 255);
    EXPECT_NEAR(p.at(360, 240)[0], want, 3);
    EXPECT_EQ(VideoOut_streamOff(d.h), 0);
    EXPECT_EQ(VideoOut_dequeueBuffer(d.h, 10, &idx), -EINVAL);
}

TEST(VideoOut, InjectedFailures)
{
    VideoOut_testFailNext(VIDEO_OUT_OP_OPEN, -EIO);
    EXPECT_EQ(VideoOut_open("/dev/video6"), nullptr);
    EXPECT_EQ(errno, EIO);
    Device d;
    ASSERT_NE(d.h, nullptr);
    VideoOut_testFailNext(VIDEO_OUT_OP_S_OUTPUT, -EBUSY);
    EXPECT_EQ(VideoOut_setOutput(d.h, 0), -EBUSY);
    EXPECT_EQ(VideoOut_setOutput(d.h, 0), 0) << "only the next call fails";
    VideoOut_testFailNext(VIDEO_OUT_OP_REQBUFS, -ENOMEM);
    EXPECT_EQ(VideoOut_requestBuffers(d.h, 3), -ENOMEM);
}

// The viewer thread that serves the PNG requests ends and is joined when
// the output is stopped (shutdown), and the next open starts it again.
TEST(VideoOut, StopViewerJoinsItsThread)
{
    VideoOut_stopViewer(); // an earlier open decided on no viewer
    std::string png = testing::TempDir() + "video_out_viewer.png";
    host_options.extra.push_back("display-png=" + png);
    auto before = process_threads();
    {
        Device d;
        ASSERT_TRUE(d.h);
        EXPECT_EQ(threads_since(before).size(), 1u) << "the viewer runs";
    }
    VideoOut_stopViewer();
    EXPECT_TRUE(threads_left_since(before).empty());
    {
        Device d;
        ASSERT_TRUE(d.h);
        EXPECT_EQ(threads_since(before).size(), 1u) << "started again";
    }
    VideoOut_stopViewer();
    EXPECT_TRUE(threads_left_since(before).empty());
    host_options.extra.pop_back();
}

} // namespace
