// Register access and the 90 kHz counter.  The window is mapped once, before
// the threads start; afterwards any thread reads and writes without a lock.
// Addresses outside the window, or not on a word boundary, read 0xDEADBEEF
// and ignore writes: a stray address must never reach memory.

#include "core/hw.h"

#include <time.h>

#include "core/board.h"
#include "core/log.h"
#include "platform/regs.h"

namespace {

bool reg_address_ok(uint32_t address)
{
    return address >= REG_WINDOW_BASE && address - REG_WINDOW_BASE < REG_WINDOW_SIZE &&
           (address & 3) == 0;
}

} // namespace

int reg_map_init(void)
{
    if (regs_mapped())
        return 0;
    if (regs_map() != 0) {
        log_printf("%s: register window could not be mapped\n", __func__);
        return -1;
    }
    log_stderr("USB_PHY_CTRL=%08x\n", reg_read(REG_USB_PHY_CTRL));
    return 0;
}

uint32_t reg_read(uint32_t address)
{
    if (!reg_address_ok(address))
        return REG_BAD_READ;
    return regs_read_word(address - REG_WINDOW_BASE);
}

void reg_write(uint32_t address, uint32_t value)
{
    if (!reg_address_ok(address))
        return;
    regs_write_word(address - REG_WINDOW_BASE, value);
}

void reg_set_field(uint32_t address, unsigned shift, unsigned width, uint32_t value)
{
    if (!reg_address_ok(address) || shift >= 32 || width == 0 || shift + width > 32)
        return;
    uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << shift;
    uint32_t v = reg_read(address);
    reg_write(address, (v & ~mask) | ((value << shift) & mask));
}

void psc_disable_modules(void)
{
    // Power and sleep controller: MDCTL of modules 50 and 51 to "disable".
    const uint32_t psc_base = 0x01C41000u;
    for (uint32_t module : {50u, 51u})
        reg_set_field(psc_base + 0xA00 + module * 4, 0, 3, 2);
}

uint32_t get_hw_timestamp(void)
{
    return regs_timer_read();
}

void set_hw_timestamp(uint32_t value)
{
    regs_timer_set(value);
}

int check_hw_timestamp(void)
{
    uint32_t before = get_hw_timestamp();
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    uint32_t after = get_hw_timestamp();
    if (after != before)
        return 0;
    log_printf("ts=%u\n", after);
    return 1;
}
