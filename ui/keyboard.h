// USB keyboard, mouse and touch input: up to four evdev devices
// ("/dev/event0".."/dev/event3") scanned on every gpio loop pass.  Keys
// become key words (DVR_BTN_*, DVR_KEY_* of ui/ui.h) for the menu,
// characters for text entry, and pointer moves and taps a position with a
// click for the menus and the on-screen keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Modifier word bits.
#define KBD_MOD_CAPS 0x001u
#define KBD_MOD_LSHIFT 0x002u
#define KBD_MOD_RSHIFT 0x004u
#define KBD_MOD_SHIFT 0x008u
#define KBD_MOD_LCTRL 0x010u
#define KBD_MOD_RCTRL 0x020u
#define KBD_MOD_CTRL 0x040u
#define KBD_MOD_LALT 0x080u
#define KBD_MOD_RALT 0x100u
#define KBD_MOD_ALT 0x200u

// The text entry the menu runs (its edit buffer and mutex live there).
// insert and backspace tell the menu themselves that the text changed; after
// the cursor moves and deletes the keyboard posts KBD_KEY_TEXT_CHANGED.
struct KeyboardTextEntry {
    int (*active)(void);
    void (*insert)(int ch);
    void (*cursor_left)(void);
    void (*cursor_right)(void);
    void (*cursor_home)(void);
    void (*cursor_end)(void);
    void (*backspace)(void);
    void (*delete_char)(void);
};
// NULL: the menu's edit buffer (ui.h).
void keyboard_set_text_entry(const KeyboardTextEntry *ops);

void keyboard_scan(void);
// Closes every device and forgets all state (tests, shutdown).
void keyboard_reset(void);

// 3 accepts presses and auto-repeats, 1 presses only.
void keyboard_set_repeat_mask(uint32_t mask);
uint32_t keyboard_modifiers(void);
void keyboard_set_caps_lock(int on);
int keyboard_attached(void);
int touch_attached(void);
// The pointer in screen pixels; the screen size it is clamped to.
void keyboard_pointer(int *x, int *y);
void keyboard_set_screen(int width, int height);
// The click-pending flag (set by a click or tap, cleared by the menu).
int keyboard_take_click(void);
int keyboard_click_pending(void);
// The character of a key code with the modifier word and DVR_KeyboardLayout
// (0 US, 1 UK); 0 for none.
int keyboard_char(unsigned code, uint32_t modifiers, int layout);

// Handles records read from a device of these event-type bits (whole
// 24-byte input_event records; a trailing part is ignored).  The pure part
// of keyboard_scan, also the fuzzing entry.
void keyboard_handle_records(std::span<const uint8_t> bytes, unsigned long ev_bits);
