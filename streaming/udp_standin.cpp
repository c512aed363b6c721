// Stand-in for the udpThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *udpThrFxn(void *arg) { return worker_standin_env<UdpEnv>(arg); }
