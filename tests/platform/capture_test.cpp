// The host capture device: refuses what the driver refuses, keeps pictures
// flowing on the time line, keeps its buffers when the signal is gone, and
// reaches the decoder's register file only at the decoder's address.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/capture.h"
#include "platform/decoder_regs.h"
#include "platform/host.h"
#include "platform/picture_adjust.h"
#include "platform/regs.h"
#include "platform/synth_clock.h"

namespace {

int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_options.standard = 0;
        Capture_testSetSignal(true);
        h = Capture_open();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        Capture_close(h);
        Capture_testSetSignal(true);
        host_options.standard = 0;
    }
    // Standard, format and n queued buffers of the NTSC picture.
    void start(int n)
    {
        ASSERT_EQ(Capture_setStandard(h, CAPTURE_STD_525_60), 0);
        uint32_t bpl = 0, size = 0;
        ASSERT_EQ(Capture_setFormat(h, 720, 480, &bpl, &size), 0);
        ASSERT_EQ(bpl, 1440u);
        ASSERT_EQ(size, 1440u * 480);
        ASSERT_EQ(Capture_requestBuffers(h, n), n);
        bufs.assign((size_t)n, std::vector<uint8_t>(size));
        for (int i = 0; i < n; i++)
            ASSERT_EQ(Capture_queueBuffer(h, i, bufs[i].data(), size), 0);
        ASSERT_EQ(Capture_streamOn(h), 0);
    }
    Capture_Handle h = nullptr;
    std::vector<std::vector<uint8_t>> bufs;
};

TEST_F(CaptureTest, DeliversPacedPicturesInQueueOrder)
{
    start(3);
    int64_t t0 = mono_ns();
    uint32_t last_ts = 0;
    for (int k = 0; k < 10; k++) {
        int index = -1;
        uint32_t ts = 0;
        ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
        EXPECT_EQ(index, k % 3);
        if (k > 0) {
            EXPECT_GT((int32_t)(ts - last_ts), 0);
        }
        last_ts = ts;
        ASSERT_EQ(Capture_queueBuffer(h, index, bufs[index].data(), (uint32_t)bufs[index].size()), 0);
    }
    // Ten pictures on absolute deadlines span at least nine frame periods.
    EXPECT_GE(mono_ns() - t0, 9LL * 1001000000 / 30000);
    // The picture is UYVY: chroma bytes and luma bytes in limited range.
    for (size_t i = 1; i < bufs[0].size(); i += 2)
        ASSERT_TRUE(bufs[0][i] >= 16 && bufs[0][i] <= 235) << i;
}

// A reader that falls behind gets the pictures its queued buffers held
// meanwhile, in order and stamped with their own capture times; only what
// came beyond them is lost.
TEST_F(CaptureTest, LateReaderLosesOnlyWhatItsBuffersCouldNotHold)
{
    const uint32_t period = 3003;
    struct {
        int queued;      // buffers with the device while the reader is away
        int away_frames; // how long it is away
        bool none_lost;  // the buffers could hold every picture of that time
    } rows[] = {{3, 2, true}, {3, 7, false}, {1, 3, false}};
    for (const auto &r : rows) {
        start(r.queued);
        int index = -1;
        uint32_t ts = 0, last = 0;
        ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
        ASSERT_EQ(Capture_queueBuffer(h, index, bufs[index].data(), (uint32_t)bufs[index].size()), 0);
        last = ts;
        struct timespec away{0, (long)r.away_frames * 33366667L + 10000000L};
        nanosleep(&away, nullptr);
        // The pictures the device kept come at once, each a whole number of
        // frame periods after the one before.
        uint32_t missing = 0;
        for (int k = 0; k < r.queued; k++) {
            ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
            uint32_t gap = ts - last, off = gap % period;
            EXPECT_LE(std::min(off, period - off), 180u) << "stamped with its own time: " << gap;
            missing += (gap + period / 2) / period - 1;
            last = ts;
            ASSERT_EQ(Capture_queueBuffer(h, index, bufs[index].data(), (uint32_t)bufs[index].size()), 0);
        }
        if (r.none_lost)
            EXPECT_EQ(missing, 0u) << r.queued << " buffers, away " << r.away_frames;
        else
            EXPECT_GT(missing, 0u) << r.queued << " buffers, away " << r.away_frames;
        Capture_streamOff(h);
    }
}

