// USB input: devices are files under the root that the test appends
// input_event records to; keyboard_scan turns them into key words, text
// entry, pointer positions and the attached flags.

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input_dev.h"
#include "tests/support/key_collector.h"
#include "tests/support/temp_root.h"
#include "ui/input_keys.h"
#include "ui/keyboard.h"
#include "ui/ui.h"

namespace {

// A text entry that records what the keyboard asks of it.
std::string typed;
// Read through the entry's first callback; a test sets it to 1 so that keys go to the text entry.
// SetUp resets it to 0 for each test.
int active = 0;
// Each editing callback appends a marker to typed, so a test checks characters and edits as one
// string. For example, "hI!" followed by Left, Backspace, Delete and Home gives
// "hI!<L><BS><DEL><H>".
const KeyboardTextEntry entry = {
    [] { return active; },
    [](int ch) { typed += (char)ch; },
    [] { typed += "<L>"; },
    [] { typed += "<R>"; },
    [] { typed += "<H>"; },
    [] { typed += "<E>"; },
    [] { typed += "<BS>"; },
    [] { typed += "<DEL>"; },
};

// Each test gets its own temporary root. A device n is the file dev/event<n>, with its kind in the
// sidecar file dev/event<n>.caps.
class Keyboard : public ::testing::Test {
protected:
    TempRoot root{"kbd"};
    // Starts at one second, and each event adds step_us to it, so record times always increase;
    // the touch test sets the gaps between records on purpose.
    long long usec = 1000000;
    void SetUp() override
    {
        std::filesystem::create_directories(root.path() + "/dev");
        keyboard_reset();
        keyboard_set_screen(720, 480);
        input_set_key_sink(collect);
        keyboard_set_text_entry(&entry);
        typed.clear();
        active = 0;
        // Drains key words left in the collector by an earlier test, so each test's take_keys sees
        // only its own.
        take_keys();
    }
    void TearDown() override
    {
        // Unhooks the text entry and the key sink, so the callbacks and collector of this fixture
        // are not called once the test is over.
        keyboard_reset();
        keyboard_set_text_entry(nullptr);
        input_set_key_sink(nullptr);
    }
    std::string dev(int n) { return root.path() + "/dev/event" + std::to_string(n); }
    // The caps file is written before the device file is created, so the scan that follows finds
    // the device together with its kind.
    void plug(int n, const char *caps)
    {
        std::ofstream(dev(n) + ".caps") << caps;
        // Creates an empty device file, or empties an existing one; records are appended to it
        // later.
        std::ofstream(dev(n)).flush();
        keyboard_scan();
    }
    // Only the device file goes; keyboard_scan notices the loss at its next call.
    void unplug(int n) { std::filesystem::remove(dev(n)); }
    // Builds a Linux input_event whose time is usec split in two; for example, 1001000 µs becomes
    // tv_sec 1 and tv_usec 1000. Opening the file per record and closing it at scope end puts each
    // record on disk before the next scan.
    void event(int n, int type, int code, int value, long long step_us = 1000)
    {
        usec += step_us;
        input_event e{};
        e.time.tv_sec = usec / 1000000;
        e.time.tv_usec = usec % 1000000;
        e.type = (uint16_t)type;
        e.code = (uint16_t)code;
        e.value = value;
        std::ofstream f(dev(n), std::ios::app | std::ios::binary);
        f.write(reinterpret_cast<const char *>(&e), sizeof e);
    }
    // Ends each key record with SYN_REPORT, as a device frames its reports; value 1 is a press, 0
    // a release and 2 an auto-repeat.
    void key(int n, int code, int value = 1)
    {
        event(n, EV_KEY, code, value);
        event(n, EV_SYN, SYN_REPORT, 0);
    }
    void tap(int n, int code)
    {
        key(n, code, 1);
        key(n, code, 0);
    }
};

} // namespace

