// Host I2C bus 1 with the keypad controller and the encoder
// microcontroller: see i2c_bus.h.

#include "platform/i2c_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/bytes.h"
#include "platform/host.h"
#include "platform/host_file.h"

namespace {

// Handles are indexes into Bus's slave and open arrays, so at most this many opens are live at
// once; the next one fails with EMFILE.
constexpr int kMaxHandles = 8;
constexpr uint16_t kKeypadAddr = 0x00;
constexpr uint16_t kPicAddr = 0x50;
constexpr uint32_t kPicVersion = 0x01020304u;

// All bus state, guarded by lock: each public call that touches it takes the lock first, and the
// helpers in this namespace are only called with it held. bus has static storage, so the arrays
// without initialisers (slave, open, keypad_regs, fail) start as zeros.
struct Bus {
    std::mutex lock;
    // Set on the first open, and by reset and set_present, so --set options never override the
    // presence a test chose.
    bool options_read = false;
    bool keypad = false;
    bool pic = true;
    // The address each handle selected, -1 until set_slave succeeds; transfers use each message's
    // own address instead.
    int slave[kMaxHandles];
    bool open[kMaxHandles];
    // 256 entries, so any uint8_t register indexes it; registers 0, 1 and 0x7a are answered by
    // keypad_read and never stored.
    uint8_t keypad_regs[256];
    int keypad_writes = 0;
    uint16_t test_keys = 0;
    int64_t test_pulses[2] = {0, 0};
    int64_t offset[2] = {0, 0};
    uint8_t pic_selector = 0; // last "03 xx" command
    // The four bytes of the last "04" write, kept until a "03 05" or "03 07" turns them into a
    // channel's offset.
    uint8_t pic_data[4] = {0, 0, 0, 0};
    // Injected failures per 7-bit address: how many more messages or byte accesses to that slave
    // are refused.
    int fail[128];
    // The control file as read last.
    int file_keys = 0;
    int64_t file_pulses[2] = {0, 0};
    HostWatchedFile file{"/dev/i2c-1.ctl"};
};
Bus bus;

// Reads the options once; later calls return at once, and Bus's defaults hold where an option is
// absent.
void bus_read_options(void)
{
    if (bus.options_read)
        return;
    bus.options_read = true;
    if (const char *k = host_option("keypad"))
        bus.keypad = atoi(k) != 0;
    if (const char *p = host_option("pic"))
        bus.pic = atoi(p) != 0;
}

void control_refresh(void)
{
    // Only the first 1024 bytes of the file are parsed.
    char text[1024];
    size_t n;
    int state = host_file_reload(&bus.file, text, &n);
    if (state == HOST_FILE_GONE)
        bus.file_keys = 0;
    if (state != HOST_FILE_CHANGED)
        return;
    // Keys start from 0 but pulses from their last values, so a file that drops its keys line
    // releases the keys while a missing "enc" line keeps the old total.
    int keys = 0;
    int64_t p0 = bus.file_pulses[0], p1 = bus.file_pulses[1];
    host_i2c_parse_control(std::span<const char>(text, n), &keys, &p0, &p1);
    bus.file_keys = keys;
    bus.file_pulses[0] = p0;
    bus.file_pulses[1] = p1;
}

// A channel's raw count: pulses added by tests plus the file's total; readers add offset on top.
// ch must be 0 or 1.
int64_t pulses(int ch) { return bus.test_pulses[ch] + bus.file_pulses[ch]; }

bool handle_ok(int h) { return h >= 0 && h < kMaxHandles && bus.open[h]; }

// Whether the slave answers this transfer (failures injected count down).
bool slave_answers(uint16_t addr)
{
    // Only 7-bit addresses exist; this also keeps the fail index in range.
    if (addr >= 128)
        return false;
    // An injected failure is used up before presence is checked, so it counts down even for an
    // absent device.
    if (bus.fail[addr] > 0) {
        bus.fail[addr]--;
        return false;
    }
    if (addr == kKeypadAddr)
        return bus.keypad;
    if (addr == kPicAddr)
        return bus.pic;
    return false;
}

uint8_t keypad_read(uint8_t reg)
{
    control_refresh();
    // Keys from tests and the control file are merged with OR; e.g. 0x0102 reads 0x02 from
    // register 0 and 0x01 from register 1.
    uint16_t keys = (uint16_t)(bus.test_keys | bus.file_keys);
    if (reg == 0)
        return keys & 0xff;
    if (reg == 1)
        return keys >> 8;
    if (reg == 0x7a)
        return 0x10;
    return bus.keypad_regs[reg];
}

// One message to the microcontroller; false when it refuses it.
bool pic_message(HostI2cMsg &m)
{
    // A write is either a two-byte "03 xx" command or a five-byte "04" with four data bytes; any
    // other write is refused.
    if (!m.read) {
        if (m.len == 2 && m.buf[0] == 0x03) {
            uint8_t sel = m.buf[1];
            control_refresh();
            switch (sel) {
            case 0x01: bus.pic_selector = sel; return true;
            case 0x06:
            case 0x08: bus.pic_selector = sel; return true;
            case 0x05:
            case 0x07: {
                int ch = sel == 0x05 ? 0 : 1;
                // Moves the offset so the count read now equals the value written: with 100 pulses
                // and data 40, offset becomes -60, so "03 06" reads 40, and 50 after ten more
                // pulses.
                bus.offset[ch] = (int64_t)(int32_t)bytes_rl32(bus.pic_data) - pulses(ch);
                bus.pic_selector = 0;
                return true;
            }
            default: return false;
            }
        }
        if (m.len == 5 && m.buf[0] == 0x04) {
            memcpy(bus.pic_data, m.buf + 1, 4);
            return true;
        }
        return false;
    }
    // A read must be exactly 4 bytes; it answers the last selector once and then clears it, so a
    // second read needs a new "03 xx".
    if (m.len != 4)
        return false;
    switch (bus.pic_selector) {
    case 0x01: bytes_wl32(m.buf, kPicVersion); break;
    // The 64-bit sum is cut to its low 32 bits.
    case 0x06: bytes_wl32(m.buf, (uint32_t)(int32_t)(pulses(0) + bus.offset[0])); break;
    case 0x08: bytes_wl32(m.buf, (uint32_t)(int32_t)(pulses(1) + bus.offset[1])); break;
    default: return false;
    }
    bus.pic_selector = 0;
    return true;
}

} // namespace

