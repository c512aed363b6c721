// File operations between the drives: copy with its space check, progress,
// cancel and recovery from a drive that drops out; delete in and out of a
// batch; rename; hostile names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/fileops.h"
#include "recording/filesys.h"
#include "tests/support/log_count.h"

namespace stdfs = std::filesystem;

namespace {

// Reads the whole file; a missing file yields an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test gets a fresh root with the internal drive's DCIM. progress() records every permille
// value shown, can run a test's on_progress hook mid-operation, and cancels once the value reaches
// cancel_at.
class FileOps : public ::testing::Test {
protected:
    std::string root;
    std::vector<unsigned> shown;
    int cancel_at = -1;          // permille at which the prompt cancels
    std::function<void(unsigned)> on_progress;
    // The lambda captures nothing, so it converts to a plain function pointer; this is passed as
    // its argument.
    FilesysProgress ui{[](void *arg, unsigned p) { return static_cast<FileOps *>(arg)->progress(p); }, this};

    int progress(unsigned p)
    {
        shown.push_back(p);
        if (on_progress)
            on_progress(p);
        // With cancel_at 300, a value of 250 returns 0 and 300 returns -1; with -1 it never
        // cancels.
        return cancel_at >= 0 && (int)p >= cancel_at ? -1 : 0;
    }

    // The host root points at a new mkdtemp directory, and one fileSysTick lets the filesystem
    // code see the prepared drives before any test runs.
    void SetUp() override
    {
        char tmpl[] = "/tmp/r8126-fileops-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
        filesys_reset();
        log_ring_reset();
        fileSysTick();
        stdfs::create_directories(root + "/dev/sda1/DCIM");
    }
    void TearDown() override
    {
        // Restores the waits that DestinationDropsOutAndComesBack and
        // DriveThatNeverReturnsLeavesTheError shorten.
        filesys_copy_set_waits(5, 300);
        stdfs::remove_all(root);
        filesys_reset();
    }
    // A file of n pseudo-random bytes in the internal drive's DCIM.
    std::string make(const char *name, size_t n)
    {
        std::string data(n, '\0');
        // Seeded by the size, so equal sizes give equal contents, and the returned data is what a
        // copy is compared with.
        std::mt19937 rng((unsigned)n);
        for (char &c : data)
            c = (char)rng();
        std::ofstream(root + "/dev/sda1/DCIM/" + name, std::ios::binary) << data;
        return data;
    }
    // Destination path on the external drive.
    std::string ext(const char *name) { return root + "/dev/sdb1/DCIM/" + name; }
};

} // namespace

TEST_F(FileOps, CopiesOfEverySizeMatchAndShowFullProgress)
{
    // Taken from the 1-byte copy and compared with each larger one; n = 0 runs first and skips
    // both the progress and the line-count checks.
    int lines_for_one_byte = 0;
    for (size_t n : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(3u << 20) + 7}) {
        SCOPED_TRACE(n);
        std::string name = "f" + std::to_string(n) + ".mp4";
        std::string data = make(name.c_str(), n);
        shown.clear();
        log_ring_reset();
        EXPECT_EQ(filesys_copy_file(0, name.c_str(), 0, &ui), ERR_FILE_OK);
        EXPECT_EQ(slurp(ext(name.c_str())), data);
        if (n) {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), 1000u);
        }
        // The log says what a person needs: the start, the end and the
        // result, as many lines for 3 MiB as for a byte.
        EXPECT_EQ(log_count("copy /media/int/DCIM/" + name), 1);
        EXPECT_EQ(log_count("Copied " + std::to_string(n) + " bytes"), 1);
        EXPECT_EQ(log_count("success\n"), 1);
        if (n == 1)
            lines_for_one_byte = log_count("\n");
        if (n >= 1)
            EXPECT_EQ(log_count("\n"), lines_for_one_byte);
    }
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0) << "lease released";
}

