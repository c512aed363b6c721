// I2C bus 1 of the host with the two devices the front panel carries: the
// capacitive keypad controller (slave 0x00) and the microcontroller that
// counts the distance encoders' pulses (slave 0x50).  The calls follow the
// i2c-dev requests: open "/dev/i2c-1", select a slave, SMBus byte-data reads
// and writes, and combined read/write transactions.
//
// Keypad controller: register 0x7a reads 0x10 (its id); the 29 set-up
// registers hold what was written; registers 0 and 1 read the touched keys
// (low and high byte).  Its set-up registers start at their reset values, so
// the first start writes them all.
// Encoder microcontroller: "03 01" + read 4 gives the firmware version,
// "03 06"/"03 08" + read 4 the counts of channel 0/1, "04 c0..c3" followed by
// "03 05"/"03 07" sets a count.  Counts are the pulses seen plus an offset
// that a set moves.
//
// Test seams: which devices answer (--set keypad=1 adds the keypad
// controller; --set pic=0 removes the microcontroller), the touched keys and
// the encoder pulses, injected transfer failures, and the control file
// "<root>/dev/i2c-1.ctl" ("keys <word>", "enc0 <pulses>", "enc1 <pulses>",
// read again when it changes) for tests outside the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct HostI2cMsg {
    uint16_t addr;
    bool read;
    uint16_t len;
    uint8_t *buf;
};

// Returns a handle (>= 0) or -1 with errno (ENOENT for any other bus).
int host_i2c_open(const char *path);
void host_i2c_close(int handle);
// -1 with errno ENXIO... only when the handle is bad; any 7-bit address is
// accepted, as the driver does.
int host_i2c_set_slave(int handle, int addr);
// The byte, or -1 (errno EIO/ENXIO) when the slave does not answer.
int host_i2c_read_byte(int handle, uint8_t reg);
int host_i2c_write_byte(int handle, uint8_t reg, uint8_t value);
// A combined transaction; 0 or -1 (errno) when any message fails.
int host_i2c_transfer(int handle, HostI2cMsg *msgs, int count);

// Tests.
void host_i2c_reset(void);                 // devices as at power-up
void host_i2c_set_present(bool keypad, bool pic);
void host_i2c_set_keys(uint16_t keys);     // registers 0 (low) and 1 (high)
void host_i2c_add_pulses(int channel, int32_t pulses);
int32_t host_i2c_pic_count(int channel);
// The next `count` transfers to that slave fail.
void host_i2c_fail(int addr, int count);
// Writes seen by the keypad controller since the reset (set-up checks).
int host_i2c_keypad_writes(void);

// The control file's text: keys and pulse totals (untouched where absent).
// Returns the lines used.
int host_i2c_parse_control(std::span<const char> text, int *keys, int64_t *pulses0, int64_t *pulses1);
