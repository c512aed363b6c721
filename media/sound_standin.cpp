// Stand-in for the soundCaptureThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *soundCaptureThrFxn(void *arg) { return worker_standin_env<SoundEnv>(arg); }