// Every picture is stamped with the counter's value at the instant it was
// due, to the tick, whether the reader is on time or late, and across the
// counter's wrap: the stamp is worked out from that instant, never read
// from the counter after some delay.
TEST_F(CaptureTest, StampsAreTheCounterAtTheInstantEachPictureWasDue)
{
    const uint32_t period = 3003;
    regs_timer_set(0xFFFFFFFFu - 20 * period);
    start(3);
    int index = -1;
    uint32_t ts = 0;
    // Where on the time line the first picture lies: the counter at the
    // epoch plus a whole number of periods.
    ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
    uint32_t at_epoch = regs_timer_at(synth_epoch_ns());
    int64_t n = ((int64_t)(uint32_t)(ts - at_epoch) + period / 2) / period;
    for (int k = 0; k < 40; k++) {
        uint32_t want = regs_timer_at(synth_epoch_ns() + synth_frame_time_ns(n, 30000, 1001));
        EXPECT_EQ(ts, want) << "picture " << k << " late by " << (int32_t)(ts - want) << " ticks";
        ASSERT_EQ(Capture_queueBuffer(h, index, bufs[index].data(), (uint32_t)bufs[index].size()), 0);
        if (k % 10 == 9) {
            struct timespec away{0, 45000000L}; // a late reader loses a picture or so
            nanosleep(&away, nullptr);
        }
        uint32_t last = ts;
        ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
        n += ((uint32_t)(ts - last) + period / 2) / period;
    }
    regs_timer_set(0);
}

// The counter's value at an instant is what a read at that instant gives,
// with the offset a write set; a frozen counter reads its frozen value.
TEST(RegsTimer, ValueAtAnInstantMatchesARead)
{
    auto now = [] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
    };
    for (uint32_t start : {0u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
        regs_timer_set(start);
        int64_t t1 = now();
        uint32_t read = regs_timer_read();
        int64_t t2 = now();
        EXPECT_LE((int32_t)(regs_timer_at(t1) - read), 0) << start;
        EXPECT_GE((int32_t)(regs_timer_at(t2) - read), 0) << start;
        // One second is 90000 ticks, wherever it falls.
        EXPECT_EQ(regs_timer_at(t1 + 1000000000LL) - regs_timer_at(t1), 90000u) << start;
    }
    regs_timer_freeze(true);
    uint32_t frozen = regs_timer_read();
    EXPECT_EQ(regs_timer_at(now() + 5000000000LL), frozen);
    regs_timer_freeze(false);
    regs_timer_set(0);
}

TEST_F(CaptureTest, RefusesWhatTheDriverRefuses)
{
    uint32_t bpl = 0, size = 0;
    EXPECT_EQ(Capture_setFormat(h, 720, 576, &bpl, &size), -EINVAL); // NTSC detected
    bpl = 1000;
    EXPECT_EQ(Capture_setFormat(h, 720, 480, &bpl, &size), -EINVAL); // line too short
    EXPECT_EQ(Capture_setStandard(h, 0), -EINVAL);
    start(2);
    int index;
    uint32_t ts;
    struct {
        const char *what;
        int result;
    } rows[] = {
        {"queued twice", Capture_queueBuffer(h, 0, bufs[0].data(), (uint32_t)bufs[0].size())},
        {"index past the buffers", Capture_queueBuffer(h, 2, bufs[0].data(), (uint32_t)bufs[0].size())},
        {"format while streaming", Capture_setFormat(h, 720, 480, &bpl, &size)},
        {"buffers while streaming", Capture_requestBuffers(h, 4)},
    };
    for (const auto &r : rows)
        EXPECT_LT(r.result, 0) << r.what;
    ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
    EXPECT_EQ(Capture_queueBuffer(h, index, bufs[index].data(), 100), -EINVAL) << "too short";
    ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
    EXPECT_EQ(Capture_queuedCount(h), 0);
    EXPECT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), -EINVAL) << "nothing queued";
    ASSERT_EQ(Capture_streamOff(h), 0);
    EXPECT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), -EINVAL) << "not streaming";
}

