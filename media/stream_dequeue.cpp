// stream_state_dequeue: the next frame of a consumer's stream, raw in place
// or muxed with its audio interleaved.  This is the one place where audio
// meets video.
//
// The muxed time line: every time (video, audio, the start) is the capture
// time less the video queue's pause offset, so a pause of the encoder closes
// up in video and audio alike and they stay together.  The output starts at
// a keyframe; each frame goes to the muxer with its time since that start
// and its duration; audio is interleaved up to the video frame's time, late
// or repeated audio is dropped, and an empty audio entry is passed over.
// Muxed consumers copy each frame under the queue lock (stream_take), so an
// overwritten frame never reaches a container.
//
// Called by every consumer thread on its own StreamState.
#include <cstring>
#include <thread>

#include "core/hw.h"
#include "core/log.h"
#include "media/stream.h"
#include "media/stream_internal.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"

namespace {

enum class Step { Got, Skipped, None };

// Audio of streamq2 up to the video frame at `time`, appended to out.
void interleave_audio(StreamState *st, uint32_t time, uint32_t offset, StreamMuxOutput *out)
{
    bool need_key = st->flags & STREAM_STATE_NEED_KEY2;
    StreamTake how;
    how.need_key = &need_key;
    how.copy = &st->copyBuf;
    how.copy_size = &st->copySize;
    for (;;) {
        uint32_t s = st->seq2;
        StreamQueueEntry a;
        if (stream_take(st->streamq2, &s, &a, how) < 0)
            break;
        st->seq2 = s;
        if (a.length == 0) { // an empty entry must not hold up the audio
            st->seq2++;
            continue;
        }
        uint32_t atime = a.timestamp - offset;
        if (static_cast<int32_t>(atime - time) > 0)
            break; // after this video frame: the next dequeue takes it
        st->seq2++;
        if (st->startTS == time && static_cast<int32_t>(time - atime) > 1000)
            continue; // well before the first video frame
        if (static_cast<int32_t>(atime - st->startTS) < 0 && st->mux_type != MUX_MP4)
            continue; // TS and FLV times cannot go below the start
        int32_t duration = static_cast<int32_t>(atime - st->audioTS);
        if (duration < 1)
            continue; // not newer than the last audio written
        StreamMuxFrame f{st->copyBuf, a.length, atime - st->startTS,
                         static_cast<uint32_t>(duration), a.flags};
        if (!st->muxOps->audio || st->muxOps->audio(st->muxer, &f, out) < 0) {
            log_printf("%s error writing audio\n", st->muxOps->name);
            break;
        }
        st->audioTS = atime;
    }
    st->flags = need_key ? (st->flags | STREAM_STATE_NEED_KEY2) : (st->flags & ~STREAM_STATE_NEED_KEY2);
}

StreamBuffer *muxed_frame(StreamState *st, const StreamQueueEntry &e, uint32_t s, Step *step)
{
    StreamBuffer *mb = st->muxBuf;
    if (!mb || !mb->buf) {
        log_printf("%s: state->muxBuf->buf is NULL\n", "stream_state_dequeue");
        return nullptr;
    }
    auto *mem = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(mb->buf));
    size_t capacity = static_cast<size_t>(Buffer_getSize(mb->buf));
    mb->sequence = s;
    mb->timestamp = e.timestamp;
    mb->keyframe = (e.flags & STREAM_FLAG_KEYFRAME) ? 1 : 0;
    mb->marks = (e.flags & STREAM_FLAG_MARKS) >> 1;
    mb->still = (e.flags & STREAM_FLAG_STILL) ? 1 : 0;
    if (e.flags & STREAM_FLAG_STILL) { // stills pass through untouched
        if (e.length > capacity) {
            log_printf("%s: still of %u bytes dropped: mux buffer holds %zu\n",
                       "stream_state_dequeue", e.length, capacity);
            return nullptr;
        }
        memcpy(mem, st->copyBuf, e.length);
        Buffer_setNumBytesUsed(mb->buf, static_cast<Int32>(e.length));
        return mb;
    }
    if (e.length >= 2 && st->copyBuf[0] == 0xFF && st->copyBuf[1] == 0xD8) {
        log_printf("attempting to mux JPEG, this is probably not what you want\n");
        return nullptr;
    }
    uint32_t offset = streamQueue_get_time_offset(st->streamq);
    uint32_t time = e.timestamp - offset;
    if (st->startTS == 0) {
        if (!(e.flags & STREAM_FLAG_KEYFRAME)) {
            log_printf("\nMUXED STREAM SHOULD START WITH KEYFRAME  age=%d ms seq=%u\n\n",
                       static_cast<int>(ts_diff(e.timestamp, get_hw_timestamp()) / 90), s);
            st->flags |= STREAM_STATE_WAITED_KEY;
            *step = Step::Skipped;
            return nullptr;
        }
        if (time == 0)
            time = 1; // 0 means "not started"
        st->startTS = time;
        st->videoTS = time - st->videoFrameTicks;
        st->audioTS = time - st->audioFrameTicks;
        log_printf("state startTS=%u videoTS=%u audioTS=%u\n", st->startTS, st->videoTS, st->audioTS);
    }
    int32_t duration = static_cast<int32_t>(time - st->videoTS);
    if (duration < 0) {
        log_printf("video duration is negative %d\n", duration);
        duration = static_cast<int32_t>(st->videoFrameTicks / 2);
        time = st->videoTS + static_cast<uint32_t>(duration);
    } else if (duration > 90000) {
        log_printf("whoa duration=%u, started=%u\n", static_cast<uint32_t>(duration),
                   get_hw_timestamp() - offset - st->startTS);
    }
    StreamMuxOutput out{mem, capacity, 0};
    StreamMuxFrame f{st->copyBuf, e.length, time - st->startTS, static_cast<uint32_t>(duration),
                     e.flags};
    st->videoTS = time;
    if (st->muxOps->video(st->muxer, &f, &out) < 0) {
        log_printf("%s: %s muxer refused frame %u (%u bytes)\n", "stream_state_dequeue",
                   st->muxOps->name, s, e.length);
        Buffer_setNumBytesUsed(mb->buf, 0);
        return mb;
    }
    stream_latency_sample(st->streamq, true, e.timestamp);
    if (st->streamq2)
        interleave_audio(st, time, offset, &out);
    Buffer_setNumBytesUsed(mb->buf, static_cast<Int32>(out.length));
    return mb;
}

} // namespace

