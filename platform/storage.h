// Host storage: the SD card and the USB drives of the board are folders
// under the root.
//
//   <root>/dev/mmcblk0p1, <root>/dev/sda1, <root>/dev/sdb1 ...  a drive's content
//   <root>/sys/block/sdX       link whose target names the USB hub port
//   <root>/media/mmc|int|ext   an empty folder, or while mounted a link to the drive
//   <root>/dev/<dev>.capacity  optional: the drive's size in bytes (tests make small drives)
//   <root>/dev/<dev>.fsinfo    optional: the free bytes the drive's FAT FSInfo
//                              sector claims; believed only by a mount with
//                              "usefree", as the kernel does (tests make it lie)
//
// Inserting a drive is creating its folder (and, for USB, its /sys/block
// link); removing it is deleting them.  The storage manager reaches all of it
// through the programs it runs (mount, umount, mkfs.vfat, df: answered here
// through the host command runner, never by the machine) and through the
// calls below.  Paths are board paths ("/dev/sda1", "/media/int").
#pragma once

#include <cstdint>
#include <string>

struct StorageStat {
    uint64_t bsize;
    uint64_t blocks;
    uint64_t bavail;
};

// Registers mount, umount, mkfs.vfat and df with the command runner.
void storage_register_commands(void);

int storage_device_exists(const char *dev_path);
// 1 when the mount point holds a mounted drive; its device in *dev.
int storage_is_mounted(const char *mount_point, std::string *dev = nullptr);
// 1 read-write, 0 read-only, -1 not mounted.
int storage_mount_rw(const char *mount_point);
// statfs of a path on a drive (or of any host path): capacity-file aware.
int storage_statfs(const char *path, StorageStat *st);

// Host and test seams.
// which: "sd" (mmcblk0p1), "int" (sda1 on hub port 3), "ext" (sdb1 on hub port 2).
int storage_insert(const char *which);
int storage_remove(const char *which);
// A drive that drops off the bus and comes back (its files kept).
int storage_unplug(const char *which);
int storage_replug(const char *which);
// Power of a USB hub port: off unplugs the drive on it, on plugs it back.
int storage_port_power(int port, int on);
// 1 while a drive is plugged into the USB hub port, else 0.
int storage_port_present(int port);
// The next n mounts of the device fail with this mount output line.
void storage_inject_mount_failure(const char *dev_path, const char *message, int n);
// Sets or clears (0) the capacity of a drive in bytes.
int storage_set_capacity(const char *which, uint64_t bytes);
// Sets or clears (UINT64_MAX) the free count the drive's FSInfo claims: a
// mount or remount with "usefree" then reports that many bytes free,
// whatever the drive holds.
int storage_set_fsinfo_free(const char *which, uint64_t bytes);
// Prepares a new root: SD card and both USB drives inserted, mount points.
int storage_prepare_root(const std::string &root);
