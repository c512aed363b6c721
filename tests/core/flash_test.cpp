// Flash over the host NOR image: bit-clearing writes, block erase rounding,
// bounds, the board information and the once-only serial number.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/flash.h"
#include "core/root_prepare.h"
#include "platform/host.h"
#include "tests/support/temp_root.h"

namespace {

// SetUp prepares the flash image in the temporary root before board_reset and mtd_open, so every
// test starts on a fresh image; TearDown closes the device after each test.
class FlashTest : public ::testing::Test {
protected:
    // tmp is declared before root, so it is built first and root can take its path.
    TempRoot tmp{"flash"};
    std::string root = tmp.path();
    void SetUp() override
    {
        ASSERT_EQ(root_prepare_flash(root), 0);
        board_reset();
        ASSERT_EQ(mtd_open(), 0);
    }
    void TearDown() override { mtd_close(); }
    // Reads n bytes at off; a short read is recorded as a failure without stopping the test.
    std::vector<uint8_t> read(uint32_t off, size_t n)
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(mtd_read(v.data(), off, n), (ssize_t)n);
        return v;
    }
};

} // namespace

TEST_F(FlashTest, NorWritesOnlyClearBits)
{
    // Erased NOR reads 0xFF, and each write ANDs into it: 0xF0 & 0x0F gives 0x00, while 0x3C &
    // 0xFF keeps 0x3C.
    EXPECT_EQ(read(0x100000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    uint8_t a[2] = {0xF0, 0x3C};
    ASSERT_EQ(mtd_write(a, 0x100000, 2), 2);
    uint8_t b[2] = {0x0F, 0xFF};
    ASSERT_EQ(mtd_write(b, 0x100000, 2), 2);
    EXPECT_EQ(read(0x100000, 2), (std::vector<uint8_t>{0x00, 0x3C}));
}

TEST_F(FlashTest, EraseCoversWholeBlocks)
{
    struct Row {
        uint32_t offset;
        size_t length;
        uint32_t first, end; // erased [first, end)
    };
    // Offset 0x20001 with length 1 lies in the block at 0x20000, so [0x20000, 0x40000) is erased;
    // 0x3FFFF with length 2 crosses into the next block, so two blocks go.
    const Row rows[] = {
        {0x20001, 1, 0x20000, 0x40000},
        {0x3FFFF, 2, 0x20000, 0x60000},
        {0x80000, 0x20000, 0x80000, 0xA0000},
    };
    for (const Row &r : rows) {
        // Zeros programmed over 0x20000 to 0xA0000 before each row make the erased span show as
        // 0xFF against 0x00 around it.
        std::vector<uint8_t> zeros(0x80000, 0);
        ASSERT_EQ(mtd_write(zeros.data(), 0x20000, zeros.size()), (ssize_t)zeros.size());
        ASSERT_EQ(mtd_erase_block(r.offset, r.length), 0);
        std::vector<uint8_t> v = read(0x20000, 0x80000);
        for (uint32_t i = 0; i < v.size(); i++) {
            uint32_t addr = 0x20000 + i;
            uint8_t want = (addr >= r.first && addr < r.end) ? 0xFF : 0x00;
            ASSERT_EQ(v[i], want) << std::hex << r.offset << " at " << addr;
        }
    }
}

TEST_F(FlashTest, OutOfRangeIsRefused)
{
    uint8_t b[8] = {};
    // An access that runs past FLASH_SIZE by only four bytes is refused as a whole, with a
    // negative result.
    EXPECT_LT(mtd_read(b, FLASH_SIZE - 4, 8), 0);
    EXPECT_LT(mtd_write(b, FLASH_SIZE - 4, 8), 0);
    EXPECT_LT(mtd_erase_block(FLASH_SIZE, 1), 0);
}

TEST_F(FlashTest, BoardInformationAndBootloaderVersion)
{
    ASSERT_EQ(flash_read_board_info(), 0);
    // Board info bytes 0 and 1 hold the model number, low byte first.
    EXPECT_EQ(board.board_info[0] | board.board_info[1] << 8, BOARD_MODEL_NUMBER);
    EXPECT_EQ(board.serial_number, 0u) << "an erased serial counts as none";
    EXPECT_EQ(get_bootloader_version(), 0x10000u) << "no stored version reads as 1.0.0";
}

TEST_F(FlashTest, SerialNumberIsSetOnceAndBounded)
{
    ASSERT_EQ(flash_read_board_info(), 0);
    EXPECT_EQ(set_serial_number(0), nullptr) << "none set, none given: unchanged";
    EXPECT_EQ(board.serial_number, 0u);
    EXPECT_STREQ(set_serial_number(1000000), "Invalid serial number");
    EXPECT_EQ(set_serial_number(123456), nullptr);
    EXPECT_STREQ(set_serial_number(5), "Cannot change serial number");
    EXPECT_STREQ(set_serial_number(0), "Cannot change serial number");
    EXPECT_EQ(set_serial_number(123456), nullptr) << "the same number saved back";
    // Clearing the value in memory makes the next read prove that the number came from flash.
    board.serial_number = 0;
    ASSERT_EQ(flash_read_board_info(), 0);
    EXPECT_EQ(board.serial_number, 123456u) << "read back from flash";
    // A second write over programmed flash would AND the bits: refused, not stored.
    board.serial_number = 0;
    EXPECT_STREQ(set_serial_number(654321), "Invalid serial number");
    ASSERT_EQ(flash_read_board_info(), 0);
    EXPECT_EQ(board.serial_number, 123456u & 654321u);
}

TEST_F(FlashTest, ConcurrentReadersAndWritersKeepTheirOffsets)
{
    // Threads sharing the one descriptor each write their own block and read
    // it back: positional access never mixes up offsets.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &bad] {
            // Each thread uses its own erase block from 0x200000, so one thread's erase never
            // wipes another's data.
            uint32_t base = 0x200000 + t * FLASH_ERASE_BLOCK;
            for (int round = 0; round < 50; round++) {
                mtd_erase_block(base, 1);
                // The fill t*16 + round%16 differs between threads and changes each round, so
                // bytes from another thread or an earlier round show as a mismatch.
                std::vector<uint8_t> v(256, (uint8_t)(t * 16 + round % 16));
                mtd_write(v.data(), base + 512, v.size());
                std::vector<uint8_t> back(256);
                mtd_read(back.data(), base + 512, back.size());
                // bad is atomic because all four threads count into it.
                if (back != v)
                    bad++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}
