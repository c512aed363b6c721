// Storage manager: device mapping, mounting through the host's mount, leases,
// batches, the tick's detection of insertion and removal, failed mounts, a
// drive's wrong free count, the repair of cut-off recordings on the drives
// it mounts, rescue files, name checks and the tar check of the Wi-Fi
// archive.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "container/mp4.h"
#include "recording/record.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"
#include "tests/support/ts_fixture.h"
#include "tests/support/log_count.h"

namespace stdfs = std::filesystem;

namespace {

// Each test gets a new temporary root that the host layer treats as the board's filesystem. SetUp
// fills it with the SD card and both USB drives and clears the storage rows and the log ring. It
// zeroes the two recording parameters so that a tick never arms the auto-record countdown unless a
// test asks for it.
class Filesys : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/r8126-filesys-XXXXXX";
        root = mkdtemp(tmpl);
        // Board paths resolve under this directory: "/dev/sda1/x" written by write() is the file
        // that later shows as /media/int/x once the internal drive is mounted.
        host_options.root = root;
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
        // fs is global and outlives a test, so rows mounted by the previous test are cleared
        // before this one ticks.
        filesys_reset();
        log_ring_reset();
        // StartMode 0 keeps fileSysTick from arming the auto-record countdown;
        // AutoRecordCountdownByStorageDevice sets it to 1 and restores it.
        board.params.Recording.StartMode = 0;
        board.params.Recording.StorageDevice = 0;
    }
    void TearDown() override
    {
        // The files go first and the rows are reset after, so no row is left pointing at a removed
        // directory for the next test.
        stdfs::remove_all(root);
        filesys_reset();
    }
    // Both readers take FilesysLock, the same lock the tests hold around lease calls, so fs[row]
    // is never read halfway through a change.
    int rw(int row) { FilesysLock g; return fs[row].rw; }
    bool mounted(int row) { FilesysLock g; return fs[row].mnt != nullptr; }
    void write(const std::string &board_path, const std::string &text)
    {
        // The temporary stream flushes and closes at the end of this statement, so the file is
        // complete when the next line reads it.
        std::ofstream(root + board_path) << text;
    }
};

} // namespace

TEST_F(Filesys, NewRootMountsAllThreeRowsReadOnly)
{
    // A single tick is enough to find and mount all three rows. Row 0 is the SD card, row 1 is
    // /dev/sda1 on port 3, and row 2 is /dev/sdb1.
    fileSysTick();
    EXPECT_TRUE(mounted(0));
    EXPECT_TRUE(mounted(1));
    EXPECT_TRUE(mounted(2));
    EXPECT_STREQ(fs[1].dev, "/dev/sda1");
    EXPECT_EQ(fs[1].port, 3);
    EXPECT_STREQ(fs[2].dev, "/dev/sdb1");
    // storage_mount_rw returns 0 for a read-only mount, so every row starts read-only.
    for (int row = 0; row < 3; row++)
        EXPECT_EQ(storage_mount_rw(filesys_mount_point(row)), 0) << row;
    // Only rows 1 and 2 count as USB, so the count is 2 and not 3.
    EXPECT_EQ(filesys_usb_count(), 2);
    EXPECT_NE(filesys_total_bytes(0), FILESYS_UNKNOWN);
    // Insertion events carry the logical device number and not the row: device 0 is row 1 and
    // device 1 is row 2. Each is posted exactly once.
    EXPECT_EQ(log_count("filesys_event: device=0 event=0"), 1);
    EXPECT_EQ(log_count("filesys_event: device=1 event=0"), 1);
}

TEST_F(Filesys, LogicalDevicesFallBackToTheSdCard)
{
    storage_remove("int");
    storage_remove("ext");
    fileSysTick();
    // With both USB drives gone, logical devices 0 and 1 fall back to row 0 (the SD card). Device
    // 2 has no row, so the result is -1.
    EXPECT_EQ(filesys_device_to_row(0), 0);
    EXPECT_EQ(filesys_device_to_row(1), 0);
    EXPECT_EQ(filesys_device_to_row(2), -1);
    EXPECT_EQ(filesys_present(0), 1);
    EXPECT_EQ(filesys_present(1), 1);
    // A device number outside the known range reads as not present; it does not fail.
    EXPECT_EQ(filesys_present(5), 0);
    EXPECT_EQ(filesys_usb_count(), 0);
    // The caller owns the returned string and must free it. The path is the SD mount point plus
    // the default record directory name.
    char *dir = filesys_get_record_dir(1);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, "/media/mmc/DCIM");
    free(dir);
}

