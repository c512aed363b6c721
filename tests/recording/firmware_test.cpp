// Firmware update over the host flash image: images made by mkimage are
// checked, written header last and read back; every damaged image is
// refused with its reason and leaves the flash byte for byte; a process
// killed at each step of the write leaves the old image or, after the next
// start, the new one.  Combined images with a Wi-Fi archive, the web upload
// calls, and the firmware date.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/flash.h"
#include "core/quit.h"
#include "core/root_prepare.h"
#include "platform/host.h"
#include "recording/firmware.h"
#include "tests/support/temp_root.h"
#include "tests/support/threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The whole file is returned, or an empty vector when it cannot be opened.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// The header CRC made right again after a field was changed on purpose.
void reseal(Bytes &image)
{
    // The CRC covers the whole 64-byte header, including its own field, so that field must be zero
    // while it is computed.
    memset(image.data() + 4, 0, 4);
    put_be32(image.data() + 4, (uint32_t)crc32(0L, image.data(), 64));
}

// Ustar entry: header with name, size and checksum, data padded to 512.
void tar_add(Bytes &tar, const std::string &name, const Bytes &data, char type = '0',
             unsigned mode = 0644)
{
    // Unlike tar_member, the mode is written as octal from a number, uid, gid and mtime are
    // zeroed, and the version "00" follows the magic.
    uint8_t h[512] = {};
    memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    snprintf(reinterpret_cast<char *>(h + 100), 8, "%07o", mode);
    snprintf(reinterpret_cast<char *>(h + 108), 8, "%07o", 0);
    snprintf(reinterpret_cast<char *>(h + 116), 8, "%07o", 0);
    snprintf(reinterpret_cast<char *>(h + 124), 12, "%011o", (unsigned)data.size());
    snprintf(reinterpret_cast<char *>(h + 136), 12, "%011o", 0);
    h[156] = (uint8_t)type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    // The checksum field counts as eight spaces while the header is summed.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h)
        sum += c;
    snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
    tar.insert(tar.end(), h, h + 512);
    tar.insert(tar.end(), data.begin(), data.end());
    tar.resize((tar.size() + 511) / 512 * 512, 0);
}

// The header checksum at pos made right again after a field was changed.
void tar_reseal(Bytes &tar, size_t pos)
{
    // pos must be the offset of a 512-byte header inside tar.
    uint8_t *h = tar.data() + pos;
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; i++)
        sum += h[i];
    snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
}

void tar_end(Bytes &tar) { tar.resize(tar.size() + 1024, 0); }

class Firmware : public ::testing::Test {
protected:
    // The flash image is the file dev/mtd0 under this root.
    TempRoot tmp{"fw"};
    std::string root = tmp.path();
    std::string flash_path = root + "/dev/mtd0";

    void SetUp() override
    {
        ASSERT_EQ(root_prepare_flash(root), 0);
        board_reset();
        quit_reset();
        firmware_reset_for_tests();
        // mtd_open comes after root_prepare_flash, because the flash file must exist before it is
        // opened.
        ASSERT_EQ(mtd_open(), 0);
    }
    void TearDown() override
    {
        // Any flash worker must be idle before the state is reset and the flash is closed under
        // it.
        firmware_wait_idle(30000);
        firmware_reset_for_tests();
        mtd_close();
        quit_reset();
    }

    // An image of size random bytes named name, made by mkimage.
    Bytes make_image(size_t size, const char *name, unsigned seed = 1)
    {
        Bytes data(size);
        // A fixed linear congruential generator makes the bytes depend only on seed. Different
        // seeds give different images, so no update looks "not needed".
        uint32_t x = seed * 2654435761u + 1;
        for (auto &b : data) {
            x = x * 1103515245u + 12345u;
            b = (uint8_t)(x >> 16);
        }
        std::string in = root + "/data.bin", out = root + "/image.fw";
        write_file(in, data);
        // With -C none the data is stored as is behind the 64-byte header, so 5000 data bytes make
        // 5064.
        std::string cmd = "mkimage -A arm -O linux -T kernel -C none -a 0x80008000 -e 0x80008000 -n '" +
                          std::string(name) + "' -d " + in + " " + out + " >/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0) << "mkimage (u-boot-tools) is needed";
        return read_file(out);
    }

    Bytes kernel_region(size_t n)
    {
        Bytes v(n);
        EXPECT_EQ(mtd_read(v.data(), FLASH_KERNEL, n), (ssize_t)n);
        return v;
    }

