// Board I/O: see board_io.h.

#include "core/board_io.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/gpio.h"
#include "core/hw.h"
#include "core/log.h"
#include "platform/board_devices.h"

char board_model_string[32];

namespace {

constexpr uint32_t kPrtcCtrl = 0x01C69004u;
constexpr uint32_t kPrtcData = 0x01C69008u;
constexpr uint32_t kPscStatus = 0x01C41128u;
constexpr uint32_t kPscCommand = 0x01C41120u;
constexpr uint32_t kPscModule50 = 0x01C41AC8u;
constexpr uint32_t kPscModule51 = 0x01C41ACCu;

std::atomic<int> safe_boot{0};
std::atomic<int> blink_enable{0};
std::atomic<int> flash_in_progress[2];
// Each access is a control write followed by a data read or write, and the lock keeps accesses
// from different threads from interleaving.
std::mutex prtc_lock;

// Watchdog: used by the gpio thread only, bar the stop request.
int wd_fd = -2;
struct timespec wd_last{};
std::atomic<int> wd_stop{0};

// The wait gives up after 100000 yields and returns even if the controller is still busy.
void prtc_wait(void)
{
    // Busy while the control word reads negative.
    for (int i = 0; i < 100000 && (int32_t)reg_read(kPrtcCtrl) < 0; i++)
        sched_yield();
}

void psc_wait(void)
{
    for (int i = 0; i < 100000 && (reg_read(kPscStatus) & 1); i++)
        sched_yield();
}

// wd_last starts zeroed, so the first kick after opening is due at once.
double seconds_since(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t.tv_sec) + (now.tv_nsec - t.tv_nsec) / 1e9;
}

} // namespace

// The register number goes into the low byte of the control word. Once the controller is no longer
// busy, the result is the low byte of the data register.
int prtc_read(int reg)
{
    std::lock_guard<std::mutex> g(prtc_lock);
    prtc_wait();
    reg_write(kPrtcCtrl, (uint32_t)(reg & 0xff) | 0x1010000u);
    prtc_wait();
    return reg_read(kPrtcData) & 0xff;
}

void prtc_write(int reg, int value)
{
    std::lock_guard<std::mutex> g(prtc_lock);
    prtc_wait();
    reg_write(kPrtcCtrl, (uint32_t)(reg & 0xff) | 0x10000u);
    reg_write(kPrtcData, (uint32_t)(value & 0xff));
    prtc_wait();
}

// Only bits 0 to 7 of register 3 are reachable, and read_video_lock reads bit 6.
int prtc_read_bit(int bit) { return (prtc_read(3) >> (bit & 7)) & 1; }

int read_video_lock(void) { return prtc_read_bit(6); }

void gpio_blink_xled(int enable)
{
    blink_enable.store(enable);
    gpio_set_output(GPIO_PIN_XLED, enable ? 1 : 0);
    log_printf("%s: enable=%d\n", __func__, enable);
}

int gpio_blink_enabled(void) { return blink_enable.load(); }

void board_init(void)
{
    snprintf(board_model_string, sizeof board_model_string, "Kestavon Model %d", 8126);
    safe_boot.store(gpio_get_input(GPIO_PIN_SAFE_BOOT));
    gpio_set_output(GPIO_PIN_ERROR_LED, 0);
    gpio_set_output(GPIO_PIN_BUS_ERROR, 0);
    // The XLED shows the safe-boot input sampled above.
    gpio_set_output(GPIO_PIN_XLED, safe_boot.load());
}

int board_safe_boot(void) { return safe_boot.load(); }

// A nonzero flag only clears both markers and touches no registers. Zero sets them, waits for the
// PSC to go idle, writes both module registers, issues the command and waits again.
void board_prepare_flash(int flag)
{
    if (flag) {
        flash_in_progress[0] = 0;
        flash_in_progress[1] = 0;
        return;
    }
    flash_in_progress[0] = 1;
    flash_in_progress[1] = 1;
    psc_wait();
    reg_write(kPscModule50, 0x702);
    reg_write(kPscModule51, 0x702);
    reg_write(kPscCommand, 1);
    psc_wait();
}

// Both markers always change together, so [0] alone is reported.
int board_flash_in_progress(void) { return flash_in_progress[0].load(); }

void board_ctrl_write(uint32_t reg, uint16_t value)
{
    log_printf("%s: %05x=%04x (no board controller)\n", __func__, reg, value);
}

void watchdog_kick(void)
{
    // The first call only opens the device, with close-on-exec so that child processes do not hold
    // it.
    if (wd_fd == -2) {
        wd_fd = host_watchdog_open();
        if (wd_fd < 0) {
            perror("/dev/watchdog");
            wd_fd = -1;
            return;
        }
        if (fcntl(wd_fd, F_SETFD, FD_CLOEXEC) != 0)
            perror("fcntl F_SETFD FD_CLOEXEC");
        log_printf("watchdog is enabled\n");
        return;
    }
    if (wd_fd < 0)
        return;
    // Kicks are limited to one every 4 seconds.
    if (seconds_since(wd_last) < 4.0)
        return;
    // Once a stop has been requested, the next due call closes the device instead of writing, and
    // later calls return at once.
    if (wd_stop.load()) {
        close(wd_fd);
        wd_fd = -1;
    } else if (write(wd_fd, "V", 1) != 1) {
        perror("/dev/watchdog");
    }
    clock_gettime(CLOCK_MONOTONIC, &wd_last);
}

void watchdog_request_stop(void) { wd_stop.store(1); }

int watchdog_state(void) { return wd_fd; }

// The watchdog returns to the not-opened state, so the next kick opens the device again.
void watchdog_reset(void)
{
    if (wd_fd >= 0)
        close(wd_fd);
    wd_fd = -2;
    wd_last = {};
    wd_stop.store(0);
}