StreamBuffer *stream_dequeue_step(StreamState *st, bool wait, bool *skipped)
{
    StreamQueue *q = st->streamq;
    bool raw = st->muxOps == nullptr;
    bool need_key = st->flags & STREAM_STATE_NEED_KEY1;
    StreamTake how;
    how.wait = wait;
    how.stop_gen = &st->stopGen;
    how.need_key = &need_key;
    if (!raw) {
        how.copy = &st->copyBuf;
        how.copy_size = &st->copySize;
    }
    StreamQueueEntry e;
    uint32_t s = st->seq;
    int r = stream_take(q, &s, &e, how);
    st->flags = need_key ? (st->flags | STREAM_STATE_NEED_KEY1) : (st->flags & ~STREAM_STATE_NEED_KEY1);
    if (r < 0) {
        st->seq = s;
        return nullptr;
    }
    st->seq = s + 1;
    if (raw) {
        // Raw readers get the capture time unchanged.
        if (stream_point_holder(&st->internalBuf, q, e, s, e.timestamp) < 0) {
            log_printf("%s: internalBuf has no buf\n", "stream_state_dequeue");
            return nullptr;
        }
        stream_latency_sample(q, false, e.timestamp);
        return &st->internalBuf;
    }
    Step step = Step::Got;
    StreamBuffer *b = muxed_frame(st, e, s, &step);
    *skipped = step == Step::Skipped;
    return b;
}

StreamBuffer *stream_state_dequeue(StreamState *st)
{
    if (!st)
        return nullptr;
    if (!st->streamq) {
        log_printf("state=%p state->streamq is NULL!  (forgot to stream_attach?)\n",
                   static_cast<void *>(st));
        // A caller looping on a failed attachment must not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return nullptr;
    }
    for (;;) {
        bool skipped = false;
        StreamBuffer *b = stream_dequeue_step(st, true, &skipped);
        if (skipped)
            continue;
        st->lastBuf = b;
        return b;
    }
}
