// Stand-in for the record_thread worker until its module is built: it meets both
// rendezvous and waits for quit.

#include "core/workers.h"

void *record_thread(void *arg) { return worker_standin_env<RecordEnv>(arg); }
