// Stand-in for the display worker until its module is built.

#include "core/workers.h"
#include "media/display.h"

void *displayThrFxn(void *arg) { return worker_standin_env<DisplayEnv>(arg); }
void display_wakeup(void) {}
