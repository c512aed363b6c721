// Stand-in for the videoThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *videoThrFxn(void *arg) { return worker_standin_env<VideoEnv>(arg); }
