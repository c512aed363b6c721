// Front panel: the debouncer, the DIO and keypad key words, the keypad
// controller's start-up over the host I2C bus, and the encoder counts kept
// in step with the microcontroller.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/encoders.h"
#include "core/board.h"
#include "core/gpio.h"
#include "core/params.h"
#include "platform/board_devices.h"
#include "platform/i2c_bus.h"
#include "tests/support/key_collector.h"
#include "tests/support/temp_root.h"
#include "ui/input_keys.h"
#include "remote/dvr_server.h"
#include "ui/keypad.h"

namespace {

// The GPIO pin of each DIO input, indexed by the input number that dio() takes; input 8 is pin 26
// and input 7 is pin 27.
const int dio_pins[9] = {30, 29, 28, 64, 63, 62, 61, 27, 26};

// SetUp resets the I2C bus and puts every host input pin back to -1, so levels set by an earlier
// test do not carry over. Each test edits its own copy of the default parameters.
class Keypad : public ::testing::Test {
protected:
    TempRoot root{"keypad"};
    ParamBlock p{};
    void SetUp() override
    {
        host_i2c_reset();
        for (int pin = 0; pin < HOST_GPIO_PINS; pin++)
            host_gpio_set_input(pin, -1);
        memcpy(&p, param_default_block(), sizeof p);
        input_set_key_sink(collect);
        take_keys();
    }
    void TearDown() override
    {
        keypad_close();
        input_set_key_sink(nullptr);
        for (int pin = 0; pin < HOST_GPIO_PINS; pin++)
            host_gpio_set_input(pin, -1);
    }
    // Each keypad_poll is one reading for the debouncer, so a press needs three polls to be seen.
    void polls(int n)
    {
        for (int i = 0; i < n; i++)
            keypad_poll(&p);
    }
    // DIO input i pressed (active low) or released.
    void dio(int i, bool pressed) { host_gpio_set_input(dio_pins[i], pressed ? 0 : 1); }
};

} // namespace

// A reading must repeat three times in a row. A different reading restarts the count, so {5,6,5,5}
// never accepts, while {5,6,6,6} accepts at index 3. A held value is accepted once.
TEST(KeyDebounce, AcceptsOnTheThirdEqualReading)
{
    struct Case {
        std::vector<uint32_t> readings;
        int accepted_at; // index of the reading that is accepted, -1 none
    } cases[] = {
        {{5, 5, 5}, 2},
        {{5, 5}, -1},
        {{5, 6, 5, 5}, -1},  // a glitch starts the count again
        {{5, 6, 6, 6}, 3},
        {{5, 5, 5, 5, 5}, 2}, // held: accepted once
    };
    for (const auto &c : cases) {
        KeyDebounce d = {0, 0, 0};
        int at = -1;
        for (size_t i = 0; i < c.readings.size(); i++) {
            uint32_t prev;
            if (key_debounce(&d, c.readings[i], &prev)) {
                EXPECT_EQ(at, -1) << "accepted twice";
                at = (int)i;
            }
        }
        EXPECT_EQ(at, c.accepted_at);
    }
}