int host_i2c_open(const char *path)
{
    if (path == nullptr || strcmp(path, "/dev/i2c-1") != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> g(bus.lock);
    bus_read_options();
    for (int h = 0; h < kMaxHandles; h++)
        if (!bus.open[h]) {
            bus.open[h] = true;
            bus.slave[h] = -1;
            return h;
        }
    errno = EMFILE;
    return -1;
}

void host_i2c_close(int handle)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (handle_ok(handle))
        bus.open[handle] = false;
}

int host_i2c_set_slave(int handle, int addr)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (!handle_ok(handle)) {
        errno = EBADF;
        return -1;
    }
    if (addr < 0 || addr > 0x7f) {
        errno = EINVAL;
        return -1;
    }
    bus.slave[handle] = addr;
    return 0;
}

int host_i2c_read_byte(int handle, uint8_t reg)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (!handle_ok(handle) || bus.slave[handle] < 0) {
        errno = EBADF;
        return -1;
    }
    int addr = bus.slave[handle];
    // Byte accesses go only to the keypad controller; by this order, an injected failure for
    // another address is not used up here.
    if (addr != kKeypadAddr || !slave_answers((uint16_t)addr)) {
        errno = ENXIO;
        return -1;
    }
    return keypad_read(reg);
}

int host_i2c_write_byte(int handle, uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (!handle_ok(handle) || bus.slave[handle] < 0) {
        errno = EBADF;
        return -1;
    }
    int addr = bus.slave[handle];
    if (addr != kKeypadAddr || !slave_answers((uint16_t)addr)) {
        errno = ENXIO;
        return -1;
    }
    // Writes to the computed registers are dropped but still counted in keypad_writes.
    if (reg != 0 && reg != 1 && reg != 0x7a)
        bus.keypad_regs[reg] = value;
    bus.keypad_writes++;
    return 0;
}

