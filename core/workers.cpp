// Hooks shared by every worker thread: the two rendezvous and look-ups by
// index and thread id.

#include "core/workers.h"

#include <pthread.h>

#include "core/board.h"
#include "core/log.h"

void myRendezvousInit(Rendezvous_Handle h, const char *name)
{
    if (h)
        Rendezvous_meet(h);
}

void myRendezvousCleanup(Rendezvous_Handle h, const char *name)
{
    log_printf("%s: %s\n", "myRendezvousCleanup", name);
    if (h)
        Rendezvous_meet(h);
}

void thread_init_begin(const char *name) {}
void thread_init_end(const char *name) {}

VideoEnv *get_video_env(int n)
{
    // Only indexes 0 and 1 name a video environment; set_video_paused ignores any other.
    if (n < 0 || n > 1)
        return nullptr;
    return &board.video[n];
}

void set_video_paused(int n, int flag)
{
    if (VideoEnv *v = get_video_env(n))
        v->paused.store(flag ? 1 : 0);
}

const char *get_thread_name(pthread_t tid)
{
    int started = board.threads_started.load();
    // Only the slots of threads already started are searched, never more than BOARD_THREAD_COUNT,
    // and unnamed slots are skipped, so an id not found there falls back to "main" or "unknown".
    for (int i = 0; i < started && i < BOARD_THREAD_COUNT; i++)
        if (pthread_equal(board.tid[i], tid) && board.tid_name[i])
            return board.tid_name[i];
    if (pthread_equal(board.main_tid, tid))
        return "main";
    return "unknown";
}
