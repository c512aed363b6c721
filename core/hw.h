// SoC registers, the 90 kHz counter and timestamp arithmetic.
//
// Registers live in the 4 MiB peripheral window 0x01C00000..0x01FFFFFF.  On
// the host the window is simulated by platform/ (see platform/regs.h); the
// 90 kHz counter at 0x01C20810 counts CLOCK_MONOTONIC at 90 kHz plus a
// settable offset.  Timestamps everywhere are 32-bit wrapping 90 kHz ticks.
#pragma once

#include <cstdint>

#include "platform/regs.h"

#define REG_BAD_READ 0xDEADBEEFu

int reg_map_init(void);
uint32_t reg_read(uint32_t address);
void reg_write(uint32_t address, uint32_t value);
void reg_set_field(uint32_t address, unsigned shift, unsigned width, uint32_t value);
void psc_disable_modules(void);

uint32_t get_hw_timestamp(void);
void set_hw_timestamp(uint32_t value);
int check_hw_timestamp(void);

// a - b modulo 2^32.
static inline uint32_t ts_sub(uint32_t a, uint32_t b) { return a - b; }
// b - a with an end-around carry: one larger when the difference is negative.
static inline uint32_t ts_diff(uint32_t a, uint32_t b)
{
    uint32_t d = b - a;
    return (int32_t)d < 0 ? d + 1 : d;
}
// a + b with an end-around carry: one larger when the sum carries out.
static inline uint32_t ts_add(uint32_t a, uint32_t b)
{
    uint32_t s = a + b;
    return s < a ? s + 1 : s;
}
