// StreamDeviceSource: construction, the producer-side signal and the four
// delivery paths.  See stream_device_source.h for what it owns.
//
// Ownership of queue bytes: fPending points into the queue entry (raw
// modes) or into the StreamState's mux buffer (MPEG-TS) and stays valid
// until this source's next dequeue, which is only made once it is used up.
#include "streaming/stream_device_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/annexb.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/quit.h"
#include "media/capture.h"
#include "media/stream_internal.h"
#include "media/stream_trace.h"
#include "media/video.h"
#include "platform/host.h"
#include "streaming/rtp.h"

namespace {

std::atomic<int> g_refcount[STREAM_MAX_IDS];
std::atomic<uint32_t> g_last_signal{0};

// Entries one delivery may pass over (stills, empty or skipped frames)
// before it gives the event loop back; the next trigger goes on.
constexpr int kMaxSkips = 256;
// A picture taken this far (in capture time) behind the newest one
// published means the loop fell behind the encoder (it serves more clients
// than it can): the source goes on at the next keyframe instead of sending
// ever older pictures to every client.
constexpr uint32_t kBehindTicks = 90000;
// Longest wait for a JPEG encoder to stop before its switch to H.264.
constexpr int kJpegSwitchWaitMs = 3000;
// An encoder whose own next keyframe is at most this many frames away is
// not asked for another: a forced one would come only a frame or two sooner.
constexpr int kKeyframeDueFrames = 2;

int index_of(int stream_id) { return std::clamp(stream_id, 0, STREAM_MAX_IDS - 1); }

void fatal_type(const char *what)
{
    log_error("StreamDeviceSource: assertion failed: %s\n", what);
    abort();
}

} // namespace

uint32_t rtp_video_frame_ticks(const ParamBlock *p, int streamId)
{
    int rate = capture_get_source_rate(); // milli-pictures a second
    uint32_t ticks = rate > 0 ? (uint32_t)(90000000ull / (uint64_t)rate) : p->Capture.Standard == 6 ? 3600u : 3003u;
    uint32_t divisor = 1;
    if (streamId == VIDEO_STREAM1 || streamId == VIDEO_STREAM2)
        divisor = std::max<uint32_t>(1, p->Video[streamId - 1].FrameRate);
    return ticks * divisor;
}

int StreamDeviceSource::referenceCount(int streamId) { return g_refcount[index_of(streamId)].load(); }
uint32_t StreamDeviceSource::lastSignalTime(void) { return g_last_signal.load(); }

StreamDeviceSource::StreamDeviceSource(UsageEnvironment &env, int streamId, int transportType)
    : FramedSource(env), fStreamId(streamId), fType(transportType)
{
}

StreamDeviceSource *StreamDeviceSource::createNew(UsageEnvironment &env, int streamId, int mode, int transportType,
                                                  bool forDescription)
{
    if (streamId < 0 || streamId >= STREAM_MAX_IDS || transportType < rtp_transport || transportType > rtp_audio_pcm) {
        log_printf("StreamDeviceSource: bad stream %d or type %d\n", streamId, transportType);
        return NULL;
    }
    StreamDeviceSource *s = new StreamDeviceSource(env, streamId, transportType);
    if (s->attach(mode, forDescription) < 0) {
        Medium::close(s);
        return NULL;
    }
    return s;
}

