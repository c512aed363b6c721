// The storage manager's getters and file calls by logical device: presence,
// sizes, the record directory, opening, writing and removing files, the
// settings file, the log and kernel messages, formatting and the
// Recording.Storage text.
//
// Every call takes the filesys lock; file names come from callers (menus,
// web, DVR server) and are checked with filesys_name_ok before they are
// joined to a mount point.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>

#include "core/config_text.h"
#include "core/log.h"
#include "core/params.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"

namespace {

// The record directory's name, at most 31 characters plus its terminator. Inside this file only
// filesys_set_record_dir_name writes it, and the filesys lock does not guard it.
char record_dir_name[32] = "DCIM";

// Maps a logical device to its row and returns the row only while it has a mount point. It returns
// -1 for a device with no row or an unmounted row. Callers hold the lock.
int mounted_row(int device)
{
    int row = filesys_device_to_row(device);
    return row >= 0 && fs[row].mnt ? row : -1;
}

// The external drive, else the internal one; -1 when neither.
int log_row(void)
{
    // Device 1 is tried before device 0, so logs and kernel messages land on the external drive
    // when both are mounted.
    for (int device : {1, 0}) {
        int row = mounted_row(device);
        if (row >= 0)
            return row;
    }
    return -1;
}

} // namespace

int filesys_name_ok(const char *name)
{
    if (!name || !*name)
        return 0;
    // strnlen stops at FILESYS_NAME_MAX + 1, so a 250-character name measures 201 and is refused
    // without the whole string being scanned.
    size_t n = strnlen(name, FILESYS_NAME_MAX + 1);
    if (n > FILESYS_NAME_MAX)
        return 0;
    // The measured length is passed on, so the remaining check never reads past the terminator.
    return param_name_stays_inside(name, n) ? 1 : 0;
}

const char *filesys_record_dir_name(void) { return record_dir_name; }

int filesys_set_record_dir_name(const char *name)
{
    // A null or empty name restores the default instead of being refused, so a cleared
    // Recording.Directory brings back "DCIM".
    if (!name || !*name) {
        snprintf(record_dir_name, sizeof record_dir_name, "%s", "DCIM");
        return 0;
    }
    // A name of 32 or more characters would be cut short by snprintf, so it is refused and the
    // previous name stays.
    if (!filesys_name_ok(name) || strlen(name) >= sizeof record_dir_name) {
        log_printf("%s: refusing record directory \"%.40s\", keeping %s\n", __func__, name, record_dir_name);
        return -1;
    }
    snprintf(record_dir_name, sizeof record_dir_name, "%s", name);
    return 0;
}

int filesys_present(int device)
{
    FilesysLock g;
    return mounted_row(device) >= 0 ? 1 : 0;
}

int filesys_has_problem(int device)
{
    // fs[device + 1] reads the USB row directly rather than the mapped one. A device that falls
    // back to the SD card therefore reports only its own USB row's failures.
    if (device < 0 || device > 1)
        return 0;
    FilesysLock g;
    return fs[device + 1].failures == 2 ? 1 : 0;
}

int filesys_usb_count(void)
{
    FilesysLock g;
    return (fs[1].mnt ? 1 : 0) + (fs[2].mnt ? 1 : 0);
}

uint64_t filesys_total_bytes(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    // Either figure unknown makes the product unknown. For example, bsize 4096 and blocks 1000000
    // give 4096000000 bytes.
    if (row < 0 || fs[row].blocks == FILESYS_UNKNOWN || fs[row].bsize == UINT32_MAX)
        return FILESYS_UNKNOWN;
    return (uint64_t)fs[row].bsize * fs[row].blocks;
}

uint64_t filesys_free_bytes(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0 || fs[row].bavail == FILESYS_UNKNOWN || fs[row].bsize == UINT32_MAX)
        return FILESYS_UNKNOWN;
    // This mismatch is only logged; the product is still returned.
    if (fs[row].bavail > fs[row].blocks)
        log_printf("filesys free space is incorrect\n");
    return (uint64_t)fs[row].bsize * fs[row].bavail;
}