// Caps Lock flips Shift for letters but not for digits. RAlt selects the extra characters in
// layout 1 and is ignored in layout 0. Non-character keys and codes past the table, such as
// 0xffff, give 0.
TEST(KeyboardChar, TablesLayoutsAndCodesBeyondTheTable)
{
    struct Case {
        unsigned code;
        uint32_t mods;
        int layout;
        int ch;
    } cases[] = {
        {KEY_A, 0, 0, 'a'},
        {KEY_A, KBD_MOD_SHIFT | KBD_MOD_LSHIFT, 0, 'A'},
        {KEY_A, KBD_MOD_CAPS, 0, 'A'},
        {KEY_A, KBD_MOD_CAPS | KBD_MOD_SHIFT, 0, 'a'},
        {KEY_1, KBD_MOD_CAPS, 0, '1'},
        {KEY_2, KBD_MOD_SHIFT, 0, '@'},
        {KEY_2, KBD_MOD_SHIFT, 1, '"'},
        {KEY_APOSTROPHE, KBD_MOD_SHIFT, 1, '@'},
        {KEY_3, KBD_MOD_SHIFT, 1, 156},
        {KEY_GRAVE, KBD_MOD_SHIFT, 1, 170},
        {KEY_BACKSLASH, 0, 1, '#'},
        {KEY_BACKSLASH, KBD_MOD_SHIFT, 1, '~'},
        {KEY_E, KBD_MOD_RALT | KBD_MOD_ALT, 1, 130},
        {KEY_E, KBD_MOD_RALT | KBD_MOD_SHIFT, 1, 144},
        {KEY_E, KBD_MOD_RALT, 0, 'e'},
        {KEY_SPACE, 0, 0, ' '},
        {KEY_KP7, 0, 0, '7'},
        {98, 0, 0, '/'},
        {99, 0, 0, 0},
        {KEY_LEFT, 0, 0, 0},
        {KEY_ENTER, 0, 0, 0},
        {0xffff, KBD_MOD_SHIFT, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keyboard_char(c.code, c.mods, c.layout), c.ch) << "code " << c.code << " mods " << c.mods;
}

TEST_F(Keyboard, KeysPostTheirWordsAndModifiersPair)
{
    plug(0, "keyboard");
    ASSERT_EQ(keyboard_attached(), 1);
    tap(0, KEY_R);
    tap(0, KEY_ESC);
    tap(0, KEY_D);
    tap(0, KEY_F1);
    key(0, KEY_LEFTCTRL);
    key(0, KEY_LEFTSHIFT);
    tap(0, KEY_D);
    tap(0, KEY_F1);
    // All taps above are read by this one scan, so their words come out in order. The expected
    // list holds five words for six taps: not every key posts one, and Ctrl+Shift changes the word
    // that D and F1 post.
    keyboard_scan();
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{DVR_KEY_RECORD, 0x1002, 0x1000, DVR_KEY_DIAG_MENU,
                                                  DVR_KEY_SET_DISTANCE}));

    // Releasing the left Shift while the right one is held keeps Shift.
    key(0, KEY_RIGHTSHIFT);
    key(0, KEY_LEFTSHIFT, 0);
    keyboard_scan();
    EXPECT_TRUE(keyboard_modifiers() & KBD_MOD_SHIFT);
    key(0, KEY_RIGHTSHIFT, 0);
    keyboard_scan();
    EXPECT_FALSE(keyboard_modifiers() & KBD_MOD_SHIFT);
    // Left Ctrl was pressed before the shifted taps and never released.
    EXPECT_TRUE(keyboard_modifiers() & KBD_MOD_CTRL);

    // A Caps Lock LED record, without any key press or SYN_REPORT, sets KBD_MOD_CAPS.
    event(0, EV_LED, LED_CAPSL, 1);
    keyboard_scan();
    EXPECT_TRUE(keyboard_modifiers() & KBD_MOD_CAPS);
}

// With mask 1, a press, two repeats and a release post one word. With mask 3, the repeat record
// posts as well. Releases post nothing in either case.
TEST_F(Keyboard, RepeatMaskOneIgnoresAutoRepeat)
{
    plug(0, "keyboard");
    keyboard_set_repeat_mask(1);
    key(0, KEY_DOWN, 1);
    key(0, KEY_DOWN, 2);
    key(0, KEY_DOWN, 2);
    key(0, KEY_DOWN, 0);
    keyboard_scan();
    EXPECT_EQ(take_keys(), std::vector<uint32_t>{0x80});
    keyboard_set_repeat_mask(3);
    key(0, KEY_DOWN, 1);
    key(0, KEY_DOWN, 2);
    keyboard_scan();
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{0x80, 0x80}));
}