// The map is indexed by state bit. With bit 0 low, map[0] is 0, so the word is 1<<0. Value 13
// posts bit 13 (0x2000). Values 17 and 18 are LED outputs and post nothing.
TEST(KeyWords, DioPressesMakeOneWordAndLedsNeverPress)
{
    uint8_t map[9] = {0, 1, 2, 3, 4, 13, 5, 17, 18};
    uint32_t all = 0x1ff;
    // Bits k of the state are inputs 8 - k; a 0 bit is pressed.
    EXPECT_EQ(dio_key_word(map, all, all & ~1u), 1u << 0);
    EXPECT_EQ(dio_key_word(map, all, all & ~3u), (1u << 0) | (1u << 1)) << "two at once: one word";
    EXPECT_EQ(dio_key_word(map, all, all & ~(1u << 5)), 0x2000u) << "Unused posts its own bit";
    EXPECT_EQ(dio_key_word(map, all, all & ~(1u << 7)), 0u) << "LED output (17)";
    EXPECT_EQ(dio_key_word(map, all, all & ~(1u << 8)), 0u) << "LED output (18)";
    // The first state is the previous one; only a change from released to pressed posts.
    EXPECT_EQ(dio_key_word(map, all & ~1u, all), 0u) << "a release posts nothing";
    // Map values 31, 200 and 21 lie beyond the key bits, so pressing bits 0..2 posts nothing.
    uint8_t bad[9] = {31, 200, 21, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dio_key_word(bad, all, all & ~7u), 0u) << "values beyond the key bits";
    // Levels are indexed by input. Inputs 7 and 8 are low, so bits 1 and 0 clear.
    int levels[9] = {1, 1, 1, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(dio_state(map, levels), all & ~3u) << "inputs 7, 8 low -> bits 1, 0";
    // Inputs 0 and 1 are bits 8 and 7, whose map values 18 and 17 mark LEDs.
    int led_low[9] = {0, 0, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(dio_state(map, led_low), all) << "LED inputs read as released whatever their level";
}

// The ten newly set bits of 0x1f1f come out in a fixed table order, not bit order. A held bit
// posts nothing, and the newly set 0x2 alone posts 0x4.
TEST(KeyWords, KeypadPressesPostInTableOrder)
{
    uint32_t w[10];
    ASSERT_EQ(keypad_key_words(0, 0x1f1f, w), 10);
    const uint32_t order[10] = {0x100, 0x2, 0x201, 0x808, 0x1, 0x1020, 0x10, 0x80, 0x4, 0x40};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(w[i], order[i]);
    EXPECT_EQ(keypad_key_words(0x100, 0x100, w), 0) << "held";
    EXPECT_EQ(keypad_key_words(0x100, 0x102, w), 1);
    EXPECT_EQ(w[0], 0x4u);
}

TEST_F(Keypad, DioButtonPostsOncePerPressAfterThreePolls)
{
    keypad_init(&p);
    ASSERT_EQ(keypad_present(), 0);
    polls(3);
    EXPECT_TRUE(take_keys().empty()) << "nothing pressed at start";

    // Default map: Keys.Map[8 - i] for input i; input 8 is Keys.Map[0] = 0.
    dio(8, true);
    polls(2);
    EXPECT_TRUE(take_keys().empty()) << "a press shorter than three polls is not seen";
    dio(8, false);
    polls(3);
    EXPECT_TRUE(take_keys().empty());

    dio(8, true);
    polls(10);
    EXPECT_EQ(take_keys(), std::vector<uint32_t>{0x1}) << "held: one key";
    dio(8, false);
    polls(3);
    EXPECT_TRUE(take_keys().empty()) << "releases post nothing";
    // Both inputs go low before the same polls, so their bits come out together as one word.
    dio(8, true);
    dio(7, true); // Keys.Map[1] = 1
    polls(3);
    EXPECT_EQ(take_keys(), std::vector<uint32_t>{0x3}) << "together: one word";
}

// Map value 17 makes an input an active-high LED and 18 an active-low one. Presses on those inputs
// never post, and the recording LED drives both pins in opposite senses.
TEST_F(Keypad, LedInputsAreDrivenNotRead)
{
    p.Keys.Map[0] = 17; // input 8 (pin 26): LED, active high
    p.Keys.Map[1] = 18; // input 7 (pin 27): LED, active low
    keypad_init(&p);
    dio(8, true);
    dio(7, true);
    polls(6);
    EXPECT_TRUE(take_keys().empty());
    keypad_set_recording_led(&p, 1);
    EXPECT_EQ(gpio_get_output(26), 1);
    EXPECT_EQ(gpio_get_output(27), 0);
    keypad_set_recording_led(&p, 0);
    EXPECT_EQ(gpio_get_output(26), 0);
    EXPECT_EQ(gpio_get_output(27), 1);
}

// An input made the LED output while the LED is on (from the web, say)
// shows it at the next poll, in its own polarity.
TEST_F(Keypad, AnInputMadeTheLedFollowsTheLedAtOnce)
{
    // keypad_poll re-reads p.Keys.Map each time, so a map changed while the LED is on takes effect
    // at the next poll.
    keypad_init(&p);
    keypad_set_recording_led(&p, 1);
    polls(1);
    EXPECT_EQ(gpio_get_output(27), 0) << "input 7 is a key: not driven";
    p.Keys.Map[1] = 17; // input 7 (pin 27): LED, active high
    polls(1);
    EXPECT_EQ(gpio_get_output(27), 1) << "on";
    keypad_set_recording_led(&p, 0);
    EXPECT_EQ(gpio_get_output(27), 0);
    p.Keys.Map[0] = 18; // input 8 (pin 26): active low, off
    polls(1);
    EXPECT_EQ(gpio_get_output(26), 1);
}

// The first init writes 32 messages. A second init against a controller that still holds the table
// sends only two.
TEST_F(Keypad, ControllerIsSetUpOnceAndItsKeysPost)
{
    host_i2c_set_present(true, true);
    keypad_init(&p);
    ASSERT_EQ(keypad_present(), 1);
    int first = host_i2c_keypad_writes();
    EXPECT_EQ(first, 1 + 29 + 2) << "0x08, the table, 0x01, 0x07";
    EXPECT_EQ(gpio_get_output(29), 0);
    keypad_close();
    keypad_init(&p);
    EXPECT_EQ(host_i2c_keypad_writes() - first, 2) << "a controller that holds the table is not rewritten";

    // Keys are debounced over three polls like DIO; still held, they post nothing more over the
    // next five polls.
    host_i2c_set_keys(0x0100 | 0x0002);
    polls(3);
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{0x1, 0x4}));
    EXPECT_EQ(gpio_get_output(GPIO_PIN_DEFAULTS), 1) << "acknowledge pulse ended high";
    polls(5);
    EXPECT_TRUE(take_keys().empty());
}

