// The gpio thread's 10 ms loop on the host devices: the period's jitter
// (p50, p99, max, in microseconds) and the thread's CPU share over a run of
// 60 s (first argument: other seconds), against a reference loop that only
// sleeps to the same absolute 10 ms deadlines, run at the same time.
//   gpio_loop_bench [seconds]

#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "app/gpio_thread.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/dmai.h"
#include "platform/host.h"
#include "ui/input_keys.h"

namespace {

// Defaults to the monotonic clock; with CLOCK_THREAD_CPUTIME_ID or a thread's CPU clock id it
// returns that CPU time in ns instead.
int64_t now_ns(clockid_t c = CLOCK_MONOTONIC)
{
    struct timespec ts;
    clock_gettime(c, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// 2^20 rounds of 10 ms cover about 10486 s, roughly 2.9 hours; rounds beyond that are not
// recorded.
constexpr size_t kMaxRounds = 1 << 20;
std::vector<int64_t> gpio_stamps;
std::atomic<size_t> gpio_n{0};

// Runs on the gpio thread through the round hook; the release store publishes the stamp before the
// count, pairing with main's acquire load.
void record_round(void)
{
    size_t i = gpio_n.load(std::memory_order_relaxed);
    // When the buffer is full the round is dropped rather than written out of range.
    if (i < gpio_stamps.size()) {
        gpio_stamps[i] = now_ns();
        gpio_n.store(i + 1, std::memory_order_release);
    }
}

struct Stats {
    double p50, p99, max, cpu_share;
};

// Each period's distance from 10 ms, in microseconds: stamps 10.030 ms apart give |10030000 -
// 10000000| / 1000 = 30 us; with 1000 deviations p99 is index min(999, 990) = 990; fewer than two
// stamps leave every percentile at 0.
Stats jitter(const std::vector<int64_t> &stamps, size_t n, int64_t cpu_ns, int64_t wall_ns)
{
    std::vector<double> dev;
    for (size_t i = 1; i < n; i++)
        dev.push_back(std::fabs((double)(stamps[i] - stamps[i - 1]) - 10e6) / 1000.0);
    std::sort(dev.begin(), dev.end());
    Stats s{};
    if (!dev.empty()) {
        s.p50 = dev[dev.size() / 2];
        s.p99 = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
        s.max = dev.back();
    }
    // A fraction of one core; main multiplies it by 100 to print a percentage.
    s.cpu_share = wall_ns > 0 ? (double)cpu_ns / (double)wall_ns : 0;
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for a non-numeric argument, which, like any value that is not positive, falls
    // back to 60 s.
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds <= 0)
        seconds = 60;
    char tmpl[] = "/tmp/r8126-gpiobench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    host_options.root = tmpl;
    std::filesystem::create_directories(std::string(tmpl) + "/dev");
    memcpy(&board.params, param_default_block(), sizeof board.params);
    input_set_key_sink([](uint32_t) {});
    // Sized before the gpio thread starts, so record_round only ever writes existing slots and
    // never resizes the vector.
    gpio_stamps.assign(kMaxRounds, 0);

    GpioEnv env{};
    env.name = "gpio";
    env.params = &board.params;
    env.hAlarmFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    gpio_set_round_hook(record_round);

    // The reference: the same absolute deadlines and nothing else.
    std::vector<int64_t> ref_stamps(kMaxRounds);
    size_t ref_n = 0;
    int64_t ref_cpu = 0;
    std::atomic<bool> stop{false};
    std::thread ref([&] {
        struct timespec d;
        clock_gettime(CLOCK_MONOTONIC, &d);
        int64_t cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        while (!stop.load() && ref_n < ref_stamps.size()) {
            // Advancing an absolute deadline keeps a late wake-up from pushing back later rounds;
            // the carry keeps tv_nsec below one second, as clock_nanosleep requires.
            d.tv_nsec += 10000000;
            if (d.tv_nsec >= 1000000000) {
                d.tv_nsec -= 1000000000;
                d.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, nullptr);
            ref_stamps[ref_n++] = now_ns();
        }
        // Written on the reference thread; main reads it only after ref.join().
        ref_cpu = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });

    pthread_t tid;
    int64_t t0 = now_ns();
    pthread_create(&tid, nullptr, gpioThrFxn, &env);
    clockid_t gpio_clock;
    pthread_getcpuclockid(tid, &gpio_clock);
    sleep((unsigned)seconds);
    // Both CPU and wall time are read before the quit code is set, so the shutdown's work is left
    // out of the share.
    int64_t gpio_cpu = now_ns(gpio_clock);
    int64_t wall = now_ns() - t0;
    // The quit code is set before pthread_join, which waits for gpioThrFxn to return; stop ends
    // the reference loop.
    set_quit_code(QUIT_EXIT);
    stop = true;
    pthread_join(tid, nullptr);
    ref.join();
    // Cleared only after the join, so nothing calls record_round while main reads gpio_stamps.
    gpio_set_round_hook(nullptr);

    // Both rows divide by the same wall time measured from t0, although the reference thread
    // started a moment before it.
    Stats g = jitter(gpio_stamps, gpio_n.load(std::memory_order_acquire), gpio_cpu, wall);
    Stats r = jitter(ref_stamps, ref_n, ref_cpu, wall);
    std::printf("10 ms loop over %d s: %zu rounds (reference %zu)\n", seconds, gpio_n.load(), ref_n);
    std::printf("%-10s %10s %10s %10s %10s\n", "", "p50 us", "p99 us", "max us", "cpu %");
    std::printf("%-10s %10.1f %10.1f %10.1f %10.3f\n", "gpio", g.p50, g.p99, g.max, 100 * g.cpu_share);
    std::printf("%-10s %10.1f %10.1f %10.1f %10.3f\n", "reference", r.p50, r.p99, r.max, 100 * r.cpu_share);
    // A zero reference value prints a ratio of 0 instead of dividing by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ratios against the reference: p50 %.2f  p99 %.2f  max %.2f  cpu %.2f\n", ratio(g.p50, r.p50),
                ratio(g.p99, r.p99), ratio(g.max, r.max), ratio(g.cpu_share, r.cpu_share));
    Fifo_delete(env.hAlarmFifo);
    std::filesystem::remove_all(tmpl);
    return 0;
}
