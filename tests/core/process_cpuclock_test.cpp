// Per-thread CPU clocks: threads register from their own start-up while the
// monitor prints the shares, so every slot counted must already be filled,
// and registrations past the table's size are dropped, not written beyond.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/process.h"

namespace {

TEST(CpuClocks, ConcurrentRegistrationsFillEverySlotAndStopAtTheTableSize)
{
    static const char *const names[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        while (!done.load())
            print_cpu_shares();
    });
    std::vector<std::thread> threads;
    for (const char *n : names)
        threads.emplace_back([n] { register_thread_cpuclock(n); });
    for (auto &t : threads)
        t.join();
    done = true;
    monitor.join();

    ASSERT_EQ(board.num_cpu_clocks.load(), 8);
    std::set<std::string> seen;
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(board.cpu_clocks[i].name, nullptr);
        seen.insert(board.cpu_clocks[i].name);
    }
    EXPECT_EQ(seen.size(), 8u) << "each thread has its own slot";

    threads.clear();
    for (int i = 0; i < BOARD_MAX_CPU_CLOCKS; i++)
        threads.emplace_back([] { register_thread_cpuclock("extra"); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(board.num_cpu_clocks.load(), BOARD_MAX_CPU_CLOCKS);
    print_cpu_shares();
}

} // namespace
