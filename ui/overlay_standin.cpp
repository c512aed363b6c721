// Stand-in for the overlayThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *overlayThrFxn(void *arg) { return worker_standin_env<OverlayEnv>(arg); }
