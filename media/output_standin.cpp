// Stand-in for the outputThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *outputThrFxn(void *arg) { return worker_standin_env<OutputEnv>(arg); }
