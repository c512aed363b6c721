// Host GPIO banks, PRTC and watchdog: see board_devices.h.

#include "platform/board_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/capture.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "platform/regs.h"

namespace {

constexpr uint32_t kGpioIn = 0x01C67020u - REG_WINDOW_BASE;
constexpr uint32_t kGpioSet = 0x01C67018u - REG_WINDOW_BASE;
constexpr uint32_t kGpioClr = 0x01C6701Cu - REG_WINDOW_BASE;
constexpr uint32_t kGpioOut = 0x01C67014u - REG_WINDOW_BASE;
constexpr uint32_t kBankStride = 0x28;
constexpr int kBanks = (HOST_GPIO_PINS + 31) / 32;
constexpr uint32_t kPrtcCtrl = 0x01C69004u - REG_WINDOW_BASE;
constexpr uint32_t kPrtcData = 0x01C69008u - REG_WINDOW_BASE;

// Levels set by tests in process (-1: not set).
std::atomic<int8_t> forced[HOST_GPIO_PINS];
std::atomic<int> forced_vlock{-1};

// What the pin table file said last.
struct PinFile {
    std::mutex lock;
    int8_t levels[HOST_GPIO_PINS];
    int vlock = 1;
    HostWatchedFile file{"/dev/gpio"};
};
PinFile pin_file;
std::once_flag init_once;

void pin_file_refresh(void)
{
    std::lock_guard<std::mutex> g(pin_file.lock);
    char text[4096];
    size_t n;
    int state = host_file_reload(&pin_file.file, text, &n);
    if (state == HOST_FILE_SAME)
        return;
    memset(pin_file.levels, -1, sizeof pin_file.levels);
    pin_file.vlock = 1;
    if (state == HOST_FILE_CHANGED)
        host_gpio_parse_table(std::span<const char>(text, n), pin_file.levels, &pin_file.vlock);
}

int pin_level(int pin)
{
    // Acquire: what the thread that forced the level did before it (a test
    // reading the settings, say) is seen by the reader of the level.
    int f = forced[pin].load(std::memory_order_acquire);
    if (f >= 0)
        return f;
    int8_t v = pin_file.levels[pin];
    if (v >= 0)
        return v;
    return pin == 25 ? 0 : 1;
}

uint32_t gpio_in_read(uint32_t offset, uint32_t)
{
    int bank = (int)((offset - kGpioIn) / kBankStride);
    pin_file_refresh();
    std::lock_guard<std::mutex> g(pin_file.lock);
    uint32_t word = 0;
    for (int i = 0; i < 32; i++) {
        int pin = bank * 32 + i;
        if (pin < HOST_GPIO_PINS && pin_level(pin))
            word |= 1u << i;
    }
    return word;
}

// The output file: every pin driven so far and its level, written whenever
// a level or the set of driven pins changes.
struct OutFile {
    std::mutex lock;
    uint32_t driven[kBanks] = {};
    uint32_t written_levels[kBanks] = {};
    uint32_t written_driven[kBanks] = {};
};
OutFile out_file;

void out_file_update(int bank, uint32_t bits)
{
    std::lock_guard<std::mutex> g(out_file.lock);
    out_file.driven[bank] |= bits;
    uint32_t levels[kBanks];
    bool changed = false;
    for (int b = 0; b < kBanks; b++) {
        levels[b] = regs_read_word(kGpioOut + kBankStride * b) & out_file.driven[b];
        changed |= levels[b] != out_file.written_levels[b] || out_file.driven[b] != out_file.written_driven[b];
    }
    if (!changed)
        return;
    std::string text;
    for (int pin = 0; pin < HOST_GPIO_PINS; pin++)
        if (out_file.driven[pin / 32] & (1u << (pin % 32)))
            text += std::to_string(pin) + " " + ((levels[pin / 32] >> (pin % 32)) & 1 ? "1" : "0") + "\n";
    // Replaced whole, so a reader never sees half a table; not synced, as
    // it shows the moment and LEDs change from threads that must not wait
    // for the disk.  A root without a dev folder (a unit test) gets no file.
    if (host_file_replace(host_path("/dev/gpio.out"), {host_bytes(text)}, 0644, HOST_FILE_NO_SYNC) != 0)
        return;
    memcpy(out_file.written_levels, levels, sizeof levels);
    memcpy(out_file.written_driven, out_file.driven, sizeof levels);
}

// The set and clear words change the output word in one step, so that two
// threads driving pins of one bank never undo each other.
void gpio_set_write(uint32_t offset, uint32_t value)
{
    regs_fetch_or(kGpioOut + (offset - kGpioSet), value);
    out_file_update((int)((offset - kGpioSet) / kBankStride), value);
}

void gpio_clr_write(uint32_t offset, uint32_t value)
{
    regs_fetch_and(kGpioOut + (offset - kGpioClr), ~value);
    out_file_update((int)((offset - kGpioClr) / kBankStride), value);
}

int vlock_level(void)
{
    int f = forced_vlock.load(std::memory_order_relaxed);
    if (f >= 0)
        return f;
    pin_file_refresh();
    std::lock_guard<std::mutex> g(pin_file.lock);
    return Capture_testSignal() && pin_file.vlock ? 1 : 0;
}

// PRTC: a command written to the control word completes at once; a read
// command leaves the register's value in the data word.  Register 3 holds
// the decoder's lock in bit 6; the others read what was written last.
uint8_t prtc_regs[256];
std::mutex prtc_lock;

// A write command names the register; the value follows in the data word.
int prtc_pending_write = -1;

void prtc_ctrl_write(uint32_t, uint32_t value)
{
    uint8_t reg = value & 0xff;
    uint32_t result = 0;
    bool read = (value & 0x1000000u) != 0;
    {
        std::lock_guard<std::mutex> g(prtc_lock);
        prtc_pending_write = !read && (value & 0x10000u) ? reg : -1;
        result = prtc_regs[reg];
    }
    if (!read)
        return;
    if (reg == 3)
        result = (result & ~0x40u) | (vlock_level() ? 0x40u : 0);
    // Outside the lock: the data word's own hook takes it.
    regs_write_word(kPrtcData, result);
}

void prtc_data_write(uint32_t, uint32_t value)
{
    std::lock_guard<std::mutex> g(prtc_lock);
    if (prtc_pending_write >= 0)
        prtc_regs[prtc_pending_write] = (uint8_t)value;
    prtc_pending_write = -1;
}

} // namespace

