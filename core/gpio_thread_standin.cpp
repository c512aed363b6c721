// Stand-in for the gpioThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *gpioThrFxn(void *arg) { return worker_standin_env<GpioEnv>(arg); }
