// USB keyboard, mouse and touch input: see keyboard.h.

#include "ui/keyboard.h"

#include <linux/input.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "platform/input_dev.h"
#include "ui/ui_state.h"
#include "ui/input_keys.h"
#include "ui/ui.h"

namespace {

// Slot n polls /dev/eventN, so event0..3 are tried. Key codes 0..98 can carry a character.
constexpr int kSlots = 4;
constexpr int kKeymapSize = 99;
// A device whose reads keep failing is closed after this many in a row.
constexpr int kMaxReadErrors = 10;

constexpr uint32_t kOsdCursorPhys = 0x01C71C10u;
constexpr uint32_t kOsdCursorX = 0x01C71C88u;
constexpr uint32_t kOsdCursorY = 0x01C71C8Cu;
constexpr uint32_t kOsdCursorW = 0x01C71C90u;
constexpr uint32_t kOsdCursorH = 0x01C71C94u;

struct Keymaps {
    char normal[kKeymapSize];
    char shifted[kKeymapSize];
};

// Built at compile time. put writes a string at consecutive codes from its start, so
// "qwertyuiop[]" at 16 fills codes 16..27. Codes never written stay 0, which means no character;
// the last write, at code 98, ends inside the 99 entries.
constexpr Keymaps make_keymaps()
{
    Keymaps m{};
    auto put = [](char *t, int code, const char *s) {
        for (int i = 0; s[i]; i++)
            t[code + i] = s[i];
    };
    put(m.normal, 2, "1234567890-=");
    put(m.normal, 16, "qwertyuiop[]");
    put(m.normal, 30, "asdfghjkl;'`");
    put(m.normal, 43, "\\");
    put(m.normal, 44, "zxcvbnm,./");
    put(m.normal, 55, "*");
    put(m.normal, 57, " ");
    put(m.normal, 71, "789-456+1230.");
    put(m.normal, 86, "\\");
    put(m.normal, 98, "/");
    put(m.shifted, 2, "!@#$%^&*()_+");
    put(m.shifted, 16, "QWERTYUIOP{}");
    put(m.shifted, 30, "ASDFGHJKL:\"~");
    put(m.shifted, 43, "|");
    put(m.shifted, 44, "ZXCVBNM<>?");
    put(m.shifted, 71, "789-456+1230.");
    put(m.shifted, 86, "|");
    put(m.shifted, 98, "/");
    return m;
}
constexpr Keymaps keymaps = make_keymaps();

// handle -1 marks a closed slot; ev_bits holds the device's event-type bits; errors counts failed
// reads in a row.
struct Slot {
    int handle = -1;
    unsigned long ev_bits = 0;
    bool keyboard = false;
    bool touch = false;  // absolute X and Y, or a mouse
    int errors = 0;
};

Slot slots[kSlots];
// Each held modifier sets its own side's bit plus the bit shared by both sides of the pair.
std::atomic<uint32_t> modifiers{0};
// Key values are tested against this mask. The default 3 accepts press (1) and autorepeat (2); a
// mask of 1 ignores repeats. Release (0) never matches.
std::atomic<uint32_t> repeat_mask{3};
std::atomic<int> kbd_attached{0};
std::atomic<int> touch_is_attached{0};
std::atomic<int> pointer_x{0}, pointer_y{0};
std::atomic<int> screen_w{720}, screen_h{480};
std::atomic<int> click_pending{0};
// Null selects the menu's edit buffer (ui_text_entry_ops).
std::atomic<const KeyboardTextEntry *> text_entry{nullptr};
extern const KeyboardTextEntry ui_text_entry_ops;
// Ranges copied from the last opened device that has both ABS_X and ABS_Y. position_changed is set
// by absolute moves and cleared when a report posts them.
HostInputAbs abs_x{0, 0, 0, 0, 0}, abs_y{0, 0, 0, 0, 0};
bool position_changed = false;
unsigned long long last_tap_us = 0;

void post(uint32_t key) { input_post_key(key); }

// The axis value scaled to 0..size-1; an axis without a range gives 0.
int scale_axis(int32_t value, const HostInputAbs &a, int size)
{
    if (a.maximum <= a.minimum)
        return 0;
    long long v = (long long)value;
    if (v < a.minimum)
        v = a.minimum;
    if (v > a.maximum)
        v = a.maximum;
    long long p = (long long)size * (v - a.minimum) / ((long long)a.maximum - a.minimum);
    return (int)(p >= size ? size - 1 : p);
}

struct ModKey {
    unsigned code;
    uint32_t own, other, pair;
};
const ModKey mod_keys[6] = {
    {KEY_LEFTSHIFT, KBD_MOD_LSHIFT, KBD_MOD_RSHIFT, KBD_MOD_SHIFT},
    {KEY_RIGHTSHIFT, KBD_MOD_RSHIFT, KBD_MOD_LSHIFT, KBD_MOD_SHIFT},
    {KEY_LEFTCTRL, KBD_MOD_LCTRL, KBD_MOD_RCTRL, KBD_MOD_CTRL},
    {KEY_RIGHTCTRL, KBD_MOD_RCTRL, KBD_MOD_LCTRL, KBD_MOD_CTRL},
    {KEY_LEFTALT, KBD_MOD_LALT, KBD_MOD_RALT, KBD_MOD_ALT},
    {KEY_RIGHTALT, KBD_MOD_RALT, KBD_MOD_LALT, KBD_MOD_ALT},
};

const ModKey *find_mod(unsigned code)
{
    for (const auto &m : mod_keys)
        if (m.code == code)
            return &m;
    return nullptr;
}

// Clears this side's bit, and clears the shared bit only when the other side is not held. With
// both shifts held, releasing the left one keeps KBD_MOD_SHIFT because RSHIFT is still set.
void modifier_release(const ModKey &m)
{
    uint32_t mods = modifiers.load();
    mods &= ~m.own;
    if (!(mods & m.other))
        mods &= ~m.pair;
    modifiers.store(mods);
}

// The key table; false for codes it does not hold.
void key_table(unsigned code)
{
    uint32_t mods = modifiers.load();
    switch (code) {
    case KEY_ESC:
    case KEY_BACKSPACE:
    case BTN_RIGHT: post(DVR_BTN_ESC); break;
    case KEY_1:
    case KEY_F6: post(DVR_BTN_RESET_ENCODER1); break;
    case KEY_2: post(DVR_BTN_RESET_ENCODER2); break;
    case KEY_E:
    case KEY_F10: post(DVR_KEY_EXTRA_OVERLAY); break;
    case KEY_R: post(DVR_KEY_RECORD); break;
    case KEY_T: post(DVR_KEY_TITLE_OVERLAY); break;
    case KEY_O: post(DVR_KEY_OVERLAY_MENU); break;
    case KEY_P: post(DVR_BTN_PLAY_PAUSE); break;
    case KEY_ENTER:
    case KEY_SPACE:
    case KEY_F2:
    case KEY_KPENTER: post(DVR_BTN_MENU_OK); break;
    case KEY_A: post(DVR_KEY_ADDTL_OVERLAY); break;
    case KEY_S: post(DVR_BTN_SNAPSHOT); break;
    case KEY_D:
        post((mods & KBD_MOD_CTRL) && (mods & KBD_MOD_SHIFT) ? DVR_KEY_DIAG_MENU : DVR_BTN_REW_BACK);
        break;
    case KEY_F:
    case KEY_RIGHT: post(DVR_BTN_FF_OK); break;
    case KEY_K: post(DVR_KEY_ADVANCED_CFG); break;
    case KEY_C: post(DVR_KEY_CODED_OVERLAY); break;
    case KEY_B:
    case KEY_LEFT: post(DVR_BTN_REW_BACK); break;
    case KEY_M: post(DVR_BTN_MUTE_TOGGLE); break;
    case KEY_F1:
        if (mods & KBD_MOD_CTRL)
            post(DVR_KEY_SET_DISTANCE);
        break;
    case KEY_F4: post(DVR_KEY_OVERLAY_POSITION); break;
    case KEY_UP: post(DVR_BTN_UP); break;
    case KEY_DOWN: post(DVR_BTN_DOWN); break;
    case KEY_PAGEUP: post(DVR_BTN_PAGE_UP); break;
    case KEY_PAGEDOWN: post(DVR_BTN_PAGE_DOWN); break;
    case BTN_LEFT:
        log_printf("mouse click %d,%d\n", pointer_x.load(), pointer_y.load());
        click_pending.store(1);
        input_post_click(pointer_x.load(), pointer_y.load());
        break;
    default: break;
    }
}

// Text entry; true when it consumed the key.
bool text_entry_key(const KeyboardTextEntry *t, unsigned code)
{
    uint32_t mods = modifiers.load();
    int ch = keyboard_char(code, mods, __atomic_load_n(&board.params.DVR_KeyboardLayout, __ATOMIC_RELAXED));
    if (ch) {
        if (t->insert)
            t->insert(ch);
        return true;
    }
    void (*op)(void) = nullptr;
    switch (code) {
    case KEY_LEFT: op = t->cursor_left; break;
    case KEY_RIGHT: op = t->cursor_right; break;
    case KEY_HOME: op = t->cursor_home; break;
    case KEY_END: op = t->cursor_end; break;
    case KEY_BACKSPACE:
        if (t->backspace)
            t->backspace();
        return true;
    case KEY_DELETE:
        if (mods & KBD_MOD_CTRL) {
            post(DVR_KEY_EDIT_EXIT);
            return true;
        }
        op = t->delete_char;
        break;
    default: return false;
    }
    if (op)
        op();
    post(DVR_KEY_TEXT_CHANGED);
    return true;
}

// The menu's edit buffer.
const KeyboardTextEntry ui_text_entry_ops = {
    ui_edit_active,      [](int ch) { ui_edit_insert((char)ch); },
    ui_edit_cursor_left, ui_edit_cursor_right,
    ui_edit_cursor_home, ui_edit_cursor_end,
    ui_edit_backspace,   ui_edit_delete,
};

void handle_key(unsigned code, int32_t value)
{
    const ModKey *m = find_mod(code);
    if (((uint32_t)value & repeat_mask.load()) == 0) {
        if (value == 0 && m)
            modifier_release(*m);
        return;
    }
    const KeyboardTextEntry *t = text_entry.load();
    if (!t)
        t = &ui_text_entry_ops;
    if (t->active && t->active() && text_entry_key(t, code))
        return;
    if (m) {
        modifiers.fetch_or(m->own | m->pair);
        return;
    }
    key_table(code);
}

// Relative motion adds to the pointer, which is clamped to the screen and written to the cursor
// register. Example: x=710 on a 720-wide screen plus 20 gives 719.
void handle_rel(unsigned code, int32_t value)
{
    if (code == REL_X) {
        long long x = (long long)pointer_x.load() + value;
        int w = screen_w.load();
        x = x < 0 ? 0 : x > w - 1 ? w - 1 : x;
        pointer_x.store((int)x);
        reg_write(kOsdCursorX, (uint32_t)x);
    } else if (code == REL_Y) {
        long long y = (long long)pointer_y.load() + value;
        int h = screen_h.load();
        y = y < 0 ? 0 : y > h - 1 ? h - 1 : y;
        pointer_y.store((int)y);
        reg_write(kOsdCursorY, (uint32_t)y);
    }
}

// Absolute X and Y are scaled to the screen. ABS_MT_WIDTH_MAJOR is taken as a tap: one that comes
// 50000 µs or less after the previous one posts nothing, yet still moves last_tap_us, so a steady
// stream of close reports gives one click. Time that runs backwards counts as a new tap.
void handle_abs(const input_event &e)
{
    switch (e.code) {
    case ABS_X:
        pointer_x.store(scale_axis(e.value, abs_x, screen_w.load()));
        position_changed = true;
        break;
    case ABS_Y:
        pointer_y.store(scale_axis(e.value, abs_y, screen_h.load()));
        position_changed = true;
        break;
    case ABS_PRESSURE: log_printf("%d: pressure %d\n", (int)e.code, (int)e.value); break;
    case ABS_MT_WIDTH_MAJOR: {
        // Time stamps come from the device: wrap instead of overflowing.
        unsigned long long t = (unsigned long long)e.time.tv_sec * 1000000ull + (unsigned long long)e.time.tv_usec;
        long long elapsed = (long long)(t - last_tap_us);
        if (elapsed < 0 || elapsed >= 50001) {
            log_printf("touch %d,%d %d %lld\n", pointer_x.load(), pointer_y.load(), (int)e.value, elapsed);
            click_pending.store(1);
            input_post_click(pointer_x.load(), pointer_y.load());
        }
        last_tap_us = t;
        break;
    }
    default:
        if (e.code >= 40 && e.code <= 47)
            log_printf("slot %d = %d\n", (int)e.code, (int)e.value);
        break;
    }
}

// Absolute X and Y from one report are gathered and posted as a single DVR_KEY_MOUSE_EVENT at
// SYN_REPORT. Caps Lock follows the device's LED events.
void handle_event(const input_event &e)
{
    switch (e.type) {
    case EV_LED:
        if (e.code == LED_CAPSL)
            keyboard_set_caps_lock(e.value & 1);
        break;
    case EV_KEY: handle_key(e.code, e.value); break;
    case EV_REL: handle_rel(e.code, e.value); break;
    case EV_ABS: handle_abs(e); break;
    case EV_SYN:
        if (e.code == SYN_REPORT && position_changed) {
            post(DVR_KEY_MOUSE_EVENT);
            position_changed = false;
        }
        break;
    default: break;
    }
}

// ORs the flags of the open slots. The UI state's keyboard bit is updated only when the keyboard
// value changes, while both attached setters are called every time.
void recompute_flags(void)
{
    int kbd = 0, touch = 0;
    for (const Slot &s : slots)
        if (s.handle >= 0) {
            kbd |= s.keyboard;
            touch |= s.touch;
        }
    int was_kbd = kbd_attached.exchange(kbd);
    touch_is_attached.store(touch);
    ui_set_keyboard_attached(kbd);
    ui_set_touch_attached(touch);
    if (was_kbd != kbd)
        ui_state_set(kbd ? UI_ST_KEYBOARD : 0, UI_ST_KEYBOARD, "keyboard_scan");
}

const char *const ev_names[] = {" (Synch Events)", " (Keys or Buttons)", " (Relative Axes)",
                                " (Absolute Axes)", " (Miscellaneous)", nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, " (LEDs)", " (Sounds)", nullptr, " (Repeat)", " (Force Feedback)",
                                " (Power Management)"};

// Opens /dev/eventN; if the open fails, the slot stays closed and is tried again on the next scan.
// If the capability query fails, the device counts as having none. EV_REP marks a keyboard and
// sets its repeat. EV_ABS with both X and Y marks touch and overwrites the shared axis ranges.
// EV_REL marks a mouse, which also counts as touch, and programs the cursor registers.
void slot_open(int n, Slot &s)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/event%d", n);
    int h = host_input_open(path);
    if (h < 0)
        return;
    // Reset first, so flags from the slot's previous device do not carry over.
    s = Slot{};
    s.handle = h;
    HostInputCaps caps;
    if (host_input_caps(h, &caps) != 0) {
        perror("EVIOCGBIT");
        caps = HostInputCaps{};
    }
    s.ev_bits = caps.ev_bits;
    log_printf("%s: bits=%lx\n", path, s.ev_bits);
    for (size_t t = 0; t < sizeof ev_names / sizeof ev_names[0]; t++)
        if ((s.ev_bits & (1ul << t)) && ev_names[t])
            log_printf("%s\n", ev_names[t]);
    if (s.ev_bits & (1ul << EV_REP)) {
        int delay = 0, period = 0;
        host_input_set_repeat(h, 500, 100);
        host_input_get_repeat(h, &delay, &period);
        log_printf("keyboard repeat %d %d\n", delay, period);
        s.keyboard = true;
    }
    if (s.ev_bits & (1ul << EV_ABS)) {
        log_printf("ABS bits %lx %lx\n", caps.abs_bits, 0ul);
        HostInputAbs x = caps.abs_x, y = caps.abs_y;
        log_printf("X: %d (%d %d %d %d)\n", x.value, x.minimum, x.maximum, x.fuzz, x.flat);
        log_printf("Y: %d (%d %d %d %d)\n", y.value, y.minimum, y.maximum, y.fuzz, y.flat);
        if ((caps.abs_bits & (1ul << ABS_X)) && (caps.abs_bits & (1ul << ABS_Y))) {
            abs_x = x;
            abs_y = y;
            s.touch = true;
        }
    }
    if (s.ev_bits & (1ul << EV_REL)) {
        s.touch = true;
        reg_write(kOsdCursorPhys, 19);
        reg_write(kOsdCursorX, 100);
        reg_write(kOsdCursorY, 100);
        reg_write(kOsdCursorW, 9);
        reg_write(kOsdCursorH, 9);
    }
    recompute_flags();
}

