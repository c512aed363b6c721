// What the menu is doing, for the folders above that follow it: the state
// bits (recording, playback, a menu on screen, ...) in the menu's own terms,
// and the listeners told of each change.
//
// The remote-control folder maps the bits to its DVR status word
// (remote/connect.cpp); the menu never names the word.  Each change is
// handed on at once, on the caller's thread, in the order it happened,
// with the label that names it in the word's events.
#pragma once

#include <cstdint>

inline constexpr uint32_t UI_ST_RECORDING = 1u << 0;
inline constexpr uint32_t UI_ST_REC_PAUSED = 1u << 1;
inline constexpr uint32_t UI_ST_PLAYING = 1u << 2;
inline constexpr uint32_t UI_ST_PLAY_PAUSED = 1u << 3;
inline constexpr uint32_t UI_ST_MENU = 1u << 4;      // a menu, alert or command page is on screen
inline constexpr uint32_t UI_ST_SNAPSHOT = 1u << 5;  // the snapshot view is open
inline constexpr uint32_t UI_ST_KEYBOARD = 1u << 6;  // a keyboard is attached
inline constexpr uint32_t UI_ST_STORAGE = 1u << 7;   // a drive is attached

using UiStateListener = void (*)(uint32_t value, uint32_t mask, const char *label);

// 0, or -1 when fn is NULL or no room is left; adding one twice keeps one.
int ui_state_listen(UiStateListener fn);
void ui_state_unlisten(UiStateListener fn);

// Replaces the bits of mask with those of value and tells the listeners.
void ui_state_set(uint32_t value, uint32_t mask, const char *label);
