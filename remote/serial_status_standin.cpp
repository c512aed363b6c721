// Stand-in for the serial port's status text (Serial.Status).

#include "core/param_links.h"

const char *serial_get_status(void) { return nullptr; }