int host_i2c_transfer(int handle, HostI2cMsg *msgs, int count)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (!handle_ok(handle) || msgs == nullptr || count <= 0 || count > 42) {
        errno = EINVAL;
        return -1;
    }
    // Messages run one at a time; the first refused one ends the call with EREMOTEIO, and what
    // earlier ones stored (selector, data) stays. Each message uses up one injected failure.
    for (int i = 0; i < count; i++) {
        HostI2cMsg &m = msgs[i];
        if (m.buf == nullptr && m.len > 0) {
            errno = EFAULT;
            return -1;
        }
        if (m.addr != kPicAddr || !slave_answers(m.addr) || !pic_message(m)) {
            errno = EREMOTEIO;
            return -1;
        }
    }
    return count;
}

void host_i2c_reset(void)
{
    std::lock_guard<std::mutex> g(bus.lock);
    // Marks options as read so a later open keeps these power-up defaults.
    bus.options_read = true;
    bus.keypad = false;
    bus.pic = true;
    memset(bus.keypad_regs, 0, sizeof bus.keypad_regs);
    bus.keypad_writes = 0;
    bus.test_keys = 0;
    bus.test_pulses[0] = bus.test_pulses[1] = 0;
    bus.offset[0] = bus.offset[1] = 0;
    bus.pic_selector = 0;
    memset(bus.fail, 0, sizeof bus.fail);
    // The control file's keys and pulses are kept; clearing seen makes the next refresh stat the
    // file again unless host_dev_generation is 0.
    bus.file.seen = 0;
}

void host_i2c_set_present(bool keypad, bool pic)
{
    std::lock_guard<std::mutex> g(bus.lock);
    bus.options_read = true;
    bus.keypad = keypad;
    bus.pic = pic;
}

void host_i2c_set_keys(uint16_t keys)
{
    std::lock_guard<std::mutex> g(bus.lock);
    bus.test_keys = keys;
}

void host_i2c_add_pulses(int channel, int32_t n)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (channel == 0 || channel == 1)
        bus.test_pulses[channel] += n;
}

int32_t host_i2c_pic_count(int channel)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (channel != 0 && channel != 1)
        return 0;
    return (int32_t)(pulses(channel) + bus.offset[channel]);
}

void host_i2c_fail(int addr, int count)
{
    std::lock_guard<std::mutex> g(bus.lock);
    // A count replaces any pending one; 0 clears it.
    if (addr >= 0 && addr < 128)
        bus.fail[addr] = count;
}

int host_i2c_keypad_writes(void)
{
    std::lock_guard<std::mutex> g(bus.lock);
    return bus.keypad_writes;
}

int host_i2c_parse_control(std::span<const char> text, int *keys, int64_t *pulses0, int64_t *pulses1)
{
    return host_each_short_line(text, [&](const char *line) {
        char name[8];
        long long v;
        char extra;
        // Exactly two fields: a trailing token makes sscanf return 3 and the line is skipped. %lli
        // also takes 0x forms, so "keys 0x0102" sets keys to 258.
        if (sscanf(line, "%7s %lli %c", name, &v, &extra) != 2)
            return 0;
        // Pulse totals must lie strictly within plus or minus 2^40 and keys must fit in 16 bits; a
        // line failing its check returns 0 and leaves the output untouched.
        bool count = v > -(1LL << 40) && v < (1LL << 40);
        if (strcmp(name, "keys") == 0 && v >= 0 && v <= 0xffff) {
            *keys = (int)v;
            return 1;
        }
        if (strcmp(name, "enc0") == 0 && count) {
            *pulses0 = v;
            return 1;
        }
        if (strcmp(name, "enc1") == 0 && count) {
            *pulses1 = v;
            return 1;
        }
        return 0;
    });
}
