// Frames through one stream queue with 1 to 64 raw consumers reading every
// frame in place, against a plain memcpy of the same 100 KB frames (what a
// producer must do anyway to write its frame).  queue_realtime paces the
// producer at 30 frames a second and counts frames any consumer missed.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "media/stream.h"
#include "core/stream_mode.h"

namespace {

// Each benchmark moves frames of this size: the reference copy and every publish write exactly
// kFrame bytes.
constexpr size_t kFrame = 100 * 1024;

std::vector<uint8_t> frame_data()
{
    std::vector<uint8_t> v(kFrame);
    // Each byte is the index times a fixed odd constant, shifted right by 13 and truncated to 8
    // bits, so the frame is not one repeated value.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return v;
}

// The argument is never read: each N copies one frame per iteration, giving a reference row beside
// each queue_frames row.
void memcpy_frame(benchmark::State &state)
{
    auto src = frame_data();
    std::vector<uint8_t> dst(kFrame);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kFrame);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One registered VIDEO_STREAM1 queue of the real size with N consumers.
struct Bench {
    Buffer_Handle buf = Buffer_create(STREAM_VIDEO1_BYTES, &Buffer_Attrs_DEFAULT);
    StreamQueue q;
    StreamRunState rs;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> missed{0}, seen{0};
    std::vector<std::thread> consumers;
    std::atomic<int> attached{0};

    // Publishing starts only once every consumer has attached, so each consumer sees the stream
    // from its first frame.
    explicit Bench(int n)
    {
        stream_register(&rs, &q, VIDEO_STREAM1);
        ringbuffer_init(&q, buf, STREAM_VIDEO1_ENTRIES, STREAM_ALIGNMENT);
        for (int i = 0; i < n; i++)
            consumers.emplace_back([this] { consume(); });
        while (attached.load() < n)
            std::this_thread::yield();
    }
    // Polls without sleeping; a null dequeue just loops again until stop is set or the destructor
    // wakes it.
    void consume()
    {
        StreamState st{};
        stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st);
        attached++;
        bool any = false;
        uint32_t last = 0;
        while (!stop) {
            StreamBuffer *b = stream_state_dequeue(&st);
            if (!b)
                continue;
            // The first frame only sets the baseline. A gap counts as missed frames: after
            // sequence 5, receiving 8 adds 2.
            if (any && b->sequence != last + 1)
                missed += b->sequence - last - 1;
            any = true;
            last = b->sequence;
            benchmark::DoNotOptimize(Buffer_getUserPtr(b->buf)[0]);
            seen++;
        }
        stream_state_detach(&st);
    }
    void publish(const std::vector<uint8_t> &src, uint32_t ts)
    {
        // The offset from preallocate locates the slot in q.user; the frame is written there
        // before enqueue publishes it to consumers.
        int64_t o = ringbuffer_preallocate(&q, kFrame);
        memcpy(q.user + o, src.data(), kFrame);
        ringbuffer_enqueue(&q, kFrame, ts, STREAM_FLAG_KEYFRAME);
    }
    ~Bench()
    {
        // Stop is set before the wake-up, so a woken consumer leaves its loop; the buffer is freed
        // only after every consumer has joined and the queue is unregistered.
        stop = true;
        stream_set_state(&rs, 0); // wakes blocked consumers
        for (auto &t : consumers)
            t.join();
        stream_register(nullptr, nullptr, VIDEO_STREAM1);
        Buffer_delete(buf);
    }
};

void queue_frames(benchmark::State &state)
{
    auto src = frame_data();
    Bench b(static_cast<int>(state.range(0)));
    uint32_t ts = 0;
    for (auto _ : state)
        b.publish(src, ts += 3003);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["missed_per_consumer"] =
        static_cast<double>(b.missed.load()) / static_cast<double>(state.range(0));
}

void queue_realtime(benchmark::State &state)
{
    auto src = frame_data();
    Bench b(static_cast<int>(state.range(0)));
    uint32_t ts = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        b.publish(src, ts += 3003);
        // Deadlines accumulate from the start, so a late wake-up does not push later frames back.
        next += std::chrono::microseconds(33367);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the last frame land
    state.counters["missed_total"] = static_cast<double>(b.missed.load());
    state.counters["frames_seen"] = static_cast<double>(b.seen.load());
}

} // namespace

BENCHMARK(memcpy_frame)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(queue_frames)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
// Sixty paced frames take about two seconds with 16 consumers.
BENCHMARK(queue_realtime)->Arg(16)->Iterations(60)->UseRealTime();

BENCH_MAIN_WITH_REFERENCE("memcpy_frame")