// Without a signal a dequeue times out and the queued buffers stay with the
// driver; with the signal back the next picture comes in the old order.
TEST_F(CaptureTest, NoSignalKeepsBuffersQueued)
{
    start(3);
    Capture_testSetSignal(false);
    int index = -1;
    uint32_t ts = 0;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(Capture_dequeueBuffer(h, 33, &index, &ts), -ETIMEDOUT);
    EXPECT_EQ(Capture_queuedCount(h), 3);
    Capture_testSetSignal(true);
    ASSERT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
    EXPECT_EQ(index, 0);
    // An injected failure comes once.
    Capture_testFailNext(CAPTURE_OP_DQBUF, -EIO);
    EXPECT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), -EIO);
    EXPECT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
}

TEST_F(CaptureTest, StandardFollowsTheHostOption)
{
    struct {
        int option;
        uint32_t std;
        int height;
    } rows[] = {{0, CAPTURE_STD_525_60, 480}, {1, CAPTURE_STD_625_50, 576}};
    for (const auto &r : rows) {
        host_options.standard = r.option;
        Capture_Handle c = Capture_open();
        uint32_t std = 0, bpl = 0, size = 0;
        ASSERT_EQ(Capture_queryStandard(c, &std), 0);
        EXPECT_EQ(std, r.std);
        ASSERT_EQ(Capture_setStandard(c, std), 0);
        EXPECT_EQ(Capture_setFormat(c, 720, r.height, &bpl, &size), 0);
        EXPECT_EQ(size, 1440u * r.height);
        Capture_close(c);
    }
}

// The controls on a one-pair picture (U Y0 V Y1), row by row against what
// the decoder would give.
TEST(PictureAdjust, EachControlActsOnItsOwnPart)
{
    struct {
        const char *what;
        PictureControls c;
        uint8_t in[4], out[4];
    } rows[] = {
        {"neutral leaves every byte, even 0 and 255", {}, {0, 255, 128, 16}, {0, 255, 128, 16}},
        {"brightness shifts the luma only", {200, 128, 128, 0}, {100, 50, 160, 200}, {100, 122, 160, 254}},
        {"dark brightness stops at 1", {0, 128, 128, 0}, {128, 100, 128, 16}, {128, 1, 128, 1}},
        {"contrast scales the luma around black", {128, 64, 128, 0}, {128, 216, 128, 16}, {128, 116, 128, 16}},
        {"saturation 0 leaves grey", {128, 128, 0, 0}, {200, 100, 40, 100}, {128, 100, 128, 100}},
        {"saturation 255 doubles the colour", {128, 128, 255, 0}, {148, 100, 118, 100}, {168, 100, 108, 100}},
        {"hue 64 turns a quarter", {128, 128, 128, 64}, {168, 100, 128, 100}, {128, 100, 168, 100}},
        {"hue -128 turns half", {128, 128, 128, -128}, {168, 100, 98, 100}, {88, 100, 158, 100}},
        {"values out of range are clamped", {999, 128, 128, 0}, {128, 16, 128, 16}, {128, 143, 128, 143}},
    };
    for (const auto &r : rows) {
        uint8_t px[4];
        memcpy(px, r.in, 4);
        picture_adjust_uyvy(px, 2, 1, 4, r.c);
        EXPECT_EQ(0, memcmp(px, r.out, 4)) << r.what << ": " << (int)px[0] << " " << (int)px[1] << " "
                                             << (int)px[2] << " " << (int)px[3];
    }
    // The pitch is kept: bytes past a line's pixels are not touched.
    uint8_t two[2][6] = {{128, 50, 128, 50, 7, 7}, {128, 50, 128, 50, 7, 7}};
    picture_adjust_uyvy(&two[0][0], 2, 2, 6, {228, 128, 128, 0});
    for (auto &line : two)
        EXPECT_TRUE(line[1] == 150 && line[3] == 150 && line[4] == 7 && line[5] == 7);
}