void filesys_update_free_space(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return;
    // The path is built while the lock is held, because mnt may change once the lock is dropped
    // below.
    std::string path = std::string(fs[row].mnt) + "/.";
    // The figures are marked unknown first. Readers during the unlocked statfs then see
    // FILESYS_UNKNOWN, and on failure the figures stay unknown.
    fs[row].bavail = fs[row].blocks = FILESYS_UNKNOWN;
    fs[row].bsize = UINT32_MAX;
    // The lock is released around statfs so other storage calls are not held while the drive
    // answers.
    filesys_unlock();
    StorageStat st{};
    int r = storage_statfs(path.c_str(), &st);
    filesys_lock();
    if (r != 0) {
        log_printf("statfs: %s\n", strerror(errno));
        return;
    }
    // The drive may have been unmounted while the lock was free. In that case the figures stay
    // unknown.
    if (!fs[row].mnt)
        return;
    fs[row].bsize = (uint32_t)st.bsize;
    fs[row].bavail = st.bavail;
    fs[row].blocks = st.blocks;
    log_printf("%s bsize=%d bavail=%lld\n", fs[row].mnt, (int)fs[row].bsize, (long long)st.bavail);
}

char *filesys_get_record_dir(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return nullptr;
    std::string p = std::string(fs[row].mnt) + "/" + record_dir_name;
    // strdup also returns null when it cannot allocate.
    return strdup(p.c_str());
}

int filesys_exists(int device, const char *name)
{
    if (!filesys_name_ok(name))
        return 0;
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return 0;
    struct stat st;
    // Only existence is tested, so a directory of that name counts too.
    return stat(filesys_path(row, name).c_str(), &st) == 0 ? 1 : 0;
}

int filesys_find_file(const char *name, char *path, size_t size)
{
    FilesysLock g;
    return filesys_find_file_locked(name, path, size);
}

int filesys_find_file_locked(const char *name, char *path, size_t size)
{
    if (!filesys_name_ok(name))
        return -1;
    // The external row is searched before the internal row, and the SD card row is never searched.
    // A row still being mounted (rw 2) is skipped.
    for (int row : {2, 1}) {
        if (!fs[row].mnt || fs[row].rw == 2)
            continue;
        struct stat st;
        if (stat(filesys_path(row, name).c_str(), &st) != 0)
            continue;
        // path is written only on a hit, and a null path or zero size just returns the row.
        if (path && size)
            snprintf(path, size, "%s/%s", fs[row].mnt, name);
        return row;
    }
    return -1;
}

FILE *filesys_fopen(int device, const char *name, const char *mode)
{
    if (!filesys_name_ok(name) || !mode)
        return nullptr;
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return nullptr;
    // Only a mode containing 'w' takes a lease on the row. The lease outlives this call while the
    // file is open, and a failed open gives it back at once.
    bool write = strchr(mode, 'w') != nullptr;
    if (write)
        filesys_acquire_row(row);
    FILE *f = fopen(filesys_path(row, name).c_str(), mode);
    if (!f && write)
        filesys_release_row(row);
    return f;
}

// Closes the file without giving back any lease; the device argument is unused.
void filesys_fclose(int, FILE *f)
{
    FilesysLock g;
    if (f)
        fclose(f);
}

void filesys_fclose_release(int device, FILE *f)
{
    FilesysLock g;
    if (f)
        fclose(f);
    // The lease is given back by device, even when f is null.
    filesys_release_rw(device);
}

int filesys_write_file(int device, const char *name, const void *data, size_t length)
{
    if (!filesys_name_ok(name))
        return -1;
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return -1;
    filesys_acquire_row(row);
    // Replaced whole: a drive pulled half-way leaves the file that was there.
    HostBytes bytes(static_cast<const uint8_t *>(data), data ? length : 0);
    // With null data the length passed on is 0. A nonzero length then fails the size comparison,
    // and -1 is returned before host_file_replace runs.
    int r = bytes.size() == length && host_file_replace(filesys_path(row, name), {bytes}) == 0 ? 0 : -1;
    filesys_release_row(row);
    return r;
}

