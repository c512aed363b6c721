// The board's discrete I/O on the host: the GPIO pin levels that the input
// words read, the real-time-clock subsystem's (PRTC) register interface with
// its video-lock bit, and the watchdog device.
//
// Input levels come from an in-process table that tests drive directly, and
// from the pin table file "<root>/dev/gpio" that a test outside the process
// writes: one "<pin> <level>" per line, plus "vlock <0|1>" for the decoder's
// lock bit.  The file is read again whenever it changes (size or time).
// Every input reads 1 (pulled up) unless set, except the safe-boot pin 25.
//
// The watchdog is "<root>/dev/watchdog", an append-only file: every kick is
// one byte, the magic close a 'V' written just before closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#define HOST_GPIO_PINS 104

// Installs the register hooks of the GPIO banks and the PRTC (idempotent;
// the register window does it when it is mapped).
void host_board_devices_init(void);

// Tests: drive an input pin (level 0/1), or give it back to the file (-1).
void host_gpio_set_input(int pin, int level);
// The lock bit the PRTC reports: -1 follows the capture signal and the file.
void host_prtc_set_vlock(int locked);

// The pin table file's text.  Fills levels[pin] (0/1, untouched where the
// text says nothing) and *vlock (untouched when absent).  Lines that do not
// parse are skipped; at most `HOST_GPIO_PINS` pins.  Returns the lines used.
int host_gpio_parse_table(std::span<const char> text, int8_t *levels, int *vlock);

// Opens the watchdog device write-only and close-on-exec; -1 with errno.
int host_watchdog_open(void);
