// New root folders: an erased 16 MiB flash image seeded with what the factory
// writes (boot-loader word, board information with the model, the firmware
// the board runs; the serial number stays erased so it can be set once), and
// the web content.

#include "core/root_prepare.h"

#include <cstring>
#include <filesystem>

#include "core/board.h"
#include "platform/bytes.h"
#include "core/crc.h"
#include "core/flash.h"
#include "platform/host.h"
#include "platform/mtd.h"
#include "platform/storage.h"

namespace fs = std::filesystem;

namespace {

// The image of the running build in the kernel region, as a board leaves
// the factory with its firmware in flash: a legacy image header (the build
// time, the data's size and CRC, its own CRC) and a short text as its data.
// The System page then shows the running firmware's date, and an upload of
// another image replaces it like any other.
bool put_running_image(int fd)
{
    char data[64];
    int n = snprintf(data, sizeof data, "r8126 firmware, build %d\n", BOARD_BUILD_NUMBER);
    uint8_t h[64] = {};
    bytes_wb32(h + 0, 0x27051956u);                              // magic
    bytes_wb32(h + 8, host_program_time());                      // image time
    bytes_wb32(h + 12, (uint32_t)n);                             // data size
    bytes_wb32(h + 16, 0x80008000u);                             // load address
    bytes_wb32(h + 20, 0x80008000u);                             // entry point
    bytes_wb32(h + 24, crc32_progress(data, (size_t)n, nullptr)); // data CRC
    h[28] = 5;                                                 // OS: Linux
    h[29] = 2;                                                 // architecture: ARM
    h[30] = 2;                                                 // type: kernel
    h[31] = 0;                                                 // not compressed
    snprintf((char *)h + 32, 32, "r8126 build %d", BOARD_BUILD_NUMBER);
    bytes_wb32(h + 4, crc32_progress(h, sizeof h, nullptr));     // header CRC
    return mtd_dev_pwrite(fd, data, (size_t)n, FLASH_KERNEL + sizeof h) == n &&
           mtd_dev_pwrite(fd, h, sizeof h, FLASH_KERNEL) == (ssize_t)sizeof h;
}

} // namespace

int root_prepare_flash(const std::string &root)
{
    std::string path = root + "/dev/mtd0";
    std::error_code ec;
    fs::create_directories(root + "/dev", ec);
    if (mtd_dev_create(path) != 0)
        return -1;
    int fd = mtd_dev_open(path);
    if (fd < 0)
        return -1;
    auto put32 = [&](uint32_t off, uint32_t v) {
        uint8_t w[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        return mtd_dev_pwrite(fd, w, 4, off) == 4;
    };
    bool ok = put32(FLASH_BOOTLOADER_VERSION, BOOTLOADER_NO_VERSION) &&
              put32(FLASH_BOARD_INFO, BOARD_MODEL_NUMBER) && put_running_image(fd);
    mtd_dev_close(fd);
    return ok ? 0 : -1;
}

int root_prepare_web(const std::string &root)
{
    std::error_code ec;
    fs::path dst = fs::path(root) / "usr/html";
    fs::create_directories(dst, ec);
#ifdef R8126_WWW_DIR
    if (fs::is_directory(R8126_WWW_DIR))
        fs::copy(R8126_WWW_DIR, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
#endif
    return ec ? -1 : 0;
}

void root_prepare_register(void)
{
    host_add_prepare_step("flash", root_prepare_flash);
    host_add_prepare_step("web content", root_prepare_web);
    host_add_prepare_step("storage", storage_prepare_root);
    storage_register_commands();
}