    // Flashes a file as the storage menu does; takes the final status the
    // way the update page would, so that the restart wait ends at once.
    std::pair<int, std::string> flash_file(const Bytes &bytes)
    {
        std::string path = root + "/media_file.fw";
        write_file(path, bytes);
        // The [&] capture is valid because result.get() runs before this function returns.
        auto result = std::async(std::launch::async, [&] { return firmware_upload_file(path.c_str()); });
        std::string last;
        // The status is polled every 5 ms, and only the last non-null value is kept.
        while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (const char *s = firmware_get_status())
                last = s;
        }
        int rc = result.get();
        if (const char *s = firmware_get_status())
            last = s;
        return {rc, last};
    }

    // Installs an image as the one already in flash.
    void install(const Bytes &image)
    {
        auto [rc, status] = flash_file(image);
        ASSERT_EQ(rc, 0) << status;
        // The install asked for a restart; that request is cleared so that the test's own update
        // is judged alone.
        quit_reset();
    }
};

TEST_F(Firmware, ImageChecksRefuseEveryDamagedImage)
{
    Bytes good = make_image(5000, "good");
    ASSERT_EQ(good.size(), 5064u);
    // A null return means the image passed.
    EXPECT_EQ(fw_image_check(good, true, nullptr), nullptr);

    struct Case {
        const char *what;
        std::function<Bytes(Bytes)> damage;
        const char *reason;
    } cases[] = {
        {"bad header CRC", [](Bytes b) { b[40] ^= 1; return b; }, "not a valid firmware file"},
        {"bad data CRC", [](Bytes b) { b[1000] ^= 0x80; return b; }, "not a valid firmware file"},
        {"bad magic", [](Bytes b) { b[0] = 0; reseal(b); return b; }, "not a valid firmware file"},
        {"short", [](Bytes b) { b.resize(b.size() - 1); return b; }, "Firmware image truncated"},
        {"longer than its header says", [](Bytes b) { b.push_back(0); return b; },
         "not a valid firmware file"},
        {"header only", [](Bytes b) { b.resize(40); return b; }, "firmware file too small"},
        {"size word beyond any upload", [](Bytes b) { put_be32(b.data() + 12, 0xFFFFFFF0u); reseal(b); return b; },
         "firmware file too large"},
    };
    for (const auto &c : cases) {
        Bytes bad = c.damage(good);
        const char *err = fw_image_check(bad, true, nullptr);
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_STREQ(err, c.reason) << c.what;
    }
}

TEST_F(Firmware, AGoodImageIsWrittenReadBackAndRestarts)
{
    Bytes image = make_image(300000, "new image", 7);
    auto [rc, status] = flash_file(image);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, "Restarting");
    EXPECT_EQ(get_quit_code(), QUIT_REBOOT);
    EXPECT_EQ(kernel_region(image.size()), image);
    // The journal is gone once the write has finished.
    EXPECT_FALSE(std::filesystem::exists(firmware_journal_path())) << "journal dropped after the write";
    // The running image's date comes from the header now in flash.
    board.firmware_time = get_firmware_time();
    FwImageHeader h;
    fw_header_parse(image, &h);
    EXPECT_EQ((uint32_t)board.firmware_time, h.time);
    EXPECT_STRNE(get_firmware_date(), "Firmware invalid");

    // The same image again: nothing to do, no restart.
    quit_reset();
    auto again = flash_file(image);
    EXPECT_EQ(again.first, -1);
    EXPECT_EQ(again.second, "No update needed");
    EXPECT_EQ(get_quit_code(), QUIT_RUN);
}

