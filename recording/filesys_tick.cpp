// fileSysTick: the storage manager's once-a-second poll from the "httpd"
// thread.  It prepares the mount points on its first pass, notices drives
// that appear under /sys/block or whose device node vanished, mounts new
// drives read-only, repairs the recordings a cut left unfinished on each
// drive it mounts, and on the first allowed USB drive after start-up takes
// the rescue files from it and arms the automatic recording.
//
// The SD card's mount leaves the start-up flag alone: only a USB drive can
// carry rescue files or receive the automatic recording, so an SD card that
// is always present must not use up the start-up pass.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/config_text.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/net_utils.h"
#include "core/params.h"
#include "media/stream.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "recording/storage_events.h"
#include "recording/firmware.h"

namespace {

// Set while the menu starts: the first tick's drive events wait for it.
std::atomic<bool> ticks_held{false};

void first_tick(void)
{
    log_printf("filesys started\n");
    filesys_state.first_tick = 0;
    // Short write-back times, so a drive pulled soon after a write holds it.
    if (file_exists("/proc/sys/vm")) {
        write_string_file("/proc/sys/vm/dirty_writeback_centisecs", "50");
        write_string_file("/proc/sys/vm/dirty_expire_centisecs", "100");
    }
    log_printf("%s: initializing mount points 0=%s 1=%s\n", __func__, filesys_mount_point(0),
               filesys_mount_point(1));
    for (int row = 0; row < FILESYS_ROWS; row++) {
        const char *mp = filesys_mount_point(row);
        std::error_code ec;
        std::filesystem::path p = host_path(mp);
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
            // Whatever an earlier run left mounted there goes; bounded in
            // case umount keeps answering success.
            for (int i = 0; i < 8 && host_run({"umount", mp}) == 0; i++)
                ;
        } else {
            std::filesystem::create_directories(p, ec);
        }
    }
}

// The rescue files of a drive found at start-up.  Caller holds the lock.
void rescue_files(int row)
{
    std::string archive = std::string(fs[row].mnt) + "/wifi_archive.tar";
    if (file_exists(archive.c_str())) {
        log_printf("Wifi archive exists\n");
        if (hostapd_running()) {
            log_printf("Wifi already active\n");
        } else if (FILE *f = fopen(host_path(archive).c_str(), "rb")) {
            std::vector<uint8_t> data;
            uint8_t chunk[65536];
            size_t n;
            // A Wi-Fi archive is small; a huge one is refused unread.
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && data.size() < (64u << 20))
                data.insert(data.end(), chunk, chunk + n);
            fclose(f);
            if (data.size() >= (64u << 20) || filesys_tar_check(data.data(), data.size()) != 0)
                log_printf("%s: refusing %s: unsafe or damaged archive\n", __func__, archive.c_str());
            else
                install_wifi_archive(fs[row].mnt);
        }
    }
    char path[128];
    if (filesys_find_file_locked("rescue_config.txt", path, sizeof path) >= 0) {
        filesys_unlock();
        load_config_file(path);
        // Saved and applied like any other change: the running threads take
        // the new settings now, and they outlive the next start.
        apply_params();
        storage_notice("Rescue config.txt loaded...");
        filesys_lock();
    }
    // Looked for and loaded on the same drive: logical device 1.
    int zip_row = filesys_device_to_row(1);
    std::string zip = zip_row >= 0 && fs[zip_row].mnt ? std::string(fs[zip_row].mnt) + "/rescue_custom.zip" : "";
    if (!zip.empty() && fs[zip_row].rw != 2 && file_exists(zip.c_str())) {
        filesys_unlock();
        int r = customzip_load_file(zip.c_str());
        storage_notice(r == 0   ? "Rescue custom.zip loaded"
                          : r == 1 ? "Rescue custom.zip cleared"
                                   : "Rescue custom.zip failed");
        filesys_lock();
    }
    if (filesys_find_file_locked("rescue_8126.fw", path, sizeof path) >= 0) {
        filesys_unlock();
        storage_notice("Rescue firmware updating...");
        firmware_upload_file(path);
        const char *status = firmware_get_status();
        if (status)
            storage_notice(status);
        filesys_lock();
    }
}

