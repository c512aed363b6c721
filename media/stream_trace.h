// Where a live picture's time goes between its capture and its RTP packet:
// an optional per-frame trace of the video streams, for the latency
// benchmark (bench/rtsp_latency_bench.cpp).
//
// Each stage of the path marks the picture by its 90 kHz capture timestamp
// when it is done with it: the capture thread's hand-off to the encoder,
// the encoder taking it, the encode, the publication in the stream queue,
// the RTSP source taking the entry, the packet that ends the picture built
// and then written.  The trace keeps the last frames of VIDEO_STREAM1 and
// VIDEO_STREAM2 with their mark times on the monotonic clock.
//
// Off by default: a mark is then one relaxed load of a flag and a branch,
// so the marks stay in the production path at no cost.  On, a mark takes
// a small per-stream lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum StreamTraceStage {
    TRACE_HANDOFF = 0, // capture thread put the picture in the encoder's fifo
    TRACE_ENC_TAKEN,   // the encoder took it
    TRACE_ENCODED,     // the encoder returned its bytes
    TRACE_PUBLISHED,   // the frame is published in the stream queue
    TRACE_SOURCE,      // the RTSP source took the entry
    TRACE_PACKETISED,  // the packet ending the picture is built
    TRACE_SENT,        // ... and written
    TRACE_STAGES
};

struct StreamTraceFrame {
    uint32_t ts;                   // 90 kHz capture timestamp
    uint32_t rtp_ts;               // RTP timestamp of its last packet (TRACE_SENT)
    int64_t capture_ns;            // the capture instant on the monotonic clock
    int64_t mark_ns[TRACE_STAGES]; // 0: stage not seen
};

extern std::atomic<bool> stream_trace_enabled;

// at_ns: when the stage was done (monotonic ns), 0 for now.
void stream_trace_mark_slow(int stream_id, uint32_t ts, int stage, uint32_t rtp_ts, int64_t at_ns);

inline void stream_trace_mark(int stream_id, uint32_t ts, int stage, uint32_t rtp_ts = 0, int64_t at_ns = 0)
{
    if (stream_trace_enabled.load(std::memory_order_relaxed))
        stream_trace_mark_slow(stream_id, ts, stage, rtp_ts, at_ns);
}

// Starts (clearing what was kept) or stops the trace.
void stream_trace_enable(bool on);
// The frames kept for a stream, oldest first, at most max; returns how many.
size_t stream_trace_frames(int stream_id, StreamTraceFrame *out, size_t max);
// The capture timestamp of the entry the RTSP source of a stream took last:
// the picture whose packets the stream's sink is sending.
uint32_t stream_trace_current(int stream_id);
// Monotonic nanoseconds, the trace's clock.
int64_t stream_trace_now_ns(void);
