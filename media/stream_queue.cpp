// The ring of one stream: reserve room, publish, look frames up.
//
// A producer reserves room for its next frame (ringbuffer_preallocate),
// writes the frame there outside the lock and publishes it
// (ringbuffer_enqueue).  Reserving gives up, oldest first, every live entry
// whose bytes the new frame could overwrite, so a live entry always holds
// the bytes it was published with; consumers read in place and check that.
//
// Entries lie in the buffer in publication order, each lap starting again at
// offset 0.  Reserving must cut a prefix of the ring (only the tail can be
// given up), and the entries to cut must be exactly that prefix:
//  - on a wrap, the entries of the previous lap (at or beyond the write
//    offset the lap ended at) come first in the ring, so they go first;
//  - an empty entry inside the range counts as overlapping, or it would end
//    the walk with live entries still inside the range behind it.
// Then the live entries run in increasing offsets from the tail and the
// overlapping ones are a prefix of them.
//
// Owns: the frame-ready callback lists, one per stream id.
// Called by producers (reserve, publish) and by the dequeue code.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/hw.h"
#include "core/log.h"
#include "media/stream.h"
#include "media/stream_trace.h"
#include "media/stream_internal.h"

namespace {

std::mutex callback_lock[STREAM_MAX_IDS];
StreamCallback *callback_head[STREAM_MAX_IDS];

bool valid_id(int id) { return id >= 0 && id < STREAM_MAX_IDS; }
bool power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

// Caller holds the mutex and knows the ring is not empty.
void give_up_tail(StreamQueue *q)
{
    q->entries[q->tail].length = 0;
    q->tail = (q->tail + 1) & q->index_mask;
}

bool overlaps(const StreamQueueEntry &e, uint64_t o, uint64_t len)
{
    uint64_t start = e.offset, end = start + e.length;
    if (e.length == 0)
        return start >= o && start < o + len;
    return start < o + len && end > o;
}

void run_callbacks(int id, uint32_t sequence)
{
    if (!valid_id(id))
        return;
    // Held while the callbacks run, so that stream_remove_callback returns
    // only when its record is no longer in use.
    std::lock_guard<std::mutex> g(callback_lock[id]);
    for (StreamCallback *cb = callback_head[id]; cb; cb = cb->next)
        cb->fn(cb->arg, sequence);
}

} // namespace

int ringbuffer_init(StreamQueue *q, Buffer_Handle buf, uint32_t count, uint32_t alignment)
{
    if (!q || !buf || !Buffer_getUserPtr(buf)) {
        log_error("%s: no media buffer\n", __func__);
        return -1;
    }
    if (!power_of_two(count) || count < 2) {
        log_error("%s: num_entries must be a power of 2: %u\n", __func__, count);
        return -1;
    }
    if (!power_of_two(alignment)) {
        log_error("%s: alignment must be a power of 2: %u\n", __func__, alignment);
        return -1;
    }
    std::unique_ptr<StreamQueueEntry[]> entries(new (std::nothrow) StreamQueueEntry[count]());
    if (!entries) {
        log_error("%s: failed to allocate ringbuffer entries array[%u]\n", __func__, count);
        return -1;
    }
    std::lock_guard<std::mutex> g(q->mutex);
    q->attach_count = 0;
    q->user = Buffer_getUserPtr(buf);
    q->phys = Buffer_getPhysicalPtr(buf);
    q->size = static_cast<uint32_t>(Buffer_getSize(buf));
    q->head = q->tail = q->next_seq = q->write_offset = 0;
    q->index_mask = count - 1;
    q->align_mask = alignment - 1;
    q->entries = std::move(entries);
    q->time_offset = 0;
    q->reserved = false;
    q->reserved_length = 0;
    return 0;
}

