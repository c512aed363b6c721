// The Linux input (evdev) devices of the host: "/dev/event0".."/dev/event3"
// are files under the root that a test (or the desktop window) appends
// 24-byte input_event records to (the x86-64 layout).  A device is plugged
// in while its file exists; removing the file unplugs it (reads then fail
// with ENODEV).  What the device is comes from "<path>.caps", one word:
// "keyboard" (keys, LEDs, auto-repeat), "mouse" (keys, relative axes) or
// "touch X0 X1 Y0 Y1" (keys, absolute axes with those ranges).  Only whole
// records are handed out, so a record half written is read on a later pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct HostInputAbs {
    int32_t value, minimum, maximum, fuzz, flat;
};

struct HostInputCaps {
    unsigned long ev_bits;   // 1 << EV_xxx for each event type
    unsigned long abs_bits;  // 1 << ABS_xxx for each absolute axis
    HostInputAbs abs_x, abs_y;
};

// Opens a device; a handle (>= 0) or -1 with errno (ENOENT unplugged).
int host_input_open(const char *board_path);
void host_input_close(int handle);
// 0 or -1 (EINVAL) for the capabilities.
int host_input_caps(int handle, HostInputCaps *caps);
// Auto-repeat delay and period (ms): set, then read back.
int host_input_set_repeat(int handle, int delay_ms, int period_ms);
int host_input_get_repeat(int handle, int *delay_ms, int *period_ms);
// Whole records into buf: bytes read, or -1 with errno EAGAIN (none yet),
// ENODEV (unplugged) or EIO (injected).
long host_input_read(int handle, void *buf, size_t size);

// Parses a caps text; 0 or -1 when it names no device kind.
int host_input_parse_caps(std::span<const char> text, HostInputCaps *caps);

// Tests: the next `count` reads of that device fail with EIO.
void host_input_fail_reads(const char *board_path, int count);

// The desktop window's keyboard and mouse ("--set display=window") as input
// devices: "/dev/event3" (keyboard) and "/dev/event2" (mouse), created when
// the window opens.  Keys come as USB HID usage codes (SDL's scancodes).
void host_input_window_attach(void);
void host_input_window_key(int hid_usage, bool down, bool repeat);
void host_input_window_motion(int dx, int dy);
void host_input_window_button(int button, bool down); // 1 left, 3 right
// The Linux key code of a USB HID keyboard usage, 0 when it has none.
int host_input_key_from_hid(int hid_usage);