TEST_F(Filesys, RemovalAndReinsertionOfEachDrive)
{
    fileSysTick();
    storage_remove("int");
    // Removal unmounts row 1 and posts event 1 for logical device 0. The device then maps to row 0
    // until the drive comes back.
    fileSysTick();
    EXPECT_FALSE(mounted(1));
    EXPECT_EQ(log_count("filesys_event: device=0 event=1"), 1);
    EXPECT_EQ(filesys_device_to_row(0), 0) << "the SD card stands in";
    storage_insert("int");
    fileSysTick();
    EXPECT_TRUE(mounted(1));
    EXPECT_EQ(filesys_device_to_row(0), 1);
    // The external drive becomes row 2 whatever happened to the internal one.
    storage_remove("ext");
    fileSysTick();
    storage_insert("ext");
    fileSysTick();
    EXPECT_EQ(filesys_device_to_row(1), 2);
}

// Leases are counted in fs[row].refs, and logical device 0 uses fs[1]. Only the first acquire
// remounts read-write and only the last release remounts read-only. The tests always make lease
// calls under FilesysLock.
TEST_F(Filesys, NestedLeasesRemountOnceAndReleaseAtZeroDoesNotWrap)
{
    fileSysTick();
    host_command_log(); // older entries are not looked at
    {
        FilesysLock g;
        filesys_acquire_rw(0);
        filesys_acquire_rw(0);
    }
    // storage_mount_rw returns 1 while the mount is read-write.
    EXPECT_EQ(storage_mount_rw("/media/int"), 1);
    {
        FilesysLock g;
        filesys_release_rw(0);
    }
    EXPECT_EQ(storage_mount_rw("/media/int"), 1) << "one lease still held";
    {
        FilesysLock g;
        filesys_release_rw(0);
        filesys_release_rw(0); // one too many
        // refs is unsigned (0u). A release at zero leaves it at 0; if it wrapped to its largest
        // value, the next acquire would see a held lease and skip the remount.
        EXPECT_EQ(fs[1].refs, 0u);
    }
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    {
        FilesysLock g;
        filesys_acquire_rw(0);
    }
    EXPECT_EQ(storage_mount_rw("/media/int"), 1) << "a wrapped count would skip the remount";
}

// A lease held on logical device 1 outlives an unplug. When the drive comes back, the tick mounts
// it straight read-write (rw == 1) because refs is still nonzero.
TEST_F(Filesys, DriveBackWhileLeasedIsMountedReadWrite)
{
    fileSysTick();
    {
        FilesysLock g;
        filesys_acquire_rw(1);
    }
    storage_unplug("ext");
    fileSysTick();
    EXPECT_FALSE(mounted(2));
    storage_replug("ext");
    fileSysTick();
    ASSERT_TRUE(mounted(2));
    EXPECT_EQ(rw(2), 1);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 1);
    {
        FilesysLock g;
        filesys_release_rw(1);
    }
    // The lease taken before the unplug is still the one released here, so the drive goes back to
    // read-only.
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
}

