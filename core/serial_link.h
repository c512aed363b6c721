// What the rest of the appliance knows of the serial port thread: its status
// lines and its control channel.
//
// The serial thread (remote/serial.cpp) writes the four status lines of the
// Serial Setup page as its protocols run and creates the control eventfd it
// waits on; the settings (Serial.Status), the menu's Serial Setup page, the
// web's status page and the quit handler read the lines and write control
// codes here without knowing the thread.  The lines are copies taken under
// one lock, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ParamBlock;

// Control codes: counts written to the eventfd, which add up between reads.
enum SerialControlCode {
    SERIAL_CTL_QUIT = 1,     // quit, or a run-state change
    SERIAL_CTL_BAUDRATE = 2,
    SERIAL_CTL_PROTOCOL = 3,
};

// ---- status lines
const char *serial_get_status(void); // the title line (a copy per thread)
void serial_get_lines(char *title, size_t title_size, char *r, size_t r_size, char *c, size_t c_size,
                      char *port, size_t port_size);
void serial_set_title(const char *format, ...) __attribute__((format(printf, 1, 2)));
void serial_set_r_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void serial_set_c_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void serial_set_port_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- control
// The thread's control eventfd, or -1 while it has none (the thread sets it).
int serial_control_eventfd(void);
void serial_set_control_eventfd(int fd);
// Tells the serial thread to end (shutdown).
void serial_global_quit(void);
// A new rate or protocol: stored in the settings and told to the running
// thread, which opens the port again with it.
void serial_change_baudrate(ParamBlock *params, uint32_t baud);
void serial_change_protocol(ParamBlock *params, uint8_t protocol);
