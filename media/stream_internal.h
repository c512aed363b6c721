// Inside the stream layer: what its files share and no caller needs.
#pragma once

#include <chrono>
#include <cstdint>

#include "media/stream.h"

// StreamState flag bits the layer keeps for itself: after a loss with no
// keyframe left to resume at, skip to the next keyframe (primary, audio).
#define STREAM_STATE_NEED_KEY1 0x40u
#define STREAM_STATE_NEED_KEY2 0x80u

bool stream_entry_is_keyframe(const StreamQueueEntry &e);
// Caller holds q->mutex.
int stream_oldest_keyframe_locked(StreamQueue *q, uint32_t *sequence);
// Registered slots without the "invalid streamid" message.
StreamQueue *stream_registry_queue(int id);
StreamRunState *stream_registry_state(int id);

// How stream_take looks for an entry.
struct StreamTake {
    bool wait = false;
    bool has_deadline = false;
    std::chrono::steady_clock::time_point deadline{};
    uint32_t *stop_gen = nullptr; // return -1 once when a newer stop happened
    bool *need_key = nullptr;     // in/out: resume only at a keyframe
    uint8_t **copy = nullptr;     // copy the frame here under the queue lock,
    uint32_t *copy_size = nullptr; // growing it as needed
};

// Entry *seq of q, or the keyframe a lost sequence resumes at (then *seq
// moves there).  0 with the entry copied out, or -1: none (not yet, quit, a
// stop, the deadline, or no memory for the copy).
int stream_take(StreamQueue *q, uint32_t *seq, StreamQueueEntry *out, const StreamTake &how);

// Points a holder's reference buffer at a frame in place.  0 or -1.
int stream_point_holder(StreamBuffer *holder, StreamQueue *q, const StreamQueueEntry &e,
                        uint32_t sequence, uint32_t timestamp);
void stream_latency_sample(StreamQueue *q, bool muxed, uint32_t timestamp);

// Mux buffer holder of a muxed consumer (stream_muxer.cpp).
StreamBuffer *stream_mux_buffer_new(void);
void stream_mux_buffer_free(StreamBuffer *b);
