// GPIO banks: direction, output, set, clear and input words of each 32-pin
// bank in the register window.  Outputs change through the set and clear
// words, one step each, so that threads driving pins of one bank (the gpio
// thread, log_error, the settings, the fault handlers) never undo each
// other's bit.  The rare direction changes are serialised by a lock.

#include "core/gpio.h"

#include <unistd.h>

#include <mutex>

#include "core/hw.h"
#include "core/log.h"

namespace {

constexpr uint32_t kGpioBase = 0x01C67000u;

// Bank n (pins 32n..32n+31): registers at 0x10 + 0x28 * n.
uint32_t gpio_dir_reg(int pin) { return kGpioBase + 0x10 + 0x28 * (pin / 32); }
uint32_t gpio_out_reg(int pin) { return kGpioBase + 0x14 + 0x28 * (pin / 32); }
uint32_t gpio_set_reg(int pin) { return kGpioBase + 0x18 + 0x28 * (pin / 32); }
uint32_t gpio_clr_reg(int pin) { return kGpioBase + 0x1C + 0x28 * (pin / 32); }
uint32_t gpio_in_reg(int pin) { return kGpioBase + 0x20 + 0x28 * (pin / 32); }

bool gpio_pin_ok(int pin) { return pin >= 0 && pin < 104; }

std::mutex gpio_dir_lock;

// Makes the pin an input (1) or an output (0); true when it changed.
bool gpio_set_direction(int pin, bool input)
{
    uint32_t bit = 1u << (pin % 32);
    std::lock_guard<std::mutex> g(gpio_dir_lock);
    uint32_t dir = reg_read(gpio_dir_reg(pin));
    if (((dir & bit) != 0) == input)
        return false;
    reg_write(gpio_dir_reg(pin), input ? (dir | bit) : (dir & ~bit));
    return true;
}

} // namespace

void gpio_set_output(int pin, int level)
{
    if (!gpio_pin_ok(pin))
        return;
    uint32_t bit = 1u << (pin % 32);
    // Set the level first, so that a pin turned into an output starts at it.
    reg_write(level ? gpio_set_reg(pin) : gpio_clr_reg(pin), bit);
    if (gpio_set_direction(pin, false))
        log_printf("reconfiguring gpio %d as an output\n", pin);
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
    if (gpio_set_direction(pin, true)) {
        log_printf("reconfiguring gpio %d as an input\n", pin);
        usleep(1000);
    }
    return (reg_read(gpio_in_reg(pin)) >> (pin % 32)) & 1;
}

void gpio_get_inputs(const int *pins, int n, int *levels)
{
    bool settle = false;
    for (int i = 0; i < n; i++)
        if (gpio_pin_ok(pins[i]) && gpio_set_direction(pins[i], true)) {
            log_printf("reconfiguring gpio %d as an input\n", pins[i]);
            settle = true;
        }
    if (settle)
        usleep(1000);
    constexpr int kBanks = (104 + 31) / 32;
    uint32_t words[kBanks];
    bool have[kBanks] = {};
    for (int i = 0; i < n; i++) {
        int pin = pins[i];
        if (pin < 0)
            continue;
        if (!gpio_pin_ok(pin)) {
            levels[i] = 0;
            continue;
        }
        int bank = pin / 32;
        if (!have[bank]) {
            words[bank] = reg_read(gpio_in_reg(pin));
            have[bank] = true;
        }
        levels[i] = (int)((words[bank] >> (pin % 32)) & 1);
    }
}
