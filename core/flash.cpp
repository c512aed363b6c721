// Flash access over /dev/mtd0: read, write and erase by offset, the board
// information and the serial number.  Every access is positional (pread and
// pwrite), so threads sharing the one descriptor never race on its position.

#include "core/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "platform/bytes.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/mtd.h"

namespace {
int mtd_fd = -1;
std::mutex mtd_serial_lock;

} // namespace

int mtd_open(void)
{
    if (mtd_fd >= 0)
        return 0;
    mtd_fd = mtd_dev_open(host_path("/dev/mtd0"));
    if (mtd_fd < 0) {
        perror("open /dev/mtd0");
        return -1;
    }
    uint8_t w[4];
    board.bootloader_version = 0;
    if (mtd_read(w, FLASH_BOOTLOADER_VERSION, 4) == 4)
        board.bootloader_version = bytes_rl32(w);
    return 0;
}

void mtd_close(void)
{
    mtd_dev_close(mtd_fd);
    mtd_fd = -1;
}

ssize_t mtd_read(void *buffer, uint32_t offset, size_t length)
{
    if (mtd_fd < 0)
        return -1;
    return mtd_dev_pread(mtd_fd, buffer, length, offset);
}

ssize_t mtd_write(const void *buffer, uint32_t offset, size_t length)
{
    if (mtd_fd < 0)
        return -1;
    ssize_t r = mtd_dev_pwrite(mtd_fd, buffer, length, offset);
    if (r < 0) {
        perror("write");
        log_printf("%s: write returned %d  offset=%u len=%zu\n", __func__, (int)r, offset, length);
    }
    return r;
}

int mtd_erase_block(uint32_t offset, size_t length)
{
    if (mtd_fd < 0)
        return -1;
    uint32_t start = offset & ~(FLASH_ERASE_BLOCK - 1);
    uint64_t end = (uint64_t)offset + length;
    end = (end + FLASH_ERASE_BLOCK - 1) & ~(uint64_t)(FLASH_ERASE_BLOCK - 1);
    if (end == start)
        end = start + FLASH_ERASE_BLOCK; // a zero-length request still names a block
    int r = mtd_dev_erase(mtd_fd, start, (uint32_t)(end - start));
    if (r < 0) {
        r = -errno;
        log_printf("%s: ioctl MEMERASE returned %d  offset=%u\n", __func__, r, offset);
    }
    return r;
}

int mtd_sync(void)
{
    if (mtd_fd < 0)
        return -1;
    if (mtd_dev_sync(mtd_fd) < 0) {
        int r = -errno;
        log_printf("%s: fdatasync returned %d\n", __func__, r);
        return r;
    }
    return 0;
}

int flash_read_board_info(void)
{
    if (mtd_read(board.board_info, FLASH_BOARD_INFO, sizeof board.board_info) != (ssize_t)sizeof board.board_info)
        return -1;
    int32_t serial = (int32_t)bytes_rl32(board.board_info + 12);
    board.serial_number = serial < 0 ? 0 : (uint32_t)serial;
    return 0;
}

uint32_t get_bootloader_version(void)
{
    return board.bootloader_version == BOOTLOADER_NO_VERSION ? 0x10000u : board.bootloader_version;
}

const char *set_serial_number(uint32_t number)
{
    std::lock_guard<std::mutex> g(mtd_serial_lock);
    // The number the board has (0 when none is set) saved back unchanged,
    // as a form shows it: nothing to write.
    if (number == board.serial_number)
        return nullptr;
    if (board.serial_number != 0)
        return "Cannot change serial number";
    if (number == 0 || number > SERIAL_NUMBER_MAX)
        return "Invalid serial number";
    uint8_t w[4] = {(uint8_t)number, (uint8_t)(number >> 8), (uint8_t)(number >> 16), (uint8_t)(number >> 24)};
    if (mtd_write(w, FLASH_SERIAL_NUMBER, 4) != 4)
        return "Invalid serial number";
    // NOR programming only clears bits: what reads back is what the board has.
    uint8_t back[4];
    if (mtd_read(back, FLASH_SERIAL_NUMBER, 4) != 4 || bytes_rl32(back) != number)
        return "Invalid serial number";
    board.serial_number = number;
    memcpy(board.board_info + 12, w, 4);
    return nullptr;
}
