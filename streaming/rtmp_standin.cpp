// Stand-ins for the RTMP workers until their module is built.

#include "core/workers.h"

void *rtmpThrFxn(void *arg) { return worker_standin_env<RtmpEnv>(arg); }
void *rtmpListenThrFxn(void *arg) { return worker_standin_env<RtmpEnv>(arg); }
