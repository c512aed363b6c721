// Stand-in for the rtpThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *rtpThrFxn(void *arg) { return worker_standin_env<RtpEnv>(arg); }
