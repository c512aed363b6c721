// Where the local input devices (keypad, DIO buttons, USB keyboard, mouse,
// touch) send their key words: the menu's post_key_event, or a sink that a
// test or benchmark installs in its place.
#pragma once

#include <cstdint>

void input_post_key(uint32_t key);
// A click or tap at screen position x, y: the menu stores it and gets
// DVR_KEY_MOUSE_EVENT (a sink gets only the key word).
void input_post_click(int x, int y);
// NULL restores post_key_event.
void input_set_key_sink(void (*sink)(uint32_t key));
