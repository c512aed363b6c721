// The desktop window's keyboard and mouse as evdev files: see input_dev.h.

#include <fcntl.h>
#include <linux/input.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/input_dev.h"

namespace {

// Held while `attached` is tested or set and across each append, so reports written by different
// threads to one device file follow each other whole.
std::mutex window_lock;
// Set once by host_input_window_attach; until then, key, motion and button events are built and
// then dropped.
bool attached = false;

// USB HID keyboard usages 0..231 to Linux key codes (0: none).
int hid_table(int u)
{
    // Key codes for usages 4..29, indexed by usage minus 4.
    static const unsigned char letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                              49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (u >= 4 && u <= 29)
        return letters[u - 4];
    // Digit row: usage 30 gives code 2 and usage 39 gives code 11.
    if (u >= 30 && u <= 39)
        return 2 + (u - 30); // 1..9, 0
    // Usages 58..67 map onto the ten consecutive codes from KEY_F1; F11 and F12 do not follow them
    // in linux/input.h, hence their own cases below.
    if (u >= 58 && u <= 67)
        return KEY_F1 + (u - 58);
    switch (u) {
    case 40: return KEY_ENTER;
    case 41: return KEY_ESC;
    case 42: return KEY_BACKSPACE;
    case 43: return KEY_TAB;
    case 44: return KEY_SPACE;
    case 45: return KEY_MINUS;
    case 46: return KEY_EQUAL;
    case 47: return KEY_LEFTBRACE;
    case 48: return KEY_RIGHTBRACE;
    case 49: return KEY_BACKSLASH;
    case 51: return KEY_SEMICOLON;
    case 52: return KEY_APOSTROPHE;
    case 53: return KEY_GRAVE;
    case 54: return KEY_COMMA;
    case 55: return KEY_DOT;
    case 56: return KEY_SLASH;
    case 57: return KEY_CAPSLOCK;
    case 68: return KEY_F11;
    case 69: return KEY_F12;
    case 74: return KEY_HOME;
    case 75: return KEY_PAGEUP;
    case 76: return KEY_DELETE;
    case 77: return KEY_END;
    case 78: return KEY_PAGEDOWN;
    case 79: return KEY_RIGHT;
    case 80: return KEY_LEFT;
    case 81: return KEY_DOWN;
    case 82: return KEY_UP;
    case 88: return KEY_KPENTER;
    case 224: return KEY_LEFTCTRL;
    case 225: return KEY_LEFTSHIFT;
    case 226: return KEY_LEFTALT;
    case 228: return KEY_RIGHTCTRL;
    case 229: return KEY_RIGHTSHIFT;
    case 230: return KEY_RIGHTALT;
    // Any usage not listed maps to 0, including 50 and every usage above 230, and the callers drop
    // the event.
    default: return 0;
    }
}

// Opens and closes the device file on each call; a failed open drops the events without a message,
// while a short write is reported with perror under the board path.
void append(const char *board_path, const input_event *ev, int n)
{
    int fd = open(host_path(board_path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    // One write: a reader never sees half a report.
    ssize_t want = (ssize_t)(n * sizeof *ev);
    if (write(fd, ev, (size_t)want) != want)
        perror(board_path);
    close(fd);
}

// Stamps the event with wall-clock time, truncating nanoseconds to microseconds, so 1 999 999 ns
// becomes 1999 µs.
input_event make(int type, int code, int value)
{
    input_event e{};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    e.time.tv_sec = ts.tv_sec;
    e.time.tv_usec = ts.tv_nsec / 1000;
    e.type = (uint16_t)type;
    e.code = (uint16_t)code;
    e.value = value;
    return e;
}

// The capabilities file is written first; only if it opens is the event file created or truncated,
// which discards events left from an earlier run.
void create(const char *board_path, const char *caps)
{
    std::string path = host_path(board_path);
    FILE *f = fopen((path + ".caps").c_str(), "w");
    if (!f)
        return;
    fputs(caps, f);
    fclose(f);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

} // namespace

// Negative usages give 0 without reaching the table.
int host_input_key_from_hid(int hid_usage) { return hid_usage >= 0 ? hid_table(hid_usage) : 0; }

void host_input_window_attach(void)
{
    std::lock_guard<std::mutex> g(window_lock);
    // A second attach leaves the files, and any events already appended, as they are.
    if (attached)
        return;
    attached = true;
    create("/dev/event3", "keyboard\n");
    create("/dev/event2", "mouse\n");
}

void host_input_window_key(int hid_usage, bool down, bool repeat)
{
    int code = host_input_key_from_hid(hid_usage);
    if (!code)
        return;
    // Value 2 is evdev's autorepeat, 1 a press and 0 a release; SYN_REPORT closes the report. The
    // events are stamped before the lock is taken.
    input_event ev[2] = {make(EV_KEY, code, down ? (repeat ? 2 : 1) : 0), make(EV_SYN, SYN_REPORT, 0)};
    std::lock_guard<std::mutex> g(window_lock);
    if (attached)
        append("/dev/event3", ev, 2);
}

void host_input_window_motion(int dx, int dy)
{
    // Both axes go in one report even when one of them is 0.
    input_event ev[3] = {make(EV_REL, REL_X, dx), make(EV_REL, REL_Y, dy), make(EV_SYN, SYN_REPORT, 0)};
    std::lock_guard<std::mutex> g(window_lock);
    if (attached)
        append("/dev/event2", ev, 3);
}

void host_input_window_button(int button, bool down)
{
    // Only button numbers 1 and 3 pass, as BTN_LEFT and BTN_RIGHT; any other number is ignored.
    int code = button == 1 ? BTN_LEFT : button == 3 ? BTN_RIGHT : 0;
    if (!code)
        return;
    input_event ev[2] = {make(EV_KEY, code, down ? 1 : 0), make(EV_SYN, SYN_REPORT, 0)};
    std::lock_guard<std::mutex> g(window_lock);
    if (attached)
        append("/dev/event2", ev, 2);
}