TEST_F(Firmware, DamagedImagesLeaveTheFlashByteForByte)
{
    install(make_image(70000, "old image", 3));
    // This snapshot is the whole flash file, compared byte for byte after each refused case.
    Bytes before = read_file(flash_path);
    Bytes good = make_image(90000, "new image", 4);
    Bytes hostile_wifi;
    tar_add(hostile_wifi, "Wifi/../../etc/passwd", Bytes(10, 'x'));
    tar_end(hostile_wifi);
    Bytes hostile_combined;
    tar_add(hostile_combined, "r8126.fw", good);
    tar_add(hostile_combined, "wifi_archive.tar", hostile_wifi);
    tar_end(hostile_combined);
    Bytes oversize_entry;
    tar_add(oversize_entry, "r8126.fw", good);
    tar_end(oversize_entry);
    // 07777777 octal is 2097151 bytes, far more than the 90064-byte image entry that follows the
    // header.
    snprintf(reinterpret_cast<char *>(oversize_entry.data() + 124), 12, "%011o", 07777777);
    tar_reseal(oversize_entry, 0);

    struct Case {
        const char *what;
        Bytes bytes;
        const char *reason;
    } cases[] = {
        {"bad header CRC", [&] { Bytes b = good; b[33] ^= 1; return b; }(), "not a valid firmware file"},
        {"bad data CRC", [&] { Bytes b = good; b[5000] ^= 1; return b; }(), "not a valid firmware file"},
        {"short", Bytes(good.begin(), good.end() - 100), "Firmware image truncated"},
        {"tiny", Bytes(good.begin(), good.begin() + 50), "firmware file too small"},
        {"oversize", [&] { Bytes b = good; put_be32(b.data() + 12, FW_REGION_MAX); reseal(b);
                            b.resize(FW_REGION_MAX + 64); return b; }(), "Firmware file too large"},
        {"hostile tar names", hostile_combined, "unsafe names in WiFi archive"},
        {"tar entry size beyond the file", oversize_entry, "not a valid firmware file"},
    };
    for (const auto &c : cases) {
        auto [rc, status] = flash_file(c.bytes);
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(status, c.reason) << c.what;
        EXPECT_EQ(get_quit_code(), QUIT_RUN) << c.what;
        EXPECT_TRUE(read_file(flash_path) == before) << c.what << ": flash changed";
    }
}

TEST_F(Firmware, CombinedImageWritesTheWifiToolsToo)
{
    Bytes image = make_image(40000, "combined", 9);
    Bytes wifi;
    tar_add(wifi, "Wifi/", {}, '5', 0755);
    tar_add(wifi, "Wifi/start.sh", Bytes(3000, 's'), '0', 0755);
    tar_end(wifi);
    Bytes combined;
    // Entry names and order: the image comes first as r8126.fw, then wifi_archive.tar.
    tar_add(combined, "r8126.fw", image);
    tar_add(combined, "wifi_archive.tar", wifi);
    tar_end(combined);
    auto [rc, status] = flash_file(combined);
    EXPECT_EQ(rc, 0) << status;
    EXPECT_EQ(get_quit_code(), QUIT_REBOOT);
    EXPECT_EQ(kernel_region(image.size()), image);
    Bytes back(wifi.size());
    // The Wi-Fi archive is written to its own region and read back byte for byte.
    ASSERT_EQ(mtd_read(back.data(), FLASH_WIFI_ARCHIVE, back.size()), (ssize_t)back.size());
    EXPECT_EQ(back, wifi);

    // Without its second entry the firmware is written, the update is
    // reported as invalid and there is no restart.
    quit_reset();
    Bytes image2 = make_image(40000, "combined 2", 10);
    Bytes lone;
    tar_add(lone, "r8126.fw", image2);
    tar_end(lone);
    auto second = flash_file(lone);
    EXPECT_EQ(second.first, -1);
    EXPECT_EQ(second.second, "not a valid firmware file");
    EXPECT_EQ(get_quit_code(), QUIT_RUN);
    // The kernel region already holds image2, even though the update was refused.
    EXPECT_EQ(kernel_region(image2.size()), image2);
}

TEST_F(Firmware, WebUploadInChunks)
{
    // The thread list is taken before any upload starts, so only threads made by this test are
    // checked at the end.
    auto before = process_threads();
    Bytes image = make_image(200000, "web image", 11);
    // Refusals at the first chunk.
    EXPECT_EQ(firmware_upload_init(image.data(), 10), -1);
    EXPECT_STREQ(firmware_get_status(), "firmware file too small");
    Bytes bad = image;
    bad[20] ^= 1;
    EXPECT_EQ(firmware_upload_init(bad.data(), 4096), -1);
    EXPECT_STREQ(firmware_get_status(), "not a valid firmware file");
    EXPECT_EQ(firmware_upload_active(), 0);

    // A connection that breaks: truncated, nothing kept.
    ASSERT_EQ(firmware_upload_init(image.data(), 4096), 0);
    EXPECT_EQ(firmware_upload_active(), 1);
    ASSERT_EQ(firmware_upload_data(image.data(), 4096), 0);
    // Finishing after far fewer bytes than the header announces reports the image as truncated and
    // ends the upload.
    upload_finish();
    EXPECT_STREQ(firmware_get_status(), "Firmware image truncated");
    EXPECT_EQ(firmware_upload_active(), 0);

    // A whole upload, with a last chunk that runs past the image.
    Bytes body = image;
    // The image is 200064 bytes, and 300 bytes are added. The 7001-byte chunks are 28 full ones
    // and a last chunk of 200364 − 196028 = 4336 bytes.
    body.resize(image.size() + 300, 0xAB);
    ASSERT_EQ(firmware_upload_init(body.data(), 1000), 0);
    for (size_t pos = 0; pos < body.size(); pos += 7001)
        firmware_upload_data(body.data() + pos, std::min<size_t>(7001, body.size() - pos));
    upload_finish();
    const char *text = nullptr;
    // A verdict of 1 means the image was accepted.
    EXPECT_EQ(firmware_wait_verdict(30000, &text), 1);
    std::string last;
    // This polls for at most 3000 × 10 ms for the status to reach "Restarting".
    for (int i = 0; i < 3000 && last != "Restarting"; i++) {
        if (const char *s = firmware_get_status())
            last = s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, "Restarting");
    ASSERT_EQ(firmware_wait_idle(30000), 0);
    EXPECT_EQ(quit_wait(30000), QUIT_REBOOT);
    // The kernel region holds exactly the image, so the 300 trailing bytes are not written.
    EXPECT_EQ(kernel_region(image.size()), image);
    // The shutdown joins the flash threads: the one that found the image
    // truncated and the one that wrote it.
    firmware_stop();
    EXPECT_TRUE(threads_left_since(before).empty());
}

