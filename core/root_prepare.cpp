// New root folders: an erased 16 MiB flash image seeded with what the factory
// writes (boot-loader word, board information with the model; the serial
// number stays erased so it can be set once), and the web content.

#include "core/root_prepare.h"

#include <filesystem>

#include "core/board.h"
#include "core/flash.h"
#include "platform/host.h"
#include "platform/mtd.h"
#include "platform/storage.h"

namespace fs = std::filesystem;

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
              put32(FLASH_BOARD_INFO, BOARD_MODEL_NUMBER);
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