// While active is 1, characters and editing keys go to the callbacks. Enter calls no callback
// (typed has no <E>). Delete with Right Ctrl held posts DVR_KEY_EDIT_EXIT instead of a second
// <DEL>.
TEST_F(Keyboard, TextEntryTakesCharactersAndEditingKeys)
{
    plug(0, "keyboard");
    active = 1;
    tap(0, KEY_H);
    key(0, KEY_LEFTSHIFT);
    tap(0, KEY_I);
    tap(0, KEY_1);
    key(0, KEY_LEFTSHIFT, 0);
    tap(0, KEY_LEFT);
    tap(0, KEY_BACKSPACE);
    tap(0, KEY_DELETE);
    tap(0, KEY_HOME);
    tap(0, KEY_ENTER);
    key(0, KEY_RIGHTCTRL);
    tap(0, KEY_DELETE);
    keyboard_scan();
    EXPECT_EQ(typed, "hI!<L><BS><DEL><H>");
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{DVR_KEY_TEXT_CHANGED, DVR_KEY_TEXT_CHANGED,
                                                  DVR_KEY_TEXT_CHANGED, 0x10, DVR_KEY_EDIT_EXIT}));
}

// A mouse sets touch_attached. The keyboard flag stays set while any keyboard remains open.
TEST_F(Keyboard, UnplugClearsOnlyWhatThatDeviceGave)
{
    plug(0, "keyboard");
    plug(1, "keyboard");
    plug(2, "mouse");
    EXPECT_EQ(keyboard_attached(), 1);
    EXPECT_EQ(touch_attached(), 1);
    unplug(0);
    keyboard_scan();
    EXPECT_EQ(keyboard_attached(), 1) << "the other keyboard is still there";
    unplug(1);
    keyboard_scan();
    EXPECT_EQ(keyboard_attached(), 0);
    EXPECT_EQ(touch_attached(), 1);
    unplug(2);
    keyboard_scan();
    EXPECT_EQ(touch_attached(), 0) << "a mouse does not leave the touch flag set";
}

// Ten bytes are less than one input_event, so the first scan posts nothing. Once the rest is
// appended, the whole record posts its word even without a SYN_REPORT.
TEST_F(Keyboard, PartialRecordsWaitForTheRest)
{
    plug(0, "keyboard");
    input_event e{};
    e.type = EV_KEY;
    e.code = KEY_M;
    e.value = 1;
    const char *b = reinterpret_cast<const char *>(&e);
    {
        std::ofstream f(dev(0), std::ios::app | std::ios::binary);
        f.write(b, 10);
    }
    keyboard_scan();
    EXPECT_TRUE(take_keys().empty());
    {
        std::ofstream f(dev(0), std::ios::app | std::ios::binary);
        f.write(b + 10, sizeof e - 10);
    }
    keyboard_scan();
    EXPECT_EQ(take_keys(), std::vector<uint32_t>{0x100});
}

// The pointer is clamped to the 720x480 screen set in SetUp, so +5000 gives x 719 and -5000 gives
// y 0. The left button posts a mouse event and leaves a click for keyboard_take_click. The right
// button posts 0x1002.
TEST_F(Keyboard, MouseMovesAreClampedAndClickPosts)
{
    plug(0, "mouse");
    event(0, EV_REL, REL_X, 5000);
    event(0, EV_REL, REL_Y, -5000);
    event(0, EV_SYN, SYN_REPORT, 0);
    keyboard_scan();
    int x, y;
    keyboard_pointer(&x, &y);
    EXPECT_EQ(x, 719);
    EXPECT_EQ(y, 0);
    tap(0, BTN_LEFT);
    tap(0, BTN_RIGHT);
    keyboard_scan();
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT, 0x1002}));
    EXPECT_EQ(keyboard_take_click(), 1);
}