int host_gpio_parse_table(std::span<const char> text, int8_t *levels, int *vlock)
{
    return host_each_short_line(text, [&](const char *line) {
        char name[16];
        int level;
        char extra;
        if (sscanf(line, "%15s %d %c", name, &level, &extra) != 2 || (level != 0 && level != 1))
            return 0;
        if (strcmp(name, "vlock") == 0) {
            *vlock = level;
            return 1;
        }
        char *stop;
        long pin = strtol(name, &stop, 10);
        if (*stop != 0 || stop == name || pin < 0 || pin >= HOST_GPIO_PINS)
            return 0;
        levels[pin] = (int8_t)level;
        return 1;
    });
}

void host_board_devices_init(void)
{
    std::call_once(init_once, [] {
        for (auto &f : forced)
            f.store(-1);
        memset(pin_file.levels, -1, sizeof pin_file.levels);
        for (int b = 0; b < kBanks; b++) {
            regs_hook(kGpioIn + kBankStride * b, gpio_in_read, nullptr);
            regs_hook(kGpioSet + kBankStride * b, nullptr, gpio_set_write);
            regs_hook(kGpioClr + kBankStride * b, nullptr, gpio_clr_write);
        }
        regs_hook(kPrtcCtrl, nullptr, prtc_ctrl_write);
        regs_hook(kPrtcData, nullptr, prtc_data_write);
    });
}

void host_gpio_set_input(int pin, int level)
{
    regs_map();
    if (pin >= 0 && pin < HOST_GPIO_PINS)
        forced[pin].store((int8_t)(level < 0 ? -1 : level ? 1 : 0));
}

void host_prtc_set_vlock(int locked) { forced_vlock.store(locked < 0 ? -1 : locked ? 1 : 0); }

int host_watchdog_open(void)
{
    int fd = open(host_path("/dev/watchdog").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        host_kmsg("davinci-wdt davinci-wdt: heartbeat 60 sec");
    return fd;
}
