// GPIO pins of the board (the pins the core drives directly).  The output and
// direction words sit in the register window; on the host an emulated bank.
#pragma once

#define GPIO_PIN_MAC_RESET 0
#define GPIO_PIN_XLED 22
#define GPIO_PIN_SAFE_BOOT 25
#define GPIO_PIN_DEFAULTS 27
#define GPIO_PIN_BUS_ERROR 35
#define GPIO_PIN_ERROR_LED 37

void gpio_set_output(int pin, int level);
int gpio_get_input(int pin);
// Reads n pins as inputs, each bank word once, into levels; a negative pin
// number is skipped and its level left as it is.
void gpio_get_inputs(const int *pins, int n, int *levels);
// The level last driven on an output pin (tests, diagnostics).
int gpio_get_output(int pin);
