// Stand-in for the soundPlaybackThrFxn worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *soundPlaybackThrFxn(void *arg) { return worker_standin_env<PlaybackEnv>(arg); }
