// The register file of the analog video decoder, emulated.
//
// On the board the decoder sits on I2C behind the capture driver and is
// reached through the driver's debug register calls, addressed by chip match
// type 2 (an I2C address) and address 0x5C.  Here the same calls reach a
// file of 256 byte-wide registers that remembers what was written, so the
// capture thread's read-modify-write of the filter and gain bits can be
// checked.  Callers: platform/capture.cpp (its register calls) and tests.
#pragma once

#include <cstdint>

#define DECODER_CHIP_MATCH_I2C_ADDR 2
#define DECODER_I2C_ADDRESS 0x5C

// 0, or -EINVAL for another chip, a register above 0xFF or a value that is
// not one byte (the driver refuses what the chip cannot hold).
int DecoderRegs_write(int match_type, int match_addr, uint32_t reg, uint64_t value);
int DecoderRegs_read(int match_type, int match_addr, uint32_t reg, uint64_t *value);

// Tests: back to the power-on state, and how often a register was written.
void DecoderRegs_reset(void);
int DecoderRegs_writeCount(uint32_t reg);
