// Fuzzes the texts the host devices take from files under the root: the GPIO
// pin table, the I2C control file and an input device's description.
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/board_devices.h"
#include "platform/i2c_bus.h"
#include "platform/input_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const char> text(reinterpret_cast<const char *>(data), size);
    int8_t levels[HOST_GPIO_PINS];
    memset(levels, -1, sizeof levels);
    int vlock = 1;
    host_gpio_parse_table(text, levels, &vlock);
    for (int8_t l : levels)
        if (l != -1 && l != 0 && l != 1)
            __builtin_trap();
    if (vlock != 0 && vlock != 1)
        __builtin_trap();
    int keys = 0;
    int64_t p0 = 0, p1 = 0;
    host_i2c_parse_control(text, &keys, &p0, &p1);
    if (keys < 0 || keys > 0xffff)
        __builtin_trap();
    HostInputCaps caps;
    host_input_parse_caps(text, &caps);
    return 0;
}