TEST_F(Keypad, FailedKeypadReadsAreNotPresses)
{
    host_i2c_set_present(true, true);
    keypad_init(&p);
    ASSERT_EQ(keypad_present(), 1);
    // Three quiet polls first let the debouncer accept the no-key state, so that later reads have
    // something to be compared with.
    polls(3);
    host_i2c_fail(0x00, 6);
    polls(8);
    EXPECT_TRUE(take_keys().empty()) << "a failed read must not read as every key pressed";
}

// Without a controller or a PIC, key words come from DIO, and an encoder count set by hand stays
// as it was set.
TEST_F(Keypad, MissingControllerFallsBackToDio)
{
    host_i2c_set_present(false, false);
    keypad_init(&p);
    EXPECT_EQ(keypad_present(), 0);
    EXPECT_EQ(pic_present(), 0);
    encoder_set_count(0, 42);
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(0), 42) << "without the PIC counts are only stored";
}

// Pulses add to the count, so 1000 plus 5 gives 1005. A set whose PIC write fails stays pending
// and is sent on the next pass. Channels 4 and -1 are ignored, and channel 2 is kept locally only.
TEST_F(Keypad, EncoderCountsFollowThePulsesAndSetsReachThePic)
{
    keypad_init(&p);
    ASSERT_EQ(pic_present(), 1);
    host_i2c_add_pulses(0, 120);
    host_i2c_add_pulses(1, -7);
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(0), 120);
    EXPECT_EQ(encoder_get_count(1), -7);

    encoder_set_count(0, 1000);
    EXPECT_EQ(encoder_get_count(0), 1000) << "readers see a set at once";
    host_i2c_fail(0x50, 1);
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(0), 1000);
    EXPECT_EQ(host_i2c_pic_count(0), 120) << "the failed write is still pending";
    pic_poll_encoders();
    EXPECT_EQ(host_i2c_pic_count(0), 1000) << "retried on the next pass";
    host_i2c_add_pulses(0, 5);
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(0), 1005);

    encoder_set_count(2, 77);
    encoder_set_count(4, 5);
    encoder_set_count(-1, 5);
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(2), 77);
    EXPECT_EQ(encoder_get_count(4), 0);
    EXPECT_EQ(encoder_get_count(-1), 0);
    EXPECT_EQ(encoder_get_count(1), -7) << "channel 2 never reaches the PIC";
}

// Once channel 0 is offboard, its count comes from encoder_set_count alone. The PIC keeps 40+30 =
// 70 and is not given 500, while channel 1 still follows the PIC.
TEST_F(Keypad, AnOffboardChannelNoLongerTakesThePicsCounts)
{
    keypad_init(&p);
    ASSERT_EQ(pic_present(), 1);
    host_i2c_add_pulses(0, 40);
    pic_poll_encoders();
    ASSERT_EQ(encoder_get_count(0), 40);
    // DVR command 123: channel 0's distance comes from elsewhere now.
    encoder_set_offboard(0, 1);
    encoder_set_count(0, 500);
    host_i2c_add_pulses(0, 30);
    host_i2c_add_pulses(1, 4);
    pic_poll_encoders();
    pic_poll_encoders();
    EXPECT_EQ(encoder_get_count(0), 500) << "the PIC's pulses no longer move it";
    EXPECT_EQ(host_i2c_pic_count(0), 70) << "nor is its count sent to the PIC";
    EXPECT_EQ(encoder_get_count(1), 4) << "the other channel still follows the PIC";
    encoder_set_offboard(0, 0);
}

// A stored factor of 0 is replaced by 1.0 at init. encoder_set_scale refuses 0, -0, infinities,
// NaN and channel 2, and it accepts 0.25 on channel 1.
TEST_F(Keypad, ScaleFactorsRefuseZeroAndNonFinite)
{
    float f = 0.0f;
    memcpy(&p.Encoder[0].ScaleFactor[0], &f, sizeof f);
    keypad_init(&p);
    EXPECT_EQ(encoder_get_scale(0), 1.0f) << "a stored 0 is not used";
    for (float bad : {0.0f, -0.0f, INFINITY, NAN})
        EXPECT_EQ(encoder_set_scale(0, bad), -1);
    EXPECT_EQ(encoder_set_scale(2, 2.0f), -1);
    EXPECT_EQ(encoder_set_scale(1, 0.25f), 0);
    EXPECT_EQ(encoder_get_scale(1), 0.25f);
}