bool row_allowed(int row, int storage_device)
{
    return storage_device == 0 || storage_device == 3 || (storage_device == 1 && row == 1) ||
           (storage_device == 2 && row == 2);
}

// One block device sdX under /sys/block.  Caller holds the lock.
void look_at_block(char letter, bool seen[FILESYS_ROWS])
{
    char link[32];
    snprintf(link, sizeof link, "/sys/block/sd%c", letter);
    char buf[256];
    ssize_t n = readlink(host_path(link).c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return;
    buf[n] = 0;
    const char *at = strstr(buf, "usb1/1-1/1-1.");
    if (!at)
        return;
    char digit = at[strlen("usb1/1-1/1-1.")];
    if (!digit)
        return;
    int row = digit == '3' ? 1 : 2;
    seen[row] = true;
    filesys_device &d = fs[row];
    d.port = (uint8_t)(digit - '0');
    if (d.mnt || d.failures >= 2)
        return;
    log_printf("fs[%d].mnt is null buf=%s rc=%d port=%d startup=%d\n", row, buf, (int)n, d.port,
               filesys_state.startup);
    char dev[20];
    snprintf(dev, sizeof dev, "/dev/sd%c1", letter);
    if (!storage_device_exists(dev)) {
        snprintf(dev, sizeof dev, "/dev/sd%c", letter);
        if (!storage_device_exists(dev))
            return;
    }
    snprintf(d.dev, sizeof d.dev, "%s", dev);
    // A writer that held a lease when the drive went away still holds it.
    filesys_mount(row, d.refs ? "rw" : "ro");
    filesys_recover_recordings(row);
    if (!d.mnt || !filesys_state.startup)
        return;
    rescue_files(row);
    if (!d.mnt)
        return;
    int storage_device = board.params.Recording.StorageDevice;
    if (!row_allowed(row, storage_device))
        return;
    if (board.params.Recording.StartMode == 1)
        filesys_state.autorecord = storage_device == 0 || storage_device == 3 ? 2 : 1;
    filesys_state.startup = 0;
}

} // namespace

void filesys_hold_ticks(int hold) { ticks_held.store(hold != 0); }

void fileSysTick(void)
{
    if (ticks_held.load())
        return;
    bool sync_now = false;
    {
        FilesysLock g;
        if (filesys_state.first_tick)
            first_tick();
        for (int row = 0; row < FILESYS_ROWS; row++) {
            if (row > 0 && !fs[row].mnt)
                continue;
            if (!fs[row].dev[0])
                continue;
            bool present = storage_device_exists(fs[row].dev);
            if (!present && row == 0)
                fs[0].failures = 0; // a new card gets its tries again
            if (!present && fs[row].mnt)
                filesys_unmount(row);
            else if (present && !fs[row].mnt && fs[row].failures < 2) {
                filesys_mount(row, fs[row].refs ? "rw" : "ro");
                filesys_recover_recordings(row);
            }
        }
        bool seen[FILESYS_ROWS] = {};
        for (char letter = 'a'; letter <= 'e'; letter++)
            look_at_block(letter, seen);
        for (int row = 1; row < FILESYS_ROWS; row++)
            if (!seen[row])
                fs[row].failures = 0;
        if (filesys_state.autorecord) {
            if (--filesys_state.autorecord == 0 && stream_get_state_by_id(RECORD_STREAM) != 1) {
                filesys_unlock();
                key_post(DVR_BTN_REC_STOP);
                filesys_lock();
            }
        }
        sync_now = filesys_state.delayed_sync.exchange(0) != 0;
    }
    if (sync_now) {
        host_run({"sync"});
        log_printf("filesys sync() complete\n");
    }
}
