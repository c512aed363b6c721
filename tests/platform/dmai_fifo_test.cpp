// Fifos between threads: order, tokens, counts, flush waking a blocked
// reader, the non-blocking get and poll, and many producers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dmai.h"

namespace {

// Each test gets a fifo made with the default attributes, and it is deleted when the guard leaves
// scope, even when an ASSERT returns early.
struct FifoGuard {
    Fifo_Handle h = Fifo_create(&Fifo_Attrs_DEFAULT);
    ~FifoGuard() { Fifo_delete(h); }
};

// Turns a plain number into a pointer value so tokens and encoded counters can go through the
// fifo; the result is never dereferenced.
void *as_ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(DmaiFifo, KeepsOrderTokensAndCount)
{
    FifoGuard f;
    ASSERT_NE(f.h, nullptr);
    int a = 0, b = 0;
    // Tokens (below 256) pass through unchanged between real pointers.
    std::vector<void *> in = {&a, as_ptr(0), as_ptr(1), &b, as_ptr(255), as_ptr(256)};
    for (void *p : in)
        ASSERT_EQ(Fifo_put(f.h, p), Dmai_EOK);
    // Six puts leave six entries; the token 0 counts like any real pointer.
    EXPECT_EQ(Fifo_getNumEntries(f.h), 6);
    for (size_t i = 0; i < in.size(); i++) {
        // Preset to a value put never saw, so a get that left p untouched fails the comparison.
        void *p = as_ptr(0xdead);
        ASSERT_EQ(Fifo_get(f.h, &p), Dmai_EOK);
        EXPECT_EQ(p, in[i]) << i;
        // Each get removes exactly one entry: after the first get (i = 0), 6 - 0 - 1 = 5 remain.
        EXPECT_EQ(Fifo_getNumEntries(f.h), static_cast<int>(in.size() - i - 1));
    }
}

TEST(DmaiFifo, RefusesNullHandles)
{
    void *p;
    // A null handle gives a negative status; p is never read.
    EXPECT_LT(Fifo_get(nullptr, &p), 0);
    EXPECT_LT(Fifo_put(nullptr, &p), 0);
    EXPECT_LT(Fifo_flush(nullptr), 0);
    EXPECT_LT(Fifo_get_nonblocking(nullptr, &p), 0);
    FifoGuard f;
    // A real fifo with a null place for the result is refused as well.
    EXPECT_LT(Fifo_get(f.h, nullptr), 0);
    EXPECT_LT(Fifo_get_nonblocking(f.h, nullptr), 0);
}

TEST(DmaiFifo, FlushWakesBlockedReaderOnceAndTheFifoGoesOn)
{
    FifoGuard f;
    // 1 is the value the test reads as "Fifo_get has not returned yet".
    std::atomic<int> result{1};
    std::thread reader([&] {
        void *p;
        result = Fifo_get(f.h, &p);
    });
    // Relies on timing: 50 ms lets the reader reach Fifo_get and block there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 1); // still blocked: nothing arrived
    ASSERT_EQ(Fifo_flush(f.h), Dmai_EOK);
    // Joined before reading result, so the reader's store is finished.
    reader.join();
    EXPECT_EQ(result.load(), Dmai_EFLUSH);

    // The flush was reported once: entries flow again, and a reader that
    // blocks now waits for real instead of spinning on an old wake-up.
    int x;
    Fifo_put(f.h, &x);
    void *p = nullptr;
    ASSERT_EQ(Fifo_get(f.h, &p), Dmai_EOK);
    EXPECT_EQ(p, &x);
    // If the flush were still pending, this reader would return at once and got would be true
    // before the put on the next lines.
    std::atomic<bool> got{false};
    std::thread late([&] {
        void *q;
        EXPECT_EQ(Fifo_get(f.h, &q), Dmai_EOK);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    Fifo_put(f.h, &x);
    late.join();
}

TEST(DmaiFifo, FlushWithNoReaderIsSeenByTheNextGetOfEitherKind)
{
    // The same scenario runs once with the blocking get and once with the non-blocking get.
    struct Case { bool nonblocking; } cases[] = {{false}, {true}};
    for (auto c : cases) {
        FifoGuard f;
        int x;
        Fifo_put(f.h, &x);
        Fifo_flush(f.h);
        Fifo_flush(f.h); // flushes do not pile up
        void *p = nullptr;
        // A pending flush shows up as 1 from the non-blocking get and as Dmai_EFLUSH from the
        // blocking one.
        if (c.nonblocking)
            EXPECT_EQ(Fifo_get_nonblocking(f.h, &p), 1);
        else
            EXPECT_EQ(Fifo_get(f.h, &p), Dmai_EFLUSH);
        EXPECT_EQ(Fifo_getNumEntries(f.h), 1) << "a flush discards no entry";
        // 0 means an entry was taken, so the second flush was not reported separately.
        EXPECT_EQ(Fifo_get_nonblocking(f.h, &p), 0);
        EXPECT_EQ(p, &x);
    }
}

TEST(DmaiFifo, NonBlockingGetAndPoll)
{
    FifoGuard f;
    // Preset to 7 so the nullptr check shows that an empty get writes its result.
    void *p = as_ptr(7);
    EXPECT_EQ(Fifo_get_nonblocking(f.h, &p), 0);
    EXPECT_EQ(p, nullptr);
    // An empty fifo polls as 0 once the timeout passes.
    EXPECT_EQ(Fifo_poll_timeout(f.h, 10), 0);

    int x;
    Fifo_put(f.h, &x);
    // Poll only reports the waiting entry: the get after it still receives &x, and only then does
    // the count drop to 0.
    EXPECT_GT(Fifo_poll_timeout(f.h, 1000), 0);
    EXPECT_EQ(Fifo_get_nonblocking(f.h, &p), 0);
    EXPECT_EQ(p, &x);
    EXPECT_EQ(Fifo_getNumEntries(f.h), 0);
}

TEST(DmaiFifo, ManyProducersOneConsumerLoseNothing)
{
    FifoGuard f;
    // 4 producers x 5000 puts = 20000 entries for the one consumer.
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; t++)
        producers.emplace_back([&, t] {
            // Producer t and index i are packed as 0x10000 + (t << 16) + i, which keeps every
            // value at 256 or above, outside the token range; t = 2, i = 7 gives 0x30007.
            for (int i = 0; i < kEach; i++)
                Fifo_put(f.h, as_ptr(0x10000u + (static_cast<uintptr_t>(t) << 16) + i));
        });
    std::vector<int> next(kProducers, 0);
    // The consumer starts while the producers are still running, so it blocks whenever the fifo
    // runs dry; it makes exactly one get per put.
    for (int n = 0; n < kProducers * kEach; n++) {
        void *p;
        ASSERT_EQ(Fifo_get(f.h, &p), Dmai_EOK);
        uintptr_t v = reinterpret_cast<uintptr_t>(p) - 0x10000u;
        // Unpacking 0x30007: subtracting 0x10000 gives 0x20007, so t = 2 and i = 7; kEach < 65536
        // keeps i inside the low 16 bits.
        int t = static_cast<int>(v >> 16), i = static_cast<int>(v & 0xffff);
        ASSERT_LT(t, kProducers);
        // Each producer's entries must arrive in the order it put them; entries from different
        // producers may interleave.
        EXPECT_EQ(i, next[t]) << "producer " << t << " out of order";
        next[t] = i + 1;
    }
    for (auto &th : producers)
        th.join();
    EXPECT_EQ(Fifo_getNumEntries(f.h), 0);
}

} // namespace
