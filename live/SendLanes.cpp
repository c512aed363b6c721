// The send lanes' threads and the hand-over of one batch.  See SendLanes.hh
// for what a lane owns.
//
// A batch is open while its generation is in `open`.  A lane that wakes
// counts itself in `inflight` before it looks at `open`, and the caller
// closes the batch before it waits for `inflight` to fall to 0: so a lane
// either sees the batch closed and touches nothing, or is counted and
// waited for (both orders are sequentially consistent atomics).  Jobs are
// claimed a few at a time from one shared index, so a lane the machine
// runs late takes fewer and holds nobody up for long.
#include "live/SendLanes.hh"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <ctime>

namespace {

// Jobs claimed at a time: few, so that a lane the machine stops in the
// middle of its claim holds up the batch for only a few writes.
size_t chunk_for(size_t n, unsigned helpers) { return std::clamp<size_t>(n / (16 * (helpers + 1)), 1, 4); }

// How long the caller keeps its core while the lanes finish their last
// claims, before it sleeps: they take microseconds, and on a busy machine
// a thread that sleeps may wait milliseconds for its core back.
constexpr int64_t kSpinNs = 100000;

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

unsigned cores_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? (unsigned)n : 1u;
}

struct Lanes {
    std::mutex lock; // gen, active, started
    uint64_t gen = 0;
    unsigned active = 0; // helpers woken for the batch of gen
    unsigned started = 0;
    std::condition_variable wake[LIVE_SEND_LANES_MAX];
    std::atomic<unsigned> helpers{std::min(LIVE_SEND_LANES_MAX, cores_available() - 1)};
    std::atomic<size_t> jobsPerHelper{LIVE_SEND_LANES_JOBS_PER_HELPER};
    // The open batch: fn, ctx, n and chunk are written before `open` is
    // set and read only by a lane that saw it set.
    std::atomic<uint64_t> open{0};
    LiveSendJobFunc *fn = nullptr;
    void *ctx = nullptr;
    size_t n = 0;
    size_t chunk = 1;
    std::atomic<size_t> next{0};
    std::atomic<int> inflight{0};
    std::atomic<unsigned long> batches{0};
};

Lanes &lanes()
{
    // Never destroyed: the lanes wait on it until the process ends.
    static Lanes *l = new Lanes;
    return *l;
}

void work(Lanes &l)
{
    for (;;) {
        size_t i = l.next.fetch_add(l.chunk);
        if (i >= l.n)
            return;
        size_t end = std::min(l.n, i + l.chunk);
        for (; i < end; i++)
            l.fn(l.ctx, i);
    }
}

void *sendLaneThrFxn(void *arg)
{
    Lanes &l = lanes();
    unsigned index = (unsigned)(uintptr_t)arg;
    pthread_setname_np(pthread_self(), "rtp-send");
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(l.lock);
            l.wake[index].wait(g, [&] { return l.gen != seen && index < l.active; });
            seen = l.gen;
        }
        l.inflight.fetch_add(1);
        if (l.open.load() == seen)
            work(l);
        if (l.inflight.fetch_sub(1) == 1)
            l.inflight.notify_all();
    }
    return nullptr;
}

// Makes lanes up to `want` (l.lock held).  A lane that cannot be made is
// simply not there: its share runs on the others and the caller.
void start_lanes(Lanes &l, unsigned want)
{
    while (l.started < want) {
        pthread_t t;
        if (pthread_create(&t, nullptr, sendLaneThrFxn, (void *)(uintptr_t)l.started) != 0)
            return;
        pthread_detach(t);
        l.started++;
    }
}

} // namespace

void live_send_lanes_run(size_t n, LiveSendJobFunc *fn, void *ctx)
{
    Lanes &l = lanes();
    unsigned helpers = (unsigned)std::min<size_t>(l.helpers.load(), n / l.jobsPerHelper.load());
    if (helpers == 0) {
        for (size_t i = 0; i < n; i++)
            fn(ctx, i);
        return;
    }
    l.fn = fn;
    l.ctx = ctx;
    l.n = n;
    l.chunk = chunk_for(n, helpers);
    l.next.store(0);
    {
        std::lock_guard<std::mutex> g(l.lock);
        start_lanes(l, helpers);
        helpers = std::min(helpers, l.started);
        l.active = helpers;
        l.open.store(++l.gen);
    }
    for (unsigned i = 0; i < helpers; i++)
        l.wake[i].notify_one();
    work(l);
    l.open.store(0);
    for (int64_t start = now_ns(), spins = 0; l.inflight.load() != 0; spins++) {
        cpu_relax();
        if (spins % 64 == 63 && now_ns() - start > kSpinNs)
            break;
    }
    for (int v; (v = l.inflight.load()) != 0;)
        l.inflight.wait(v);
    l.batches.fetch_add(1, std::memory_order_relaxed);
}

unsigned live_send_lanes_set_helpers(unsigned helpers)
{
    return lanes().helpers.exchange(std::min(helpers, LIVE_SEND_LANES_MAX));
}

size_t live_send_lanes_set_jobs_per_helper(size_t n)
{
    return lanes().jobsPerHelper.exchange(std::max<size_t>(1, n));
}

unsigned long live_send_lanes_parallel_batches(void)
{
    return lanes().batches.load(std::memory_order_relaxed);
}
