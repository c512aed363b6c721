// Fuzzes the input event handler with hostile evdev records: any type, code
// and value, time stamps that jump back, axes without a range, keys with
// text entry on and off.  The first byte picks the device kind and the text
// entry; the rest is records.
#include <cstdint>
#include <span>
#include <string>

#include <linux/input.h>

#include "ui/input_keys.h"
#include "ui/keyboard.h"

namespace {
int entry_on = 0;
std::string text;
const KeyboardTextEntry entry = {
    [] { return entry_on; },
    [](int ch) {
        if (text.size() < 64)
            text += (char)ch;
    },
    nullptr, nullptr, nullptr, nullptr,
    [] {
        if (!text.empty())
            text.pop_back();
    },
    nullptr,
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static bool once = [] {
        input_set_key_sink([](uint32_t) {});
        keyboard_set_text_entry(&entry);
        return true;
    }();
    (void)once;
    keyboard_reset();
    keyboard_set_screen(720, data[0] & 1 ? 576 : 480);
    keyboard_set_repeat_mask(data[0] & 2 ? 1 : 3);
    entry_on = (data[0] >> 2) & 1;
    text.clear();
    unsigned long kinds[3] = {1ul << EV_KEY | 1ul << EV_REP, 1ul << EV_REL, 1ul << EV_ABS};
    keyboard_handle_records(std::span<const uint8_t>(data + 1, size - 1), kinds[(data[0] >> 3) % 3]);
    int x, y;
    keyboard_pointer(&x, &y);
    if (x < 0 || y < 0 || x >= 720 || y >= 576)
        __builtin_trap();
    return 0;
}
