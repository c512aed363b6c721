// A consumer's attachment to a stream: attach (choosing where to start and
// setting up the muxer), detach (draining what was published into the
// muxer), muxer_detach (finishing the container), abandoning an output
// that ended and the elapsed time.
//
// Attach does everything that can fail before it takes any reference: find
// the queues and the muxer table, make the holders, the mux buffer and the
// muxer.  A failure therefore leaves the state unattached and clean, and the
// producer is never started for nothing.
//
// Called by each consumer thread on its own StreamState.
#include <cstdlib>
#include <thread>

#include "core/hw.h"
#include "core/log.h"
#include "media/stream.h"
#include "media/stream_internal.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"

namespace {

std::atomic<uint32_t> global_start{0};

Buffer_Handle reference_buffer(Int32 size)
{
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    attrs.reference = 1;
    return Buffer_create(size, &attrs);
}

void delete_holder_buffer(StreamBuffer *b)
{
    if (b->buf)
        Buffer_delete(b->buf);
    b->buf = nullptr;
}

// Undo what attach made before it took references.
void undo_attach(StreamState *st, bool made_muxbuf)
{
    if (st->muxer && st->muxOps)
        st->muxOps->destroy(st->muxer);
    st->muxer = nullptr;
    st->muxOps = nullptr;
    st->mux_type = 0;
    if (made_muxbuf) {
        stream_mux_buffer_free(st->muxBuf);
        st->muxBuf = nullptr;
    }
    delete_holder_buffer(&st->internalBuf);
    delete_holder_buffer(&st->internalBuf2);
    st->streamq = st->streamq2 = nullptr;
}

// The first audio entry not older than the start; it is read again by the
// first dequeue.
void place_audio(StreamState *st, int audio_id)
{
    StreamQueue *q2 = st->streamq2;
    uint32_t offset = streamQueue_get_time_offset(st->streamq);
    log_printf("getting stream2 buf\n");
    std::lock_guard<std::mutex> g(q2->mutex);
    st->seq2 = q2->next_seq;
    if (st->startTS) {
        uint32_t live = stream_queue_live_count(q2);
        for (uint32_t k = live; k >= 1; k--) {
            uint32_t s = q2->next_seq - k;
            const StreamQueueEntry *a = stream_queue_lookup(q2, s);
            int32_t diff = static_cast<int32_t>(a->timestamp - offset - st->startTS);
            if (diff >= 0) {
                log_printf("video ts=%u audio ts=%u diff=%d\n", st->startTS, a->timestamp - offset, diff);
                st->seq2 = s;
                break;
            }
        }
    }
    log_printf("stream2 attach strmid=%d seq=%u seq2=%u\n", audio_id, st->seq, st->seq2);
}

} // namespace

