// The stream layer: how every encoded frame gets from its producer to every
// consumer.
//
// A StreamQueue is a ring of frame descriptors over one media buffer that a
// single producer fills (reserve room, write the frame in place, publish)
// and any number of consumers read without taking frames out.  Producers
// never wait: the oldest frames are overwritten, and a consumer that fell
// behind notices it and resynchronises at a keyframe.  The registry maps a
// StreamId (0..15) to its queue and its StreamRunState; run states start and
// stop the worker threads.  A StreamState is one consumer's attachment: the
// first attachment to a queue starts its producer, the last detachment stops
// it, and stream_state_dequeue hands out raw frames in place or muxes them
// (with the matching audio interleaved) through the muxer table of
// media/stream_muxer.h.
//
// Locks, always taken in this order: a stream's attach lock (held while an
// attach count and the producer's run state change together), a run state's
// mutex, a queue's mutex, the quit mutex.  Callbacks run outside them all.
//
// Producers: the encoders, the sound thread, the playback thread.
// Consumers: recorder, senders, RTSP/RTMP/HTTP, display, sound playback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dmai.h"

#define STREAM_MAX_IDS 16

enum StreamId {
    VIDEO_STREAM1 = 1,
    VIDEO_STREAM2 = 2,
    OUTPUT_STREAM = 3,
    PCM_STREAM = 4,
    AAC_STREAM = 5,
    CAPTURE_STREAM1 = 6,
    CAPTURE_STREAM2 = 7,
    UDP_STREAM1 = 8,
    UDP_STREAM2 = 9,
    RTMP_STREAM1 = 10,
    RTMP_STREAM2 = 11,
    RECORD_STREAM = 13,
    SNAPSHOT_STREAM = 14,
    SERIAL_STREAM = 15,
};

// Entry flag bits.  Bits 1..3 are marks the layer carries through unchanged.
#define STREAM_FLAG_KEYFRAME 0x01u
#define STREAM_FLAG_MARKS 0x0Eu
#define STREAM_FLAG_STILL 0x10u

// Sizes of the registered queues: media buffer bytes, entries, alignment.
#define STREAM_VIDEO1_BYTES 19200000u
#define STREAM_VIDEO1_ENTRIES 1024u
#define STREAM_VIDEO2_BYTES (720u * 576u * 4u)
#define STREAM_VIDEO2_ENTRIES 32u
#define STREAM_PCM_BYTES 65536u
#define STREAM_PCM_ENTRIES 16u
#define STREAM_PCM_FRAME_BYTES 4096u
#define STREAM_AAC_BYTES 1048576u
#define STREAM_AAC_ENTRIES 2048u
#define STREAM_ALIGNMENT 32u

struct StreamQueueEntry {
    uint32_t offset;    // of the frame in the media buffer
    uint32_t length;    // 0: given up (or published empty)
    uint32_t timestamp; // 90 kHz capture time
    uint32_t flags;
};

// A frame-ready callback, owned by the consumer that links it.  It runs in
// the producer's thread after each publication and must not block.
struct StreamCallback {
    StreamCallback *next;
    void (*fn)(void *arg, uint32_t sequence);
    void *arg;
};

struct StreamQueue {
    int32_t attach_count = 0;
    std::mutex mutex;
    std::condition_variable cond; // every publication, every stop
    Int8 *user = nullptr;
    uint32_t phys = 0;
    uint32_t size = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t next_seq = 0;
    uint32_t write_offset = 0;
    uint32_t index_mask = 0;
    uint32_t align_mask = 0;
    std::unique_ptr<StreamQueueEntry[]> entries;
    uint32_t time_offset = 0; // ticks the producer spent paused
    // The range handed out by the last reservation; a publication never
    // claims more than it.
    uint32_t reserved_length = 0;
    bool reserved = false;
    int id = -1; // registry slot, set by stream_register
};

struct StreamRunState {
    std::mutex mutex;
    std::condition_variable cond;
    uint32_t flags = 0; // bit 0 start requested, 1 stop requested, 2 stopped
    int event_fd = 0;   // > 0: written on every change
};
#define STREAM_RUN_START 0x1u
#define STREAM_RUN_STOP 0x2u
#define STREAM_RUN_STOPPED 0x4u

