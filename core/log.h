// Logging: one path for every line of the system.
//
// Every line is stamped "[%5ld.%06ld] " (seconds modulo 100000, microseconds),
// capped at 254 characters, written to standard error (unless it is a
// terminal kept brief, see log_terminal_init), appended to the
// 512 KiB LogRing in board (read by the web pages) and, when a UDP log
// destination is connected, sent as one datagram to it.  There are no levels.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define LOG_RING_SIZE 0x80000u
#define LOG_LINE_MAX 255 /* buffer size: 254 characters and the terminator */
#define LOG_UDP_PORT 8126

void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A line also meant for the person at the terminal (the web address, the
// banner, a reboot): logged as log_printf does, and written to standard
// error even while the terminal is kept brief.
void log_terminal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A terminal on standard error is kept brief: it gets the log_terminal
// lines and the errors (log_error, on standard output) only, while every
// line still reaches the ring (the web's log.txt) and the UDP log.  Standard
// error sent to a file or a pipe gets every line.  Called once by main.
void log_terminal_init(void);
void log_vprintf(const char *format, va_list ap);
void log_stderr(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_error_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_breadcrumb(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_breadcrumb(void);
const char *get_error_message(void);

// The ring.
void log_it(const char *text, size_t length);
uint32_t log_ring_head(void);
uint32_t log_ring_tail(void);
uint32_t log_ring_used(void);
size_t log_ring_copy(uint32_t position, char *buffer, size_t n);
size_t log_ring_consume(char *buffer, size_t n);
int log_ring_save(const char *path);
void log_ring_reset(void); // empties the ring (start-up, tests)

// UDP log.  log_udp_connect opens a datagram socket connected to addr:port
// (network byte order address, host order port; port 0 means 8126) and, on
// the first successful connection of the process, sends the ring's backlog
// oldest first in datagrams split at line ends.  addr 0 closes the socket.
int log_udp_connect(uint32_t addr_be, uint16_t port);
void log_udp_close(void);
void log_udp(const char *text);

int read_kmsg_line(char *buffer, size_t size);