int64_t ringbuffer_preallocate(StreamQueue *q, uint32_t length)
{
    std::lock_guard<std::mutex> g(q->mutex);
    q->reserved = false;
    if (!q->entries || length >= q->size) {
        log_printf("%s: %s: length %u >= buf_size %u\n", __func__, stream_queue_name(q), length,
                   q->size);
        return -1;
    }
    uint64_t o = q->write_offset;
    if (o + length > q->size) {
        uint32_t lap_end = q->write_offset;
        while (q->head != q->tail && q->entries[q->tail].offset >= lap_end)
            give_up_tail(q);
        o = 0;
    }
    while (q->head != q->tail && overlaps(q->entries[q->tail], o, length))
        give_up_tail(q);
    q->write_offset = static_cast<uint32_t>(o);
    q->reserved_length = length;
    q->reserved = true;
    return static_cast<int64_t>(o);
}

uint32_t ringbuffer_enqueue(StreamQueue *q, uint32_t length, uint32_t timestamp, uint32_t flags)
{
    uint32_t seq;
    {
        std::lock_guard<std::mutex> g(q->mutex);
        if (!q->entries)
            return 0;
        uint32_t allowed = q->reserved ? q->reserved_length : 0;
        if (length > allowed) {
            log_printf("%s: %s: length %u beyond the %u reserved\n", __func__,
                       stream_queue_name(q), length, allowed);
            length = allowed;
        }
        q->reserved = false;
        uint32_t n = (q->head + 1) & q->index_mask;
        if (q->tail == n)
            give_up_tail(q);
        uint32_t offset = q->write_offset < q->size ? q->write_offset : q->size;
        q->entries[q->head] = StreamQueueEntry{offset, length, timestamp, flags};
        q->head = n;
        seq = q->next_seq++;
        uint64_t next = (static_cast<uint64_t>(offset) + length + q->align_mask) & ~uint64_t{q->align_mask};
        q->write_offset = next > 0xFFFFFFFFu ? q->size : static_cast<uint32_t>(next);
        if (length == 0 && timestamp == 0)
            return seq; // stored and counted, but wakes nobody
        q->cond.notify_all();
    }
    stream_trace_mark(q->id, timestamp, TRACE_PUBLISHED);
    run_callbacks(q->id, seq);
    return seq;
}

StreamQueueEntry *stream_queue_lookup(StreamQueue *q, uint32_t s)
{
    uint32_t d = q->next_seq - s; // how far back from the newest (1 = newest)
    if (d == 0 || d > stream_queue_live_count(q))
        return nullptr;
    return &q->entries[(q->head - d) & q->index_mask];
}

bool stream_frame_copy(StreamQueue *q, const StreamBuffer *b, const uint8_t *data, uint32_t length, uint8_t *dst)
{
    std::lock_guard<std::mutex> g(q->mutex);
    const StreamQueueEntry *e = stream_queue_lookup(q, b->sequence);
    if (!e || e->length != length || reinterpret_cast<const uint8_t *>(q->user) + e->offset != data)
        return false;
    memcpy(dst, data, length);
    return true;
}

uint32_t stream_queue_live_count(StreamQueue *q)
{
    return q->entries ? (q->head - q->tail) & q->index_mask : 0;
}

uint32_t stream_queue_live_run(StreamQueue *q)
{
    uint32_t live = stream_queue_live_count(q), n = 0;
    while (n < live && q->entries[(q->head - 1 - n) & q->index_mask].length != 0)
        n++;
    return n;
}

bool stream_entry_is_keyframe(const StreamQueueEntry &e)
{
    return (e.flags & (STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL)) == STREAM_FLAG_KEYFRAME;
}

int stream_recent_keyframe(StreamQueue *q, uint32_t *timestamp, uint32_t *sequence)
{
    if (!q || !timestamp || !sequence)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    uint32_t run = stream_queue_live_run(q);
    for (uint32_t k = 1; k <= run; k++) {
        const StreamQueueEntry &e = q->entries[(q->head - k) & q->index_mask];
        if (!stream_entry_is_keyframe(e))
            continue;
        uint32_t age = get_hw_timestamp() - e.timestamp;
        if (age < 90000) {
            *timestamp = e.timestamp;
            *sequence = q->next_seq - k;
            return 1;
        }
        log_printf("%s: frame %u too old %u ms\n", __func__, q->next_seq - k, age / 90);
        return 0;
    }
    return 0;
}

