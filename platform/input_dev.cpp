// Host evdev devices as files under the root: see input_dev.h.

#include "platform/input_dev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host.h"

namespace {

// At most this many devices are open at once; it also sizes the absent-path cache.
constexpr int kMaxHandles = 8;

// One open device; a slot is free when open is false, and open and close reset it to these
// defaults.
struct InputDev {
    bool open = false;
    int fd = -1;
    std::string path;
    // dev and ino identify the file opened, so a file removed, or replaced by another at the same
    // path, reads as unplugged.
    dev_t dev = 0;
    ino_t ino = 0;
    // Byte offset of the next record to hand out; always a multiple of the record size.
    off_t offset = 0;
    HostInputCaps caps{};
    // Kept only to be read back; nothing here repeats keys.
    int delay_ms = 250, period_ms = 33;
    bool gone = false;      // its unplugging was logged
};

std::mutex input_lock;
InputDev devs[kMaxHandles];

struct FailEntry {
    std::string path;
    int count;
};
// Injected read failures for up to four paths; a slot is free again once its count reaches 0.
FailEntry fails[4];

bool handle_ok(int h) { return h >= 0 && h < kMaxHandles && devs[h].open; }

// Whether the file at the path is still the one that was opened.
bool still_plugged(const InputDev &d)
{
    struct stat st;
    return stat(d.path.c_str(), &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino;
}

} // namespace

int host_input_parse_caps(std::span<const char> text, HostInputCaps *caps)
{
    char line[96];
    // Copied into a NUL-terminated buffer, cut at 95 bytes, so sscanf never reads past the
    // caller's span.
    size_t len = text.size() < sizeof line - 1 ? text.size() : sizeof line - 1;
    if (len > 0)
        memcpy(line, text.data(), len);
    line[len] = 0;
    *caps = HostInputCaps{};
    char kind[16];
    int x0, x1, y0, y1;
    if (sscanf(line, "%15s", kind) != 1)
        return -1;
    if (strcmp(kind, "keyboard") == 0) {
        caps->ev_bits = 1ul << EV_SYN | 1ul << EV_KEY | 1ul << EV_MSC | 1ul << EV_LED | 1ul << EV_REP;
        return 0;
    }
    if (strcmp(kind, "mouse") == 0) {
        caps->ev_bits = 1ul << EV_SYN | 1ul << EV_KEY | 1ul << EV_REL;
        return 0;
    }
    // A touch line needs all four ranges: "touch 0 799 0 479" gives X 0..799 and Y 0..479, each
    // starting at its minimum with no fuzz or flat; "touch" alone is refused.
    if (strcmp(kind, "touch") == 0 && sscanf(line, "%*s %d %d %d %d", &x0, &x1, &y0, &y1) == 4) {
        caps->ev_bits = 1ul << EV_SYN | 1ul << EV_KEY | 1ul << EV_ABS;
        caps->abs_bits = 1ul << ABS_X | 1ul << ABS_Y | 1ul << ABS_PRESSURE | 1ul << ABS_MT_TOUCH_MAJOR |
                         1ul << ABS_MT_WIDTH_MAJOR;
        caps->abs_x = {x0, x0, x1, 0, 0};
        caps->abs_y = {y0, y0, y1, 0, 0};
        return 0;
    }
    return -1;
}

namespace {

// Device paths whose caps file was missing at a host_dev_generation: they
// are looked for again only once something in the folder changed.
struct Absent {
    std::string path;
    uint64_t generation = 0;
};
Absent absent[kMaxHandles];
std::mutex absent_lock;

// A hit needs the same generation too: once the folder changes, the entry stops matching and the
// file is looked for again.
bool known_absent(const std::string &path, uint64_t generation)
{
    std::lock_guard<std::mutex> g(absent_lock);
    for (const Absent &a : absent)
        if (a.generation == generation && a.path == path)
            return true;
    return false;
}

void note_absent(const std::string &path, uint64_t generation)
{
    std::lock_guard<std::mutex> g(absent_lock);
    // Reuses the slot holding this path, else the one with the lowest generation; empty slots have
    // 0, so they go first.
    Absent *slot = &absent[0];
    for (Absent &a : absent) {
        if (a.path == path) {
            slot = &a;
            break;
        }
        if (a.generation < slot->generation)
            slot = &a;
    }
    slot->path = path;
    slot->generation = generation;
}

} // namespace

int host_input_open(const char *board_path)
{
    std::string path = host_path(board_path);
    // Only a device straight in /dev is covered by the folder's watch.
    bool watched = board_path != nullptr && strncmp(board_path, "/dev/", 5) == 0 && !strchr(board_path + 5, '/');
    uint64_t generation = watched ? host_dev_generation() : 0;
    if (watched && known_absent(path, generation)) {
        errno = ENOENT;
        return -1;
    }
    char text[96];
    std::string caps_path = path + ".caps";
    int cfd = open(caps_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (cfd < 0) {
        // Only a missing caps file is cached; other errors are returned with open's errno every
        // time.
        if (watched && errno == ENOENT)
            note_absent(path, generation);
        return -1;
    }
    // One read of at most 96 bytes; an empty or unreadable caps file gives ENODEV.
    ssize_t n = read(cfd, text, sizeof text);
    close(cfd);
    HostInputCaps caps;
    if (n < 0 || host_input_parse_caps(std::span<const char>(text, (size_t)n), &caps) != 0) {
        errno = ENODEV;
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    // Taken only after the file work, so file access happens without holding input_lock.
    std::lock_guard<std::mutex> g(input_lock);
    for (int h = 0; h < kMaxHandles; h++)
        if (!devs[h].open) {
            InputDev &d = devs[h];
            d = InputDev{};
            d.open = true;
            d.fd = fd;
            d.path = path;
            d.dev = st.st_dev;
            d.ino = st.st_ino;
            // A device only reports what happens after it is opened.
            d.offset = st.st_size - st.st_size % (off_t)sizeof(input_event);
            d.caps = caps;
            host_kmsg("input: USB %s as /devices/platform/musb_hdrc/usb1/1-1/1-1.1/input/input%d",
                      caps.ev_bits & 1ul << EV_REL   ? "mouse"
                      : caps.ev_bits & 1ul << EV_ABS ? "touch panel"
                                                     : "keyboard",
                      h);
            return h;
        }
    close(fd);
    errno = EMFILE;
    return -1;
}

void host_input_close(int handle)
{
    std::lock_guard<std::mutex> g(input_lock);
    if (!handle_ok(handle))
        return;
    close(devs[handle].fd);
    // Frees the handle for reuse and clears gone and the repeat settings.
    devs[handle] = InputDev{};
}

int host_input_caps(int handle, HostInputCaps *caps)
{
    std::lock_guard<std::mutex> g(input_lock);
    if (!handle_ok(handle)) {
        errno = EINVAL;
        return -1;
    }
    *caps = devs[handle].caps;
    return 0;
}

int host_input_set_repeat(int handle, int delay_ms, int period_ms)
{
    std::lock_guard<std::mutex> g(input_lock);
    // Only devices with EV_REP keep repeat settings; the values are stored as given, without range
    // checks.
    if (!handle_ok(handle) || !(devs[handle].caps.ev_bits & 1ul << EV_REP)) {
        errno = EINVAL;
        return -1;
    }
    devs[handle].delay_ms = delay_ms;
    devs[handle].period_ms = period_ms;
    return 0;
}

int host_input_get_repeat(int handle, int *delay_ms, int *period_ms)
{
    std::lock_guard<std::mutex> g(input_lock);
    if (!handle_ok(handle) || !(devs[handle].caps.ev_bits & 1ul << EV_REP)) {
        errno = EINVAL;
        return -1;
    }
    *delay_ms = devs[handle].delay_ms;
    *period_ms = devs[handle].period_ms;
    return 0;
}

long host_input_read(int handle, void *buf, size_t size)
{
    std::lock_guard<std::mutex> g(input_lock);
    if (!handle_ok(handle)) {
        errno = EBADF;
        return -1;
    }
    InputDev &d = devs[handle];
    // Checked before the unplug test, so injected failures fire even for a removed file.
    for (auto &f : fails)
        if (f.count > 0 && f.path == d.path) {
            f.count--;
            errno = EIO;
            return -1;
        }
    if (!still_plugged(d)) {
        // Logged once per open; later reads just fail with ENODEV.
        if (!d.gone)
            host_kmsg("usb 1-1.1: USB disconnect, input%d", handle);
        d.gone = true;
        errno = ENODEV;
        return -1;
    }
    // Rounded down to whole records: a 100-byte buffer asks for 96 bytes; a buffer under one
    // record gives EINVAL.
    size_t want = size - size % sizeof(input_event);
    if (want == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = pread(d.fd, buf, want, d.offset);
    if (n < 0)
        return -1;
    // A partial record at the end waits for the next read: 60 new bytes return 48, and the offset
    // moves by 48 only.
    n -= n % (ssize_t)sizeof(input_event);
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    d.offset += n;
    return n;
}

void host_input_fail_reads(const char *board_path, int count)
{
    std::lock_guard<std::mutex> g(input_lock);
    std::string path = host_path(board_path);
    // Reuses the slot with this path, else the first with count 0; if all four hold other paths,
    // nothing is recorded.
    for (auto &f : fails)
        if (f.path == path || f.count == 0) {
            f.path = path;
            f.count = count;
            return;
        }
}