TEST_F(Filesys, MountFailuresByMessage)
{
    // Each case injects a number of mount failures with the given host message, runs two ticks,
    // and checks whether row 2 got mounted, how many error events (event 2) were posted, and which
    // log text appeared.
    struct Case {
        const char *message;
        int failures_to_inject;
        bool mounted_after_two_ticks;
        int errors_posted;
        const char *log;
    } cases[] = {
        {"No such device or address", 2, false, 1, "ret="},
        {"Invalid argument", 1, true, 0, "Unsupported filesystem type"},
        {"Device or resource busy", 2, true, 0, "Filesystem busy, retrying..."},
        {"Device or resource busy", 10, false, 1, "Filesystem busy, retrying..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.message) + " x" + std::to_string(c.failures_to_inject));
        // Each case starts from clean rows and an empty log ring, because the previous case may
        // have mounted row 2 or left log lines that the counts would pick up.
        filesys_reset();
        log_ring_reset();
        storage_inject_mount_failure("/dev/sdb1", c.message, c.failures_to_inject);
        fileSysTick();
        fileSysTick();
        EXPECT_EQ(mounted(2), c.mounted_after_two_ticks);
        EXPECT_EQ(log_count("filesys_event: device=1 event=2"), c.errors_posted);
        EXPECT_GE(log_count(c.log), 1);
        // An empty message with a count of 0 clears the injection so that it cannot reach the next
        // case or TearDown.
        storage_inject_mount_failure("/dev/sdb1", "", 0);
    }
}

TEST_F(Filesys, DriveThatFailedTwiceWaitsForUnplug)
{
    storage_inject_mount_failure("/dev/sdb1", "No such device or address", 2);
    fileSysTick();
    fileSysTick();
    // After two failed ticks, logical device 1 is flagged as having a problem.
    EXPECT_EQ(filesys_has_problem(1), 1);
    fileSysTick(); // no third try while it stays plugged in
    EXPECT_FALSE(mounted(2));
    // The count is still 2 after the third tick, so a flagged drive is skipped without a new
    // attempt or log line.
    EXPECT_EQ(log_count("fs[2].mnt is null"), 2);
    storage_remove("ext");
    fileSysTick();
    // Removing the drive clears the flag. Reinsertion then mounts, since the two injected failures
    // were already used up.
    EXPECT_EQ(filesys_has_problem(1), 0);
    storage_insert("ext");
    fileSysTick();
    EXPECT_TRUE(mounted(2));
}

TEST_F(Filesys, WrongFreeCountIsMountedAgainWithoutUsefree)
{
    // The external drive's FSInfo claims far more free than the drive holds.
    ASSERT_EQ(storage_set_capacity("ext", 64u << 20), 0);
    ASSERT_EQ(storage_set_fsinfo_free("ext", 1ull << 40), 0);
    // Only commands after index `before` are counted. The count lambda scans from there, so mounts
    // made by earlier tests do not inflate the numbers.
    size_t before = host_command_log().size(); // the log runs over the whole program
    fileSysTick();
    ASSERT_TRUE(mounted(2));
    auto count = [before](const char *text) {
        std::vector<std::string> log = host_command_log();
        int n = 0;
        for (size_t i = before; i < log.size(); i++)
            n += log[i].find(text) != std::string::npos;
        return n;
    };
    // The drive is first mounted with usefree, found to report more free space than its total, and
    // mounted once more with a plain -o ro.
    EXPECT_EQ(count("ro,usefree /dev/sdb1"), 1);
    EXPECT_EQ(count("-o ro /dev/sdb1"), 1) << "mounted again without usefree";
    // The second mount of the same drive does not post a second insertion event.
    EXPECT_EQ(log_count("filesys_event: device=1 event=0"), 1) << "one insertion for one drive";
    EXPECT_LE(filesys_free_bytes(1), filesys_total_bytes(1));
    // A writer's lease and its release remount the drive: the count stays
    // the true one (what the record writer reads) and nothing is reported.
    StorageStat st{};
    {
        FilesysLock g;
        filesys_acquire_rw(1);
    }
    ASSERT_EQ(storage_statfs("/media/ext", &st), 0);
    EXPECT_LE(st.bavail, st.blocks) << "a read-write remount must not trust the FSInfo again";
    {
        FilesysLock g;
        filesys_release_rw(1);
    }
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
    // The lease's read-write remount and the release's read-only remount both leave out usefree,
    // so the usefree count is still the first mount's single one.
    EXPECT_EQ(count("usefree /dev/sdb1"), 1);
    EXPECT_EQ(log_count("filesys_event: device=1 event=0"), 1);
    EXPECT_LE(filesys_free_bytes(1), filesys_total_bytes(1));
    // A new drive in the same slot gets usefree again.
    storage_remove("ext");
    fileSysTick();
    storage_insert("ext");
    fileSysTick();
    // Removal forgets that the slot's free count was wrong, so a new drive is tried with usefree
    // first again.
    EXPECT_EQ(count("ro,usefree /dev/sdb1"), 2);
    // The internal drive's FSInfo tells the truth: one mount, with usefree.
    EXPECT_EQ(count("ro,usefree /dev/sda1"), 1);
    EXPECT_EQ(count("-o ro /dev/sda1"), 0);
}

TEST_F(Filesys, BatchHoldsOneLease)
{
    fileSysTick();
    // Only the batch started first takes a lease: batch 1 started while batch 0 is open does not
    // remount. Finishing batch 1 leaves the drive read-write, and only finishing batch 0 releases
    // it and sets the batch device back to -1.
    filesys_multi_start(0, 0, 5000);
    EXPECT_EQ(storage_mount_rw("/media/int"), 1);
    filesys_multi_start(1, 0, 0);
    EXPECT_EQ(log_count("filesys_multi_start: multi=0"), 1);
    filesys_multi_finish(1);
    EXPECT_EQ(log_count("filesys_multi_finish: multi=0"), 1);
    EXPECT_EQ(storage_mount_rw("/media/int"), 1);
    filesys_multi_finish(0);
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    EXPECT_EQ(filesys_multi_device(), -1);
}

TEST_F(Filesys, RescueConfigRunsWithSdCardPresent)
{
    // The SD card mounts first; the USB drive found after it still counts
    // as the start-up drive.
    write("/dev/sda1/rescue_config.txt", "Video[0].BitRate = 1234000\r\n");
    board.params.Video[0].BitRate = 0;
    fileSysTick();
    EXPECT_EQ(log_count("custom event: Rescue config.txt loaded..."), 1);
    fileSysTick();
    EXPECT_EQ(log_count("custom event: Rescue config.txt loaded..."), 1) << "only once";
}

TEST_F(Filesys, AutoRecordCountdownByStorageDevice)
{
    struct Case {
        int storage_device;
        // Devices 0 and 3 reach the key event two ticks after mounting, and devices 1 and 2 reach
        // it after one. The arming tick counts as tick 1, and the loop gives up at 5.
        int ticks_to_key; // 0: none
    } cases[] = {{0, 2}, {3, 2}, {1, 1}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage_device);
        filesys_reset();
        log_ring_reset();
        board.params.Recording.StartMode = 1;
        board.params.Recording.StorageDevice = (uint8_t)c.storage_device;
        fileSysTick(); // mounts, arms the countdown
        int ticks = 1;
        while (log_count("post_key_event: 00000400") == 0 && ticks < 5) {
            fileSysTick();
            ticks++;
        }
        EXPECT_EQ(ticks, c.ticks_to_key) << "ticks up to the Record key";
        // Both USB rows are unmounted under the lock, so the next case's tick mounts them afresh
        // and arms its own countdown.
        for (int row = 1; row < 3; row++) {
            FilesysLock g;
            filesys_unmount(row);
        }
    }
    // board is global, so StartMode is put back to keep later tests from starting a recording.
    board.params.Recording.StartMode = 0;
}

