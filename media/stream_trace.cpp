// The live-path trace (see stream_trace.h): a ring of the last frames per
// video stream, each with the time it passed every stage.  Marks come from
// the capture, encoder and "rtp" threads; one mutex per stream orders them.
#include "media/stream_trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/hw.h"
#include "media/stream.h"

std::atomic<bool> stream_trace_enabled{false};

namespace {

constexpr size_t kFrames = 1024; // over 30 s of NTSC video
constexpr size_t kLookBack = 64; // a mark finds its frame among the newest

struct Trace {
    std::mutex lock;
    StreamTraceFrame frames[kFrames];
    size_t count = 0; // frames ever started; the newest at (count - 1) % kFrames
    std::atomic<uint32_t> current{0};
};

Trace traces[2];

Trace *trace_of(int id)
{
    return id == VIDEO_STREAM1 ? &traces[0] : id == VIDEO_STREAM2 ? &traces[1] : nullptr;
}

} // namespace

int64_t stream_trace_now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void stream_trace_mark_slow(int stream_id, uint32_t ts, int stage, uint32_t rtp_ts, int64_t at_ns)
{
    Trace *t = trace_of(stream_id);
    if (!t || stage < 0 || stage >= TRACE_STAGES)
        return;
    int64_t now = stream_trace_now_ns();
    int64_t at = at_ns ? at_ns : now;
    if (stage == TRACE_SOURCE)
        t->current.store(ts);
    std::lock_guard<std::mutex> g(t->lock);
    StreamTraceFrame *f = nullptr;
    for (size_t k = 1; k <= std::min(t->count, kLookBack) && !f; k++) {
        StreamTraceFrame &c = t->frames[(t->count - k) % kFrames];
        if (c.ts == ts)
            f = &c;
    }
    if (!f) {
        f = &t->frames[t->count++ % kFrames];
        memset(f, 0, sizeof *f);
        f->ts = ts;
        // The capture instant: as many ticks before now as the 90 kHz
        // counter has moved since the picture's timestamp.
        int32_t age = (int32_t)(get_hw_timestamp() - ts);
        f->capture_ns = now - (int64_t)age * 100000 / 9;
    }
    if (f->mark_ns[stage] == 0)
        f->mark_ns[stage] = at;
    if (stage == TRACE_SENT)
        f->rtp_ts = rtp_ts;
}

void stream_trace_enable(bool on)
{
    for (Trace &t : traces) {
        std::lock_guard<std::mutex> g(t.lock);
        t.count = 0;
    }
    stream_trace_enabled.store(on);
}

size_t stream_trace_frames(int stream_id, StreamTraceFrame *out, size_t max)
{
    Trace *t = trace_of(stream_id);
    if (!t || !out)
        return 0;
    std::lock_guard<std::mutex> g(t->lock);
    size_t n = std::min({t->count, kFrames, max});
    for (size_t i = 0; i < n; i++)
        out[i] = t->frames[(t->count - n + i) % kFrames];
    return n;
}

uint32_t stream_trace_current(int stream_id)
{
    Trace *t = trace_of(stream_id);
    return t ? t->current.load() : 0;
}
