// Latency of the live path, stage by stage: from the capture of a picture
// to its RTP packets at a client of streamA.h264.
//
// The capture thread, both encoder threads and the "rtp" thread run in this
// process with the default settings, as the binary runs them; a client
// thread plays streamA.h264 over TCP-interleaved RTP.  The live-path trace
// (media/stream_trace.h) marks each picture at every stage; the client
// marks when the packet that ends it arrives (matched by RTP timestamp).
// For the pictures of the measured window it prints the median, 90th
// percentile and maximum of each stage (capture hand-off, encoder wait,
// encode, queue, source wake-up, packetising, send, arrival) so that the
// longest is visible, and glass to glass (capture to arrival) against the
// targets computed in the same run: the median against one frame period
// plus the median encode time, the 90th percentile against two frame
// periods (ratios; 1.0 or below meets the target).  It also prints what a
// trace mark costs when the trace is off.
//
// Options: --seconds N (default 20), --warmup N (default 3).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "bench/rtsp_bench_client.h"
#include "core/board.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"
#include "media/stream_trace.h"
#include "platform/host.h"
#include "tests/support/video_pipeline.h"

namespace {

constexpr int kOffset = 38000;

struct Arrival {
    uint32_t rtp_ts;
    int64_t ns;
};

// Plays streamA.h264 and notes when each picture's last packet arrived.
std::vector<Arrival> play(int port, double seconds, bool *ok)
{
    std::vector<Arrival> out;
    std::string carry;
    int s = bench_rtsp_play(port, "streamA.h264", &carry);
    *ok = s >= 0;
    if (s < 0)
        return out;
    int64_t end = stream_trace_now_ns() + (int64_t)(seconds * 1e9);
    unsigned channel;
    std::string pkt;
    while (stream_trace_now_ns() < end && bench_next_frame(s, &carry, &channel, &pkt)) {
        int64_t now = stream_trace_now_ns();
        if (channel == 0 && pkt.size() >= 12 && ((unsigned char)pkt[1] & 0x80)) {
            const unsigned char *p = (const unsigned char *)pkt.data();
            out.push_back({(uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7], now});
        }
    }
    close(s);
    return out;
}

struct Stat {
    double median, p90, max;
};

Stat stat_of(std::vector<double> v)
{
    if (v.empty())
        return {0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

// Nanoseconds a disabled trace mark costs, against an empty loop.
double mark_cost_ns()
{
    constexpr int kCalls = 50000000;
    stream_trace_enable(false);
    volatile uint32_t sink = 0;
    int64_t t0 = stream_trace_now_ns();
    for (int i = 0; i < kCalls; i++)
        sink = sink + (uint32_t)i;
    int64_t t1 = stream_trace_now_ns();
    for (int i = 0; i < kCalls; i++) {
        stream_trace_mark(VIDEO_STREAM1, (uint32_t)i, TRACE_PUBLISHED);
        sink = sink + (uint32_t)i;
    }
    int64_t t2 = stream_trace_now_ns();
    return std::max(0.0, (double)((t2 - t1) - (t1 - t0)) / kCalls);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 20, warmup = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds"))
            seconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--warmup"))
            warmup = atof(argv[i + 1]);
    }
    printf("disabled trace mark: %.2f ns a call over an empty loop\n", mark_cost_ns());

    quit_reset();
    host_options.standard = 0;
    host_options.port_offset = kOffset;
    board.params = *param_default_block();
    ParamBlock &p = board.params;
    p.RTSP_DisableAuth = 1;
    p.UDP[0].Port = 0;
    p.UDP[1].Port = 0;
    video_pipeline_setup();
    std::vector<std::thread> threads;
    video_pipeline_start(threads);
    board.rtp.name = "rtp";
    board.rtp.params = &board.params;
    threads.emplace_back([] { rtpThrFxn(&board.rtp); });
    int port = 554 + kOffset;
    if (!bench_wait_port(port, 30)) {
        fprintf(stderr, "rtsp_latency_bench: no RTSP server on %d\n", port);
        return 1;
    }

    stream_trace_enable(true);
    bool ok = false;
    std::vector<Arrival> arrivals = play(port, warmup + seconds, &ok);
    std::vector<StreamTraceFrame> frames(4096);
    frames.resize(stream_trace_frames(VIDEO_STREAM1, frames.data(), frames.size()));
    stream_trace_enable(false);

    set_quit_code(QUIT_EXIT);
    video_pipeline_stop();
    for (auto &t : threads)
        t.join();
    if (!ok || arrivals.empty()) {
        fprintf(stderr, "rtsp_latency_bench: the client got no pictures\n");
        return 1;
    }

    std::map<uint32_t, int64_t> arrival_of;
    for (const Arrival &a : arrivals)
        arrival_of.emplace(a.rtp_ts, a.ns);
    const char *names[] = {"capture hand-off", "encoder wait", "encode", "queue", "source wake-up",
                           "packetising", "send", "arrival"};
    constexpr int kRows = TRACE_STAGES + 1;
    std::vector<double> rows[kRows], total;
    int64_t skip_until = frames.empty() ? 0 : frames.front().capture_ns + (int64_t)(warmup * 1e9);
    for (const StreamTraceFrame &f : frames) {
        auto a = arrival_of.find(f.rtp_ts);
        if (f.capture_ns < skip_until || a == arrival_of.end() || f.mark_ns[TRACE_SENT] == 0)
            continue;
        int64_t prev = f.capture_ns;
        bool whole = true;
        for (int s = 0; s < TRACE_STAGES; s++)
            whole = whole && f.mark_ns[s] != 0;
        if (!whole)
            continue;
        for (int s = 0; s < TRACE_STAGES; s++) {
            rows[s].push_back((double)(f.mark_ns[s] - prev) / 1e6);
            prev = f.mark_ns[s];
        }
        rows[TRACE_STAGES].push_back((double)(a->second - prev) / 1e6);
        total.push_back((double)(a->second - f.capture_ns) / 1e6);
    }
    if (total.empty()) {
        fprintf(stderr, "rtsp_latency_bench: no picture passed every stage\n");
        return 1;
    }

    printf("\n%zu pictures of streamA.h264 over %.0f s (after %.0f s of warm-up), ms:\n", total.size(), seconds,
           warmup);
    printf("  %-18s %8s %8s %8s\n", "stage", "median", "p90", "max");
    int longest = 0;
    for (int r = 0; r < kRows; r++) {
        Stat st = stat_of(rows[r]);
        if (st.median > stat_of(rows[longest]).median)
            longest = r;
        printf("  %-18s %8.2f %8.2f %8.2f\n", names[r], st.median, st.p90, st.max);
    }
    Stat g = stat_of(total);
    printf("  %-18s %8.2f %8.2f %8.2f\n", "glass to glass", g.median, g.p90, g.max);
    printf("longest stage (median): %s\n", names[longest]);

    double period = 1000.0 * 1001.0 / 30000.0;
    double encode = stat_of(rows[TRACE_ENCODED]).median;
    printf("\ntargets from this run: frame period %.2f ms, median encode %.2f ms\n", period, encode);
    printf("ratios against the targets (1.0 or below meets them):\n");
    printf("  glass to glass median / (frame period + encode)  %.2f\n", g.median / (period + encode));
    printf("  glass to glass p90 / (2 frame periods)            %.2f\n", g.p90 / (2 * period));
    return 0;
}
