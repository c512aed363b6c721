// The storage table and its lock, mounting and unmounting, leases and
// batches.  Mounts run "mount" through the host command runner with the
// lock released (the row is marked mounting meanwhile, so other users skip
// or wait); everything else here runs with the lock held.
//
// Callers: the tick (filesys_tick.cpp), the file operations, the record
// writer, the web and menu pages, main at shutdown.

#include "recording/filesys.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys_internal.h"
#include "recording/storage_events.h"

// The storage table, indexed by row. Row 0 holds the SD card's device; rows 1 and 2 mount at
// /media/int and /media/ext. Access is under filesys_mutex, through FilesysLock or filesys_lock.
filesys_device fs[FILESYS_ROWS];
// State shared under the same lock: the batch device and its progress, the record target, per-row
// usefree flags and the storage problem flag.
FilesysState filesys_state;

namespace {

// Busy mounts are retried this many times, a second apart.
constexpr int kBusyRetries = 3;

std::mutex filesys_mutex;
const char *const mount_points[FILESYS_ROWS] = {"/media/mmc", "/media/int", "/media/ext"};

// Marks the row's space figures as unknown until a statfs succeeds.
void clear_stats(filesys_device &d)
{
    d.bavail = FILESYS_UNKNOWN;
    d.blocks = FILESYS_UNKNOWN;
    d.bsize = UINT32_MAX;
}

// Refreshes the statfs fields of a row; caller holds the lock, which is
// released around the statfs call itself.
void refresh_stats(int row)
{
    filesys_device &d = fs[row];
    if (!d.mnt)
        return;
    // The fields are cleared before the lock is dropped, so readers meanwhile see "unknown" rather
    // than stale numbers.
    std::string path = std::string(d.mnt) + "/.";
    clear_stats(d);
    // The lock is released around statfs so a slow drive does not stall other users. The row may
    // be unmounted in that window, hence the recheck of d.mnt.
    filesys_unlock();
    StorageStat st{};
    int r = storage_statfs(path.c_str(), &st);
    filesys_lock();
    if (r != 0) {
        log_printf("statfs: %s\n", strerror(errno));
        return;
    }
    if (!d.mnt)
        return; // unmounted meanwhile
    d.bsize = (uint32_t)st.bsize;
    d.bavail = st.bavail;
    d.blocks = st.blocks;
    log_printf("%s bsize=%d bavail=%lld\n", d.mnt, (int)d.bsize, (long long)d.bavail);
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

// Bare lock and unlock for code that must release the lock in the middle of a call. Callers of
// refresh_stats, filesys_mount and the lease functions hold it on entry.
void filesys_lock(void) { filesys_mutex.lock(); }
void filesys_unlock(void) { filesys_mutex.unlock(); }

// Zeroes every row, then restores the unknown statistics, row 0's device and the defaults. A
// multi_device of -1 means no batch is running.
void filesys_reset(void)
{
    FilesysLock g;
    for (int i = 0; i < FILESYS_ROWS; i++) {
        memset(&fs[i], 0, sizeof fs[i]);
        clear_stats(fs[i]);
    }
    snprintf(fs[0].dev, sizeof fs[0].dev, "%s", "/dev/mmcblk0p1");
    filesys_state.multi_device = -1;
    filesys_state.multi_done = 0;
    filesys_state.multi_total_k = 0;
    filesys_state.first_tick = 1;
    filesys_state.startup = 1;
    filesys_state.autorecord = 0;
    filesys_state.record_target = 0;
    filesys_state.delayed_sync = 0;
    filesys_state.storage_problem = 0;
    for (bool &b : filesys_state.no_usefree)
        b = false;
    filesys_set_record_dir_name(nullptr);
}

namespace {
// The table starts as filesys_reset leaves it.
struct FilesysInit {
    // Runs filesys_reset during static initialization, so the table is usable before any explicit
    // reset.
    FilesysInit() { filesys_reset(); }
} filesys_init;
} // namespace

const char *filesys_mount_point(int row)
{
    return row >= 0 && row < FILESYS_ROWS ? mount_points[row] : nullptr;
}

// Device 0 is the row mounted at /media/int and device 1 the row at /media/ext. This compares
// pointers, which works because filesys_mount stores the mount_points entry itself. With no such
// row mounted the result is row 0, the SD card.
int filesys_device_to_row(int device)
{
    if (device < 0 || device > 1)
        return -1;
    const char *want = device == 0 ? mount_points[1] : mount_points[2];
    for (int i = 1; i < FILESYS_ROWS; i++)
        if (fs[i].mnt == want)
            return i;
    return 0;
}

// Row 1 maps to device 0. Any other row, including 0 and 2, maps to device 1.
int filesys_row_to_device(int row) { return row == 1 ? 0 : 1; }

// Returns an empty string for a bad or unmounted row, otherwise the host path of mnt/name.
std::string filesys_path(int row, const char *name)
{
    if (row < 0 || row >= FILESYS_ROWS || !fs[row].mnt)
        return std::string();
    std::string p = fs[row].mnt;
    if (name && *name)
        p += std::string("/") + name;
    return host_path(p);
}

int filesys_device_present(int row)
{
    return row >= 0 && row < FILESYS_ROWS && fs[row].dev[0] && storage_device_exists(fs[row].dev);
}

// Mounts or remounts with "rw" or "ro"; the caller holds the lock. rw is 0 for read-only, 1 for
// read-write, and 2 while a mount is under way, so a row in any of those states is left alone.
void filesys_mount(int row, const char *options)
{
    if (row < 0 || row >= FILESYS_ROWS)
        return;
    filesys_device &d = fs[row];
    int wanted = strcmp(options, "rw") == 0 ? 1 : 0;
    if (d.mnt && (d.rw == wanted || d.rw == 2)) {
        log_printf("%s already mounted %s\n", d.dev, options);
        return;
    }
    bool was_mounted = d.mnt != nullptr;
    const bool first_mount = !was_mounted;
    const char *suffix = filesys_state.no_usefree[row] ? "" : ",usefree";
    bool remount = was_mounted;
    int busy = 0;
    for (;;) {
        // Remounting a mounted drive read-write gives "remount,rw,usefree".
        std::string opts = std::string(remount ? "remount," : "") + options + suffix;
        if (!storage_device_exists(d.dev)) {
            log_printf("%s was unplugged?\n", d.dev);
            filesys_unmount(row);
            return;
        }
        std::vector<std::string> argv = {"mount", "-o", opts, d.dev, mount_points[row]};
        log_printf("mount -o %s %s %s (rw=%d)\n", opts.c_str(), d.dev, mount_points[row], d.rw);
        int previous = d.rw;
        // rw 2 marks the row as mounting while the lock is released for the command.
        // filesys_wait_idle and the early return above both see this mark.
        d.rw = 2;
        std::string out;
        filesys_unlock();
        int status = host_run(argv, &out);
        filesys_lock();
        // Keep the last line of the output.
        std::string last;
        // Drops trailing newlines and keeps the text after the previous newline. For example,
        // "x\nE\n\n" gives last = "E\n".
        size_t end = out.size();
        while (end > 0 && out[end - 1] == '\n')
            end--;
        size_t start = out.rfind('\n', end ? end - 1 : 0);
        start = start == std::string::npos || end == 0 ? 0 : start + 1;
        if (end > start)
            last = out.substr(start, end - start) + "\n";
        if (status == 0) {
            d.mnt = mount_points[row];
            d.rw = (uint8_t)wanted;
            if (!wanted) {
                refresh_stats(row);
                // Checked only for read-only mounts: more free blocks than total blocks means the
                // usefree count is wrong. The drive is unmounted, the suffix is dropped for this
                // row, and the loop mounts it afresh.
                if (d.mnt && d.bavail != FILESYS_UNKNOWN && d.bavail > d.blocks && *suffix) {
                    // The file system's free count is wrong: mount again
                    // without it, and never trust it again on this drive.
                    host_run({"umount", mount_points[row]});
                    log_printf("umount %s\n", mount_points[row]);
                    d.mnt = nullptr;
                    d.rw = 0;
                    was_mounted = false;
                    remount = false;
                    suffix = "";
                    filesys_state.no_usefree[row] = true;
                    continue;
                }
            }
            // Told once, when the mount has settled.
            if (row > 0 && first_mount && d.mnt) {
                int device = filesys_row_to_device(row);
                filesys_unlock();
                storage_drive_event(device, FILESYS_INSERTED);
                filesys_lock();
            }
            return;
        }
        // The mount failed, so the row goes back to its previous rw state.
        d.rw = (uint8_t)previous;
        log_printf("ret=%d %s\n", (int)(int16_t)(status & 0xffff), last.c_str());
        // The storage problem flag is raised only when this drive has already failed twice.
        if (ends_with(last, "failed: No such device or address\n") && d.failures == 2) {
            log_printf("Filesys storage problem detected\n");
            filesys_state.storage_problem = 1;
        } else if (ends_with(last, "failed: Invalid argument\n")) {
            log_printf("Unsupported filesystem type\n");
        } else if (ends_with(last, "failed: Device or resource busy\n") && busy < kBusyRetries &&
                   !get_quit_code()) {
            log_printf("Filesystem busy, retrying...\n");
            busy++;
            filesys_unlock();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            filesys_lock();
            continue;
        }
        // Giving up.
        if (d.failures < 2 && ++d.failures == 2 && row > 0) {
            int device = filesys_row_to_device(row);
            filesys_unlock();
            storage_drive_event(device, FILESYS_ERROR);
            filesys_lock();
        }
        return;
    }
}

// Unmounts whatever the row's state. The removal event is sent only for a USB row that was
// mounted. no_usefree is cleared so the next drive starts with usefree.
void filesys_unmount(int row)
{
    if (row < 0 || row >= FILESYS_ROWS)
        return;
    filesys_device &d = fs[row];
    bool was_mounted = d.mnt != nullptr;
    host_run({"umount", mount_points[row]});
    log_printf("umount %s\n", mount_points[row]);
    log_printf("unmounted %s (i=%d fs=%d)\n", d.dev, row, row);
    d.rw = 0;
    d.mnt = nullptr;
    clear_stats(d);
    filesys_state.no_usefree[row] = false; // another drive may come
    // Only a drive the menu was told about is reported gone.
    if (row > 0 && was_mounted) {
        int device = filesys_row_to_device(row);
        filesys_unlock();
        storage_drive_event(device, FILESYS_REMOVED);
        filesys_lock();
    }
}

void filesys_unmount_all(void)
{
    // Syncs before taking the lock, then unmounts each mounted row but leaves the table entries as
    // they are.
    host_run({"sync"});
    FilesysLock g;
    for (int i = 0; i < FILESYS_ROWS; i++)
        if (fs[i].mnt) {
            host_run({"umount", fs[i].mnt});
            log_printf("umount %s\n", fs[i].mnt);
            log_printf("unmounted %s\n", fs[i].mnt);
        }
}

// Leases count writers: the first lease remounts the row read-write and the last release remounts
// it read-only. The count rises even when the row is unmounted.
void filesys_acquire_row(int row)
{
    if (row < 0 || row >= FILESYS_ROWS)
        return;
    if (fs[row].refs == 0 && fs[row].mnt)
        filesys_mount(row, "rw");
    fs[row].refs++;
}

void filesys_release_row(int row)
{
    if (row < 0 || row >= FILESYS_ROWS)
        return;
    if (fs[row].refs == 0) {
        log_printf("%s: row %d holds no lease\n", __func__, row);
        return;
    }
    if (--fs[row].refs == 0 && fs[row].mnt)
        filesys_mount(row, "ro");
}

void filesys_acquire_rw(int device) { filesys_acquire_row(filesys_device_to_row(device)); }
void filesys_release_rw(int device) { filesys_release_row(filesys_device_to_row(device)); }

// Starts a batch on device and takes one read-write lease for the whole batch, so copy and delete
// inside it skip their own. The total is kept in thousands (2500000 becomes 2500). A second start
// while a batch runs is logged and ignored.
void filesys_multi_start(int device, int, uint64_t total)
{
    FilesysLock g;
    if (filesys_state.multi_device != -1) {
        log_printf("%s: multi=%d\n", __func__, filesys_state.multi_device);
        return;
    }
    filesys_state.multi_device = device;
    filesys_state.multi_done = 0;
    filesys_state.multi_total_k = total / 1000;
    filesys_acquire_rw(device);
}

// Only the device that started the batch can finish it. That call clears the batch and returns its
// lease.
void filesys_multi_finish(int device)
{
    FilesysLock g;
    if (filesys_state.multi_device != device) {
        log_printf("%s: multi=%d\n", __func__, filesys_state.multi_device);
        return;
    }
    filesys_state.multi_device = -1;
    filesys_release_rw(device);
}

int filesys_multi_device(void) { return filesys_state.multi_device; }

// Hands out a pointer into the shared state, so the caller must hold the lock while using it, as
// filesys_delete does.
void filesys_multi_progress(uint64_t **done, uint64_t *total_k)
{
    *done = &filesys_state.multi_done;
    *total_k = filesys_state.multi_total_k;
}

void filesys_set_record_target(int target) { filesys_state.record_target = target; }
int filesys_get_record_target(void) { return filesys_state.record_target; }

// Builds a bitmask of rows to record to. Target 1 excludes row 2 and target 2 excludes row 1. With
// both rows mounted and target 0, the result is 6.
int filesys_record_rows(void)
{
    int target = filesys_state.record_target;
    int rows = 0;
    if (fs[1].mnt && target != 2)
        rows |= 1 << 1;
    if (fs[2].mnt && target != 1)
        rows |= 1 << 2;
    return rows;
}
// Reads and clears the flag in one atomic step, so each problem is reported once.
int filesys_take_storage_problem(void) { return filesys_state.storage_problem.exchange(0); }

void filesys_usb_stall(void) { storage_drive_event(0, FILESYS_USB_STALL); }

// Polls every 100 ms, releasing the lock between polls, until no row is read-write or mounting, or
// a quit code is set.
void filesys_wait_idle(void)
{
    for (;;) {
        {
            FilesysLock g;
            bool busy = false;
            for (int i = 0; i < FILESYS_ROWS; i++)
                if (fs[i].rw != 0)
                    busy = true;
            if (!busy)
                return;
        }
        if (get_quit_code())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
