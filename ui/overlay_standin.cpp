// Stand-in for the overlayThrFxn worker until its module is built: it meets
// both rendezvous and waits for quit.  Like the menus at their start, it
// puts the display back on the live picture once every thread is up (the
// display starts on the file playback's output).

#include "core/param_links.h"
#include "core/quit.h"
#include "core/workers.h"

void *overlayThrFxn(void *arg)
{
    OverlayEnv *env = static_cast<OverlayEnv *>(arg);
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (get_quit_code() == QUIT_RUN && !quit_shutdown_begun())
        restore_live_display();
    quit_wait(-1);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    return nullptr;
}