int filesys_unlink(int device, const char *name)
{
    if (!filesys_name_ok(name))
        return -1;
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return -1;
    // A lease is taken only for a read-only row; a row already read-write is used as it stands.
    // Errors come back as -errno, such as -ENOENT for a missing file.
    bool lease = fs[row].rw == 0;
    if (lease)
        filesys_acquire_row(row);
    int r = unlink(filesys_path(row, name).c_str());
    if (r != 0)
        r = -errno;
    if (lease)
        filesys_release_row(row);
    return r;
}

int filesys_load_config(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return -1;
    // Only read, so no lease is taken.
    return load_config_file((std::string(fs[row].mnt) + "/config.txt").c_str());
}

int filesys_save_config(int device)
{
    FilesysLock g;
    int row = mounted_row(device);
    if (row < 0)
        return -1;
    filesys_acquire_row(row);
    int r = write_config_file((std::string(fs[row].mnt) + "/config.txt").c_str());
    filesys_release_row(row);
    return r;
}

int filesys_save_log(void)
{
    FilesysLock g;
    int row = log_row();
    if (row < 0)
        return -1;
    filesys_acquire_row(row);
    int r = log_ring_save(filesys_path(row, "log.txt").c_str()); // a host path
    filesys_release_row(row);
    return r;
}

int filesys_save_dmesg(void)
{
    FilesysLock g;
    int row = log_row();
    if (row < 0)
        return -1;
    filesys_acquire_row(row);
    std::string out;
    // dmesg's status becomes the result unless writing or closing the file fails, which gives -1.
    int r = host_run({"dmesg"}, &out);
    FILE *f = fopen(filesys_path(row, "dmesg.txt").c_str(), "w");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size())
        r = -1;
    if (f && fclose(f) != 0)
        r = -1;
    filesys_release_row(row);
    return r;
}

int filesys_format(int device)
{
    // Only the two USB devices can be formatted, so the SD card row is never reached here.
    if (device < 0 || device > 1)
        return -1;
    FilesysLock g;
    int row = device + 1;
    // Only the device node must exist, so a drive whose mounts failed can still be formatted.
    if (!filesys_device_present(row))
        return -1;
    // The row is unmounted before mkfs.vfat writes to the device.
    if (fs[row].mnt)
        filesys_unmount(row);
    log_printf("/sbin/mkfs.vfat %s\n", fs[row].dev);
    int r = host_run({"mkfs.vfat", fs[row].dev});
    if (r != 0) {
        log_printf("system: mkfs.vfat returned %d\n", r);
        // On failure the row is left unmounted and mkfs's nonzero status is returned.
        return r;
    }
    // The row is remounted read-only, the state every row rests in between leases.
    filesys_mount(row, "ro");
    return 0;
}

