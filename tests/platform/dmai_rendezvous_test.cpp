// Rendezvous and pause objects: a round opens only when every party met,
// rounds repeat, force releases waiters for good until reset, and absent
// parties stop counting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dmai.h"

namespace {

using namespace std::chrono_literals;

// Creates a rendezvous for n parties and deletes it at scope exit.
struct RvGuard {
    Rendezvous_Handle h;
    explicit RvGuard(int n) : h(Rendezvous_create(n, &Rendezvous_Attrs_DEFAULT)) {}
    ~RvGuard() { Rendezvous_delete(h); }
};

TEST(DmaiRendezvous, OpensOnlyWhenAllMetAndRepeats)
{
    constexpr int kParties = 20;
    RvGuard rv(kParties);
    std::atomic<int> passed{0};
    // One object serves three rounds with no reset, so each round must re-arm on its own.
    for (int round = 0; round < 3; round++) {
        std::vector<std::thread> t;
        // 19 threads meet; the main thread is the twentieth party.
        for (int i = 0; i < kParties - 1; i++)
            t.emplace_back([&] {
                Rendezvous_meet(rv.h);
                passed++;
            });
        std::this_thread::sleep_for(30ms);
        // passed still holds only earlier rounds, e.g. 19 when round is 1.
        EXPECT_EQ(passed.load(), round * (kParties - 1)) << "released before the last party";
        // The last party arrives: this opens the round for all, and the main thread returns as
        // well.
        Rendezvous_meet(rv.h);
        for (auto &th : t)
            th.join();
        EXPECT_EQ(passed.load(), (round + 1) * (kParties - 1));
    }
}

TEST(DmaiRendezvous, ForceReleasesWaitersUntilReset)
{
    RvGuard rv(3);
    std::atomic<int> passed{0};
    std::thread a([&] { Rendezvous_meet(rv.h); passed++; });
    std::this_thread::sleep_for(20ms);
    // Force opens the rendezvous with one of three parties present.
    Rendezvous_force(rv.h);
    a.join();
    EXPECT_EQ(passed.load(), 1);
    // Returns only because the rendezvous is still forced; without that, the single thread would
    // wait for the other two parties.
    Rendezvous_meet(rv.h); // forced: returns at once alone

    // Reset clears the forced state, so the next meet blocks again.
    Rendezvous_reset(rv.h);
    std::thread b([&] { Rendezvous_meet(rv.h); passed++; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(passed.load(), 1) << "reset must arm the rendezvous again";
    // Force is needed here so that b can be joined.
    Rendezvous_force(rv.h);
    b.join();
}

TEST(DmaiRendezvous, AbsentPartiesStopCounting)
{
    // Five parties, two never started: the three present ones open it.
    RvGuard rv(5);
    std::atomic<int> passed{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++)
        t.emplace_back([&] { Rendezvous_meet(rv.h); passed++; });
    std::this_thread::sleep_for(20ms);
    // Two absent parties lower the number needed from 5 to 3: the two waiting threads and the main
    // thread.
    Rendezvous_absent(rv.h, 2);
    // Two of the three needed have met, so the rendezvous is still closed.
    EXPECT_EQ(passed.load(), 0);
    Rendezvous_meet(rv.h);
    for (auto &th : t)
        th.join();
    EXPECT_EQ(passed.load(), 2);

    // Everyone else absent: a lone waiter is released at once.
    RvGuard lone(4);
    std::thread w([&] { Rendezvous_meet(lone.h); passed++; });
    std::this_thread::sleep_for(20ms);
    // Ten absent is more than the four parties; the one waiting thread is enough, so it is
    // released without another meet.
    Rendezvous_absent(lone.h, 10);
    w.join();
    EXPECT_EQ(passed.load(), 3);
}

TEST(DmaiRendezvous, BadArguments)
{
    // Zero parties is refused with a null handle.
    EXPECT_EQ(Rendezvous_create(0, &Rendezvous_Attrs_DEFAULT), nullptr);
    // Meet and force on a null handle must return without blocking; they give no status to check.
    Rendezvous_meet(nullptr);
    Rendezvous_force(nullptr);
    EXPECT_LT(Rendezvous_delete(nullptr), 0);
}

TEST(DmaiPause, TestBlocksWhileOn)
{
    Pause_Handle p = Pause_create(&Pause_Attrs_DEFAULT);
    ASSERT_NE(p, nullptr);
    // A new pause starts off, so the test passes straight through.
    Pause_test(p); // off: returns
    Pause_on(p);
    std::atomic<bool> through{false};
    // With the pause on, Pause_test holds the thread until Pause_off.
    std::thread t([&] { Pause_test(p); through = true; });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(through.load());
    Pause_off(p);
    t.join();
    EXPECT_TRUE(through.load());
    Pause_delete(p);
}

} // namespace