TEST_F(FileOps, ExistingDestinationIsNeverOverwritten)
{
    make("a.mp4", 5000);
    stdfs::create_directories(root + "/dev/sdb1/DCIM");
    std::ofstream(ext("a.mp4")) << "theirs";
    EXPECT_EQ(filesys_copy_file(0, "a.mp4", 0, nullptr), ERR_FILE_EXISTS);
    EXPECT_EQ(slurp(ext("a.mp4")), "theirs");
    EXPECT_EQ(log_count("ERR_FILE_EXISTS"), 1);
}

TEST_F(FileOps, SpaceCheckAtTheExactBoundary)
{
    const size_t n = 100 * 4096;
    make("big.mp4", n);
    stdfs::create_directories(root + "/dev/sdb1/DCIM");
    // Capacity is counted in 4 KiB clusters of what the drive holds.
    StorageStat st{};
    ASSERT_EQ(storage_statfs("/media/ext", &st), 0);
    storage_set_capacity("ext", n - 4096);
    EXPECT_EQ(filesys_copy_file(0, "big.mp4", 0, nullptr), ERR_NO_SPACE);
    EXPECT_FALSE(stdfs::exists(ext("big.mp4"))) << "nothing written";
    // 409600 is 100 clusters of 4096 and 405504 is 99, one cluster short of the file, so the copy
    // is refused.
    EXPECT_EQ(log_count("free 405504 + dst 0 < size 409600"), 1);
    storage_set_capacity("ext", n);
    EXPECT_EQ(filesys_copy_file(0, "big.mp4", 0, nullptr), ERR_FILE_OK);
}

TEST_F(FileOps, CancelRemovesThePartialFileSoARetryWorks)
{
    // 5 MiB, large enough that progress reaches 300 permille before the copy ends.
    std::string data = make("c.mp4", 5u << 20);
    cancel_at = 300;
    EXPECT_EQ(filesys_copy_file(0, "c.mp4", 0, &ui), ERR_CANCELLED);
    EXPECT_FALSE(stdfs::exists(ext("c.mp4")));
    cancel_at = -1;
    EXPECT_EQ(filesys_copy_file(0, "c.mp4", 0, &ui), ERR_FILE_OK);
    EXPECT_EQ(slurp(ext("c.mp4")), data);
}

