// Board I/O: the PRTC registers (video lock), the model string, the
// safe-boot input, the LEDs, the watchdog and the flash-writing preparation.
#pragma once

#include <cstdint>

#define GPIO_PIN_GPIO_OUT 26

// The model string ("Kestavon Model 8126" once board_init ran).
extern char board_model_string[32];

void board_init(void);
int board_safe_boot(void);

// 8-bit PRTC registers.
int prtc_read(int reg);
void prtc_write(int reg, int value);
int prtc_read_bit(int bit);
int read_video_lock(void);
void board_ctrl_write(uint32_t reg, uint16_t value);

// Status LED blinking (the gpio loop blinks while the word is set).
void gpio_blink_xled(int enable);
int gpio_blink_enabled(void);

// 0: firmware writing begins (flags set, SoC modules 50 and 51 powered down);
// 1: it ended (flags cleared).
void board_prepare_flash(int flag);
int board_flash_in_progress(void);

// Opens the watchdog on the first call, then writes "V" at most every 4 s;
// with the stop byte set it closes the device instead.
void watchdog_kick(void);
void watchdog_request_stop(void);
// -2 not opened yet, -1 unavailable or stopped, else open.
int watchdog_state(void);
// Forgets the watchdog (tests: the next kick opens it again).
void watchdog_reset(void);