int StreamDeviceSource::attach(int mode, bool forDescription)
{
    int i = index_of(fStreamId);
    int count = g_refcount[i].fetch_add(1) + 1;
    // The lines of a source's start and end come with every RTSP session a
    // client sets up: a peer causes them, so they are on its budget.
    log_peer(nullptr, "%s : IDX %d, streamid %d referenceCount %d\n", "StreamDeviceSource", i, fStreamId, count - 1);
    log_peer(nullptr, "stream device source %d\n", count);

    ParamBlock *p = rtp_params();
    if ((fStreamId == 1 || fStreamId == 2) && p->Video[fStreamId - 1].StreamMode == StreamMode_JPEG) {
        log_stderr("changing %d to H.264 from JPEG\n", fStreamId - 1);
        p->Video[fStreamId - 1].StreamMode = StreamMode_H264_ES;
        // The JPEG encoder must stop before it can start again as H.264;
        // the wait is bounded so a stuck encoder cannot hang the server.
        for (int waited = 0; waited < kJpegSwitchWaitMs && get_quit_code() == 0; waited += 100) {
            if (stream_get_state_by_id(fStreamId) <= 0) // stopped, or no such stream
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    fState = StreamState{};
    // Video starts live: at the newest picture when it is a keyframe (with
    // its SPS and PPS), else at the next keyframe, which the encoder is
    // asked for; never at an older keyframe, whose delay the client would
    // keep for the whole session.
    bool video = fType == rtp_video_h264 || fType == rtp_transport;
    if (video) {
        fState.flags = forDescription ? STREAM_STATE_START_AT_KEY : STREAM_STATE_START_LIVE;
        fState.videoFrameTicks = rtp_video_frame_ticks(p, fStreamId);
    }
    if (stream_state_attach(i, mode, &fState) < 0) {
        log_printf("StreamDeviceSource: cannot attach stream %d mode %d\n", fStreamId, mode);
        return -1;
    }
    if (video && !forDescription && (fState.flags & STREAM_STATE_WAITED_KEY))
        requestKeyFrame();
    fAttached = true;
    log_peer(nullptr, "stream attached\n");
    log_peer(nullptr, "%s idx=%d streamid=%d mode=%d\n", "StreamDeviceSource", i, fStreamId, mode);

    fTrigger = envir().taskScheduler().createEventTrigger(deliverFrame0);
    if (fTrigger == 0) {
        log_printf("StreamDeviceSource: no event trigger left for stream %d\n", fStreamId);
        return -1;
    }
    fCallback.next = nullptr;
    fCallback.fn = onFrameReady;
    fCallback.arg = this;
    stream_add_callback(i, &fCallback);
    fCallbackLinked = true;
    log_peer(nullptr, "callback attached\n");
    return 0;
}

StreamDeviceSource::~StreamDeviceSource()
{
    int i = index_of(fStreamId);
    log_peer(nullptr, "%s idx=%d streamid=%d refcount=%d\n", "~StreamDeviceSource", i, fStreamId,
             g_refcount[i].load());
    // The callback first: after this no producer can fire our trigger.
    if (fCallbackLinked)
        stream_remove_callback(i, &fCallback);
    if (fAttached) {
        stream_state_detach(&fState);
        if (fState.muxOps)
            muxer_detach(&fState);
        log_peer(nullptr, "stream detached\n");
    }
    if (fTrigger != 0)
        envir().taskScheduler().deleteEventTrigger(fTrigger);
    fPending = nullptr;
    fPendingLen = 0;
    g_refcount[i].fetch_sub(1);
}

void StreamDeviceSource::onFrameReady(void *arg, uint32_t)
{
    StreamDeviceSource *s = static_cast<StreamDeviceSource *>(arg);
    if (!s)
        return;
    s->fQCount.fetch_add(1);
    s->envir().taskScheduler().triggerEvent(s->fTrigger, s);
    g_last_signal.store(get_hw_timestamp());
}

void StreamDeviceSource::deliverFrame0(void *clientData)
{
    if (clientData)
        static_cast<StreamDeviceSource *>(clientData)->deliverFrame();
}

// Every request looks at the queue itself: the frame-ready signals only
// say when to look again, and a source behind the newest entry (one that
// started at a keyframe a few frames back, or whose trigger fired while the
// sink was busy with the previous frame) must catch up at once rather than
// take one entry per signal and stay that far behind for good.
void StreamDeviceSource::doGetNextFrame() { deliverFrame(); }

void StreamDeviceSource::deliverFrame()
{
    fDurationInMicroseconds = 0;
    switch (fType) {
    case rtp_transport:
        deliverTS();
        break;
    case rtp_video_h264:
        deliverH264();
        break;
    default:
        deliverAudio();
        break;
    }
}

void StreamDeviceSource::setPresentationTime(uint32_t ts)
{
    struct timeval now = {0, 0};
    uint32_t hw = 0;
    if (fClock.offset == 0) {
        host_gettimeofday(&now);
        hw = get_hw_timestamp();
    }
    fPresentationTime = rtp_clock_time(&fClock, ts, now, hw);
}

void StreamDeviceSource::requestKeyFrame()
{
    if (fType != rtp_video_h264 && fType != rtp_transport)
        return;
    if (fStreamId != VIDEO_STREAM1 && fStreamId != VIDEO_STREAM2)
        return;
    const ParamBlock *p = rtp_params();
    int i = fStreamId - 1;
    int gop = (int)p->Video[i].GOPSize;
    int since = stream_frames_since_keyframe(get_stream_queue(fStreamId));
    if (gop > 0 && since >= 0 && gop - since <= kKeyframeDueFrames)
        return; // the encoder's own is a frame or two away
    log_peer(nullptr, "StreamDeviceSource: keyframe of stream %d asked for (%d frames since the last)\n", fStreamId,
             since);
    video_request_keyframe(i);
}

Boolean StreamDeviceSource::presentationClockNow(struct timeval &now) const
{
    return rtp_clock_now(&fClock, get_hw_timestamp(), &now) ? True : False;
}

void StreamDeviceSource::complete(unsigned frameSize, unsigned truncated)
{
    fFrameSize = frameSize;
    fNumTruncatedBytes = truncated;
    nextTask() = NULL;
    FramedSource::afterGetting(this);
}

void StreamDeviceSource::closeOnBadData(const char *message)
{
    log_printf("%s", message);
    fPending = nullptr;
    fPendingLen = 0;
    fCarryLen = 0;
    if ((fStreamId == 1 || fStreamId == 2) && fType == rtp_video_h264) {
        ParamBlock *p = rtp_params();
        if (p->Video[fStreamId - 1].StreamMode == StreamMode_JPEG) {
            log_printf("changing %d to H.264 from JPEG\n", fStreamId - 1);
            p->Video[fStreamId - 1].StreamMode = StreamMode_H264_ES;
        }
    }
    // May end in the sink closing this source: nothing after it.
    handleClosure();
}

void StreamDeviceSource::deliverTS()
{
    // Never waits: a rest shorter than a delivery is kept in fCarry.
    if (fType != rtp_transport)
        fatal_type("streamtype == rtp_transport");
    if (!isCurrentlyAwaitingData())
        return;
    unsigned want = RTP_TS_CHUNK;
    if (fMaxSize < want) {
        log_printf("serious error.  buffers too small.  fixme!\n");
        want = fMaxSize - fMaxSize % 188; // whole transport packets only
        if (want == 0)
            want = fMaxSize;
    }
    int skips = 0;
    for (;;) {
        if (fCarryLen == 0 && fPendingLen >= want) {
            // Straight from the entry, the common case.
            fPendingKey = false;
            memcpy(fTo, fPending, want);
            fPending += want;
            fPendingLen -= want;
            if (fPendingLen == 0)
                fPending = nullptr;
            setPresentationTime(fPendingTS);
            complete(want, 0);
            return;
        }
        if (fCarryLen >= want)
            break;
        if (fPendingKey && fCarryLen > 0) {
            // A keyframe's tables and picture start a delivery of their
            // own, where a receiver joining the stream can begin: the rest
            // of the frames before it goes out short.
            unsigned n = fCarryLen;
            memcpy(fTo, fCarry, n);
            fCarryLen = 0;
            setPresentationTime(fCarryTS);
            complete(n, 0);
            return;
        }
        if (fPendingLen > 0) {
            fPendingKey = false;
            if (fCarryLen == 0)
                fCarryTS = fPendingTS;
            unsigned n = std::min<unsigned>(want - fCarryLen, fPendingLen);
            memcpy(fCarry + fCarryLen, fPending, n);
            fCarryLen += n;
            fPending += n;
            fPendingLen -= n;
            if (fPendingLen == 0)
                fPending = nullptr;
            continue;
        }
        bool skipped = false;
        StreamBuffer *b = stream_dequeue_step(&fState, false, &skipped);
        if (!b) {
            if (skipped && ++skips < kMaxSkips)
                continue;
            fQCount.store(0);
            return; // what is gathered waits for the next entry
        }
        if (fQCount.load() > 0)
            fQCount.fetch_sub(1);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
        Int32 len = Buffer_getNumBytesUsed(b->buf);
        if (len <= 0 || !data) {
            if (++skips < kMaxSkips)
                continue;
            return;
        }
        if (data[0] != 0x47) {
            closeOnBadData("non-TS data received, stopping stream\n");
            return;
        }
        fPending = data;
        fPendingLen = (uint32_t)len;
        fPendingTS = b->timestamp;
        fPendingKey = b->keyframe;
        noteLatency(fPendingTS);
    }
    memcpy(fTo, fCarry, want);
    fCarryLen -= want;
    if (fCarryLen)
        memmove(fCarry, fCarry + want, fCarryLen);
    setPresentationTime(fCarryTS);
    complete(want, 0);
}

// Each client's own line when the frame it takes was captured more than
// 20000 ticks ago: how late, its frame-ready signals not yet taken and the
// bytes of the frame still to send.  At most one a second per source.
void StreamDeviceSource::noteLatency(uint32_t ts)
{
    uint32_t now = get_hw_timestamp();
    int32_t late = (int32_t)(now - ts);
    if (late > 20000 && now - fLastLatencyLog > 90000) {
        fLastLatencyLog = now;
        log_stderr("latency %f qcount=%d tslen=%d\n", late / 90000.0, fQCount.load(), (int)fPendingLen);
        if (fSkippedBehind > 0) {
            log_printf("stream %d: %u late picture(s) skipped to the next keyframe\n", fStreamId, fSkippedBehind);
            fSkippedBehind = 0;
        }
    }
}

void StreamDeviceSource::deliverH264()
{
    if (fType != rtp_video_h264)
        fatal_type("streamtype == rtp_video_h264");
    if (!isCurrentlyAwaitingData())
        return;
    bool took = false;
    for (int skips = 0;; skips++) {
        if (skips >= kMaxSkips)
            return;
        if (fPendingLen == 0) {
            StreamBuffer *b = stream_state_dqbuf(&fState);
            if (!b) {
                fQCount.store(0);
                return;
            }
            if (fQCount.load() > 0)
                fQCount.fetch_sub(1);
            const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
            Int32 len = Buffer_getNumBytesUsed(b->buf);
            // A snapshot still in the video queue is no stream data.
            if (stream_buffer_is_still(b) || !data)
                continue;
            if (len < 4) {
                log_stderr("tslen=%d\n", (int)len);
                continue;
            }
            if (annexb_start_code_length(std::span<const uint8_t>(data, (size_t)len)) == 0) {
                closeOnBadData("non-h264 data received, stopping stream\n");
                return;
            }
            uint32_t newest = 0;
            if (!b->keyframe && stream_newest_timestamp(fState.streamq, &newest) &&
                (int32_t)(newest - b->timestamp) > (int32_t)kBehindTicks) {
                fState.flags |= STREAM_STATE_NEED_KEY1;
                fSkippedBehind++;
                noteLatency(b->timestamp);
                continue;
            }
            fPending = data;
            fPendingLen = (uint32_t)len;
            fPendingTS = b->timestamp;
            took = true;
            stream_trace_mark(fStreamId, fPendingTS, TRACE_SOURCE);
        }
        size_t skip = 0;
        size_t n = rtp_h264_nal_unit(std::span<const uint8_t>(fPending, fPendingLen), &skip);
        fPending += skip;
        fPendingLen -= (uint32_t)skip;
        if (n == 0 || (n == fPendingLen && fPending[0] == 0 && n < 4)) {
            // An empty unit or trailing zero bytes: nothing to send.
            fPending += n;
            fPendingLen -= (uint32_t)n;
            if (fPendingLen == 0)
                fPending = nullptr;
            continue;
        }
        unsigned truncated = 0;
        if (n > fMaxSize) {
            log_printf("truncated video newFrameSize=%d fMaxSize=%d\n", (int)n, (int)fMaxSize);
            truncated = (unsigned)(n - fMaxSize);
            n = fMaxSize; // the rest stays pending and goes next
        }
        memcpy(fTo, fPending, n);
        fPending += n;
        fPendingLen -= (uint32_t)n;
        if (fPendingLen == 0) {
            fPending = nullptr;
        }
        if (took) {
            setPresentationTime(fPendingTS);
            noteLatency(fPendingTS);
        }
        complete((unsigned)n, truncated);
        return;
    }
}

void StreamDeviceSource::deliverAudio()
{
    if (fType != rtp_audio_aac && fType != rtp_audio_pcm)
        fatal_type("(streamtype == rtp_audio_aac) || (streamtype == rtp_audio_pcm)");
    if (!isCurrentlyAwaitingData())
        return;
    StreamBuffer *b = stream_state_dqbuf(&fState);
    if (!b) {
        fQCount.store(0);
        return;
    }
    if (fQCount.load() > 0)
        fQCount.fetch_sub(1);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
    Int32 len = Buffer_getNumBytesUsed(b->buf);
    if (len <= 0 || !data) {
        log_stderr("newFramesSize is 0\n");
        return;
    }
    size_t offset = 0;
    size_t n = (size_t)len;
    if (fType == rtp_audio_aac)
        n = rtp_aac_payload(std::span<const uint8_t>(data, (size_t)len), &offset);
    unsigned truncated = 0;
    if (n > fMaxSize) {
        log_printf("truncated audio newFrameSize=%d fMaxSize=%d\n", (int)n, (int)fMaxSize);
        truncated = (unsigned)(n - fMaxSize);
        n = fMaxSize;
    }
    setPresentationTime(b->timestamp);
    if (fType == rtp_audio_aac)
        memcpy(fTo, data + offset, n);
    else
        rtp_pcm_to_network(fTo, data, n - n % 2);
    complete((unsigned)(fType == rtp_audio_pcm ? n - n % 2 : n), truncated);
}
