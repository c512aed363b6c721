// The board's serial port "/dev/ttyS0" on the PC: a pseudo-terminal.
//
// The system's end is the pty's master side; "<root>/dev/ttyS0" is a link to
// the other side (/dev/pts/N), which a test or a person at the PC opens
// (picocom, socat).  The line settings (rate, parity, raw mode) are applied
// to that side, so the outside sees the port as the system configured it.
// The pty is made on the first open and kept for the life of the process, so
// the path stays the same while the serial protocol restarts.
#pragma once

#include <termios.h>

// Opens the port (a new descriptor, non-blocking, close-on-exec); -1 with
// errno on failure.  The first open logs "serial: /dev/ttyS0 is <path>".
int host_serial_open(const char *board_path);
// The line settings of the port behind fd (an open descriptor of it).
int host_serial_tcgetattr(int fd, struct termios *t);
int host_serial_tcsetattr(int fd, int when, const struct termios *t);
// Flushing the input drops what the outside wrote and the system has not
// read; flushing the output drops what the system wrote and the outside has
// not read (a pty keeps both where a wire would have lost them).
int host_serial_tcflush(int fd, int queue);
// The termios speed code of a line rate (0 when termios has none), and the
// rate of a code (0 for none).
speed_t host_serial_speed(unsigned rate);
unsigned host_serial_rate(speed_t speed);
// The outside side's path ("/dev/pts/N"), or "" before the first open.
const char *host_serial_peer_path(void);
