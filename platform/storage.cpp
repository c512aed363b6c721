// Host storage: see storage.h.  Mounting is a link from the mount point to
// the drive's folder; the read-write state is kept here, per mount point,
// as the board's kernel would keep it.

#include "platform/storage.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace fs = std::filesystem;

namespace {

// One drive of the board: which is the name the test seams take, dev the board path of its content
// folder, and a null block marks the SD card, which gets no /sys/block link and logs as an MMC
// card in drive_kmsg.
struct DriveInfo {
    const char *which;
    const char *dev;      // board path of the partition
    const char *block;    // /sys/block entry
    int port;             // USB hub port, 0 for the SD card
};

// Searched in order by drive_by_name, storage_device_exists and the port calls; only the two USB
// entries have a nonzero port and a block name.
const DriveInfo storage_drives[] = {
    {"sd", "/dev/mmcblk0p1", nullptr, 0},
    {"int", "/dev/sda1", "sda", 3},
    {"ext", "/dev/sdb1", "sdb", 2},
};

// Guards the mount maps, the failure counts and storage_seen; it is not recursive, so no code
// holding it may call another function here that takes it.
std::mutex storage_lock;
// Filled by mount and remount, erased by umount; only mount points mounted through cmd_mount
// appear in its listing, and the key must match the caller's string exactly.
std::map<std::string, int> storage_rw;         // mount point -> 0 ro, 1 rw
std::map<std::string, bool> storage_usefree;   // mount point -> mounted with "usefree"
// The count drops by one at each failed mount; at zero the entry stays but is ignored.
std::map<std::string, std::pair<std::string, int>> storage_failures; // dev -> message, count

const DriveInfo *drive_by_name(const char *which)
{
    // A null which matches no drive, so callers get nullptr and return -1.
    for (const auto &d : storage_drives)
        if (which && strcmp(d.which, which) == 0)
            return &d;
    return nullptr;
}

std::string sys_block_target(const char *block, int port)
{
    // A relative target read from <root>/sys/block: port 3 and block "sda" give
    // ".../1-1/1-1.3/1-1.3:1.0/host0/.../block/sda", the port appearing twice.
    return "../devices/platform/musb_hdrc/usb1/1-1/1-1." + std::to_string(port) + "/1-1." +
           std::to_string(port) + ":1.0/host0/target0:0:0/0:0:0:0/block/" + block;
}

uint64_t folder_bytes(const fs::path &p)
{
    uint64_t total = 0;
    std::error_code ec;
    // An error on opening or advancing ends the walk, so the total then covers only the entries
    // seen so far.
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2))
            total += (it->file_size(e2) + 4095) & ~(uint64_t)4095; // whole clusters
    }
    return total;
}