struct StreamBuffer {
    Buffer_Handle buf;
    uint32_t timestamp;
    uint32_t sequence;
    unsigned keyframe : 1;
    unsigned marks : 3; // entry flag bits 1..3
    unsigned still : 1;
};

struct StreamMuxerOps;

// StreamState flag bits.
#define STREAM_STATE_WAITED_KEY 0x01u // started without, or skipped to, a keyframe
#define STREAM_STATE_FLV_HEADER 0x02u // FLV: header not yet written (the FLV muxer writes it)
#define STREAM_STATE_START_AT_KEY 0x04u // input: start at the recent keyframe
// Input: start live, at the newest frame when it is a keyframe captured at
// most two frame periods (videoFrameTicks, 3003 when 0) ago, else at the
// next keyframe published; never at an older one.
#define STREAM_STATE_START_LIVE 0x08u

// Zeroed by the consumer (memset or = {}) before stream_state_attach; the
// consumer may set the frame ticks, STREAM_STATE_START_AT_KEY and
// STREAM_STATE_START_LIVE.
struct StreamState {
    StreamQueue *streamq;
    StreamQueue *streamq2;
    uint32_t seq;
    uint32_t seq2;
    StreamBuffer *lastBuf;
    StreamBuffer *muxBuf;
    void *muxer; // the muxer's own context (an mp4_muxer for MP4)
    const StreamMuxerOps *muxOps;
    uint32_t startTS;
    uint32_t videoTS;
    uint32_t audioTS;
    uint32_t videoFrameTicks;
    uint32_t audioFrameTicks;
    uint8_t mux_type;
    uint8_t flags;
    uint8_t esFormat;
    uint8_t audioType; // of the attached audio queue, 0 none
    StreamBuffer internalBuf;
    StreamBuffer internalBuf2;
    // Muxed consumers copy each frame here before muxing, so that a frame
    // overwritten while being read never reaches the output.
    uint8_t *copyBuf;
    uint32_t copySize;
    uint32_t stopGen; // stops seen; a newer stop ends a blocked dequeue once
};

// ---- queues (stream_queue.cpp) ---------------------------------------------
// 0, or -1 (logged) when count is not a power of two of at least 2, the
// alignment is not a power of two or the buffer is missing.
int ringbuffer_init(StreamQueue *q, Buffer_Handle buf, uint32_t count, uint32_t alignment);
// Room for a frame of at most length bytes: its offset in the buffer, or -1
// when length is not smaller than the buffer (nothing is given up then).
int64_t ringbuffer_preallocate(StreamQueue *q, uint32_t length);
// Publishes the frame written at the reserved offset; a length beyond the
// reservation is cut to it.  Returns the frame's sequence number.
uint32_t ringbuffer_enqueue(StreamQueue *q, uint32_t length, uint32_t timestamp, uint32_t flags);

uint32_t streamQueue_get_time_offset(StreamQueue *q);
void streamQueue_add_time_offset(StreamQueue *q, uint32_t ticks);
int32_t streamQueue_attach_count(StreamQueue *q);
int32_t stream_attach_count_by_id(int id);

// Newest keyframe (keyframe bit set, still bit clear) younger than 1 s:
// 1 with its timestamp and sequence, else 0.
int stream_recent_keyframe(StreamQueue *q, uint32_t *timestamp, uint32_t *sequence);
// Oldest keyframe of the live run: 1 with its sequence, 0 when there is none.
int stream_oldest_keyframe(StreamQueue *q, uint32_t *sequence);
// The newest entry when it is a keyframe captured at most max_age ticks ago:
// 1 with its timestamp and sequence, else 0.
int stream_live_keyframe(StreamQueue *q, uint32_t max_age, uint32_t *timestamp, uint32_t *sequence);
// The timestamp of the newest entry, as a taken entry carries it: 1, or 0
// when the live run holds none.
int stream_newest_timestamp(StreamQueue *q, uint32_t *timestamp);
// Copies the first bytes (at most cap) of the newest keyframe of the live
// run captured at most max_age ticks ago into dst, under the queue lock and
// without attaching (so the producer is neither started nor kept): the
// number of bytes copied, 0 when there is no such keyframe.
uint32_t stream_copy_keyframe_head(StreamQueue *q, uint32_t max_age, uint8_t *dst, uint32_t cap);
// Frames published since the newest keyframe of the live run (0: the newest
// entry is one), or -1 when the live run holds none.
int stream_frames_since_keyframe(StreamQueue *q);

