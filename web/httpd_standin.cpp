// Stand-in for the httpdThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *httpdThrFxn(void *arg) { return worker_standin_env<HttpdEnv>(arg); }
