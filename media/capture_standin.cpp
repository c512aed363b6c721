// Stand-in for the captureThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *captureThrFxn(void *arg) { return worker_standin_env<CaptureEnv>(arg); }
