// GPIO banks: direction, output and input words of each 32-pin bank in the
// register window.  A read-modify-write without a lock, as on the board.

#include "core/gpio.h"

#include "core/hw.h"
#include "core/log.h"

namespace {

constexpr uint32_t kGpioBase = 0x01C67000u;

// Bank n (pins 32n..32n+31): registers at 0x10 + 0x28 * (n / 2), two banks
// sharing one register set in halves on the board; the host keeps one word
// per bank.
uint32_t gpio_dir_reg(int pin) { return kGpioBase + 0x10 + 0x28 * (pin / 32); }
uint32_t gpio_out_reg(int pin) { return kGpioBase + 0x14 + 0x28 * (pin / 32); }
uint32_t gpio_in_reg(int pin) { return kGpioBase + 0x20 + 0x28 * (pin / 32); }

bool gpio_pin_ok(int pin) { return pin >= 0 && pin < 104; }

} // namespace

void gpio_set_output(int pin, int level)
{
    if (!gpio_pin_ok(pin))
        return;
    uint32_t bit = 1u << (pin % 32);
    uint32_t dir = reg_read(gpio_dir_reg(pin));
    if (dir & bit) { // 1 means input
        reg_write(gpio_dir_reg(pin), dir & ~bit);
        log_printf("reconfiguring gpio %d as an output\n", pin);
    }
    uint32_t out = reg_read(gpio_out_reg(pin));
    reg_write(gpio_out_reg(pin), level ? (out | bit) : (out & ~bit));
}

int gpio_get_output(int pin)
{
    if (!gpio_pin_ok(pin))
        return 0;
    return (reg_read(gpio_out_reg(pin)) >> (pin % 32)) & 1;
}

int gpio_get_input(int pin)
{
    if (!gpio_pin_ok(pin))
        return 0;
    uint32_t bit = 1u << (pin % 32);
    uint32_t dir = reg_read(gpio_dir_reg(pin));
    if (!(dir & bit)) {
        reg_write(gpio_dir_reg(pin), dir | bit);
        log_printf("reconfiguring gpio %d as an input\n", pin);
    }
    return (reg_read(gpio_in_reg(pin)) >> (pin % 32)) & 1;
}