// A child process flashes and is killed at one step; the parent then starts
// like the next boot would.
TEST_F(Firmware, PowerCutAtEveryStepLeavesOldOrNewImage)
{
    Bytes old_image = make_image(150000, "old", 21);
    install(old_image);
    Bytes new_image = make_image(260000, "new", 22);
    std::string path = root + "/new.fw";
    write_file(path, new_image);
    for (int step = 1; step <= 3; step++) {
        SCOPED_TRACE(step);
        // The mtd is closed before fork so that the child opens its own handle.
        mtd_close();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            mtd_open();
            firmware_set_kill_step(step);
            firmware_upload_file(path.c_str());
            // This line is reached only if the kill step did not stop the child, and the check
            // after waitpid then fails.
            _exit(0);
        }
        int wst = 0;
        ASSERT_EQ(waitpid(pid, &wst, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(wst) && WTERMSIG(wst) == SIGKILL) << "the child was cut off";
        // A journal left by the killed child is what lets firmware_recover finish the new image.
        EXPECT_TRUE(std::filesystem::exists(firmware_journal_path()));
        ASSERT_EQ(mtd_open(), 0);
        firmware_reset_for_tests();
        firmware_recover();
        EXPECT_STREQ(firmware_get_status(), "Firmware update completed after an interruption");
        EXPECT_EQ(kernel_region(new_image.size()), new_image);
        EXPECT_FALSE(std::filesystem::exists(firmware_journal_path()));
        // The old image is put back so that each step starts from the same flash.
        install(old_image);
    }

    // Cut off while the image was being staged: the old image stays.
    write_file(firmware_journal_path() + ".tmp", Bytes(1000, 0x55));
    firmware_recover();
    EXPECT_STREQ(firmware_get_status(), "Firmware update was interrupted; the old firmware is kept");
    EXPECT_EQ(kernel_region(old_image.size()), old_image);
    EXPECT_FALSE(std::filesystem::exists(firmware_journal_path() + ".tmp"));

    // A damaged journal is never written.
    Bytes before = read_file(flash_path);
    Bytes journal(20 + new_image.size());
    // The journal layout is 8 bytes of text, three 32-bit words in host order, then the image, so
    // the data starts at 8 + 12 = 20.
    memcpy(journal.data(), "R8FWJRN1", 8);
    uint32_t words[3] = {FLASH_KERNEL, (uint32_t)new_image.size(), 0x12345678u};
    memcpy(journal.data() + 8, words, sizeof words);
    memcpy(journal.data() + 20, new_image.data(), new_image.size());
    write_file(firmware_journal_path(), journal);
    // A journal that fails the check is dropped, and the flash stays byte for byte as before.
    firmware_recover();
    EXPECT_STREQ(firmware_get_status(), "Firmware update was interrupted; the staged image was damaged");
    EXPECT_TRUE(read_file(flash_path) == before);
}