TEST_F(FileOps, DestinationDropsOutAndComesBack)
{
    std::string data = make("d.mp4", 12u << 20);
    // Short waits so the recovery runs within the test; the ticker calls fileSysTick every 100 ms
    // so the unplugged drive is found again during the copy.
    filesys_copy_set_waits(2, 20);
    std::atomic<bool> run{true};
    std::thread ticker([&] {
        while (run) {
            fileSysTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    bool pulled = false;
    on_progress = [&](unsigned p) {
        // The drive is pulled once, at a quarter of the way; the log must then show a power cycle
        // and a resume.
        if (!pulled && p >= 250) {
            pulled = true;
            storage_unplug("ext");
        }
    };
    int r = filesys_copy_file(0, "d.mp4", 0, &ui);
    run = false;
    ticker.join();
    EXPECT_EQ(r, ERR_FILE_OK);
    EXPECT_TRUE(pulled);
    EXPECT_EQ(log_count("cycle_power_on_usb_port: 2"), 1);
    EXPECT_EQ(log_count("resuming copy operation at"), 1);
    EXPECT_EQ(slurp(ext("d.mp4")), data);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0) << "read-only again after the copy";
}

TEST_F(FileOps, DriveThatNeverReturnsLeavesTheError)
{
    make("e.mp4", 6u << 20);
    // The drive is removed, not unplugged, each time it is present past 200 permille, so with one
    // short wait the copy ends with ERR_FILE_WRITE.
    filesys_copy_set_waits(1, 1);
    on_progress = [&](unsigned p) {
        if (p >= 200 && storage_device_exists("/dev/sdb1"))
            storage_remove("ext");
    };
    EXPECT_EQ(filesys_copy_file(0, "e.mp4", 0, &ui), ERR_FILE_WRITE);
    EXPECT_EQ(log_count("waiting for drive to come back"), 1);
}

TEST_F(FileOps, CopyNeedsTwoDrives)
{
    make("x.mp4", 10);
    storage_remove("ext");
    fileSysTick();
    // Device 1 is now the SD card; device 0 the internal drive: still two.
    stdfs::create_directories(root + "/dev/mmcblk0p1/DCIM");
    EXPECT_EQ(filesys_copy_file(0, "x.mp4", 0, nullptr), ERR_FILE_OK);
    storage_remove("int");
    fileSysTick();
    EXPECT_EQ(filesys_copy_file(0, "x.mp4", 0, nullptr), -EINVAL) << "SD card onto itself";
    EXPECT_STREQ(filesys_copy_error_name(-EINVAL), "ERR_unexpected");
}

TEST_F(FileOps, DeleteAloneAndInABatch)
{
    make("1.mp4", 10);
    make("2.mp4", 10);
    make("3.mp4", 10);
    EXPECT_EQ(filesys_delete(0, "1.mp4", nullptr), 0);
    EXPECT_FALSE(stdfs::exists(root + "/dev/sda1/DCIM/1.mp4"));
    EXPECT_EQ(filesys_delete(0, "1.mp4", nullptr), -ENOENT);
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);

    // A batch of deletes keeps the internal drive's lease until filesys_multi_finish, and each
    // delete reports progress before it acts.
    filesys_multi_start(0, 0, 2000);
    EXPECT_EQ(filesys_delete(0, "2.mp4", &ui), 0);
    cancel_at = 0;
    EXPECT_EQ(filesys_delete(0, "3.mp4", &ui), -EINTR);
    EXPECT_TRUE(stdfs::exists(root + "/dev/sda1/DCIM/3.mp4")) << "a cancel deletes nothing";
    EXPECT_EQ(storage_mount_rw("/media/int"), 1) << "the batch holds the lease";
    filesys_multi_finish(0);
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    // 0 came from deleting 2.mp4 and 500 from 3.mp4, which the prompt cancelled with -EINTR.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], 0u);
    EXPECT_EQ(shown[1], 500u);
    // A batch without a total shows nothing and never divides by it.
    cancel_at = -1;
    shown.clear();
    filesys_multi_start(0, 0, 0);
    EXPECT_EQ(filesys_delete(0, "3.mp4", &ui), 0);
    filesys_multi_finish(0);
    EXPECT_TRUE(shown.empty());
}

TEST_F(FileOps, Rename)
{
    make("old.mp4", 10);
    make("taken.mp4", 10);
    host_command_log();
    EXPECT_EQ(filesys_rename(0, "old.mp4", "old.mp4"), 0);
    // Renaming onto an existing name fails with -ENOENT and leaves that file's 10 bytes as they
    // were.
    EXPECT_EQ(filesys_rename(0, "old.mp4", "taken.mp4"), -ENOENT);
    EXPECT_EQ(slurp(root + "/dev/sda1/DCIM/taken.mp4").size(), 10u);
    EXPECT_EQ(filesys_rename(0, "old.mp4", "new.mp4"), 0);
    EXPECT_TRUE(stdfs::exists(root + "/dev/sda1/DCIM/new.mp4"));
    EXPECT_EQ(filesys_rename(0, "missing.mp4", "other.mp4"), -1);
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
}

TEST_F(FileOps, HostileNamesAreRefusedEverywhere)
{
    stdfs::create_directories(root + "/dev/sda1/secret");
    std::ofstream(root + "/dev/sda1/secret/keep") << "x";
    // Empty, "..", traversal, a subfolder slash and a newline must each be refused by copy, delete
    // and rename on either side.
    for (const char *bad : {"", "..", "../secret/keep", "DCIM/../secret/keep", "a/b", "x\ny"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(filesys_copy_file(0, bad, 0, nullptr), -EINVAL);
        EXPECT_EQ(filesys_delete(0, bad, nullptr), -EINVAL);
        EXPECT_EQ(filesys_rename(0, bad, "ok.mp4"), -EINVAL);
        EXPECT_EQ(filesys_rename(0, "ok.mp4", bad), -EINVAL);
    }
    std::string long_name(201, 'a');
    EXPECT_EQ(filesys_delete(0, long_name.c_str(), nullptr), -EINVAL);
    // The file outside DCIM must survive every refused name.
    EXPECT_TRUE(stdfs::exists(root + "/dev/sda1/secret/keep"));
}
