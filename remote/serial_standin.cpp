// Stand-in for the serial worker until its module is built.

#include "core/workers.h"
#include "remote/serial.h"

void *serialThrFxn(void *arg) { return worker_standin_env<SerialEnv>(arg); }
void serial_global_quit(void) {}
int serial_control_eventfd(void) { return -1; }
