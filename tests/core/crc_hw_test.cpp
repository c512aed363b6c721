// CRC check values, timestamp arithmetic across the 32-bit wrap and the
// register window's bounds.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/hw.h"

// Each row holds the MPEG-2 CRC and zlib's CRC-32 of one text. The empty input shows that the
// MPEG-2 variant returns its initial register as is, while zlib's returns 0.
TEST(Crc, CheckValues)
{
    struct Row {
        const char *text;
        uint32_t mpeg2, zlib;
    };
    const Row rows[] = {
        {"abc", 0x9B73448Cu, 0x352441C2u},
        {"123456789", 0x0376E6E7u, 0xCBF43926u}, // the catalogued check values
        {"", 0xFFFFFFFFu, 0x00000000u},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(crc32_mpeg2(r.text, strlen(r.text)), r.mpeg2) << r.text;
        EXPECT_EQ(crc32_progress(r.text, strlen(r.text), nullptr), r.zlib) << r.text;
    }
}

TEST(Crc, MatchesZlibOnLargeInputAndUpdateChains)
{
    std::vector<uint8_t> data(100000);
    // The byte pattern varies along the buffer, so the result does not hinge on repeated bytes.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + (i >> 7));
    EXPECT_EQ(crc32_progress(data.data(), data.size(), nullptr),
              (uint32_t)crc32(0, data.data(), (uInt)data.size()));
    // The chain starts from the same initial register that crc32_mpeg2 uses and splits at an odd
    // offset of 777. Feeding the two parts in turn must match a single pass over the whole buffer.
    uint32_t split = crc32_mpeg2_update(0xFFFFFFFFu, data.data(), 777);
    split = crc32_mpeg2_update(split, data.data() + 777, data.size() - 777);
    EXPECT_EQ(split, crc32_mpeg2(data.data(), data.size()));
}

static int progress_calls;
TEST(Crc, ProgressCallbackEvery4096Bytes)
{
    struct Row {
        size_t len;
        int calls;
    };
    // The callback runs once per started 4096-byte block: 1 byte gives one call, 4097 give two,
    // and an empty input gives none.
    for (Row r : {Row{0, 0}, Row{1, 1}, Row{4096, 1}, Row{4097, 2}, Row{3 * 4096, 3}}) {
        std::vector<uint8_t> data(r.len, 0x5A);
        progress_calls = 0;
        crc32_progress(data.data(), data.size(), [] { progress_calls++; });
        EXPECT_EQ(progress_calls, r.calls) << r.len;
    }
}

TEST(Timestamp, WrapArithmetic)
{
    struct Row {
        uint32_t a, b, diff, add, sub;
    };
    // In each row, ts_sub is plain modulo-2^32 subtraction; for example, 1 - 2 gives 0xFFFFFFFF.
    // ts_diff gives the forward distance from a to b, also across the wrap: from 0xFFFFFFF0 to
    // 0x10 it is 0x20.
    const Row rows[] = {
        {10, 5, 0xFFFFFFFCu, 15, 5},
        {5, 10, 5, 15, 0xFFFFFFFBu},
        {0xFFFFFFFFu, 2, 3, 2, 0xFFFFFFFDu}, // forward across the wrap: plain difference
        {1, 2, 1, 3, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 0x10, 0x20, 1, 0xFFFFFFE0u}, // b just past the wrap
        {0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(ts_diff(r.a, r.b), r.diff) << r.a << " " << r.b;
        EXPECT_EQ(ts_add(r.a, r.b), r.add) << r.a << " " << r.b;
        EXPECT_EQ(ts_sub(r.a, r.b), r.sub) << r.a << " " << r.b;
    }
}

TEST(Timestamp, CounterRunsAt90kHzAcrossTheWrap)
{
    // At 90 kHz, 9000 ticks are 0.1 s. Sleeping 0.2 s therefore has to cross the wrap and gives at
    // least 18000 ticks.
    set_hw_timestamp(0xFFFFFFFFu - 9000); // 0.1 s below the wrap
    uint32_t start = get_hw_timestamp();
    struct timespec ts = {0, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    uint32_t end = get_hw_timestamp();
    EXPECT_LT(end, start) << "the counter must have wrapped";
    uint32_t elapsed = ts_sub(end, start);
    EXPECT_GE(elapsed, 18000u);
    EXPECT_LT(elapsed, 18000u + 90000u); // generous: a loaded machine
    EXPECT_EQ(check_hw_timestamp(), 0);
    // The check holds when the register lies between 90 ticks below and 909 ticks above the
    // timestamp read right after it, with unsigned wrap.
    EXPECT_EQ(reg_read(REG_TIMER_90KHZ) - get_hw_timestamp() + 90u < 1000u, true);
}

TEST(Registers, WindowBoundsAndFields)
{
    reg_map_init();
    // Reads outside the window, just below it, just past its end, or at an unaligned address all
    // return the same fixed value.
    EXPECT_EQ(reg_read(0x20000000u), 0xDEADBEEFu);
    EXPECT_EQ(reg_read(REG_WINDOW_BASE - 4), 0xDEADBEEFu);
    EXPECT_EQ(reg_read(REG_WINDOW_BASE + REG_WINDOW_SIZE), 0xDEADBEEFu);
    EXPECT_EQ(reg_read(REG_WINDOW_BASE + 2), 0xDEADBEEFu) << "unaligned";
    reg_write(REG_WINDOW_BASE + 1, 0x1234); // ignored, must not corrupt the word
    EXPECT_EQ(reg_read(REG_WINDOW_BASE), 0u);

    const uint32_t last = REG_WINDOW_BASE + REG_WINDOW_SIZE - 4;
    reg_write(last, 0xA5A5A5A5u);
    EXPECT_EQ(reg_read(last), 0xA5A5A5A5u);
    // Here an 8-bit field at bit 4 is set to 0x3C. In 0xA5A5A5A5, bits 4 to 11 hold 0x5A, and
    // replacing them gives 0xA5A5A3C5.
    reg_set_field(last, 4, 8, 0x3C);
    EXPECT_EQ(reg_read(last), 0xA5A5A3C5u);
    // A field of width 32 at bit 0 replaces the whole word.
    reg_set_field(last, 0, 32, 7);
    EXPECT_EQ(reg_read(last), 7u);
    reg_set_field(last, 30, 4, 1); // field past bit 31: refused
    EXPECT_EQ(reg_read(last), 7u);
}
