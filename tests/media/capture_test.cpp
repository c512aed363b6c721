// The capture loop's own rules: the standard chosen for each setting, the
// decoder settings written as read-modify-write of their register bits, and
// the frame divisor that paces each encoder without shifting its pattern.
#include <gtest/gtest.h>

#include <vector>

#include "core/board.h"
#include "core/params.h"
#include "media/capture.h"
#include "platform/capture.h"
#include "platform/decoder_regs.h"

namespace {

TEST(CaptureSteps, StandardChoice)
{
    struct {
        uint8_t setting;
        uint32_t detected;
        uint32_t std;
        uint8_t fixed;
    } rows[] = {
        {5, CAPTURE_STD_625_50, CAPTURE_STD_525_60, 5},
        {6, CAPTURE_STD_525_60, CAPTURE_STD_625_50, 6},
        {0, 0xF900, CAPTURE_STD_525_60, 0},
        {0, 0xFF06FF, CAPTURE_STD_625_50, 0},
        {0, CAPTURE_STD_625_50, CAPTURE_STD_625_50, 0},
        {3, CAPTURE_STD_525_60, CAPTURE_STD_525_60, 0}, // fixed to auto
        {200, CAPTURE_STD_625_50, CAPTURE_STD_625_50, 0},
    };
    for (const auto &r : rows) {
        uint8_t setting = r.setting;
        EXPECT_EQ(capture_choose_standard(&setting, r.detected), r.std) << (int)r.setting;
        EXPECT_EQ(setting, r.fixed) << (int)r.setting;
    }
}

int rd(uint32_t reg, uint64_t *v)
{
    return DecoderRegs_read(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, v);
}
int wr(uint32_t reg, uint64_t v)
{
    return DecoderRegs_write(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, v);
}
uint64_t reg(uint32_t r)
{
    uint64_t v = 0;
    rd(r, &v);
    return v;
}

// Order of values: chroma, luma, comb, auto gain, auto brightness, colour killer.
TEST(CaptureSteps, DecoderSettingsTouchOnlyTheirBits)
{
    struct {
        const char *what;
        uint8_t before[4]; // registers 27, 14, 26, 1 before
        uint8_t before6;
        int values[6];
        uint8_t after[4];
        uint8_t after6;
    } rows[] = {
        {"all zero into set registers", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0, 0, 0, 0, 0, 0},
         {0xF8, 0xFC, 0xF3, 0xF0}, 0x1F}, // bit 7 of register 6 is neither kept nor written
        {"top values into clear registers", {0, 0, 0, 0}, 0, {7, 3, 3, 3, 3, 3},
         {0x07, 0x03, 0x0C, 0x0F}, 0x60},
        {"gain and brightness share register 1", {0, 0, 0, 0x80}, 0, {0, 0, 0, 2, 1, 0},
         {0, 0, 0, 0x86}, 0},
        {"values wider than their bits are cut", {0x50, 0x50, 0x50, 0x50}, 0x05,
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF}, {0x57, 0x53, 0x5C, 0x53}, 0x65},
    };
    for (const auto &r : rows) {
        DecoderRegs_reset();
        wr(27, r.before[0]);
        wr(14, r.before[1]);
        wr(26, r.before[2]);
        wr(1, r.before[3]);
        wr(6, r.before6);
        int last[6] = {-1, -1, -1, -1, -1, -1};
        capture_apply_decoder_settings(r.values, last, rd, wr);
        EXPECT_EQ(reg(27), r.after[0]) << r.what;
        EXPECT_EQ(reg(14), r.after[1]) << r.what;
        EXPECT_EQ(reg(26), r.after[2]) << r.what;
        EXPECT_EQ(reg(1), r.after[3]) << r.what;
        EXPECT_EQ(reg(6), r.after6) << r.what;
        // Unchanged settings are not written again.
        int before = DecoderRegs_writeCount(27);
        capture_apply_decoder_settings(r.values, last, rd, wr);
        EXPECT_EQ(DecoderRegs_writeCount(27), before) << r.what;
    }
}

TEST(CaptureSteps, DecoderValuesFromSettings)
{
    ParamBlock p{};
    p.Capture_ChromaFilter = 1, p.Capture_LumaFilter = 2, p.Capture_CombFilter = 3;
    p.Capture_AutoGain = 1, p.Capture_AutoBrightness = 2, p.Capture_ColorKiller = 3;
    int v[6];
    capture_decoder_values(&p, v);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

// Pictures given to one encoder over a run of passes: '1' taken, '.' not;
// the free pattern says when the encoder had a buffer waiting.
TEST(CaptureSteps, FrameDivisor)
{
    struct {
        int divisor;
        const char *free; // per pass: 'y' a buffer is waiting
        const char *taken;
    } rows[] = {
        {1, "yyyyyy", "111111"},
        {0, "yyyy", "1111"}, // 0 counts as 1
        {2, "yyyyyyyy", "1.1.1.1."},
        {3, "yyyyyyy", "1..1..1"},
        {2, "yn.yyyyy", "1..1.1.1"},  // a busy encoder waits at 0, then the pattern goes on
        {2, "nnnyyy", "...1.1"},
    };
    for (const auto &r : rows) {
        FrameDivisor d{0};
        std::string got;
        for (const char *c = r.free; *c; c++) {
            bool take = frame_divisor_due(&d) && *c == 'y';
            got += take ? '1' : '.';
            frame_divisor_advance(&d, r.divisor, take);
        }
        EXPECT_EQ(got, r.taken) << "divisor " << r.divisor << " free " << r.free;
    }
}

} // namespace

namespace {

// Pictures missing between two captured ones, from their 90 kHz stamps: a
// gap of n periods holds n - 1, with half a period of jitter either way, and
// the counter may wrap between them.
TEST(CaptureSteps, MissingPicturesBetweenStamps)
{
    EXPECT_EQ(capture_period_ticks(29970, 1), 3003u);
    EXPECT_EQ(capture_period_ticks(25000, 1), 3600u);
    EXPECT_EQ(capture_period_ticks(29970, 3), 9009u);
    EXPECT_EQ(capture_period_ticks(0, 1), 0u);
    struct {
        uint32_t prev, ts, period, missing;
    } rows[] = {
        {1000, 1000 + 3003, 3003, 0},
        {1000, 1000 + 3003 + 1400, 3003, 0},        // late, but the next picture
        {1000, 1000 + 2 * 3003, 3003, 1},
        {1000, 1000 + 3 * 3003 - 1400, 3003, 2},
        {0xFFFFF000u, 0xFFFFF000u + 4 * 3600, 3600, 3}, // across the wrap
        {5000, 4000, 3003, 0},                          // backwards
        {1000, 1000 + 9 * 9009, 9009, 8},               // a divisor of 3
        {1000, 1000 + 10 * 3003, 0, 0},                 // no rate yet
    };
    for (const auto &r : rows)
        EXPECT_EQ(capture_missing_between(r.prev, r.ts, r.period), r.missing)
            << r.prev << " -> " << r.ts << " / " << r.period;
}

} // namespace