namespace {

// "%s (%s) used, %s available" (used size, use percentage, available size)
// of a mount point as df prints it; -1 when df gives no such line.
int drive_usage(const char *mnt, char *text, size_t size)
{
    std::string out;
    // df's exit status is ignored; only its parsed output counts.
    host_run({"df", "-h", mnt}, &out);
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    std::istringstream words(line);
    std::string dev, total, used, avail, pct;
    // The line is read as device, size, used, available and use%. "/dev/sda1 252G 186G 66G 74%
    // /mnt" gives "186G (74%) used, 66G available".
    if (!(words >> dev >> total >> used >> avail >> pct))
        return -1;
    snprintf(text, size, "%s (%s) used, %s available", used.c_str(), pct.c_str(), avail.c_str());
    return 0;
}

// A drive's use as drive_usage gives it, read again at most once a second
// for each row: every page view and status refresh shows the drive rows,
// and a second-old figure reads the same to a person.
int drive_usage_cached(int row, const char *mnt, char *text, size_t size)
{
    struct Kept {
        std::string mnt;
        std::string text;
        int64_t read_ms = -1;
        int result = -1;
    };
    static std::mutex lock;
    // One entry per row, shared by every caller under this mutex, apart from the filesys lock.
    static Kept kept[FILESYS_ROWS];
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A monotonic clock, so a change to the wall clock neither skips nor forces a refresh.
    int64_t now_ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    std::lock_guard<std::mutex> g(lock);
    Kept &k = kept[row];
    // df runs again when the entry was never read, is a second or more old, or the mount point
    // changed. df runs while this mutex is held, so concurrent callers wait for it.
    if (k.read_ms < 0 || now_ms - k.read_ms >= 1000 || k.mnt != mnt) {
        char buf[96];
        k.result = drive_usage(mnt, buf, sizeof buf);
        // A failure is cached as empty text and -1, so df is also retried at most once a second
        // after a failure.
        k.text = k.result == 0 ? buf : "";
        k.mnt = mnt;
        k.read_ms = now_ms;
    }
    snprintf(text, size, "%s", k.text.c_str());
    return k.result;
}

} // namespace

int get_recording_storage(char *text, size_t size)
{
    if (!text || !size)
        return -1;
    const char *mnt = nullptr;
    int row = -1;
    {
        FilesysLock g;
        // The first mounted row in table order wins, so the SD card is shown whenever it is
        // mounted.
        for (int i = 0; i < FILESYS_ROWS && !mnt; i++)
            if (fs[i].mnt) {
                mnt = fs[i].mnt;
                row = i;
            }
    }
    char usage[96];
    // drive_usage is called directly here, not the cached form, so each call runs df.
    if (!mnt || drive_usage(mnt, usage, sizeof usage) != 0) {
        snprintf(text, size, "%s", "Not present");
        return 0;
    }
    // Row 0 is labelled "MMC" and either USB row "USB".
    snprintf(text, size, "%s: %s", row == 0 ? "MMC" : "USB", usage);
    return 0;
}

int filesys_drive_status(int row, char *text, size_t size)
{
    if (!text || !size || row < 0 || row >= FILESYS_ROWS)
        return -1;
    const char *mnt;
    int rw, failures;
    {
        // The fields are copied under the lock so df can run without it.
        FilesysLock g;
        mnt = fs[row].mnt;
        rw = fs[row].rw;
        failures = fs[row].failures;
    }
    if (!mnt) {
        // Two failed mounts mark a row given up.
        snprintf(text, size, "%s", failures >= 2 ? "Cannot be mounted" : "Not present");
        return 0;
    }
    if (rw == 2) {
        snprintf(text, size, "%s", "Being mounted");
        return 0;
    }
    char usage[96];
    if (drive_usage_cached(row, mnt, usage, sizeof usage) != 0)
        snprintf(usage, sizeof usage, "%s", "Present");
    snprintf(text, size, "%s%s", usage, rw == 1 ? " (writing)" : "");
    return 0;
}

uint64_t get_file_size(const char *path)
{
    struct stat st;
    // UINT64_MAX, the same value as FILESYS_UNKNOWN, stands for a null path or a failed stat.
    if (!path || stat(host_path(path).c_str(), &st) != 0)
        return UINT64_MAX;
    return (uint64_t)st.st_size;
}

int file_exists(const char *path)
{
    struct stat st;
    return path && stat(host_path(path).c_str(), &st) == 0 ? 1 : 0;
}

int write_string_file(const char *path, const char *text)
{
    FILE *f = fopen(host_path(path).c_str(), "w");
    if (!f) {
        log_printf("%s: %s\n", path, strerror(errno));
        return -1;
    }
    // fclose flushes the buffered text, so its failure also makes the result -1.
    int r = fputs(text, f) < 0 ? -1 : 0;
    if (fclose(f) != 0)
        r = -1;
    return r;
}
