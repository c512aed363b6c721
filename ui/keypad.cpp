// Front-panel keypad, DIO buttons and encoder microcontroller: see keypad.h.

#include "ui/keypad.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/bytes.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/encoders.h"
#include "platform/i2c_bus.h"
#include "ui/input_keys.h"
#include "ui/ui.h"

namespace {

constexpr int kKeypadAddr = 0x00;
constexpr int kPicAddr = 0x50;
// Keys.Map values that make a DIO input the recording LED output: 17 drives it high while on, 18
// drives it low; such inputs never act as keys.
constexpr uint32_t kLedHigh = 17, kLedLow = 18;
// The largest Keys.Map value that still gives a key bit; key_bit returns 0 above it.
constexpr uint32_t kMaxMapValue = 20;

// Pins indexed by input i, while Keys.Map is indexed by 8 - i, so map[8] describes dio_pins[0];
// keypad_init picks one of these tables.
const int dio_map_8126[9] = {30, 29, 28, 64, 63, 62, 61, 27, 26};
const int dio_map_other[9] = {0, 0, 0, 80, 61, 62, 27, 31, 30};

struct RegValue {
    uint8_t reg, value;
};
// Register and value pairs for the keypad controller; keypad_start writes them only when a
// read-back shows any of them different.
const RegValue keypad_setup[29] = {
    {0x06, 0x1f}, {0x07, 0x1f}, {0x0e, 0x1f}, {0x0f, 0x1f}, {0x4e, 0x28}, {0x4f, 0x64},
    {0x52, 0x1e}, {0x51, 0x40}, {0x61, 0x37}, {0x62, 0x37}, {0x63, 0x37}, {0x64, 0x37},
    {0x65, 0x37}, {0x66, 0x37}, {0x67, 0x37}, {0x68, 0x37}, {0x69, 0x37}, {0x6a, 0x37},
    {0x6b, 0x0e}, {0x6c, 0x0e}, {0x6d, 0x0e}, {0x6e, 0x0e}, {0x6f, 0x0e}, {0x70, 0x0e},
    {0x71, 0x0e}, {0x72, 0x0e}, {0x73, 0x0e}, {0x74, 0x0e}, {0x7f, 0x20},
};

// Keypad controller key bits and the words they post, in posting order.
const struct {
    // When one accepted change touches several keys, their words are posted in this table's order,
    // one input_post_key call each.
    uint32_t bit, word;
} keypad_keys[10] = {
    {0x1000, DVR_BTN_MUTE_TOGGLE},
    {0x800, DVR_BTN_STOP_BACK},
    {0x400, DVR_BTN_RECORD_PAUSE | DVR_BTN_PLAY_PAUSE},
    {0x200, DVR_BTN_DOWN_MUTE_FF | DVR_BTN_FF_OK},
    {0x100, DVR_BTN_RECORD_PAUSE},
    {0x10, DVR_BTN_UP_UNMUTE_REW | DVR_BTN_REW_BACK},
    {0x8, DVR_BTN_MENU_OK},
    {0x4, DVR_BTN_DOWN},
    {0x2, DVR_BTN_SNAPSHOT},
    {0x1, DVR_BTN_UP},
};

int keypad_fd = -1;
int pic_fd = -1;
std::atomic<uint32_t> keypad_is_present{0};
std::atomic<uint8_t> pic_is_present{0};
// 8126 when pins 26 to 30 all read high at init, otherwise 0; it chooses dio_pins.
uint32_t model_word = 0;
const int *dio_pins = dio_map_other;
KeyDebounce debounce = {0, 0, 0};
// The recording LED as last set, and the map the poll last saw: an input
// that becomes the LED output (from the web, the menu, a configuration
// file) shows the LED's state at once, not at the next start or stop.
std::atomic<int> led_on{0};
uint8_t polled_map[9]; // gpio thread only

std::mutex pic_lock; // the PIC's bus between the poll and close
std::atomic<float> scale[2] = {1.0f, 1.0f};

int bus_open(int addr)
{
    int fd = host_i2c_open("/dev/i2c-1");
    if (fd < 0) {
        perror("open /dev/i2c-1");
        return -1;
    }
    if (host_i2c_set_slave(fd, addr) != 0) {
        perror("I2C_SLAVE");
        log_printf("slave_addr = 0x%02x\n", addr);
        host_i2c_close(fd);
        return -1;
    }
    return fd;
}

bool keypad_setup_matches(int fd)
{
    for (const auto &rv : keypad_setup) {
        int v = host_i2c_read_byte(fd, rv.reg);
        if (v < 0 || v != rv.value)
            return false;
    }
    return true;
}

// 1 present, 0 not.
int keypad_start(void)
{
    int fd = bus_open(kKeypadAddr);
    if (fd < 0)
        return 0;
    // The controller must answer 0x10 at register 0x7a before anything is written; a failed read
    // is logged as 0xff.
    int id = host_i2c_read_byte(fd, 0x7a);
    log_printf("csdata=%02x\n", id < 0 ? 0xff : id);
    bool ok = id == 0x10 && host_i2c_write_byte(fd, 0xa0, 0x08) == 0;
    if (ok) {
        usleep(10000);
        // Any failed read counts as "different": the set-up is then written.
        if (keypad_setup_matches(fd)) {
            ok = host_i2c_write_byte(fd, 0xa0, 0x07) == 0;
            usleep(10000);
        } else {
            // Each write runs only while every write before it succeeded, and the 300 ms wait runs
            // only after the 0x01 command went through.
            for (const auto &rv : keypad_setup)
                ok = ok && host_i2c_write_byte(fd, rv.reg, rv.value) == 0;
            ok = ok && host_i2c_write_byte(fd, 0xa0, 0x01) == 0;
            if (ok)
                usleep(300000);
            ok = ok && host_i2c_write_byte(fd, 0xa0, 0x07) == 0;
            usleep(10000);
        }
    }
    // A failed step closes the descriptor, so keypad_fd stays -1 and the DIO inputs serve as keys
    // instead.
    if (!ok) {
        host_i2c_close(fd);
        return 0;
    }
    keypad_fd = fd;
    gpio_set_output(29, 0);
    return 1;
}

int pic_start(void)
{
    int fd = bus_open(kPicAddr);
    if (fd < 0)
        return 0;
    uint8_t cmd[2] = {0x03, 0x01};
    uint8_t version[4] = {0, 0, 0, 0};
    // One combined transfer, the two-byte command and then a four-byte version read; only its
    // success is checked before pic_fd is kept.
    HostI2cMsg msgs[2] = {{kPicAddr, false, 2, cmd}, {kPicAddr, true, 4, version}};
    if (host_i2c_transfer(fd, msgs, 2) < 0) {
        perror("I2C_RDWR");
        host_i2c_close(fd);
        return 0;
    }
    log_printf("PIC VERSION = %08x\n", bytes_rl32(version));
    pic_fd = fd;
    return 1;
}

// Example: map value 3 gives 0x8, and 21 or more gives 0, no key.
uint32_t key_bit(uint32_t v) { return v <= kMaxMapValue ? 1u << v : 0; }

bool is_led(uint8_t v) { return v == kLedHigh || v == kLedLow; }

float valid_scale(float f) { return std::isfinite(f) && f != 0.0f ? f : 1.0f; }

} // namespace