// mount [-o OPTIONS] DEV MOUNTPOINT; mount with no arguments lists mounts.
int cmd_mount(const std::vector<std::string> &argv, std::string *out)
{
    std::string options, dev, mp;
    std::vector<std::string> rest;
    for (size_t i = 1; i < argv.size(); i++) {
        // The last -o wins; a "2>&1" redirection is dropped so it is not taken for DEV or
        // MOUNTPOINT.
        if (argv[i] == "-o" && i + 1 < argv.size())
            options = argv[++i];
        else if (argv[i] != "2>&1")
            rest.push_back(argv[i]);
    }
    std::lock_guard<std::mutex> g(storage_lock);
    // No positional argument lists the mounts recorded in storage_rw, each with the target its
    // mount point links to.
    if (rest.empty()) {
        if (out)
            for (const auto &[point, rw] : storage_rw) {
                std::error_code ec;
                std::string target = fs::read_symlink(host_path(point), ec).string();
                *out += target + " on " + point + " type vfat (" + (rw ? "rw" : "ro") + ")\n";
            }
        return 0;
    }
    if (rest.size() != 2) {
        if (out)
            *out = "mount: bad usage\n";
        return 1;
    }
    dev = rest[0];
    mp = rest[1];
    // Every mount failure exits with status 255 and one line naming DEV and MOUNTPOINT.
    auto fail = [&](const std::string &why, int status) {
        if (out)
            *out = "mount: mounting " + dev + " on " + mp + " failed: " + why + "\n";
        return status;
    };
    // An injected failure is spent before any other check, so it fires even when the device folder
    // is missing.
    auto f = storage_failures.find(dev);
    if (f != storage_failures.end() && f->second.second > 0) {
        f->second.second--;
        return fail(f->second.first, 255);
    }
    bool rw = false, remount = false, usefree = false;
    size_t pos = 0;
    // Splits options on commas; "<=" lets empty options yield one empty item. "remount,rw,usefree"
    // sets all three flags, while unknown items such as "ro" or "noatime" are ignored.
    while (pos <= options.size()) {
        size_t comma = options.find(',', pos);
        std::string opt = options.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (opt == "rw")
            rw = true;
        else if (opt == "remount")
            remount = true;
        else if (opt == "usefree")
            usefree = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    fs::path dev_dir = host_path(dev), mp_path = host_path(mp);
    std::error_code ec;
    if (!fs::is_directory(dev_dir, ec))
        return fail("No such device or address", 255);
    // A mount point is mounted exactly when it is a symlink; any other path there is not.
    bool mounted = fs::is_symlink(mp_path, ec);
    // A remount keeps the link and only rewrites both flags, so remounting without "usefree" turns
    // FSInfo trust off.
    if (remount) {
        if (!mounted)
            return fail("Invalid argument", 255);
        storage_rw[mp] = rw ? 1 : 0;
        storage_usefree[mp] = usefree;
        return 0;
    }
    if (mounted)
        return fail("Device or resource busy", 255);
    // Only an empty folder may be replaced: it is removed so the link can take its path.
    if (fs::exists(mp_path, ec)) {
        if (!fs::is_directory(mp_path, ec) || !fs::is_empty(mp_path, ec))
            return fail("Device or resource busy", 255);
        fs::remove(mp_path, ec);
    }
    // Each call that takes ec resets it, so only the link creation's result decides success.
    fs::create_directories(mp_path.parent_path(), ec);
    fs::create_directory_symlink(dev_dir, mp_path, ec);
    if (ec)
        return fail("Invalid argument", 255);
    // The device's file name is logged, e.g. "/dev/sda1" gives "sda1".
    host_kmsg("FAT-fs (%s): mounted on %s %s", fs::path(dev).filename().c_str(), mp.c_str(),
              rw ? "read-write" : "read-only");
    storage_rw[mp] = rw ? 1 : 0;
    storage_usefree[mp] = usefree;
    return 0;
}

int cmd_umount(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.size() < 2)
        return 1;
    // The last argument is the mount point, so options before it are skipped.
    std::string mp = argv.back();
    std::lock_guard<std::mutex> g(storage_lock);
    fs::path mp_path = host_path(mp);
    std::error_code ec;
    if (!fs::is_symlink(mp_path, ec)) {
        if (out)
            *out = "umount: " + mp + ": not mounted\n";
        return 1;
    }
    // Read before removing, since the link's target is lost once it is gone.
    std::string dev = fs::read_symlink(mp_path, ec).filename().string();
    fs::remove(mp_path, ec);
    // Puts back the empty folder that a later mount expects to find and replace.
    fs::create_directory(mp_path, ec);
    host_kmsg("FAT-fs (%s): unmounted from %s", dev.c_str(), mp.c_str());
    storage_rw.erase(mp);
    storage_usefree.erase(mp);
    return 0;
}

// mkfs.vfat DEV: empties the drive.
int cmd_mkfs(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.size() < 2)
        return 1;
    // The .capacity and .fsinfo side files sit beside the drive folder, not in it, so they
    // survive.
    fs::path dev_dir = host_path(argv.back());
    std::error_code ec;
    if (!fs::is_directory(dev_dir, ec)) {
        if (out)
            *out = "mkfs.vfat: unable to open " + argv.back() + "\n";
        return 1;
    }
    for (auto &e : fs::directory_iterator(dev_dir, ec))
        fs::remove_all(e.path(), ec);
    // Reflects only the last call that took ec.
    return ec ? 1 : 0;
}

std::string human(uint64_t bytes)
{
    const char *units = "KMGT";
    // Starts in KiB and climbs at most to T: 1536 bytes gives "1.5K", 5 GiB gives 5120 M, then
    // "5.0G". Values under 10 keep one decimal, so 512 bytes shows "0.5K".
    double v = (double)bytes / 1024.0;
    int u = 0;
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, v < 10 ? "%.1f%c" : "%.0f%c", v, units[u]);
    return buf;
}

// Defined further down, after storage_is_mounted, which it calls.
int statfs_of(const char *path, StorageStat *st, std::string *dev_out);