int stream_live_keyframe(StreamQueue *q, uint32_t max_age, uint32_t *timestamp, uint32_t *sequence)
{
    if (!q || !timestamp || !sequence)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    if (stream_queue_live_run(q) == 0)
        return 0;
    const StreamQueueEntry &e = q->entries[(q->head - 1) & q->index_mask];
    int32_t age = static_cast<int32_t>(get_hw_timestamp() - e.timestamp);
    if (!stream_entry_is_keyframe(e) || age > static_cast<int32_t>(max_age))
        return 0;
    *timestamp = e.timestamp;
    *sequence = q->next_seq - 1;
    return 1;
}

int stream_newest_timestamp(StreamQueue *q, uint32_t *timestamp)
{
    if (!q || !timestamp)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    if (stream_queue_live_run(q) == 0)
        return 0;
    *timestamp = q->entries[(q->head - 1) & q->index_mask].timestamp - q->time_offset;
    return 1;
}

uint32_t stream_copy_keyframe_head(StreamQueue *q, uint32_t max_age, uint8_t *dst, uint32_t cap)
{
    if (!q || !dst || cap == 0)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    uint32_t run = stream_queue_live_run(q);
    for (uint32_t k = 1; k <= run; k++) {
        const StreamQueueEntry &e = q->entries[(q->head - k) & q->index_mask];
        if (!stream_entry_is_keyframe(e))
            continue;
        int32_t age = static_cast<int32_t>(get_hw_timestamp() - e.timestamp);
        if (age > static_cast<int32_t>(max_age) || e.offset > q->size || e.length > q->size - e.offset)
            return 0;
        uint32_t n = std::min(e.length, cap);
        memcpy(dst, q->user + e.offset, n);
        return n;
    }
    return 0;
}

int stream_frames_since_keyframe(StreamQueue *q)
{
    if (!q)
        return -1;
    std::lock_guard<std::mutex> g(q->mutex);
    uint32_t run = stream_queue_live_run(q);
    for (uint32_t k = 1; k <= run; k++) {
        const StreamQueueEntry &e = q->entries[(q->head - k) & q->index_mask];
        if (stream_entry_is_keyframe(e))
            return static_cast<int>(k - 1);
    }
    return -1;
}

// Caller holds the mutex.
int stream_oldest_keyframe_locked(StreamQueue *q, uint32_t *sequence)
{
    uint32_t run = stream_queue_live_run(q);
    for (uint32_t k = run; k >= 1; k--) {
        if (stream_entry_is_keyframe(q->entries[(q->head - k) & q->index_mask])) {
            *sequence = q->next_seq - k;
            return 1;
        }
    }
    return 0;
}

int stream_oldest_keyframe(StreamQueue *q, uint32_t *sequence)
{
    if (!q || !sequence)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    return stream_oldest_keyframe_locked(q, sequence);
}

uint32_t streamQueue_get_time_offset(StreamQueue *q)
{
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    return q->time_offset;
}

void streamQueue_add_time_offset(StreamQueue *q, uint32_t ticks)
{
    if (!q)
        return;
    std::lock_guard<std::mutex> g(q->mutex);
    q->time_offset += ticks;
}

int32_t streamQueue_attach_count(StreamQueue *q)
{
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->mutex);
    return q->attach_count;
}

int32_t stream_attach_count_by_id(int id)
{
    return streamQueue_attach_count(get_stream_queue(id));
}

void stream_add_callback(int id, StreamCallback *cb)
{
    if (!valid_id(id) || !cb)
        return;
    std::lock_guard<std::mutex> g(callback_lock[id]);
    for (StreamCallback *c = callback_head[id]; c; c = c->next) {
        if (c == cb) {
            log_printf("%s: callback %p is already attached!!!\n", __func__, static_cast<void *>(cb));
            return;
        }
    }
    cb->next = callback_head[id];
    callback_head[id] = cb;
}

void stream_remove_callback(int id, StreamCallback *cb)
{
    if (!cb)
        return;
    if (valid_id(id)) {
        std::lock_guard<std::mutex> g(callback_lock[id]);
        for (StreamCallback **p = &callback_head[id]; *p; p = &(*p)->next) {
            if (*p == cb) {
                *p = cb->next;
                break;
            }
        }
    }
    cb->next = nullptr;
}