TEST_F(Filesys, FindFileReportsTheDriveThatHoldsIt)
{
    fileSysTick();
    write("/dev/sda1/only_int.txt", "x");
    write("/dev/sdb1/both.txt", "x");
    write("/dev/sda1/both.txt", "x");
    char path[64];
    // The return value is the row of the drive holding the file, and path gets that drive's mount
    // point plus the name.
    EXPECT_EQ(filesys_find_file("only_int.txt", path, sizeof path), 1);
    EXPECT_STREQ(path, "/media/int/only_int.txt");
    // A name found on both drives reports row 2, so the external drive is looked at first.
    EXPECT_EQ(filesys_find_file("both.txt", path, sizeof path), 2);
    EXPECT_STREQ(path, "/media/ext/both.txt");
    EXPECT_EQ(filesys_find_file("none.txt", path, sizeof path), -1);
    // A name containing ".." is refused with -1 before any drive is searched.
    EXPECT_EQ(filesys_find_file("../etc/passwd", path, sizeof path), -1);
}

TEST_F(Filesys, FileCallsOnADevice)
{
    fileSysTick();
    // filesys_write_file takes a lease on device 1, writes and releases it, which is why the drive
    // is read-only again on the next line.
    EXPECT_EQ(filesys_write_file(1, "note.txt", "hello", 5), 0);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0) << "the lease is given back";
    EXPECT_EQ(filesys_exists(1, "note.txt"), 1);
    EXPECT_EQ(get_file_size("/media/ext/note.txt"), 5u);
    // A write that cannot finish (the drive full) keeps the file that was
    // there and gives the lease back.
    host_file_set_test_hook([](HostFileStep s) { return s == HOST_FILE_STEP_WRITE ? ENOSPC : 0; });
    EXPECT_EQ(filesys_write_file(1, "note.txt", "bye", 3), -1);
    host_file_set_test_hook(nullptr);
    EXPECT_EQ(get_file_size("/media/ext/note.txt"), 5u);
    // The failed write leaves no note.txt.tmp behind, and the original five bytes survive.
    EXPECT_EQ(filesys_exists(1, "note.txt.tmp"), 0);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
    // An open stream holds a lease until filesys_fclose_release; a plain fclose would leave the
    // drive read-write.
    FILE *f = filesys_fopen(1, "note2.txt", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 1);
    filesys_fclose_release(1, f);
    EXPECT_EQ(storage_mount_rw("/media/ext"), 0);
    EXPECT_EQ(filesys_unlink(1, "note.txt"), 0);
    EXPECT_EQ(filesys_exists(1, "note.txt"), 0);
    // Unlinking a missing file returns the negative errno and not -1.
    EXPECT_EQ(filesys_unlink(1, "note.txt"), -ENOENT);
    EXPECT_EQ(filesys_save_log(), 0);
    EXPECT_TRUE(stdfs::exists(root + "/dev/sdb1/log.txt")) << "external drive first";
    EXPECT_EQ(filesys_save_config(0), 0);
    EXPECT_TRUE(stdfs::exists(root + "/dev/sda1/config.txt"));
    EXPECT_EQ(filesys_load_config(0), 0);
}

