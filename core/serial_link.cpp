// The serial port's status lines and control channel (see core/serial_link.h).
#include "core/serial_link.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/param_block.h"

namespace {

// -1 until the serial thread hands over its eventfd; control codes written before then are
// dropped.
std::atomic<int> event_fd{-1};

struct StatusLines {
    std::mutex mutex;
    char title[80] = "Stopped";
    char r[16] = "";
    char c[15] = "";
    char port[64] = "";
} lines;

// Formats into 128 bytes outside the lock, then copies at most size - 1 bytes under it: a long r
// line is cut to 15 characters.
void set_line(char *line, size_t size, const char *format, va_list ap)
{
    char text[128];
    vsnprintf(text, sizeof text, format, ap);
    size_t n = strnlen(text, size - 1);
    std::lock_guard<std::mutex> g(lines.mutex);
    memcpy(line, text, n);
    line[n] = 0;
}

void write_event(uint64_t code)
{
    // An eventfd takes 8-byte counts; a failed or short write is only logged, never retried.
    int fd = event_fd.load();
    if (fd >= 0 && write(fd, &code, sizeof code) != sizeof code)
        log_printf("serial: eventfd write: %s\n", strerror(errno));
}

} // namespace

// ---- status lines

void serial_set_title(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    set_line(lines.title, sizeof lines.title, format, ap);
    va_end(ap);
}

void serial_set_r_line(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    set_line(lines.r, sizeof lines.r, format, ap);
    va_end(ap);
}

void serial_set_c_line(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    set_line(lines.c, sizeof lines.c, format, ap);
    va_end(ap);
}

void serial_set_port_line(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    set_line(lines.port, sizeof lines.port, format, ap);
    va_end(ap);
}

const char *serial_get_status(void)
{
    // Each thread has its own copy, so the pointer stays valid until the same thread calls again;
    // the lock covers only the read of the title.
    thread_local char copy[sizeof lines.title];
    std::lock_guard<std::mutex> g(lines.mutex);
    memcpy(copy, lines.title, sizeof copy);
    return copy;
}

void serial_get_lines(char *title, size_t title_size, char *r, size_t r_size, char *c, size_t c_size,
                      char *port, size_t port_size)
{
    std::lock_guard<std::mutex> g(lines.mutex);
    // Null or zero-size destinations are skipped; the others are truncated to their size.
    if (title && title_size)
        snprintf(title, title_size, "%s", lines.title);
    if (r && r_size)
        snprintf(r, r_size, "%s", lines.r);
    if (c && c_size)
        snprintf(c, c_size, "%s", lines.c);
    if (port && port_size)
        snprintf(port, port_size, "%s", lines.port);
}

// ---- control

int serial_control_eventfd(void) { return event_fd.load(); }

void serial_set_control_eventfd(int fd) { event_fd = fd; }

void serial_global_quit(void)
{
    log_printf("%s: hi\n", __func__);
    write_event(SERIAL_CTL_QUIT);
}

void serial_change_baudrate(ParamBlock *params, uint32_t baud)
{
    // With null params only the thread is told; nothing is stored.
    if (params)
        params->Serial.BaudRate = baud;
    log_printf("%s: baudrate=%d val=%d\n", __func__, int(baud), SERIAL_CTL_BAUDRATE);
    write_event(SERIAL_CTL_BAUDRATE);
}

void serial_change_protocol(ParamBlock *params, uint8_t protocol)
{
    if (params)
        params->Serial.StreamID = protocol;
    // The rate is logged as 0 when params is null.
    log_printf("%s: protocol=%d baudrate=%d val=%d\n", __func__, protocol,
               params ? int(params->Serial.BaudRate) : 0, SERIAL_CTL_PROTOCOL);
    write_event(SERIAL_CTL_PROTOCOL);
}
