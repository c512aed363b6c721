// GlobalQuit: one code, one mutex, one condition broadcast on every change.

#include "core/quit.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

// The quit code with its mutex and condition; event is the byte that the RTSP loop polls without
// the lock.
struct GlobalQuitState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int code = QUIT_RUN;
    volatile char event = 0;
    GlobalQuitState()
    {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        // The condition waits on CLOCK_MONOTONIC, so quit_wait's deadlines, taken on the same
        // clock, are not moved by wall-clock changes.
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &a);
        pthread_condattr_destroy(&a);
    }
};

GlobalQuitState GlobalQuit;
// Copied after every change so quit_code_relaxed can read the code without the mutex.
std::atomic<int> quit_code_mirror{QUIT_RUN};
std::atomic<bool> quit_shutdown{false};

// A scoped lock, so each function unlocks on every return path.
struct QuitLock {
    QuitLock() { pthread_mutex_lock(&GlobalQuit.lock); }
    ~QuitLock() { pthread_mutex_unlock(&GlobalQuit.lock); }
};

} // namespace

int get_quit_code(void)
{
    QuitLock l;
    return GlobalQuit.code;
}

void set_quit_code(int code)
{
    QuitLock l;
    // A reboot or halt that is already asked for is not lowered to a plain quit.
    if (code > GlobalQuit.code || code == QUIT_RUN)
        GlobalQuit.code = code;
    quit_code_mirror.store(GlobalQuit.code);
    // The RTSP loop reads the event byte without the lock.
    __atomic_store_n(&GlobalQuit.event, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&GlobalQuit.cond);
}

int quit_wait(int ms)
{
    QuitLock l;
    struct timespec deadline;
    if (ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // now + 1500 ms adds 1 s and 500000000 ns; a nanosecond sum of one second or more carries
        // into the seconds.
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    // Checked again after every wakeup, so spurious wakeups keep waiting; a quit code or shutdown
    // ends the wait.
    while (GlobalQuit.code == QUIT_RUN && !quit_shutdown.load()) {
        if (ms < 0) {
            pthread_cond_wait(&GlobalQuit.cond, &GlobalQuit.lock);
        } else if (pthread_cond_timedwait(&GlobalQuit.cond, &GlobalQuit.lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    return GlobalQuit.code;
}

volatile char *quit_event_byte(void) { return &GlobalQuit.event; }

int quit_code_relaxed(void) { return quit_code_mirror.load(); }

void quit_begin_shutdown(void)
{
    QuitLock l;
    quit_shutdown.store(true);
    pthread_cond_broadcast(&GlobalQuit.cond);
}

bool quit_shutdown_begun(void) { return quit_shutdown.load(); }

void quit_reset(void)
{
    QuitLock l;
    quit_shutdown.store(false);
    quit_code_mirror.store(QUIT_RUN);
    GlobalQuit.code = QUIT_RUN;
    // The event byte is cleared without a broadcast.
    __atomic_store_n(&GlobalQuit.event, 0, __ATOMIC_RELEASE);
}
