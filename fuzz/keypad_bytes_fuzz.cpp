// Fuzzes the front panel's decoding with hostile readings: each group of
// three bytes is a reading of the keypad's two key registers and one DIO
// level byte, run through the debouncer and both key decoders with a key map
// taken from the first nine bytes (any value, LED outputs included).
#include <cstdint>
#include <cstring>

#include "ui/keypad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    uint8_t map[9];
    memcpy(map, data, 9);
    KeyDebounce keypad = {0, 0, 0}, dio = {0, 0, 0};
    for (size_t i = 9; i + 3 <= size; i += 3) {
        uint32_t state = (uint32_t)(data[i] | data[i + 1] << 8) & 0x1f1f;
        uint32_t prev;
        if (key_debounce(&keypad, state, &prev)) {
            uint32_t words[10];
            int n = keypad_key_words(prev, state, words);
            if (n < 0 || n > 10)
                __builtin_trap();
        }
        int levels[9];
        for (int k = 0; k < 9; k++)
            levels[k] = (data[i + 2] >> (k % 8)) & 1;
        uint32_t d = dio_state(map, levels);
        if (d > 0x1ff)
            __builtin_trap();
        if (key_debounce(&dio, d, &prev)) {
            uint32_t word = dio_key_word(map, prev, d);
            // Only button bits 0..20 and never an LED output's bits.
            if (word & ~0x1fffffu || word & 0x60000u)
                __builtin_trap();
        }
    }
    return 0;
}