void slot_close(Slot &s)
{
    host_input_close(s.handle);
    s = Slot{};
    recompute_flags();
}

} // namespace

// Codes of 99 or more give 0. Caps Lock inverts the case of letters, so Caps plus Shift gives
// lower case. With layout 1, Right Alt maps a few characters and returns before the other remaps.
// Layout 1 also swaps '"' and '@', so Shift+2 gives '"', and the backslash key gives '#' or, with
// shift, '~'.
int keyboard_char(unsigned code, uint32_t mods, int lay)
{
    if (code >= kKeymapSize)
        return 0;
    bool shift = (mods & KBD_MOD_SHIFT) != 0;
    int ch = (unsigned char)(shift ? keymaps.shifted[code] : keymaps.normal[code]);
    if (ch && (mods & KBD_MOD_CAPS)) {
        if (ch >= 'a' && ch <= 'z')
            ch -= 32;
        else if (ch >= 'A' && ch <= 'Z')
            ch += 32;
    }
    if (lay != 1)
        return ch;
    if (mods & KBD_MOD_RALT) {
        switch (ch) {
        case 'e': return 130;
        case 'E': return 144;
        case 'A': return 157;
        case 'a': return 160;
        case '`': return '|';
        case 'i': return 161;
        case 'o': return 162;
        case 'u': return 163;
        default: return ch;
        }
    }
    if (ch == '"')
        return '@';
    if (ch == '@')
        return '"';
    if (code == KEY_GRAVE && shift)
        return 170;
    if (code == KEY_3 && shift)
        return 156;
    if (code == KEY_BACKSLASH)
        return shift ? '~' : '#';
    return ch;
}