// A control set on the device changes the pictures it delivers.
TEST_F(CaptureTest, BrightnessControlMovesTheDeliveredLuma)
{
    start(1);
    // The lowest mean luma of five pictures: the source's white flash lasts
    // three at most, so at least two are ordinary pictures.
    auto mean_luma = [&] {
        double lowest = 255;
        for (int k = 0; k < 5; k++) {
            int index = -1;
            uint32_t ts = 0;
            EXPECT_EQ(Capture_dequeueBuffer(h, 150, &index, &ts), 0);
            uint64_t sum = 0;
            for (size_t i = 1; i < bufs[0].size(); i += 2)
                sum += bufs[0][i];
            EXPECT_EQ(Capture_queueBuffer(h, 0, bufs[0].data(), (uint32_t)bufs[0].size()), 0);
            lowest = std::min(lowest, (double)sum / (double)(bufs[0].size() / 2));
        }
        return lowest;
    };
    double neutral = mean_luma();
    ASSERT_EQ(Capture_setControl(h, CAPTURE_CID_BRIGHTNESS, 200), 0);
    double bright = mean_luma();
    ASSERT_EQ(Capture_setControl(h, CAPTURE_CID_BRIGHTNESS, 40), 0);
    double dark = mean_luma();
    EXPECT_GT(bright, neutral + 40) << neutral;
    EXPECT_LT(dark, neutral - 40) << neutral;
}

TEST_F(CaptureTest, ControlsAndDecoderRegisters)
{
    struct {
        int id, value, result;
    } controls[] = {
        {CAPTURE_CID_BRIGHTNESS, 200, 0}, {CAPTURE_CID_BRIGHTNESS, 256, -ERANGE},
        {CAPTURE_CID_HUE, -128, 0},       {CAPTURE_CID_HUE, 128, -ERANGE},
        {CAPTURE_CID_COUNT, 1, -EINVAL},
    };
    for (const auto &c : controls)
        EXPECT_EQ(Capture_setControl(h, c.id, c.value), c.result) << c.id << " " << c.value;
    int v = 0;
    ASSERT_EQ(Capture_getControl(h, CAPTURE_CID_BRIGHTNESS, &v), 0);
    EXPECT_EQ(v, 200);

    DecoderRegs_reset();
    EXPECT_EQ(Capture_writeRegister(h, 2, 0x5C, 27, 0xF5), 0);
    uint64_t r = 0;
    ASSERT_EQ(Capture_readRegister(h, 2, 0x5C, 27, &r), 0);
    EXPECT_EQ(r, 0xF5u);
    struct {
        const char *what;
        int type, addr;
        uint32_t reg;
        uint64_t value;
    } refused[] = {
        {"another chip address", 2, 0x5D, 27, 1},
        {"another match type", 0, 0x5C, 27, 1},
        {"register past the file", 2, 0x5C, 256, 1},
        {"more than a byte", 2, 0x5C, 27, 0x1F5},
    };
    for (const auto &f : refused)
        EXPECT_EQ(Capture_writeRegister(h, f.type, f.addr, f.reg, f.value), -EINVAL) << f.what;
    ASSERT_EQ(Capture_readRegister(h, 2, 0x5C, 27, &r), 0);
    EXPECT_EQ(r, 0xF5u);
    EXPECT_EQ(DecoderRegs_writeCount(27), 1);
}

TEST(CaptureGraph, EntitiesAndLinks)
{
    int id = 0, type = 0, ccdc = 0;
    for (const char *name : {"tvp5150", "DAVINCI CCDC", "DAVINCI VIDEO CCDC output",
                             "DAVINCI VIDEO RSZ input", "DAVINCI RESIZER",
                             "DAVINCI VIDEO RSZ output", "DAVINCI VIDEO RSZB output"})
        EXPECT_EQ(Capture_findEntity(name, &id, &type), 0) << name;
    EXPECT_EQ(Capture_findEntity("DAVINCI PREVIEWER", &id, &type), -1);
    ASSERT_EQ(Capture_findEntity("tvp5150", &id, &type), 0);
    EXPECT_EQ(type, CAPTURE_ENTITY_SUBDEV);
    ASSERT_EQ(Capture_findEntity("DAVINCI CCDC", &ccdc, &type), 0);
    EXPECT_EQ(Capture_setupLink(id, ccdc), 0);
    EXPECT_EQ(Capture_setupLink(ccdc, id), -1);
}

} // namespace