// df -h PATH: the two lines of df for the file system holding PATH.
int cmd_df(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.size() < 2)
        return 1;
    std::string path = argv.back();
    StorageStat st;
    std::string dev = "/dev/unknown";
    if (statfs_of(path.c_str(), &st, &dev) != 0)
        return 1;
    // All three figures come from one statfs, so used is size minus free.
    uint64_t size = st.blocks * st.bsize, avail = st.bavail * st.bsize, used = size - avail;
    // Rounds up like df: 1 block used of 3 gives (100 + 2) / 3 = 34 %; a zero size gives 0.
    int pct = size ? (int)((used * 100 + size - 1) / size) : 0;
    if (out)
        *out = "Filesystem                Size      Used Available Use% Mounted on\n" + dev + " " + human(size) +
               " " + human(used) + " " + human(avail) + " " + std::to_string(pct) + "% " + path + "\n";
    return 0;
}

// Works on the given root rather than host_path, so it can build a root other than the current
// one. An existing folder keeps its content; an existing /sys/block link is replaced.
int make_drive(const std::string &root, const DriveInfo &d)
{
    std::error_code ec;
    fs::create_directories(fs::path(root + d.dev), ec);
    if (ec)
        return -1;
    if (d.block) {
        fs::create_directories(root + "/sys/block", ec);
        fs::path link = root + "/sys/block/" + d.block;
        fs::remove(link, ec);
        fs::create_symlink(sys_block_target(d.block, d.port), link, ec);
    }
    return ec ? -1 : 0;
}

} // namespace

void storage_register_commands(void)
{
    host_register_command("mount", cmd_mount);
    host_register_command("umount", cmd_umount);
    host_register_command("mkfs.vfat", cmd_mkfs);
    host_register_command("df", cmd_df);
}

namespace {

// What the board's kernel logs when a drive appears or goes: the USB drives
// hang on the hub's ports, the SD card on the MMC controller.
void drive_kmsg(const DriveInfo &d, bool present, uint64_t bytes)
{
    // Skips "/dev/", e.g. "/dev/sdb1" gives "sdb1".
    const char *name = d.dev + 5; // "sda1"
    if (!d.block) {
        if (present) {
            host_kmsg("mmc0: new high speed SDHC card at address 0007");
            host_kmsg("mmcblk0: mmc0:0007 SD    %llu MiB", (unsigned long long)(bytes >> 20));
            host_kmsg(" mmcblk0: p1");
        } else {
            host_kmsg("mmc0: card 0007 removed");
        }
        return;
    }
    // Port 3 (sda) is SCSI host 0, the other USB port host 1; the USB device number is the port
    // plus one.
    int host = d.port == 3 ? 0 : 1;
    if (present) {
        host_kmsg("usb 1-1.%d: new high-speed USB device number %d using musb-hdrc", d.port,
                  d.port + 1);
        host_kmsg("usb-storage 1-1.%d:1.0: USB Mass Storage device detected", d.port);
        host_kmsg("sd %d:0:0:0: [%s] %llu 512-byte logical blocks", host, d.block,
                  (unsigned long long)(bytes / 512));
        host_kmsg(" %s: %s", d.block, name);
        host_kmsg("sd %d:0:0:0: [%s] Attached SCSI removable disk", host, d.block);
    } else {
        host_kmsg("usb 1-1.%d: USB disconnect, device number %d", d.port, d.port + 1);
    }
}

// The drives seen present at the last look, by partition: a change is what
// the kernel would have noticed.
std::map<std::string, bool> storage_seen;

} // namespace