TEST_F(Firmware, WifiToolsAreUnpackedFromFlashAndDroppedByAPlainUpdate)
{
    Bytes wifi;
    tar_add(wifi, "Wifi/", {}, '5', 0755);
    // Mode 04755 carries the set-user bit. The extracted script must end up 0755.
    tar_add(wifi, "Wifi/start.sh", Bytes(70000, 's'), '0', 04755);
    tar_end(wifi);
    // The region is erased before the write so that no old bytes follow the archive.
    ASSERT_EQ(mtd_erase_block(FLASH_WIFI_ARCHIVE, FW_REGION_MAX), 0);
    ASSERT_EQ(mtd_write(wifi.data(), FLASH_WIFI_ARCHIVE, wifi.size()), (ssize_t)wifi.size());
    EXPECT_EQ(extract_wifi_from_flash(), 1);
    std::string script = root + "/Wifi/start.sh";
    EXPECT_EQ(read_file(script), Bytes(70000, 's'));
    EXPECT_EQ(std::filesystem::status(script).permissions(), std::filesystem::perms(0755))
        << "no set-user bit";

    // With the tools from flash, a plain update erases their archive so that
    // the next start runs without them; the same image again still counts.
    Bytes image = make_image(5000, "with tools", 31);
    install(image);
    // Only the first 512 bytes (the folder header) are written back into the region that the
    // install erased.
    EXPECT_EQ(mtd_write(wifi.data(), FLASH_WIFI_ARCHIVE, 512), 512);
    auto [rc, status] = flash_file(image);
    EXPECT_EQ(rc, 0) << status;
    EXPECT_EQ(get_quit_code(), QUIT_REBOOT);
    uint8_t head[5];
    ASSERT_EQ(mtd_read(head, FLASH_WIFI_ARCHIVE, 5), 5);
    // Five 0xff bytes at the start show that the region was erased again.
    EXPECT_EQ(Bytes(head, head + 5), Bytes(5, 0xff));

    // Members that leave the folder, and damaged archives, install nothing.
    struct Case {
        const char *what;
        std::string name;
        char type;
        size_t size;
    } cases[] = {
        {"dot-dot", "Wifi/../escape.sh", '0', 10},
        {"outside the folder", "Wifi/../../etc/x", '0', 10},
        {"a link", "Wifi/link", '2', 0},
        {"size past the region", "Wifi/huge", '0', 10},
    };
    for (const auto &c : cases) {
        Bytes bad;
        tar_add(bad, "Wifi/", {}, '5', 0755);
        tar_add(bad, c.name, Bytes(c.size, 'x'), c.type);
        tar_end(bad);
        if (std::string(c.what) == "size past the region") {
            // The second header starts at 512. 077777777 octal is 16777215 bytes, and after
            // resealing only the size is wrong.
            snprintf(reinterpret_cast<char *>(bad.data() + 512 + 124), 12, "%011o", 077777777);
            tar_reseal(bad, 512);
        }
        ASSERT_EQ(mtd_erase_block(FLASH_WIFI_ARCHIVE, FW_REGION_MAX), 0);
        ASSERT_EQ(mtd_write(bad.data(), FLASH_WIFI_ARCHIVE, bad.size()), (ssize_t)bad.size());
        EXPECT_EQ(extract_wifi_from_flash(), 0) << c.what;
        // A refused archive leaves no file above the root and no link inside Wifi.
        EXPECT_FALSE(std::filesystem::exists(root + "/escape.sh")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(root + "/Wifi/link")) << c.what;
    }
}

TEST_F(Firmware, ANewRootHoldsASoundImageOfTheRunningBuild)
{
    // A new root's kernel region holds a header whose CRCs hold over header and data. Its time
    // equals host_program_time and is nonzero.
    Bytes head = kernel_region(FW_HEADER_SIZE);
    FwImageHeader h;
    ASSERT_EQ(fw_header_parse(head, &h), 0);
    ASSERT_EQ(h.magic, FW_MAGIC);
    EXPECT_EQ(fw_image_check(kernel_region(FW_HEADER_SIZE + h.data_size), true, nullptr), nullptr)
        << "header and data CRCs hold";
    EXPECT_EQ(h.time, host_program_time());
    EXPECT_NE(h.time, 0u);
    board.firmware_time = get_firmware_time();
    EXPECT_STRNE(get_firmware_date(), "Firmware invalid");
}

TEST_F(Firmware, ErasedKernelFallsBackToTheAlternateImageDate)
{
    // With the kernel region erased, the firmware time is read from the header of the image
    // written in the Wi-Fi archive region.
    ASSERT_EQ(mtd_erase_block(FLASH_KERNEL, FW_REGION_MAX), 0);
    Bytes alt = make_image(1000, "alternate", 5);
    ASSERT_EQ(mtd_write(alt.data(), FLASH_WIFI_ARCHIVE, alt.size()), (ssize_t)alt.size());
    FwImageHeader h;
    fw_header_parse(alt, &h);
    EXPECT_EQ((uint32_t)get_firmware_time(), h.time);
    // A firmware time of -1 gives the text "Firmware invalid".
    board.firmware_time = -1;
    EXPECT_STREQ(get_firmware_date(), "Firmware invalid");
}

} // namespace