void keyboard_handle_records(std::span<const uint8_t> bytes, unsigned long ev_bits)
{
    (void)ev_bits;
    // Only whole input_event records are handled, and trailing partial bytes are dropped. memcpy
    // copies each record into an aligned local.
    for (size_t off = 0; off + sizeof(input_event) <= bytes.size(); off += sizeof(input_event)) {
        input_event e;
        memcpy(&e, bytes.data() + off, sizeof e);
        handle_event(e);
    }
}

// For each slot, opens it if closed, then keeps reading in 64-record chunks until EAGAIN or a
// short read. ENODEV closes the slot at once. Other errors close it after kMaxReadErrors in a row,
// and any successful read resets that count.
void keyboard_scan(void)
{
    for (int n = 0; n < kSlots; n++) {
        Slot &s = slots[n];
        if (s.handle < 0) {
            slot_open(n, s);
            if (s.handle < 0)
                continue;
        }
        alignas(input_event) uint8_t buf[64 * sizeof(input_event)];
        for (;;) {
            long got = host_input_read(s.handle, buf, sizeof buf);
            if (got < 0) {
                int err = errno;
                if (err == EAGAIN)
                    break;
                if (err == ENODEV) {
                    log_printf("/dev/event%d: unplugged\n", n);
                    slot_close(s);
                    break;
                }
                perror("/dev/event0");
                if (++s.errors >= kMaxReadErrors) {
                    log_printf("/dev/event%d: closed after %d read errors\n", n, s.errors);
                    slot_close(s);
                }
                break;
            }
            s.errors = 0;
            keyboard_handle_records(std::span<const uint8_t>(buf, (size_t)got), s.ev_bits);
            // A full buffer may mean more records are waiting, so it reads again.
            if ((size_t)got < sizeof buf)
                break;
        }
    }
}

