// The stream registry: which queue and which run state belong to each
// StreamId (0..15), and the per-stream attach locks.
//
// The producers fill the slots at start-up (stream_register); afterwards the
// slots are only read.  They are atomics all the same, so a test may
// register fresh queues between cases without a data race.
//
// Owns: the two slot tables, the attach locks, the stop generation.
#include <cstdio>
#include <mutex>

#include "container/mp4.h"
#include "core/board.h"
#include "core/log.h"
#include "media/stream.h"
#include "media/stream_internal.h"

namespace {

std::atomic<StreamQueue *> queues[STREAM_MAX_IDS];
std::atomic<StreamRunState *> states[STREAM_MAX_IDS];
std::mutex attach_locks[STREAM_MAX_IDS];
std::atomic<uint32_t> stop_generation{0};

bool valid_id(int id) { return id >= 0 && id < STREAM_MAX_IDS; }

} // namespace

StreamQueue *stream_registry_queue(int id) { return valid_id(id) ? queues[id].load() : nullptr; }
StreamRunState *stream_registry_state(int id) { return valid_id(id) ? states[id].load() : nullptr; }

void stream_register(StreamRunState *state, StreamQueue *q, int id)
{
    if (!valid_id(id)) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return;
    }
    if (q) {
        std::lock_guard<std::mutex> g(q->mutex);
        q->id = id;
    }
    queues[id] = q;
    states[id] = state;
    if (state)
        stream_set_state(state, 0); // registered stopped
    // The name never changes, and producers register from their own threads
    // while other threads' writers may be reading it: set it once only.
    // The MP4 writer names our encoder in its visual sample entries.
    static std::once_flag name_once;
    std::call_once(name_once, [] {
        char name[64];
        snprintf(name, sizeof name, "Kestavon %d FW%d", BOARD_MODEL_NUMBER, BOARD_BUILD_NUMBER);
        mp4_set_compressor_name(name);
    });
}

StreamQueue *get_stream_queue(int id)
{
    StreamQueue *q = stream_registry_queue(id);
    if (!q)
        log_printf("%s: invalid streamid %d\n", __func__, id);
    return q;
}

StreamRunState *get_stream_run_state(int id) { return stream_registry_state(id); }

const char *stream_queue_name(StreamQueue *q)
{
    static const char *const names[] = {nullptr, "VIDEO_STREAM1", "VIDEO_STREAM2", "OUTPUT_STREAM",
                                        "PCM_STREAM", "AAC_STREAM", "CAPTURE_STREAM1",
                                        "CAPTURE_STREAM2"};
    for (int id = 1; q && id < 8; id++)
        if (queues[id].load() == q)
            return names[id];
    return "unknown stream";
}

std::mutex *stream_attach_lock(int id) { return valid_id(id) ? &attach_locks[id] : nullptr; }

uint32_t stream_stop_generation(void) { return stop_generation.load(); }

void stream_wake_all_queues(void)
{
    // Bumped before the wake-ups: a consumer that checks the generation under
    // a queue mutex after we released it sees the new value.
    stop_generation.fetch_add(1);
    for (int id = 0; id < STREAM_MAX_IDS; id++) {
        StreamQueue *q = queues[id].load();
        if (!q)
            continue;
        std::lock_guard<std::mutex> g(q->mutex);
        q->cond.notify_all();
    }
}