// Presence is whether the drive folder exists. For a known drive the result is compared with
// storage_seen and a change is logged as the kernel would log it; the first call that finds a
// drive present logs its arrival, since an unseen drive counts as absent. Unknown paths report
// presence and log nothing.
int storage_device_exists(const char *dev_path)
{
    std::error_code ec;
    bool present = fs::is_directory(host_path(dev_path), ec);
    for (const auto &d : storage_drives) {
        if (!dev_path || strcmp(d.dev, dev_path))
            continue;
        std::lock_guard<std::mutex> g(storage_lock);
        auto it = storage_seen.find(d.dev);
        bool was = it != storage_seen.end() && it->second;
        storage_seen[d.dev] = present;
        if (present != was) {
            uint64_t bytes = 0;
            if (present) {
                // The size logged comes from the .capacity file, or, failing that, from the host
                // file system holding the folder.
                std::string cap_file = host_path(std::string(d.dev) + ".capacity");
                unsigned long long cap = 0;
                if (FILE *f = fopen(cap_file.c_str(), "r")) {
                    if (fscanf(f, "%llu", &cap) != 1)
                        cap = 0;
                    fclose(f);
                }
                struct statvfs v;
                if (!cap && statvfs(host_path(dev_path).c_str(), &v) == 0)
                    cap = (unsigned long long)v.f_blocks * (v.f_frsize ? v.f_frsize : v.f_bsize);
                bytes = cap;
            }
            drive_kmsg(d, present, bytes);
        }
    }
    return present ? 1 : 0;
}

int storage_is_mounted(const char *mount_point, std::string *dev)
{
    std::string mp = mount_point ? mount_point : "";
    // A path below a mount point belongs to it.
    for (const char *m : {"/media/mmc", "/media/int", "/media/ext"}) {
        std::string sm = m;
        // "/media/int/a/b" is taken as "/media/int"; "/media/intx" is not, thanks to the trailing
        // slash. Other paths are looked up as given.
        if (mp == sm || mp.rfind(sm + "/", 0) == 0) {
            mp = sm;
            break;
        }
    }
    // One readlink() tells both whether the mount point is a link (a mount)
    // and where it leads: pages ask this of every drive at every view.
    char target[PATH_MAX];
    ssize_t n = readlink(host_path(mp).c_str(), target, sizeof target);
    // A path that is not a link, or a target too long for the buffer, counts as not mounted.
    if (n < 0 || (size_t)n >= sizeof target)
        return 0;
    if (dev) {
        const std::string &root = host_options.root;
        std::string_view t(target, (size_t)n);
        *dev = t.substr(0, root.size()) == root ? t.substr(root.size()) : t;
    }
    return 1;
}

int storage_mount_rw(const char *mount_point)
{
    std::lock_guard<std::mutex> g(storage_lock);
    // Keys are the mount points as mount received them, so a path below a mount point finds
    // nothing and gets -1.
    auto it = storage_rw.find(mount_point);
    return it == storage_rw.end() ? -1 : it->second;
}

int storage_statfs(const char *path, StorageStat *st)
{
    std::string dev;
    return statfs_of(path, st, &dev);
}

namespace {

// storage_statfs, with the device a mount point links to (unchanged when
// path is not mounted).
int statfs_of(const char *path, StorageStat *st, std::string *dev_out)
{
    // On failure it returns -1 before *dev_out is touched, which keeps cmd_df's default name.
    std::string host = host_path(path);
    struct statvfs v;
    if (statvfs(host.c_str(), &v) != 0)
        return -1;
    // Uses the fragment size when the host reports one, as df does.
    st->bsize = v.f_frsize ? v.f_frsize : v.f_bsize;
    st->blocks = v.f_blocks;
    st->bavail = v.f_bavail;
    // A drive with a capacity file is that small.
    std::string dev;
    if (storage_is_mounted(path, &dev)) {
        *dev_out = dev;
        std::string cap_file = host_path(dev + ".capacity");
        if (FILE *f = fopen(cap_file.c_str(), "r")) {
            unsigned long long cap = 0;
            // A capacity file overrides the host figures: cap 10000000 gives 2441 blocks of 4096,
            // and free is what folder_bytes leaves of cap, never below zero.
            if (fscanf(f, "%llu", &cap) == 1 && cap > 0) {
                uint64_t used = folder_bytes(host_path(dev));
                st->bsize = 4096;
                st->blocks = cap / 4096;
                st->bavail = used >= cap ? 0 : (cap - used) / 4096;
            }
            fclose(f);
        }
        // The FSInfo's count, when the mount trusts it.
        std::string mp;
        // If no mount point prefix matches, mp stays empty, finds no entry, and the FSInfo file is
        // not read.
        for (const char *m : {"/media/mmc", "/media/int", "/media/ext"})
            if (std::string(path) == m || std::string(path).rfind(std::string(m) + "/", 0) == 0)
                mp = m;
        bool usefree;
        {
            // Locked only around the map lookup, since storage_is_mounted and the file reads above
            // need no lock.
            std::lock_guard<std::mutex> g(storage_lock);
            auto it = storage_usefree.find(mp);
            usefree = it != storage_usefree.end() && it->second;
        }
        if (usefree)
            if (FILE *f = fopen(host_path(dev + ".fsinfo").c_str(), "r")) {
                unsigned long long claimed = 0;
                // The claim replaces free space whatever the folder holds: 8192 claimed bytes at
                // bsize 4096 give 2 free blocks.
                if (fscanf(f, "%llu", &claimed) == 1 && st->bsize)
                    st->bavail = claimed / st->bsize;
                fclose(f);
            }
    }
    return 0;
}

} // namespace

