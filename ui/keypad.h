// The front panel: the capacitive keypad controller or, without it, the nine
// DIO inputs mapped by Keys.Map; the debouncer; the recording LED; and the
// distance encoders' microcontroller (PIC) with the counts and scale factors
// the overlays and the DVR commands read (the counts themselves live in
// core/encoders.h).  Everything here runs on the gpio thread.
#pragma once

#include <cstdint>

struct ParamBlock;

void keypad_init(ParamBlock *params);
void keypad_poll(ParamBlock *params);
void pic_poll_encoders(void);
void keypad_close(void);
// The recording LED: the keypad's pin 30 (active low) or every DIO input
// mapped to 17 (active high) or 18 (active low).
void keypad_set_recording_led(ParamBlock *params, int on);

// The counts themselves, which channels 0 and 1 take from the PIC, are in
// core/encoders.h.
// The scale factor of channel 0 or 1 as keypad_init chose it (1.0 others).
float encoder_get_scale(int channel);
// Calibration: 0, or -1 for another channel or a factor of 0 or not finite.
int encoder_set_scale(int channel, float factor);

int keypad_present(void);
int pic_present(void);

// The debouncer shared by both key sources: a new state is accepted on its
// third equal reading in a row.
struct KeyDebounce {
    uint32_t raw;       // last reading
    uint32_t countdown; // readings still needed
    uint32_t accepted;  // last accepted state
};
// One reading; 1 when it makes `state` the accepted one (*previous gets the
// state accepted before).
int key_debounce(KeyDebounce *d, uint32_t state, uint32_t *previous);

// DIO: the 9-bit state (bit k = input 8 - k, 1 released) of the pin levels
// of inputs 0..8; LED inputs (17, 18) read as released.
uint32_t dio_state(const uint8_t map[9], const int levels[9]);
// The key word of the presses between two accepted DIO states (one word for
// all of them, 0 for none).  LED and out-of-range assignments give no key.
uint32_t dio_key_word(const uint8_t map[9], uint32_t before, uint32_t now);
// Keypad controller: the words to post, in order, for the presses between two
// accepted states.  Returns how many (at most 10).
int keypad_key_words(uint32_t before, uint32_t now, uint32_t words[10]);