void stream_add_callback(int id, StreamCallback *cb);
// After it returns the callback is not running and will not run again.
void stream_remove_callback(int id, StreamCallback *cb);

// Caller holds q->mutex.  The live entry with sequence s, in constant time,
// or NULL.
StreamQueueEntry *stream_queue_lookup(StreamQueue *q, uint32_t s);
uint32_t stream_queue_live_count(StreamQueue *q);
// Takes q->mutex.  Copies the frame a raw consumer took as b (data and
// length from its holder) into dst, which has room for length bytes, while
// the entry is live: the producer writes only into entries it has given up,
// so a copy made under the lock is whole.  false (nothing copied) once the
// entry was given up or reused.  For consumers whose send may wait.
bool stream_frame_copy(StreamQueue *q, const StreamBuffer *b, const uint8_t *data, uint32_t length, uint8_t *dst);
uint32_t stream_queue_live_run(StreamQueue *q);

// ---- registry (stream_registry.cpp) ----------------------------------------
void stream_register(StreamRunState *state, StreamQueue *q, int id);
StreamQueue *get_stream_queue(int id);
StreamRunState *get_stream_run_state(int id);
const char *stream_queue_name(StreamQueue *q);
// The per-stream lock that makes an attach count change and the producer's
// start or stop one step.  NULL for an invalid id.
std::mutex *stream_attach_lock(int id);
// Bumped by every stop; a consumer blocked in a dequeue returns when it
// changes, so a stop always reaches it.
uint32_t stream_stop_generation(void);
void stream_wake_all_queues(void);

// ---- run states (stream_runstate.cpp) --------------------------------------
void stream_set_state(StreamRunState *state, int on);
void stream_set_state_by_id(int id, int on);
int stream_get_state_by_id(int id);
void stream_restart(int id);
void stream_stop_all(void);
int stream_wait_start(StreamRunState *state);
int stream_is_stopping(StreamRunState *state);
void stream_wait_state(StreamRunState *state);
int streamQueue_attach(int id);
void streamQueue_detach(StreamQueue *q);
// The functions of the settings rows of a run state, which each subsystem
// registers for its own rows (Display.State, UDP[n].State, ...; the row's
// index is the run-state id).  "start" or "stop" (a prefix, any case)
// starts or stops it, anything else is "Invalid state".
const char *stream_param_run_state(const char *text, size_t length, uint8_t *field, int id);
// A status row's text: "Stopped" while run state id does not run, else the
// worker's own text, or "Streaming" when it has none.
int stream_param_status(char *buffer, size_t length, int id, const char *text);

// ---- consumers (stream_consumer.cpp, stream_dequeue.cpp) -------------------
// 0, or -1 (logged) with the state left unattached and clean.
int stream_state_attach(int id, int mode, StreamState *state);
StreamBuffer *stream_state_dequeue(StreamState *state);
StreamBuffer *stream_state_dqbuf(StreamState *state);
StreamBuffer *stream_state_dqbuf2(StreamState *state);
StreamBuffer *stream_state_dqbuf_timeout(StreamState *state, unsigned ms);
// One entry of the dequeue: with wait false it never blocks (what an event
// loop needs; a muxed consumer's stream_state_dequeue waits for the next
// frame).  *skipped is set when entries were lost before this one.  Used by
// the dequeue itself and by the drain at detach.
StreamBuffer *stream_dequeue_step(StreamState *st, bool wait, bool *skipped);
// Holder points into the ring; timestamp less the queue's time offset.
// deadline_ms < 0: never wait.  0 or -1.
int streamQueue_dqBuf(StreamQueue *q, uint32_t *seq, StreamBuffer *holder, int deadline_ms);
void stream_state_detach(StreamState *state);
void muxer_detach(StreamState *state);
// Detach and muxer_detach for a consumer whose output ended: nothing still
// queued is muxed and the muxer is released at once, without muxer_detach's
// pause (a server thread that closes answers must not wait).
void stream_state_abandon(StreamState *state);
// The next frame the state hands out is a keyframe: the consumer lost the
// one it took (overwritten before it was copied) and resumes whole.
void stream_state_resync(StreamState *state);
uint32_t stream_state_elapsed(StreamState *state);
// The power-on recording start that stream_state_elapsed(NULL) measures from.
void stream_set_global_start(uint32_t timestamp);
