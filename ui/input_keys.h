// Where the local input devices (keypad, DIO buttons, USB keyboard, mouse,
// touch) send their key words: the menu's post_key_event, or a sink that a
// test or benchmark installs in its place.
#pragma once

#include <cstdint>

void input_post_key(uint32_t key);
// NULL restores post_key_event.
void input_set_key_sink(void (*sink)(uint32_t key));
