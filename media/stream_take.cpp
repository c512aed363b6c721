// Taking entries out of a queue: the one wait loop every dequeue goes
// through, and the raw readers (dqbuf family) built on it.
//
// A consumer that asks for a sequence the ring no longer holds has lost
// frames: it resumes at the oldest keyframe still live, or, when none is
// left, at the next keyframe to be published (it never resumes on a frame
// a decoder cannot start from).  The loss is logged once.
//
// A waiting take returns none at quit, at its deadline (monotonic clock) and
// once after every stop, so that a consumer always gets to look at its run
// state; stopped producers publish nothing, so waiting for a frame alone
// could last for ever.
#include <cstdlib>
#include <cstring>

#include "core/hw.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/stream.h"
#include "media/stream_internal.h"

namespace {

using namespace std::chrono_literals;

// Longest sleep of a waiting take before it looks at the quit code again.
constexpr auto kQuitPoll = 200ms;

} // namespace

int stream_take(StreamQueue *q, uint32_t *seq, StreamQueueEntry *out, const StreamTake &how)
{
    std::unique_lock<std::mutex> g(q->mutex);
    bool wait = how.wait;
    bool local_need_key = false;
    bool &need_key = how.need_key ? *how.need_key : local_need_key;
    for (;;) {
        if (StreamQueueEntry *e = stream_queue_lookup(q, *seq)) {
            if (need_key && !stream_entry_is_keyframe(*e)) {
                ++*seq; // not a place to resume at
                continue;
            }
            if (how.copy && e->length > *how.copy_size) {
                // Grow the copy outside the lock, then look the entry up again.
                uint32_t want = e->length < 65536 ? 65536 : e->length;
                g.unlock();
                auto *bigger = static_cast<uint8_t *>(realloc(*how.copy, want));
                g.lock();
                if (!bigger)
                    return -1;
                *how.copy = bigger;
                *how.copy_size = want;
                continue;
            }
            need_key = false;
            *out = *e;
            if (how.copy && e->length)
                memcpy(*how.copy, q->user + e->offset, e->length);
            return 0;
        }
        if (*seq != q->next_seq && q->entries) {
            log_printf("%s: seq %u was lost, next seq is %u count=%u head=%u tail=%u\n",
                       stream_queue_name(q), *seq, q->next_seq, stream_queue_live_run(q), q->head,
                       q->tail);
            uint32_t key;
            if (stream_oldest_keyframe_locked(q, &key)) {
                *seq = key;
                continue;
            }
            *seq = q->next_seq;
            need_key = true;
        }
        if (!wait || get_quit_code() != QUIT_RUN)
            return -1;
        if (how.stop_gen) {
            uint32_t now = stream_stop_generation();
            if (now != *how.stop_gen) {
                *how.stop_gen = now;
                return -1;
            }
        }
        if (how.has_deadline) {
            auto until = std::min(how.deadline, std::chrono::steady_clock::now() + kQuitPoll);
            q->cond.wait_until(g, until);
            if (std::chrono::steady_clock::now() >= how.deadline)
                wait = false; // one last look, then none
        } else {
            q->cond.wait_for(g, kQuitPoll);
        }
    }
}

int stream_point_holder(StreamBuffer *holder, StreamQueue *q, const StreamQueueEntry &e,
                        uint32_t sequence, uint32_t timestamp)
{
    if (!holder->buf)
        return -1;
    // The holder's size follows the frame, so bytes used always fit.
    if (Buffer_setUserPtr(holder->buf, q->user + e.offset) != Dmai_EOK ||
        Buffer_setSize(holder->buf, static_cast<Int32>(e.length)) != Dmai_EOK ||
        Buffer_setNumBytesUsed(holder->buf, static_cast<Int32>(e.length)) != Dmai_EOK)
        return -1;
    holder->timestamp = timestamp;
    holder->sequence = sequence;
    holder->keyframe = (e.flags & STREAM_FLAG_KEYFRAME) ? 1 : 0;
    holder->marks = (e.flags & STREAM_FLAG_MARKS) >> 1;
    holder->still = (e.flags & STREAM_FLAG_STILL) ? 1 : 0;
    return 0;
}

void stream_latency_sample(StreamQueue *q, bool muxed, uint32_t timestamp)
{
    int which;
    if (q->id == VIDEO_STREAM1)
        which = muxed ? LATENCY_TS_A : LATENCY_RTSP_A;
    else if (q->id == VIDEO_STREAM2)
        which = muxed ? LATENCY_TS_B : LATENCY_RTSP_B;
    else
        return;
    latency_stats_add(latency_stats(which), timestamp);
}

int streamQueue_dqBuf(StreamQueue *q, uint32_t *seq, StreamBuffer *holder, int deadline_ms)
{
    if (!q || !seq || !holder)
        return -1;
    if (!holder->buf) {
        log_printf("%s: %s state->internalBuf->buf is NULL\n", __func__, stream_queue_name(q));
        return -1;
    }
    StreamTake how;
    if (deadline_ms >= 0) {
        how.wait = true;
        how.has_deadline = true;
        how.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    }
    StreamQueueEntry e;
    if (stream_take(q, seq, &e, how) < 0)
        return -1;
    return stream_point_holder(holder, q, e, *seq, e.timestamp - streamQueue_get_time_offset(q));
}

namespace {

StreamBuffer *dqbuf(StreamState *st, StreamQueue *q, uint32_t *seq, StreamBuffer *holder,
                    uint8_t need_bit, int deadline_ms)
{
    if (!st || !q)
        return nullptr;
    if (!holder->buf) {
        log_printf("%s: %s state->internalBuf->buf is NULL\n", "streamQueue_dqBuf",
                   stream_queue_name(q));
        return nullptr;
    }
    StreamTake how;
    if (deadline_ms >= 0) {
        how.wait = true;
        how.has_deadline = true;
        how.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        how.stop_gen = &st->stopGen;
    }
    bool need_key = st->flags & need_bit;
    how.need_key = &need_key;
    StreamQueueEntry e;
    int r = stream_take(q, seq, &e, how);
    st->flags = need_key ? (st->flags | need_bit) : (st->flags & ~need_bit);
    if (r < 0)
        return nullptr;
    uint32_t s = *seq;
    *seq = s + 1;
    if (stream_point_holder(holder, q, e, s, e.timestamp - streamQueue_get_time_offset(q)) < 0)
        return nullptr;
    return holder;
}

} // namespace

StreamBuffer *stream_state_dqbuf(StreamState *st)
{
    return st ? dqbuf(st, st->streamq, &st->seq, &st->internalBuf, STREAM_STATE_NEED_KEY1, -1)
              : nullptr;
}

StreamBuffer *stream_state_dqbuf2(StreamState *st)
{
    return st ? dqbuf(st, st->streamq2, &st->seq2, &st->internalBuf2, STREAM_STATE_NEED_KEY2, -1)
              : nullptr;
}

StreamBuffer *stream_state_dqbuf_timeout(StreamState *st, unsigned ms)
{
    if (ms > 4294)
        ms = 4294;
    return st ? dqbuf(st, st->streamq, &st->seq, &st->internalBuf, STREAM_STATE_NEED_KEY1,
                      static_cast<int>(ms))
              : nullptr;
}
