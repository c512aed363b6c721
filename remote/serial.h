// The serial port thread.
#pragma once

// Tells the serial thread to end (shutdown).
void serial_global_quit(void);
// The serial thread's control eventfd, or -1 while it has none.
int serial_control_eventfd(void);