// Trace from accepted A: readings B, B, B return 0, 0, 1 with *previous = A; a fourth B returns 0
// because countdown is already 0, so each accepted state is reported once. A blip B then A
// restarts the count and later reports A with *previous = A, which callers turn into no presses.
int key_debounce(KeyDebounce *d, uint32_t state, uint32_t *previous)
{
    if (state != d->raw) {
        d->raw = state;
        d->countdown = 2;
        return 0;
    }
    if (d->countdown == 0)
        return 0;
    if (--d->countdown != 0)
        return 0;
    *previous = d->accepted;
    d->accepted = state;
    return 1;
}

// Example without LED inputs: all levels 1 give 0x1ff; input 0 low clears bit 8, giving 0x0ff.
uint32_t dio_state(const uint8_t map[9], const int levels[9])
{
    uint32_t state = 0;
    for (int i = 0; i < 9; i++) {
        int k = 8 - i;
        if (is_led(map[k]) || levels[i])
            state |= 1u << k;
    }
    return state;
}

uint32_t dio_key_word(const uint8_t map[9], uint32_t before, uint32_t now)
{
    // A press is a bit that changed and is now 0. Example: before 0x1ff, now 0x1fb gives bit 2,
    // and map[2] = 5 gives 0x20; several presses are OR-ed into one word.
    uint32_t pressed = (before ^ now) & ~now & 0x1ff;
    uint32_t word = 0;
    for (int k = 0; k < 9; k++)
        if ((pressed & (1u << k)) && !is_led(map[k]))
            word |= key_bit(map[k]);
    return word;
}

