// The simulated SoC register window of the host.  A plain word array stands
// for the 4 MiB peripheral space; the 90 kHz counter register reads
// CLOCK_MONOTONIC at 90 kHz plus an offset that writes to it set.  Layers
// that emulate a device behind registers (GPIO, the video decoder) can hook
// a word with regs_hook.
#pragma once

#include <cstdint>

// The peripheral window and the registers the host models by address.
#define REG_WINDOW_BASE 0x01C00000u
#define REG_WINDOW_SIZE 0x00400000u
#define REG_TIMER_90KHZ 0x01C20810u
#define REG_USB_PHY_CTRL 0x01C40034u

// 0 on success.  Idempotent.
int regs_map(void);
bool regs_mapped(void);
// Word access by offset from the window base; the offset is already checked.
uint32_t regs_read_word(uint32_t offset);
void regs_write_word(uint32_t offset, uint32_t value);
// One-step OR / AND of a stored word (no hooks run): the set and clear
// registers of devices that have them.  Return the old word.
uint32_t regs_fetch_or(uint32_t offset, uint32_t bits);
uint32_t regs_fetch_and(uint32_t offset, uint32_t bits);
// The counter itself (no window access), and its start value.
uint32_t regs_timer_read(void);
// What the counter read (or will read) at a CLOCK_MONOTONIC instant in
// nanoseconds: a stamp for an instant already known, free of the time
// between taking that instant and reading the counter.
uint32_t regs_timer_at(int64_t monotonic_ns);
void regs_timer_set(uint32_t value);
// Freezes the counter (tests of the start-up check); false resumes it.
void regs_timer_freeze(bool frozen);

typedef uint32_t (*regs_read_hook)(uint32_t offset, uint32_t stored);
typedef void (*regs_write_hook)(uint32_t offset, uint32_t value);
void regs_hook(uint32_t offset, regs_read_hook on_read, regs_write_hook on_write);