int storage_insert(const char *which)
{
    const DriveInfo *d = drive_by_name(which);
    return d ? make_drive(host_options.root, *d) : -1;
}

int storage_remove(const char *which)
{
    const DriveInfo *d = drive_by_name(which);
    if (!d)
        return -1;
    std::error_code ec;
    // The .capacity and .fsinfo side files are separate paths and remain.
    fs::remove_all(host_path(d->dev), ec);
    if (d->block)
        fs::remove(host_path(std::string("/sys/block/") + d->block), ec);
    return ec ? -1 : 0;
}

int storage_unplug(const char *which)
{
    const DriveInfo *d = drive_by_name(which);
    if (!d)
        return -1;
    std::error_code ec;
    fs::path dev = host_path(d->dev), away = host_path(std::string(d->dev) + ".unplugged");
    // Renaming keeps the files, so storage_replug can bring the same content back.
    fs::rename(dev, away, ec);
    if (d->block)
        fs::remove(host_path(std::string("/sys/block/") + d->block), ec);
    return ec ? -1 : 0;
}

int storage_replug(const char *which)
{
    const DriveInfo *d = drive_by_name(which);
    if (!d)
        return -1;
    std::error_code ec;
    fs::path dev = host_path(d->dev), away = host_path(std::string(d->dev) + ".unplugged");
    // With nothing unplugged, make_drive alone creates an empty folder when none exists.
    if (fs::exists(away, ec))
        fs::rename(away, dev, ec);
    if (ec)
        return -1;
    return make_drive(host_options.root, *d);
}

int storage_port_power(int port, int on)
{
    for (const auto &d : storage_drives)
        if (d.port == port && d.block) {
            std::error_code ec;
            bool present = fs::exists(host_path(d.dev), ec);
            bool away = fs::exists(host_path(std::string(d.dev) + ".unplugged"), ec);
            if (!on && present)
                return storage_unplug(d.which);
            if (on && away)
                return storage_replug(d.which);
            return 0;
        }
    return -1;
}

int storage_port_present(int port)
{
    for (const auto &d : storage_drives)
        if (d.port == port && d.block && storage_device_exists(d.dev))
            return 1;
    return 0;
}

void storage_inject_mount_failure(const char *dev_path, const char *message, int n)
{
    std::lock_guard<std::mutex> g(storage_lock);
    // Replaces any earlier injection for the device; n at or below zero disables it.
    storage_failures[dev_path] = {message, n};
}

// Writes a number into the drive's side file <dev><suffix>; `clear` removes it.
static int set_drive_number(const char *which, const char *suffix, uint64_t bytes, bool clear)
{
    const DriveInfo *d = drive_by_name(which);
    if (!d)
        return -1;
    std::string file = host_path(std::string(d->dev) + suffix);
    if (clear)
        return unlink(file.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    FILE *f = fopen(file.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "%llu\n", (unsigned long long)bytes);
    return fclose(f) == 0 ? 0 : -1;
}

int storage_set_capacity(const char *which, uint64_t bytes)
{
    // Zero clears, so no drive can be given a zero capacity.
    return set_drive_number(which, ".capacity", bytes, bytes == 0);
}

int storage_set_fsinfo_free(const char *which, uint64_t bytes)
{
    // UINT64_MAX clears, so a claim of zero free bytes stays possible.
    return set_drive_number(which, ".fsinfo", bytes, bytes == UINT64_MAX);
}

int storage_prepare_root(const std::string &root)
{
    std::error_code ec;
    // Mount points start as empty folders, the state cmd_mount replaces with a link.
    for (const char *m : {"/media/mmc", "/media/int", "/media/ext"})
        fs::create_directories(root + m, ec);
    for (const auto &d : storage_drives)
        if (make_drive(root, d) != 0)
            return -1;
    return ec ? -1 : 0;
}