int keypad_key_words(uint32_t before, uint32_t now, uint32_t words[10])
{
    // Here a set bit is a touched key, so a press is a bit going from 0 to 1; releases post
    // nothing.
    uint32_t pressed = now & ~before;
    int n = 0;
    for (const auto &k : keypad_keys)
        if (pressed & k.bit)
            words[n++] = k.word;
    return n;
}

void keypad_init(ParamBlock *params)
{
    model_word = 0;
    bool all_high = true;
    // The call comes first in the &&, so all five pins are read even after one reads low.
    for (int pin = 26; pin <= 30; pin++)
        all_high = gpio_get_input(pin) && all_high;
    if (all_high)
        model_word = 8126;
    dio_pins = model_word == 8126 ? dio_map_8126 : dio_map_other;
    debounce = {0, 0, 0};

    keypad_is_present.store((uint32_t)keypad_start());
    // Released: all DIO inputs high, no keypad key touched.
    if (!keypad_is_present.load()) {
        // With raw and accepted both released, an unchanged reading posts nothing, while a key
        // already held at start is accepted as a press after three readings.
        int levels[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        uint8_t map[9];
        memcpy(map, params->Keys.Map, sizeof map);
        // polled_map starts equal to the map, so the first poll does not re-drive the LED.
        memcpy(polled_map, map, sizeof polled_map);
        debounce.raw = debounce.accepted = dio_state(map, levels);
    }
    keypad_set_recording_led(params, 0);
    pic_is_present.store((uint8_t)pic_start());
    for (int ch = 0; ch < 2; ch++) {
        const ParamEncoder &e = params->Encoder[ch];
        float f;
        // The low bit of ScaleSelect picks one of the two stored factors, copied bytewise into a
        // float.
        memcpy(&f, &e.ScaleFactor[e.ScaleSelect & 1], sizeof f);
        scale[ch].store(valid_scale(f));
    }
    log_printf("%s: I2C_keypad=%d PIC=%d\n", "keypad_init", (int)keypad_is_present.load(),
               (int)pic_is_present.load());
}

void keypad_poll(ParamBlock *params)
{
    uint8_t map[9];
    // Read one byte at a time with relaxed atomic loads, since the map can change while the poll
    // runs.
    for (int k = 0; k < 9; k++)
        map[k] = __atomic_load_n(&params->Keys.Map[k], __ATOMIC_RELAXED);
    if (memcmp(map, polled_map, sizeof map) != 0) {
        memcpy(polled_map, map, sizeof map);
        // Only DIO mode re-drives the LED: with the keypad, the LED is pin 30 and the map does not
        // affect it.
        if (!keypad_is_present.load())
            keypad_set_recording_led(params, led_on.load());
    }
    uint32_t previous = 0;
    if (!keypad_is_present.load()) {
        // One reading of each bank for all nine inputs; LED outputs are not read.
        int pins[9], levels[9];
        for (int i = 0; i < 9; i++) {
            // An LED input gets pin -1 and is not read; dio_state counts it as released whatever
            // its level.
            pins[i] = is_led(map[8 - i]) ? -1 : dio_pins[i];
            levels[i] = 1;
        }
        gpio_get_inputs(pins, 9, levels);
        uint32_t state = dio_state(map, levels);
        if (!key_debounce(&debounce, state, &previous))
            return;
        uint32_t word = dio_key_word(map, previous, state);
        if (word)
            input_post_key(word);
        return;
    }
    int r0 = host_i2c_read_byte(keypad_fd, 0);
    int r1 = r0 < 0 ? -1 : host_i2c_read_byte(keypad_fd, 1);
    if (r0 < 0 || r1 < 0) {
        // A failed reading is no reading: it must not look like every key.
        log_printf("failed to read i2c keypad\n");
        return;
    }
    // Registers 0 and 1 form the low and high bytes; the mask keeps bits 0-4 of each, the bits
    // keypad_keys uses.
    uint32_t state = (uint32_t)(r0 | r1 << 8) & 0x1f1f;
    if (!key_debounce(&debounce, state, &previous))
        return;
    uint32_t words[10];
    int n = keypad_key_words(previous, state, words);
    for (int i = 0; i < n; i++)
        input_post_key(words[i]);
    // After any press GPIO_PIN_DEFAULTS goes low for 75 ms, and this thread waits out that time.
    if (n > 0) {
        gpio_set_output(GPIO_PIN_DEFAULTS, 0);
        usleep(75000);
        gpio_set_output(GPIO_PIN_DEFAULTS, 1);
    }
}

void keypad_set_recording_led(ParamBlock *params, int on)
{
    led_on.store(on ? 1 : 0);
    if (keypad_is_present.load()) {
        gpio_set_output(30, !on);
        return;
    }
    // Walks the inputs as keypad_poll does, map index 8 - i for pin dio_pins[i]; inputs with other
    // map values are left untouched.
    for (int i = 0; i < 9; i++) {
        uint8_t v = __atomic_load_n(&params->Keys.Map[8 - i], __ATOMIC_RELAXED);
        if (v == kLedHigh)
            gpio_set_output(dio_pins[i], on ? 1 : 0);
        else if (v == kLedLow)
            gpio_set_output(dio_pins[i], on ? 0 : 1);
    }
}

void pic_poll_encoders(void)
{
    if (!pic_is_present.load())
        return;
    // Held for the whole poll, so keypad_close cannot reset the counts between a write and its
    // read-back.
    std::lock_guard<std::mutex> g(pic_lock);
    // A channel whose distance comes from an offboard encoder (DVR command
    // 123) no longer takes the PIC's counts, nor sends it the ones set here.
    bool offboard[2] = {encoder_offboard(0) != 0, encoder_offboard(1) != 0};
    if (offboard[0] && offboard[1])
        return;
    for (int ch = 0; ch < 2; ch++) {
        int32_t count;
        if (offboard[ch] || !encoder_count_pending(ch, &count))
            continue;
        uint32_t c = (uint32_t)count;
        // The 0x04 byte, then the count low byte first: 0x00012345 goes out as 04 45 23 01 00.
        uint8_t data[5] = {0x04, (uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
        uint8_t cmd[2] = {0x03, (uint8_t)(ch == 0 ? 0x05 : 0x07)};
        HostI2cMsg msgs[2] = {{kPicAddr, false, 5, data}, {kPicAddr, false, 2, cmd}};
        // The count stays pending until the PIC took it.
        if (host_i2c_transfer(pic_fd, msgs, 2) < 0)
            perror("I2C_RDWR");
        else
            encoder_count_sent(ch, count);
    }
    // A single four-message transfer reads both channels, a select write and a four-byte read
    // each; an offboard channel is still read, and its result is dropped.
    uint8_t sel0[2] = {0x03, 0x06}, sel1[2] = {0x03, 0x08};
    uint8_t c0[4], c1[4];
    HostI2cMsg msgs[4] = {{kPicAddr, false, 2, sel0},
                          {kPicAddr, true, 4, c0},
                          {kPicAddr, false, 2, sel1},
                          {kPicAddr, true, 4, c1}};
    if (host_i2c_transfer(pic_fd, msgs, 4) < 0) {
        perror("I2C_RDWR");
        return;
    }
    // A count set while its write is still pending is not overwritten by
    // the PIC's older one (encoder_count_polled keeps it).
    if (!offboard[0])
        encoder_count_polled(0, (int32_t)bytes_rl32(c0));
    if (!offboard[1])
        encoder_count_polled(1, (int32_t)bytes_rl32(c1));
}

void keypad_close(void)
{
    if (keypad_fd >= 0)
        host_i2c_close(keypad_fd);
    if (pic_fd >= 0)
        host_i2c_close(pic_fd);
    keypad_fd = pic_fd = -1;
    keypad_is_present.store(0);
    pic_is_present.store(0);
    // The next start begins from the PIC's own counts.
    std::lock_guard<std::mutex> g(pic_lock);
    encoder_counts_reset();
}

float encoder_get_scale(int channel) { return channel == 0 || channel == 1 ? scale[channel].load() : 1.0f; }

// Only the in-memory factor changes; the next keypad_init reloads it from the parameter block.
int encoder_set_scale(int channel, float factor)
{
    if ((channel != 0 && channel != 1) || !std::isfinite(factor) || factor == 0.0f)
        return -1;
    scale[channel].store(factor);
    return 0;
}

int keypad_present(void) { return (int)keypad_is_present.load(); }
int pic_present(void) { return pic_is_present.load(); }