int stream_state_attach(int id, int mode, StreamState *st)
{
    if (!st)
        return -1;
    int audio_type = stream_mode_audio_type(mode);
    int audio_id = audio_type == AUDIO_PCM ? PCM_STREAM : audio_type == AUDIO_AAC ? AAC_STREAM : -1;
    if (audio_id == id)
        audio_id = -1; // an audio mode on its own queue: that queue is the primary

    int mux_type = stream_mode_mux_type(mode);
    int es = stream_mode_es_mode(mode);
    StreamQueue *q = get_stream_queue(id);
    StreamQueue *q2 = audio_id >= 0 ? get_stream_queue(audio_id) : nullptr;
    if (!q) {
        log_printf("%s: failed to attach to stream mode=0x%x id=%d id2=%d\n", __func__, mode, id,
                   audio_id);
        return -1;
    }
    if (audio_id >= 0 && !q2) {
        log_printf("%s: failed to attach streamid=%d\n", __func__, audio_id);
        return -1;
    }
    st->streamq = q;
    st->streamq2 = q2;
    st->esFormat = static_cast<uint8_t>(es);
    st->audioType = q2 ? static_cast<uint8_t>(audio_type) : 0;
    st->stopGen = stream_stop_generation();
    st->lastBuf = nullptr;
    st->flags &= STREAM_STATE_START_AT_KEY | STREAM_STATE_START_LIVE | STREAM_STATE_FLV_HEADER;
    bool made_muxbuf = false;
    if (mux_type == MUX_NONE) {
        if (!st->internalBuf.buf)
            st->internalBuf.buf = reference_buffer(1048576);
        if (es != ES_NONE && !st->internalBuf2.buf)
            st->internalBuf2.buf = reference_buffer(4096);
        if (!st->internalBuf.buf || (es != ES_NONE && !st->internalBuf2.buf)) {
            log_printf("%s: failed to create the frame holders\n", __func__);
            undo_attach(st, false);
            return -1;
        }
    } else {
        const StreamMuxerOps *ops = stream_muxer_find(mux_type);
        if (!st->muxBuf) {
            st->muxBuf = stream_mux_buffer_new();
            made_muxbuf = st->muxBuf != nullptr;
        }
        StreamMuxParams params{mux_type, mode, es, st->audioType, id, st->videoFrameTicks,
                               st->audioFrameTicks};
        st->muxOps = ops;
        st->muxer = ops && st->muxBuf ? ops->create(&params) : nullptr;
        if (!st->muxer) {
            log_printf("%s: failed to create muxer mux_type=%d\n", "muxer_attach", mux_type);
            undo_attach(st, made_muxbuf);
            return -1;
        }
        st->mux_type = static_cast<uint8_t>(mux_type);
        if (mux_type == MUX_FLV)
            st->flags |= STREAM_STATE_FLV_HEADER; // the FLV muxer writes it first
    }

    streamQueue_attach(id);
    uint32_t key_ts, key_seq;
    uint32_t fresh = 2 * (st->videoFrameTicks ? st->videoFrameTicks : 3003u);
    bool live = st->flags & STREAM_STATE_START_LIVE;
    if (live ? stream_live_keyframe(q, fresh, &key_ts, &key_seq)
             : (st->flags & STREAM_STATE_START_AT_KEY) && stream_recent_keyframe(q, &key_ts, &key_seq)) {
        st->flags &= ~STREAM_STATE_WAITED_KEY;
        st->startTS = key_ts - streamQueue_get_time_offset(q);
        st->seq = key_seq;
        if (mux_type == MUX_NONE)
            st->startTS = key_ts;
    } else {
        st->flags |= STREAM_STATE_WAITED_KEY;
        if (live)
            st->flags |= STREAM_STATE_NEED_KEY1; // the first frame handed out is the next keyframe
        st->startTS = 0;
        std::lock_guard<std::mutex> g(q->mutex);
        st->seq = q->next_seq; // only frames published from now on
    }
    if (q2) {
        streamQueue_attach(audio_id);
        place_audio(st, audio_id);
    }
    if (mux_type != MUX_NONE && st->startTS) {
        st->videoTS = st->startTS - st->videoFrameTicks;
        st->audioTS = st->startTS - st->audioFrameTicks;
        log_printf("muxer state startTS=%u videoTS=%u audioTS=%u\n", st->startTS, st->videoTS,
                   st->audioTS);
    }
    return 0;
}

void stream_state_detach(StreamState *st)
{
    if (!st)
        return;
    StreamQueue *q = st->streamq;
    if (q)
        streamQueue_detach(q);
    if (st->streamq2)
        streamQueue_detach(st->streamq2);
    if (q && st->muxOps) {
        // Everything published up to now still goes into the muxer, without
        // waiting for more.
        uint32_t end;
        {
            std::lock_guard<std::mutex> g(q->mutex);
            end = q->next_seq;
        }
        log_printf("flush rel=%d  (mux=%p)\n", static_cast<int32_t>(end - 1 - st->seq), st->muxer);
        while (static_cast<int32_t>(end - st->seq) > 0) {
            bool skipped = false;
            StreamBuffer *b = stream_dequeue_step(st, false, &skipped);
            if (!b && !skipped)
                break;
        }
    }
    delete_holder_buffer(&st->internalBuf);
    delete_holder_buffer(&st->internalBuf2);
    st->streamq = nullptr;
    st->streamq2 = nullptr;
}

namespace {

// Finishes the container and frees the muxer and its buffers.
void release_muxer(StreamState *st)
{
    if (st->muxer && st->muxOps)
        st->muxOps->destroy(st->muxer);
    st->muxer = nullptr;
    st->muxOps = nullptr;
    st->mux_type = 0;
    stream_mux_buffer_free(st->muxBuf);
    st->muxBuf = nullptr;
    free(st->copyBuf);
    st->copyBuf = nullptr;
    st->copySize = 0;
}

} // namespace

void muxer_detach(StreamState *st)
{
    if (!st)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release_muxer(st);
}

void stream_state_abandon(StreamState *st)
{
    if (!st)
        return;
    if (StreamQueue *q = st->streamq; q && st->muxOps) {
        // Nothing more goes out: skip what the detach would still mux.
        std::lock_guard<std::mutex> g(q->mutex);
        st->seq = q->next_seq;
    }
    stream_state_detach(st);
    if (st->muxOps)
        release_muxer(st);
}

void stream_state_resync(StreamState *st) { st->flags |= STREAM_STATE_NEED_KEY1; }

uint32_t stream_state_elapsed(StreamState *st)
{
    if (!st) {
        uint32_t start = global_start.load();
        if (!start)
            return 0;
        return get_hw_timestamp() - streamQueue_get_time_offset(stream_registry_queue(VIDEO_STREAM1)) -
               start;
    }
    if (!st->streamq || !st->startTS)
        return 0;
    return get_hw_timestamp() - streamQueue_get_time_offset(st->streamq) - st->startTS;
}

void stream_set_global_start(uint32_t timestamp) { global_start = timestamp; }
