// Host storage: drives as folders, mounting as links, the programs the
// storage manager runs, capacity files and the unplug seams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host.h"
#include "platform/storage.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {
// Each test gets a fresh temporary root, with drives prepared in it and the storage commands
// registered, so host_run can dispatch mount, umount, df and mkfs.
class StorageTest : public ::testing::Test {
protected:
    TempRoot tmp{"storage"};
    std::string root = tmp.path();
    void SetUp() override
    {
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
    }
};
} // namespace

TEST_F(StorageTest, NewRootHasAllDrivesWithHubPorts)
{
    for (const char *dev : {"/dev/mmcblk0p1", "/dev/sda1", "/dev/sdb1"})
        EXPECT_EQ(storage_device_exists(dev), 1) << dev;
    char buf[256];
    // readlink does not add a terminator, so one byte is kept free for it.
    ssize_t n = readlink((root + "/sys/block/sda").c_str(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    std::string link = buf;
    size_t at = link.find("usb1/1-1/1-1.");
    ASSERT_NE(at, std::string::npos);
    // "usb1/1-1/1-1." is 13 characters long, so at + 13 is the hub port digit.
    EXPECT_EQ(link[at + 13], '3') << "sda is the internal drive on hub port 3";
    n = readlink((root + "/sys/block/sdb").c_str(), buf, sizeof buf - 1);
    buf[n] = 0;
    EXPECT_NE(std::string(buf).find("usb1/1-1/1-1.2"), std::string::npos);
}

TEST_F(StorageTest, MountRemountUnmount)
{
    std::string out;
    EXPECT_EQ(host_run({"mount", "-o", "ro", "/dev/sda1", "/media/int"}, &out), 0) << out;
    EXPECT_EQ(storage_is_mounted("/media/int"), 1);
    // storage_mount_rw answers 0 for a read-only mount and 1 after the remount.
    EXPECT_EQ(storage_mount_rw("/media/int"), 0);
    // A second mount on a busy mount point fails and prints the busy error.
    EXPECT_NE(host_run({"mount", "-o", "ro", "/dev/sda1", "/media/int"}, &out), 0);
    EXPECT_NE(out.find("failed: Device or resource busy"), std::string::npos);
    EXPECT_EQ(host_run({"mount", "-o", "remount,rw", "/dev/sda1", "/media/int"}, &out), 0);
    EXPECT_EQ(storage_mount_rw("/media/int"), 1);

    // Files written through the mount point land on the drive.
    std::ofstream(root + "/media/int/a.txt") << "hello";
    // The mount point leads into the drive's folder, so the file appears under /dev/sda1.
    EXPECT_TRUE(fs::exists(root + "/dev/sda1/a.txt"));
    EXPECT_EQ(host_run({"mount"}, &out), 0);
    EXPECT_NE(out.find("on /media/int type vfat (rw)"), std::string::npos) << out;

    // Unmounting leaves an empty directory, and a second umount fails.
    EXPECT_EQ(host_run({"umount", "/media/int"}), 0);
    EXPECT_EQ(storage_is_mounted("/media/int"), 0);
    EXPECT_TRUE(fs::is_directory(root + "/media/int"));
    EXPECT_TRUE(fs::is_empty(root + "/media/int"));
    EXPECT_NE(host_run({"umount", "/media/int"}), 0);
}

TEST_F(StorageTest, MountFailures)
{
    std::string out;
    // With the ext drive removed, mounting it reports no such device.
    storage_remove("ext");
    EXPECT_NE(host_run({"mount", "-o", "ro", "/dev/sdb1", "/media/ext"}, &out), 0);
    EXPECT_NE(out.find("failed: No such device or address\n"), std::string::npos) << out;
    // The count of 1 makes only the next mount fail; the one after it succeeds.
    storage_inject_mount_failure("/dev/sda1", "Invalid argument", 1);
    EXPECT_NE(host_run({"mount", "-o", "ro", "/dev/sda1", "/media/int"}, &out), 0);
    EXPECT_NE(out.find("failed: Invalid argument\n"), std::string::npos);
    EXPECT_EQ(host_run({"mount", "-o", "ro", "/dev/sda1", "/media/int"}, &out), 0) << "only once";
}

TEST_F(StorageTest, CapacityFileMakesASmallDrive)
{
    ASSERT_EQ(host_run({"mount", "-o", "rw", "/dev/sda1", "/media/int"}), 0);
    ASSERT_EQ(storage_set_capacity("int", 1 << 20), 0);
    StorageStat st;
    ASSERT_EQ(storage_statfs("/media/int", &st), 0);
    EXPECT_EQ(st.blocks * st.bsize, 1u << 20);
    EXPECT_EQ(st.bavail, st.blocks);
    std::ofstream(root + "/media/int/big.bin") << std::string(300000, 'x');
    ASSERT_EQ(storage_statfs("/media/int/.", &st), 0);
    // 300000 bytes round up to 74 clusters of 4096, which is 303104 bytes.
    EXPECT_EQ(st.bavail * st.bsize, (1u << 20) - 303104u); // whole 4 KiB clusters
    std::string out;
    EXPECT_EQ(host_run({"df", "-h", "/media/int"}, &out), 0);
    EXPECT_NE(out.find("/dev/sda1 1.0M"), std::string::npos) << out;
    EXPECT_NE(out.find("% /media/int"), std::string::npos) << out;
}

TEST_F(StorageTest, FsinfoFreeCountIsBelievedOnlyWithUsefree)
{
    ASSERT_EQ(storage_set_capacity("int", 1 << 20), 0);
    // The fsinfo free count is set to 5 MiB, more than the 1 MiB drive holds.
    ASSERT_EQ(storage_set_fsinfo_free("int", 5u << 20), 0); // more than the drive holds
    StorageStat st;
    struct Case {
        std::vector<std::string> mount;
        bool lies;
    } cases[] = {
        {{"mount", "-o", "ro,usefree", "/dev/sda1", "/media/int"}, true},
        {{"mount", "-o", "remount,rw", "/dev/sda1", "/media/int"}, false},
        {{"mount", "-o", "remount,ro,usefree", "/dev/sda1", "/media/int"}, true},
        {{"umount", "/media/int"}, false},
        {{"mount", "-o", "ro", "/dev/sda1", "/media/int"}, false},
    };
    // statfs believes the fsinfo count only while the current mount options include usefree; a
    // remount without it reports the real free space, and umount is skipped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mount[0] + " " + c.mount[1] + (c.mount.size() > 2 ? " " + c.mount[2] : ""));
        ASSERT_EQ(host_run(c.mount), 0);
        if (c.mount[0] == "umount")
            continue;
        ASSERT_EQ(storage_statfs("/media/int", &st), 0);
        EXPECT_EQ(st.bavail * st.bsize, c.lies ? 5u << 20 : 1u << 20);
    }
    // Setting UINT64_MAX clears the fsinfo count, so even usefree reports the real free space.
    ASSERT_EQ(storage_set_fsinfo_free("int", UINT64_MAX), 0);
    ASSERT_EQ(host_run({"mount", "-o", "remount,ro,usefree", "/dev/sda1", "/media/int"}), 0);
    ASSERT_EQ(storage_statfs("/media/int", &st), 0);
    EXPECT_EQ(st.bavail * st.bsize, 1u << 20) << "cleared";
}

TEST_F(StorageTest, FormatUnplugAndPortPower)
{
    std::ofstream(root + "/dev/sdb1/keep.txt") << "x";
    ASSERT_EQ(storage_unplug("ext"), 0);
    EXPECT_EQ(storage_device_exists("/dev/sdb1"), 0);
    EXPECT_FALSE(fs::exists(root + "/sys/block/sdb"));
    // Port 2 carries sdb, as the hub link shows, so powering it brings the drive back with its
    // files.
    ASSERT_EQ(storage_port_power(2, 1), 0);
    EXPECT_EQ(storage_device_exists("/dev/sdb1"), 1);
    EXPECT_TRUE(fs::exists(root + "/dev/sdb1/keep.txt")) << "files survive a drop-out";
    EXPECT_TRUE(fs::is_symlink(root + "/sys/block/sdb"));
    ASSERT_EQ(storage_port_power(2, 0), 0);
    EXPECT_EQ(storage_device_exists("/dev/sdb1"), 0);
    ASSERT_EQ(storage_replug("ext"), 0);

    // mkfs empties the drive's folder and fails for a device that does not exist.
    EXPECT_EQ(host_run({"/sbin/mkfs.vfat", "/dev/sdb1"}), 0);
    EXPECT_TRUE(fs::is_empty(root + "/dev/sdb1"));
    EXPECT_NE(host_run({"/sbin/mkfs.vfat", "/dev/sdc1"}), 0);
}