TEST_F(Filesys, RecordingStorageText)
{
    char text[128];
    get_recording_storage(text, sizeof text);
    // With no mount yet, the text is "Not present".
    EXPECT_STREQ(text, "Not present");
    fileSysTick();
    storage_set_capacity("sd", 10u << 20);
    get_recording_storage(text, sizeof text);
    // rfind with position 0 is a prefix test: the text must start with "MMC: ".
    EXPECT_EQ(std::string(text).rfind("MMC: ", 0), 0u) << text;
    EXPECT_NE(std::string(text).find("available"), std::string::npos) << text;
}

// What the status pages say of each drive and of where recordings go.
TEST_F(Filesys, DriveStatusAndRecordTarget)
{
    auto drive = [](int row) {
        char text[128];
        filesys_drive_status(row, text, sizeof text);
        return std::string(text);
    };
    auto target = [](int t) {
        filesys_set_record_target(t);
        char text[96];
        record_target_text(text, sizeof text);
        return std::string(text);
    };
    EXPECT_EQ(drive(1), "Not present") << "before the first tick";
    EXPECT_EQ(target(0), "None: no USB drive is present");
    fileSysTick();
    // With 10 MiB and nothing used, the internal drive reads "(0%) used, 10M available".
    storage_set_capacity("int", 10u << 20);
    for (int row = 0; row < 3; row++)
        EXPECT_NE(drive(row).find(" used, "), std::string::npos) << row << ": " << drive(row);
    EXPECT_NE(drive(1).find("(0%) used, 10M available"), std::string::npos) << drive(1);
    {
        FilesysLock g;
        // filesys_acquire_row takes a row number, not a logical device. Only row 2 shows "
        // (writing)", and releasing it removes the mark.
        filesys_acquire_row(2);
    }
    EXPECT_NE(drive(2).find(" (writing)"), std::string::npos) << drive(2);
    EXPECT_EQ(drive(1).find("writing"), std::string::npos) << drive(1);
    {
        FilesysLock g;
        filesys_release_row(2);
    }
    EXPECT_EQ(drive(2).find("writing"), std::string::npos) << drive(2);

    struct Row {
        int target;
        bool internal, external;
        const char *text;
    } rows[] = {
        {0, true, true, "Both USB drives"},
        {1, true, true, "Internal USB drive"},
        {2, true, true, "External USB drive"},
        {0, false, true, "External USB drive"},
        {1, false, true, "None: the internal USB drive is not present"},
        {2, true, false, "None: the external USB drive is not present"},
        {0, false, false, "None: no USB drive is present"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        for (auto [which, in] : {std::pair{"int", r.internal}, std::pair{"ext", r.external}}) {
            // "int" is backed by /dev/sda1 and "ext" by /dev/sdb1. A drive is inserted or removed
            // only when its state differs from what the row asks for.
            bool present = storage_device_exists(which[0] == 'i' ? "/dev/sda1" : "/dev/sdb1");
            if (in && !present)
                storage_insert(which);
            if (!in && present)
                storage_remove(which);
        }
        fileSysTick();
        EXPECT_EQ(drive(1) == "Not present", !r.internal) << drive(1);
        EXPECT_EQ(target(r.target), r.text);
    }
    // The record target is global, so it is put back to 0.
    filesys_set_record_target(0);

    // A drive whose mount failed twice says so until it is unplugged.
    storage_insert("ext");
    storage_inject_mount_failure("/dev/sdb1", "No such device or address", 2);
    fileSysTick();
    fileSysTick();
    EXPECT_EQ(drive(2), "Cannot be mounted");
    storage_inject_mount_failure("/dev/sdb1", "", 0);
}

TEST_F(Filesys, FormatEmptiesAndRemountsReadOnly)
{
    fileSysTick();
    write("/dev/sda1/old.mp4", "data");
    // Formatting empties the drive and remounts it read-only.
    EXPECT_EQ(filesys_format(0), 0);
    EXPECT_FALSE(stdfs::exists(root + "/dev/sda1/old.mp4"));
    EXPECT_TRUE(mounted(1));
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    storage_remove("ext");
    fileSysTick();
    // Formatting logical device 1 with the external drive removed fails.
    EXPECT_NE(filesys_format(1), 0);
}

TEST_F(Filesys, NamesFromOutside)
{
    struct Case {
        std::string name;
        int ok;
    } cases[] = {
        {"20261212-000.mp4", 1}, {"a", 1},          {"", 0},           {"..", 0},
        {"../x", 0},             {"a/b", 0},        {"x..y", 0},       {"a\\b", 0},
        {"a\nb", 0},             {std::string(200, 'a'), 1}, {std::string(201, 'a'), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filesys_name_ok(c.name.c_str()), c.ok) << c.name;
    EXPECT_EQ(filesys_name_ok(nullptr), 0);
    // A refused directory name leaves the previous one, DCIM, in place.
    EXPECT_EQ(filesys_set_record_dir_name("../up"), -1);
    EXPECT_STREQ(filesys_record_dir_name(), "DCIM");
    EXPECT_EQ(filesys_set_record_dir_name("Rec\x01"), -1);
    EXPECT_EQ(filesys_set_record_dir_name("VIDEOS"), 0);
    EXPECT_STREQ(filesys_record_dir_name(), "VIDEOS");
}

namespace {

// One ustar header block (checksum filled in) followed by the member data.
std::vector<uint8_t> tar_member(const std::string &name, const char *mode, char type, const std::string &data,
                                const std::string &prefix = "")
{
    // Fields sit at ustar offsets: name at 0 (cut to 100 bytes), mode at 100 without a terminator
    // (the zeroed block supplies one), octal size at 124, type at 156, "ustar" plus NUL at 257,
    // and prefix at 345.
    std::vector<uint8_t> h(512, 0);
    memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    memcpy(h.data() + 100, mode, strlen(mode));
    snprintf(reinterpret_cast<char *>(h.data()) + 124, 12, "%011o", (unsigned)data.size());
    h[156] = (uint8_t)type;
    memcpy(h.data() + 257, "ustar", 6);
    memcpy(h.data() + 345, prefix.data(), prefix.size());
    // The checksum is the byte sum with its own eight bytes counted as spaces. It is then written
    // as six octal digits and a NUL, and the eighth byte stays a space.
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    snprintf(reinterpret_cast<char *>(h.data()) + 148, 8, "%06o", sum);
    std::vector<uint8_t> out = h;
    out.insert(out.end(), data.begin(), data.end());
    // Data is padded to a whole block: 1000 bytes of data give 512 + 1000 = 1512 bytes, rounded up
    // to 1536.
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

std::vector<uint8_t> tar_of(std::vector<std::vector<uint8_t>> members)
{
    std::vector<uint8_t> out;
    for (auto &m : members)
        out.insert(out.end(), m.begin(), m.end());
    // Two zero blocks mark the end of the archive.
    out.resize(out.size() + 1024, 0);
    return out;
}

} // namespace

TEST(FilesysTar, MembersMustStayInside)
{
    auto ok_dir = tar_member("Wifi/", "0000755", '5', "");
    auto ok_file = tar_member("Wifi/wifi_run.sh", "0000755", '0', "#!/bin/sh\n");
    struct Case {
        const char *what;
        std::vector<uint8_t> tar;
        int result;
    } cases[] = {
        {"plain", tar_of({ok_dir, ok_file}), 0},
        {"absolute", tar_of({tar_member("/etc/passwd", "0000644", '0', "x")}), -1},
        {"dot dot", tar_of({ok_dir, tar_member("Wifi/../../etc/x", "0000644", '0', "x")}), -1},
        {"dot dot in prefix", tar_of({tar_member("x", "0000644", '0', "x", "../up")}), -1},
        {"setuid", tar_of({tar_member("Wifi/su", "0004755", '0', "x")}), -1},
        {"setgid", tar_of({tar_member("Wifi/sg", "0002755", '0', "x")}), -1},
        {"symlink", tar_of({tar_member("Wifi/l", "0000777", '2', "")}), -1},
        {"hard link", tar_of({tar_member("Wifi/h", "0000644", '1', "")}), -1},
        {"long name record", tar_of({tar_member("././@LongLink", "0000644", 'L', "x")}), -1},
        {"empty", std::vector<uint8_t>(1024, 0), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filesys_tar_check(c.tar.data(), c.tar.size()), c.result) << c.what;
}

TEST(FilesysTar, DamagedArchives)
{
    // The archive is 512 header + 1024 data + 1024 end = 2560 bytes.
    auto good = tar_of({tar_member("Wifi/a", "0000644", '0', std::string(1000, 'a'))});
    ASSERT_EQ(filesys_tar_check(good.data(), good.size()), 0);
    auto bad_sum = good;
    // Name byte 0 is flipped without recomputing the checksum.
    bad_sum[0] ^= 1;
    EXPECT_EQ(filesys_tar_check(bad_sum.data(), bad_sum.size()), -1);
    // Cut inside the member's data: the size runs past the end.
    EXPECT_EQ(filesys_tar_check(good.data(), 1024), -1);
    EXPECT_EQ(filesys_tar_check(good.data(), 100), -1);
    EXPECT_EQ(filesys_tar_check(nullptr, 0), -1);
    // A size field with garbage.
    auto bad_size = tar_member("Wifi/a", "0000644", '0', "");
    // Eleven nines are not octal digits. The checksum is recomputed below, so only the size field
    // is wrong.
    memcpy(bad_size.data() + 124, "99999999999", 11);
    memset(bad_size.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : bad_size)
        sum += b;
    snprintf(reinterpret_cast<char *>(bad_size.data()) + 148, 8, "%06o", sum);
    auto t = tar_of({bad_size});
    EXPECT_EQ(filesys_tar_check(t.data(), t.size()), -1);
}

TEST(FilesysTar, ArchivesMadeByTarAreAccepted)
{
    char tmpl[] = "/tmp/r8126-tar-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    stdfs::create_directories(dir + "/Wifi");
    std::ofstream(dir + "/Wifi/wifi_run.sh") << "#!/bin/sh\n";
    std::ofstream(dir + "/Wifi/wifi_configure.sh") << "#!/bin/sh\necho configured\n";
    // Each run needs the tar tool on the PATH. Archives in all three formats must pass the check.
    for (const char *format : {"ustar", "gnu", "v7"}) {
        SCOPED_TRACE(format);
        std::string tar = dir + "/" + format + ".tar";
        std::string cmd = "tar --format=" + std::string(format) + " -C " + dir + " -cf " + tar + " Wifi";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ifstream f(tar, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(filesys_tar_check(data.data(), data.size()), 0);
    }
    stdfs::remove_all(dir);
}

TEST_F(Filesys, RescueContentIsLoadedFromTheDriveItWasFoundOn)
{
    struct Case {
        const char *where;   // drive folder holding rescue_custom.zip
        bool ext_present;
        int loads;
    } cases[] = {
        {"/dev/sdb1", true, 1},
        {"/dev/sda1", true, 0}, // logical device 1 is the external drive
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        filesys_reset();
        log_ring_reset();
        // The root persists across cases, so the zip is removed from both drives before the case
        // writes its own.
        for (const char *d : {"/dev/sda1", "/dev/sdb1"})
            stdfs::remove(root + d + "/rescue_custom.zip");
        write(std::string(c.where) + "/rescue_custom.zip", "PK");
        // The start-up drive is the last one found, so both are mounted.
        board.params.Recording.StorageDevice = 2;
        fileSysTick();
        // A zip on the external drive is loaded from /media/ext. The same zip on the internal
        // drive is not loaded at all, and nothing under /media/int is ever loaded.
        EXPECT_EQ(log_count("customzip_load_file: /media/ext/rescue_custom.zip"), c.loads);
        EXPECT_EQ(log_count("customzip_load_file: /media/int"), 0);
    }
}

namespace {

// An MP4 recording of the fixture's pictures with the moov kept at the
// start, cut (closed without finalize) after `frames` pictures, or
// finalized when frames is 0.
void write_mp4(const std::string &path, size_t frames, bool reserved = true)
{
    const mp4test::Media &md = mp4test::media();
    mp4_muxer *m = mp4_create();
    // The timescale is 90000 and every picture lasts 3003 ticks, so 90000 / 3003 ≈ 29.97 pictures
    // a second.
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    if (reserved)
        mp4_set_moov_max_duration(m, 1, 1);
    FILE *f = fopen(path.c_str(), "wb");
    mp4_set_file(m, f);
    // frames == 0 means every picture in the media set, followed by mp4_finalize.
    size_t n = frames ? frames : md.video.size();
    for (size_t i = 0; i < n; i++)
        mp4_write_track(m, 1, md.video[i].data.data(), md.video[i].data.size(), 3003);
    if (!frames)
        mp4_finalize(m);
    // The writer hands what it gathered to the file when it is deleted: the
    // file is still open then, as the recorder's is.
    mp4_delete(m);
    fclose(f);
}

std::string decode_errors(const std::string &path)
{
    // ffmpeg decodes to the null muxer and prints only errors, so an empty result means the file
    // decodes cleanly.
    return mp4test::run("ffmpeg -nostdin -v error -i " + path + " -f null -");
}

} // namespace

TEST_F(Filesys, RecordingsCutOffAreRepairedWhenTheirDriveIsMounted)
{
    std::string dir = root + "/dev/sda1/DCIM/";
    stdfs::create_directories(dir);
    std::string cut = dir + "20240101-000.mp4", whole = dir + "20240101-001.mp4", empty = dir + "20240101-002.MP4",
                legacy = dir + "20240101-003.mp4", ts = dir + "20240101-004.ts", other = dir + "notes.mp4";
    write_mp4(cut, 100);
    write_mp4(whole, 0);
    std::ofstream(empty).close();
    write_mp4(legacy, 50, false);
    TsTestMedia media = ts_make_media(ts_test_dir("filesys_recover"), 2);
    ByteVec stream = ts_mux_media(media, true);
    // Keeping two thirds plus 77 bytes cuts the stream partway through its packets.
    stream.resize(stream.size() * 2 / 3 + 77);
    ts_write_file(ts, stream);
    std::ofstream(other) << "not a recording";
    // Checksums are taken before the tick, so any write to these files would change them.
    std::string whole_bytes = mp4test::run("md5sum < " + whole), legacy_bytes = mp4test::run("md5sum < " + legacy);

    fileSysTick();
    ASSERT_TRUE(mounted(1));
    // Of the 100 pictures written, 91 are recovered, and ffprobe must count the same 91.
    EXPECT_EQ(log_count("recovered /media/int/DCIM/20240101-000.mp4: 91 pictures"), 1);
    EXPECT_EQ(decode_errors(cut), "");
    EXPECT_EQ(mp4test::run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + cut),
              "91\n");
    EXPECT_EQ(mp4test::run("md5sum < " + whole), whole_bytes) << "a whole file is not written to";
    // The empty file is removed even though its extension is uppercase .MP4.
    EXPECT_EQ(log_count("removed /media/int/DCIM/20240101-002.MP4"), 1);
    EXPECT_FALSE(stdfs::exists(empty));
    EXPECT_EQ(log_count("could not recover /media/int/DCIM/20240101-003.mp4"), 1);
    EXPECT_EQ(mp4test::run("md5sum < " + legacy), legacy_bytes);
    EXPECT_EQ(log_count("recovered /media/int/DCIM/20240101-004.ts"), 1);
    // The repaired transport stream is trimmed to whole 188-byte packets.
    EXPECT_EQ(stdfs::file_size(ts) % 188, 0u);
    EXPECT_EQ(decode_errors(ts), "");
    EXPECT_EQ(log_count("notes.mp4"), 0);
    EXPECT_EQ(storage_mount_rw("/media/int"), 0) << "the drive is read-only again";
    // Four dated names are logged (cut, empty, legacy and ts); the finalized file is never named.
    EXPECT_EQ(log_count("DCIM/20240101"), 4) << "the whole one is not named";

    // Mounted again: the repaired files are whole now.
    log_ring_reset();
    storage_unplug("int");
    fileSysTick();
    storage_replug("int");
    fileSysTick();
    ASSERT_TRUE(mounted(1));
    // The repaired files need no work on the second mount. The legacy file is still reported,
    // since it was left unchanged.
    EXPECT_EQ(log_count("recovered"), 0);
    EXPECT_EQ(log_count("could not recover /media/int/DCIM/20240101-003.mp4"), 1);
}
