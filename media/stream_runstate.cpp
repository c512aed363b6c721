// Run states: whether a worker thread (encoder, sound, file playback,
// sender, writer) is to run, and the queue references that start a producer
// with its first consumer and stop it with its last.
//
// An attach count change and the start or stop it causes happen under the
// stream's attach lock, so a first attach racing the last detach, a restart
// or stop_all always ends with the producer running exactly when consumers
// remain.  A stop wakes every consumer blocked in a dequeue (through the
// stop generation), because the stop may be the consumer's own: a recorder
// waiting on a paused encoder must still see its Stop.
//
// Called by the menus, the web pages and the settings (set/restart by id),
// by every worker (wait_start, is_stopping) and by the consumers.
#include <unistd.h>

#include <cstdio>

#include "core/params.h"
#include "core/log.h"
#include "core/quit.h"
#include "media/display.h"
#include "media/stream.h"
#include "media/stream_internal.h"

namespace {

using namespace std::chrono_literals;

// How long a waiting worker sleeps before it looks at the quit code again.
constexpr auto kWaitSlice = 1000ms;

} // namespace

void stream_set_state(StreamRunState *state, int on)
{
    if (!state)
        return;
    std::lock_guard<std::mutex> g(state->mutex);
    if (on == 1) {
        state->flags |= STREAM_RUN_START;
        state->flags &= ~STREAM_RUN_STOPPED;
    } else {
        state->flags &= ~STREAM_RUN_START;
        state->flags |= STREAM_RUN_STOP | STREAM_RUN_STOPPED;
        stream_wake_all_queues(); // queue mutexes inside the run-state mutex
    }
    state->cond.notify_all();
    if (state->event_fd > 0) {
        uint64_t one = 1;
        if (write(state->event_fd, &one, sizeof one) != sizeof one)
            perror("stream_set_state event_fd write");
    }
}

void stream_set_state_by_id(int id, int on)
{
    StreamRunState *state = stream_registry_state(id);
    if (!state) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return;
    }
    std::lock_guard<std::mutex> g(*stream_attach_lock(id));
    stream_set_state(state, on);
}

int stream_get_state_by_id(int id)
{
    StreamRunState *state = stream_registry_state(id);
    if (!state) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return -1;
    }
    std::lock_guard<std::mutex> g(state->mutex);
    return (state->flags & STREAM_RUN_STOPPED) ? 0 : 1;
}

void stream_restart(int id)
{
    StreamRunState *state = stream_registry_state(id);
    if (!state) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return;
    }
    std::lock_guard<std::mutex> g(*stream_attach_lock(id));
    bool running;
    {
        std::lock_guard<std::mutex> s(state->mutex);
        running = !(state->flags & STREAM_RUN_STOPPED);
    }
    if (streamQueue_attach_count(stream_registry_queue(id)) > 0 || running) {
        stream_set_state(state, 0);
        stream_set_state(state, 1);
    }
}

void stream_stop_all(void)
{
    log_printf("stopping all streams\n");
    for (int id = 0; id < STREAM_MAX_IDS; id++) {
        StreamRunState *state = stream_registry_state(id);
        if (!state || (id == SERIAL_STREAM && get_quit_code() == QUIT_RUN))
            continue;
        std::lock_guard<std::mutex> g(*stream_attach_lock(id));
        stream_set_state(state, 0);
    }
    display_wakeup();
}

int stream_wait_start(StreamRunState *state)
{
    if (!state)
        return 0;
    std::unique_lock<std::mutex> g(state->mutex);
    // Wait whenever no start is pending, running or not: a worker that comes
    // back here after a failed set-up must sleep, not spin.
    if (!(state->flags & STREAM_RUN_START))
        state->cond.wait_for(g, kWaitSlice);
    uint32_t start = state->flags & STREAM_RUN_START;
    state->flags &= ~(STREAM_RUN_START | STREAM_RUN_STOP);
    return start ? 1 : 0;
}

int stream_is_stopping(StreamRunState *state)
{
    if (!state)
        return 1;
    std::lock_guard<std::mutex> g(state->mutex);
    return (state->flags & (STREAM_RUN_STOP | STREAM_RUN_STOPPED)) ? 1 : 0;
}

void stream_wait_state(StreamRunState *state)
{
    if (!state)
        return;
    std::unique_lock<std::mutex> g(state->mutex);
    state->cond.wait_for(g, kWaitSlice);
}

int streamQueue_attach(int id)
{
    StreamQueue *q = stream_registry_queue(id);
    if (!q)
        return -1;
    std::lock_guard<std::mutex> g(*stream_attach_lock(id));
    int32_t before;
    {
        std::lock_guard<std::mutex> l(q->mutex);
        before = q->attach_count++;
    }
    if (before == 0)
        stream_set_state(stream_registry_state(id), 1);
    return 0;
}

void streamQueue_detach(StreamQueue *q)
{
    if (!q)
        return;
    std::mutex *lock = stream_attach_lock(q->id);
    std::unique_lock<std::mutex> g;
    if (lock)
        g = std::unique_lock<std::mutex>(*lock);
    {
        std::lock_guard<std::mutex> l(q->mutex);
        if (q->attach_count <= 0) {
            log_printf("%s: %s has no consumer to detach\n", __func__, stream_queue_name(q));
            return;
        }
        if (--q->attach_count > 0)
            return;
    }
    stream_set_state(stream_registry_state(q->id), 0);
    std::lock_guard<std::mutex> l(q->mutex);
    q->time_offset = 0;
}

const char *stream_param_run_state(const char *text, size_t length, uint8_t *, int id)
{
    if (param_text_is_prefix(text, length, "start"))
        stream_set_state_by_id(id, 1);
    else if (param_text_is_prefix(text, length, "stop"))
        stream_set_state_by_id(id, 0);
    else
        return "Invalid state";
    return nullptr;
}

int stream_param_status(char *buffer, size_t length, int id, const char *text)
{
    if (stream_get_state_by_id(id) != 1)
        return param_printf(buffer, length, "%s", "Stopped");
    return param_printf(buffer, length, "%s", text && *text ? text : "Streaming");
}