// Closes every device and restores the default state. Screen size and text-entry ops keep their
// values, and the ui_ attached setters are not called here.
void keyboard_reset(void)
{
    for (Slot &s : slots)
        if (s.handle >= 0)
            host_input_close(s.handle);
    for (Slot &s : slots)
        s = Slot{};
    modifiers.store(0);
    repeat_mask.store(3);
    kbd_attached.store(0);
    touch_is_attached.store(0);
    pointer_x.store(0);
    pointer_y.store(0);
    click_pending.store(0);
    position_changed = false;
    last_tap_us = 0;
    abs_x = abs_y = HostInputAbs{0, 0, 0, 0, 0};
}

void keyboard_set_text_entry(const KeyboardTextEntry *ops) { text_entry.store(ops); }
void keyboard_set_repeat_mask(uint32_t mask) { repeat_mask.store(mask); }
uint32_t keyboard_modifiers(void) { return modifiers.load(); }
void keyboard_set_caps_lock(int on)
{
    if (on)
        modifiers.fetch_or(KBD_MOD_CAPS);
    else
        modifiers.fetch_and(~KBD_MOD_CAPS);
}
int keyboard_attached(void) { return kbd_attached.load(); }
int touch_attached(void) { return touch_is_attached.load(); }
void keyboard_pointer(int *x, int *y)
{
    *x = pointer_x.load();
    *y = pointer_y.load();
}
// A width or height of zero or less is ignored and the previous size stays.
void keyboard_set_screen(int width, int height)
{
    if (width > 0 && height > 0) {
        screen_w.store(width);
        screen_h.store(height);
    }
}
// Returns the pending flag and clears it; keyboard_click_pending only reads it.
int keyboard_take_click(void) { return click_pending.exchange(0); }
int keyboard_click_pending(void) { return click_pending.load(); }
