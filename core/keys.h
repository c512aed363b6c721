// Key words (DvrKey): the one vocabulary of every key source and reader.
//
// A key word is a set of button bits (bits 0..25) or exactly one command
// n << 26 (n = 1..15) with the low 26 bits zero; 0 only wakes the reader.
// The keypad, the keyboard and mouse, the web's KeyPress setting, the DVR
// commands and the storage manager (its automatic recording) all post these
// words; only the menu reads them.
//
// key_post hands a word to the reader that registered with
// key_receiver_register: the menu's mailbox, once at start-up.  Lower
// folders post through it without naming the menu; the folders above the
// menu may post to the mailbox directly.
#pragma once

#include <cstdint>

inline constexpr uint32_t DVR_BTN_RECORD_PAUSE = 0x1;
inline constexpr uint32_t DVR_BTN_STOP_BACK = 0x2;
inline constexpr uint32_t DVR_BTN_SNAPSHOT = 0x4;
inline constexpr uint32_t DVR_BTN_DOWN_MUTE_FF = 0x8;
inline constexpr uint32_t DVR_BTN_MENU_OK = 0x10;
inline constexpr uint32_t DVR_BTN_UP_UNMUTE_REW = 0x20;
inline constexpr uint32_t DVR_BTN_UP = 0x40;
inline constexpr uint32_t DVR_BTN_DOWN = 0x80;
inline constexpr uint32_t DVR_BTN_MUTE_TOGGLE = 0x100;
inline constexpr uint32_t DVR_BTN_PLAY_PAUSE = 0x200;
inline constexpr uint32_t DVR_BTN_REC_STOP = 0x400;
inline constexpr uint32_t DVR_BTN_FF_OK = 0x800;
inline constexpr uint32_t DVR_BTN_REW_BACK = 0x1000;
inline constexpr uint32_t DVR_BTN_UNUSED = 0x2000;
inline constexpr uint32_t DVR_BTN_RESET_ENCODER1 = 0x4000;
inline constexpr uint32_t DVR_BTN_RESET_ENCODER2 = 0x8000;
inline constexpr uint32_t DVR_BTN_UP_SNAPSHOT = 0x10000;
// Not keys: the recording LED output of a keypad map.
inline constexpr uint32_t DVR_BTN_LED_ACTIVE_HIGH = 0x20000;
inline constexpr uint32_t DVR_BTN_LED_ACTIVE_LOW = 0x40000;
inline constexpr uint32_t DVR_BTN_PAGE_UP = 0x1000000;
inline constexpr uint32_t DVR_BTN_PAGE_DOWN = 0x2000000;
// Esc of a keyboard: Stop/Back and Rew/Back together.
inline constexpr uint32_t DVR_BTN_ESC = DVR_BTN_STOP_BACK | DVR_BTN_REW_BACK;

inline constexpr uint32_t DVR_KEY_BUTTON_MASK = 0x03FFFFFF;
inline constexpr uint32_t DVR_KEY_COMMAND_MASK = 0xFC000000;
constexpr uint32_t DVR_KEY_COMMAND(uint32_t n) { return n << 26; }

inline constexpr uint32_t DVR_KEY_ADVANCED_CFG = DVR_KEY_COMMAND(1);
inline constexpr uint32_t DVR_KEY_TITLE_OVERLAY = DVR_KEY_COMMAND(2);
inline constexpr uint32_t DVR_KEY_CODED_OVERLAY = DVR_KEY_COMMAND(3);
inline constexpr uint32_t DVR_KEY_EXTRA_OVERLAY = DVR_KEY_COMMAND(4);
inline constexpr uint32_t DVR_KEY_ADDTL_OVERLAY = DVR_KEY_COMMAND(5);
inline constexpr uint32_t DVR_KEY_DIAG_MENU = DVR_KEY_COMMAND(6);
inline constexpr uint32_t DVR_KEY_OVERLAY_MENU = DVR_KEY_COMMAND(7);
inline constexpr uint32_t DVR_KEY_TEXT_CHANGED = DVR_KEY_COMMAND(8);
inline constexpr uint32_t DVR_KEY_OVERLAY_POSITION = DVR_KEY_COMMAND(9);
inline constexpr uint32_t DVR_KEY_MOUSE_EVENT = DVR_KEY_COMMAND(10);
inline constexpr uint32_t DVR_KEY_RECORD = DVR_KEY_COMMAND(11);
inline constexpr uint32_t DVR_KEY_SET_DISTANCE = DVR_KEY_COMMAND(12);
inline constexpr uint32_t DVR_KEY_PLAY_VIDEO = DVR_KEY_COMMAND(13);
inline constexpr uint32_t DVR_KEY_VIEW_SNAPSHOT = DVR_KEY_COMMAND(14);
inline constexpr uint32_t DVR_KEY_EDIT_EXIT = DVR_KEY_COMMAND(15);

// The reader of posted keys.  post stores the word for the reader (replacing
// one it has not taken yet) and wakes it; it never blocks for long.
struct KeyReceiverOps {
    const char *name;
    void (*post)(uint32_t key);
};

// 0, or -1 for a table without post.  A later registration replaces the
// earlier one; NULL takes it away.  The table stays the caller's.
int key_receiver_register(const KeyReceiverOps *ops);
bool key_receiver_registered(void);
// Hands the word to the receiver; without one the key is dropped and logged.
void key_post(uint32_t key);
