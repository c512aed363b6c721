// The storage manager: the SD card and the two USB drives.
//
// Three rows of the storage table `fs` (SD card, internal USB drive on hub
// port 3, external USB drive on any other port) are mounted read-only and
// remounted read-write only while somebody holds a lease.  Everyone else
// names a drive by logical device (0 internal, 1 external; with no USB drive
// both fall back to the SD card) and goes through the functions here; nobody
// else mounts.  fileSysTick, run once a second by the "httpd" thread, notices
// insertion and removal, takes rescue files from a drive found at start-up
// and counts down the automatic recording.
//
// One mutex (filesys_lock) guards the table and every file operation routed
// through here.  Functions marked "caller holds the lock" expect it taken;
// the others take it themselves.  Storage calls return 0, -1 or a negative
// errno value.  File names handed in by callers (web, menus, serial) must
// pass filesys_name_ok first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define FILESYS_ROWS 3
#define FILESYS_UNKNOWN UINT64_MAX

struct filesys_device {
    char dev[20];            // "/dev/mmcblk0p1", "/dev/sda1", ...
    const char *mnt;         // mount point while mounted, NULL otherwise
    uint8_t rw;              // 0 read-only, 1 read-write, 2 mounting
    uint8_t failures;        // failed mounts; 2: no longer tried
    uint8_t port;            // USB hub port
    uint64_t bavail;         // statfs fields; all-ones: unknown
    uint64_t blocks;
    uint32_t bsize;
    uint32_t refs;           // read-write leases
};

// Storage events (device | event << 1 is the UI's message word).
enum { FILESYS_INSERTED = 0, FILESYS_REMOVED = 1, FILESYS_ERROR = 2, FILESYS_USB_STALL = 3 };

// The table and its lock.
extern filesys_device fs[FILESYS_ROWS];
void filesys_lock(void);
void filesys_unlock(void);
// RAII holder of the filesys lock.
struct FilesysLock {
    FilesysLock() { filesys_lock(); }
    ~FilesysLock() { filesys_unlock(); }
    FilesysLock(const FilesysLock &) = delete;
    FilesysLock &operator=(const FilesysLock &) = delete;
};

// Forgets every row and flag (start of a test, or a new process).
void filesys_reset(void);

int filesys_device_to_row(int device);
int filesys_row_to_device(int row);
const char *filesys_mount_point(int row);

// Mounting (caller holds the lock).
void filesys_mount(int row, const char *options);
void filesys_unmount(int row);
void filesys_unmount_all(void);

// Leases (caller holds the lock).  Rows, not devices, for the record writer.
void filesys_acquire_rw(int device);
void filesys_release_rw(int device);
void filesys_acquire_row(int row);
void filesys_release_row(int row);

// Batches of file operations under one lease.
void filesys_multi_start(int device, int ignored, uint64_t total);
void filesys_multi_finish(int device);
int filesys_multi_device(void);
// Progress of the open batch: done and total ÷ 1000.
void filesys_multi_progress(uint64_t **done, uint64_t *total_k);

// Getters.
int filesys_present(int device);
int filesys_has_problem(int device);
int filesys_usb_count(void);
uint64_t filesys_total_bytes(int device);
uint64_t filesys_free_bytes(int device);
void filesys_update_free_space(int device);
// "%s/%s" of mount point and record directory; NULL when not mounted.
// The caller frees it.
char *filesys_get_record_dir(int device);
const char *filesys_record_dir_name(void);
// Sets the record directory from Recording.Directory; a name that is not a
// plain folder name is refused (-1) and the default "DCIM" kept.
int filesys_set_record_dir_name(const char *name);
int filesys_exists(int device, const char *name);
// The path of name on the external, else the internal drive, written to
// path (size bytes); the row holding it, or -1.
int filesys_find_file(const char *name, char *path, size_t size);
FILE *filesys_fopen(int device, const char *name, const char *mode);
void filesys_fclose(int device, FILE *f);
void filesys_fclose_release(int device, FILE *f);
int filesys_write_file(int device, const char *name, const void *data, size_t length);
int filesys_unlink(int device, const char *name);
int filesys_load_config(int device);
int filesys_save_config(int device);
int filesys_save_log(void);
int filesys_save_dmesg(void);
int filesys_format(int device);
void filesys_wait_idle(void);
void filesys_set_record_target(int target);
int filesys_get_record_target(void);
// The rows a recording started now writes to: bit 1 the internal, bit 2
// the external USB drive, each when mounted and allowed by the record
// target.  Caller holds the lock.
int filesys_record_rows(void);
// 1 once a mount failed twice (the menu offers a restart); cleared by the
// reader.
int filesys_take_storage_problem(void);

// The once-a-second poll ("httpd" thread).  It does nothing while held.
void fileSysTick(void);
// Holds the poll (nonzero) while a listener that must hear the drives'
// first events is not ready yet (the menu while it starts), or lets it run
// (0, the default).
void filesys_hold_ticks(int hold);
// Events to the menu thread.
void filesys_usb_stall(void);

// Recording.Storage.
int get_recording_storage(char *text, size_t size);
// What the status pages say of one row (0 SD card, 1 internal, 2 external
// USB drive): its use as df tells it ("186G (74%) used, 66G available",
// followed by " (writing)" while it is mounted read-write), "Not present",
// "Being mounted", or "Cannot be mounted" after its second failed mount.
int filesys_drive_status(int row, char *text, size_t size);

// Helpers on board paths.
uint64_t get_file_size(const char *path);
int file_exists(const char *path);
int write_string_file(const char *path, const char *text);
// A file name from outside: not empty, no '/', no "..", no control
// characters, at most FILESYS_NAME_MAX characters.
#define FILESYS_NAME_MAX 200
int filesys_name_ok(const char *name);