// The caps give X a range of 0..4095 and Y the range 100..100. X 2048 scales to 2048*720/4095,
// about 360.09, which becomes 360.
TEST_F(Keyboard, TouchScalesAxesAndTapsNeedFiftyMilliseconds)
{
    plug(0, "touch 0 4095 100 100"); // Y has no range
    ASSERT_EQ(touch_attached(), 1);
    event(0, EV_ABS, ABS_X, 2048);
    event(0, EV_ABS, ABS_Y, 100);
    event(0, EV_SYN, SYN_REPORT, 0);
    keyboard_scan();
    int x, y;
    keyboard_pointer(&x, &y);
    EXPECT_EQ(x, 360);
    EXPECT_EQ(y, 0) << "min == max is clamped, not divided by";
    EXPECT_EQ(take_keys(), std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT});

    // The first contact comes 100 ms after the last record and posts. The next, 30 ms later, is
    // under 50 ms and posts nothing. The third, 60 ms after that, posts again, so three records
    // give two words.
    event(0, EV_ABS, ABS_MT_WIDTH_MAJOR, 5, 100000);
    event(0, EV_ABS, ABS_MT_WIDTH_MAJOR, 5, 30000);
    event(0, EV_ABS, ABS_MT_WIDTH_MAJOR, 5, 60000);
    keyboard_scan();
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT, DVR_KEY_MOUSE_EVENT}))
        << "two taps 30 ms apart are one click";
    EXPECT_EQ(keyboard_click_pending(), 1);
}

// Reads fail for the next 1000 reads, so ten scans close the device. Because the file is still
// there, the first scan after the failures stop opens it again.
TEST_F(Keyboard, DeviceWithPersistentReadErrorsIsClosed)
{
    plug(0, "keyboard");
    host_input_fail_reads("/dev/event0", 1000);
    for (int i = 0; i < 10; i++)
        keyboard_scan();
    EXPECT_EQ(keyboard_attached(), 0);
    host_input_fail_reads("/dev/event0", 0);
    keyboard_scan();
    EXPECT_EQ(keyboard_attached(), 1) << "opened again once it reads";
}

// The parser refuses an empty string, unknown kinds, a touch line with three numbers or with
// words, and text trailing after "keyboard". A caps file with an unknown kind opens nothing.
TEST_F(Keyboard, UnknownDeviceKindsAreNotOpened)
{
    HostInputCaps caps;
    for (const char *bad : {"", "joystick", "touch 1 2 3", "touch a b c d", "keyboardx"})
        EXPECT_EQ(host_input_parse_caps(std::span<const char>(bad, strlen(bad)), &caps), -1) << bad;
    plug(0, "printer");
    EXPECT_EQ(keyboard_attached(), 0);
    EXPECT_EQ(touch_attached(), 0);
}

// HID usages 4..29 are letters and 30..39 are digits 1..0. Zero, negative values, 231 and larger
// values map to 0.
TEST_F(Keyboard, DesktopWindowKeysAndMouseDriveTheMenus)
{
    struct Case {
        int hid, code;
    } table[] = {{4, KEY_A}, {21, KEY_R}, {29, KEY_Z}, {30, KEY_1}, {39, KEY_0}, {40, KEY_ENTER},
                 {41, KEY_ESC}, {58, KEY_F1}, {67, KEY_F10}, {82, KEY_UP}, {225, KEY_LEFTSHIFT},
                 {230, KEY_RIGHTALT}, {0, 0}, {-1, 0}, {231, 0}, {100000, 0}};
    for (const auto &c : table)
        EXPECT_EQ(host_input_key_from_hid(c.hid), c.code) << c.hid;

    // The desktop window counts as both a keyboard and a touch device at once.
    host_input_window_attach();
    keyboard_scan();
    EXPECT_EQ(keyboard_attached(), 1);
    EXPECT_EQ(touch_attached(), 1);
    host_input_window_key(21, true, false);  // R
    host_input_window_key(21, false, false);
    host_input_window_motion(30, 40);
    host_input_window_button(1, true);
    keyboard_scan();
    // Slots are scanned in order: the mouse (2) before the keyboard (3).
    EXPECT_EQ(take_keys(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT, DVR_KEY_RECORD}));
    int x, y;
    keyboard_pointer(&x, &y);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(y, 40);
}
