// The event loop: delayed tasks in order (including 0 µs), cancellation,
// the watch byte seen promptly when set from another thread, coalescing
// event triggers fired from other threads, and a nested doEventLoop.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "live/BasicUsageEnvironment.hh"

namespace {

struct Loop {
    BasicTaskScheduler *sched = BasicTaskScheduler::createNew(10000);
    UsageEnvironment *env = BasicUsageEnvironment::createNew(*sched);
    ~Loop()
    {
        env->reclaim();
        delete sched;
    }
};

struct Recorder {
    std::vector<int> order;
    char done = 0;
};

struct Step {
    Recorder *rec;
    int id;
    bool last;
};

void record(void *cd)
{
    Step *s = (Step *)cd;
    s->rec->order.push_back(s->id);
    if (s->last)
        s->rec->done = 1;
}

TEST(Scheduler, DelayedTasksRunInDueOrderAndCancelledOnesNever)
{
    Loop l;
    Recorder rec;
    // (delay µs, id, cancelled, last)
    struct Row {
        int64_t delay;
        int id;
        bool cancel;
    } rows[] = {{30000, 3, false}, {0, 1, false}, {10000, 2, false}, {20000, 99, true}, {0, 0, false}};
    std::vector<Step> steps;
    steps.reserve(8);
    std::vector<TaskToken> tokens;
    for (auto &r : rows) {
        steps.push_back({&rec, r.id, r.id == 3});
        tokens.push_back(l.sched->scheduleDelayedTask(r.delay, record, &steps.back()));
    }
    l.sched->unscheduleDelayedTask(tokens[3]);
    EXPECT_EQ(tokens[3], nullptr);
    TaskToken stale = tokens[3];
    l.sched->unscheduleDelayedTask(stale);  // harmless twice
    l.sched->doEventLoop(&rec.done);
    // Equal due times keep scheduling order: id 1 was scheduled before id 0.
    EXPECT_EQ(rec.order, (std::vector<int>{1, 0, 2, 3}));
}

TEST(Scheduler, ZeroDelayTaskThatReschedulesDoesNotStarveSockets)
{
    Loop l;
    int count = 0;
    struct Ctx {
        Loop *l;
        int *count;
        char done = 0;
    } ctx{&l, &count};
    static TaskFunc *self;
    self = [](void *cd) {
        Ctx *c = (Ctx *)cd;
        if (++*c->count >= 1000) {
            c->done = 1;
            return;
        }
        c->l->sched->scheduleDelayedTask(0, self, cd);
    };
    l.sched->scheduleDelayedTask(0, self, &ctx);
    // Each pass runs only the tasks due when it started, so this converges
    // one task per pass rather than spinning inside one pass.
    for (int i = 0; i < 10 && count < 1000; i++)
        l.sched->SingleStep(1000);
    EXPECT_LE(count, 10);
    l.sched->doEventLoop(&ctx.done);
    EXPECT_EQ(count, 1000);
}

// A readable socketpair end: the peer has written one byte.
struct Pair {
    int fd[2] = {-1, -1};
    Pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd);
        EXPECT_EQ(write(fd[1], "x", 1), 1);
    }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

struct Calls {
    BasicTaskScheduler *sched;
    std::vector<int> fired;   // sockets whose handler ran, in order
    int dropOnCall = -1;      // drop (and close) this socket's handler on the first call
    int *closeFd = nullptr;
};

void on_readable(void *cd, int mask)
{
    auto *c = (Calls *)cd;
    (void)mask;
    c->fired.push_back((int)c->fired.size());
    if (c->dropOnCall >= 0) {
        c->sched->turnOffBackgroundReadHandling(c->dropOnCall);
        close(*c->closeFd);
        *c->closeFd = -1;
        c->dropOnCall = -1;
    }
}

TEST(Scheduler, HandlerDroppedByAnotherInTheSamePassIsNotCalled)
{
    Loop l;
    Pair a, b;
    Calls c{l.sched};
    // Whichever of the two runs first drops the other; exactly one runs.
    struct Both {
        Calls *c;
        int other;
        int *otherFd;
    } ba{&c, b.fd[0], &b.fd[0]}, bb{&c, a.fd[0], &a.fd[0]};
    auto h = [](void *cd, int mask) {
        auto *x = (Both *)cd;
        x->c->dropOnCall = x->other;
        x->c->closeFd = x->otherFd;
        on_readable(x->c, mask);
    };
    l.sched->turnOnBackgroundReadHandling(a.fd[0], h, &ba);
    l.sched->turnOnBackgroundReadHandling(b.fd[0], h, &bb);
    l.sched->SingleStep(1000);
    EXPECT_EQ(c.fired.size(), 1u);
}

TEST(Scheduler, ClosedSocketLeftRegisteredIsHarmlessAndItsNumberReusable)
{
    Loop l;
    Calls c{l.sched};
    int num;
    {
        Pair p;
        num = p.fd[0];
        l.sched->turnOnBackgroundReadHandling(p.fd[0], on_readable, &c);
        l.sched->SingleStep(1000);
        EXPECT_EQ(c.fired.size(), 1u);
    } // closed without turning its handling off
    // Nothing fires for it, and a pass still waits its time (no spin).
    auto t0 = std::chrono::steady_clock::now();
    l.sched->SingleStep(8000);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7));
    EXPECT_EQ(c.fired.size(), 1u);

    // The kernel hands the lowest free number out again: a new socket on the
    // same number with a handler of its own is watched afresh.
    Pair q;
    ASSERT_EQ(q.fd[0], num);
    Calls c2{l.sched};
    l.sched->turnOnBackgroundReadHandling(q.fd[0], on_readable, &c2);
    l.sched->SingleStep(1000);
    EXPECT_EQ(c2.fired.size(), 1u);
    EXPECT_EQ(c.fired.size(), 1u);

    // Moved to another number, it fires there and no longer here.
    Pair r;
    char byte;
    ASSERT_EQ(read(q.fd[0], &byte, 1), 1);  // q no longer readable
    l.sched->moveSocketHandling(q.fd[0], r.fd[0]);
    l.sched->SingleStep(1000);
    EXPECT_EQ(c2.fired.size(), 2u);
    ASSERT_EQ(read(r.fd[0], &byte, 1), 1);
    ASSERT_EQ(write(q.fd[1], "y", 1), 1);  // q readable again, but not watched
    l.sched->SingleStep(1000);
    EXPECT_EQ(c2.fired.size(), 2u);
}

TEST(Scheduler, WatchByteFromAnotherThreadEndsLoopPromptly)
{
    Loop l;
    for (int round = 0; round < 2; round++) {
        char volatile watch = 0;
        auto t0 = std::chrono::steady_clock::now();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            __atomic_store_n(&watch, 1, __ATOMIC_RELEASE);
        });
        l.sched->doEventLoop(&watch);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        setter.join();
        // The byte is tested at least every 10 ms; allow for a loaded machine.
        EXPECT_LT(ms, 1000);
    }
}

struct TriggerCtx {
    std::atomic<int> calls{0};
    std::atomic<intptr_t> lastData{0};
};

void on_trigger(void *cd)
{
    // The client data is the value fired last; the context is global here.
    extern TriggerCtx *g_trigger_ctx;
    g_trigger_ctx->calls++;
    g_trigger_ctx->lastData = (intptr_t)cd;
}
TriggerCtx *g_trigger_ctx;

TEST(Scheduler, EventTriggersAreThreadSafeCoalescedAndCarryLatestData)
{
    Loop l;
    TriggerCtx ctx;
    g_trigger_ctx = &ctx;
    EventTriggerId id = l.sched->createEventTrigger(on_trigger);
    ASSERT_NE(id, 0u);
    // Fired many times before the loop runs: one call, the last data.
    for (intptr_t i = 1; i <= 100; i++)
        l.sched->triggerEvent(id, (void *)i);
    l.sched->SingleStep(1000);
    EXPECT_EQ(ctx.calls.load(), 1);
    EXPECT_EQ(ctx.lastData.load(), 100);

    // From four threads at once while the loop runs: every burst is seen,
    // and the loop wakes up without waiting for its granularity.
    char volatile stop = 0;
    std::thread loop([&] { l.sched->doEventLoop(&stop); });
    std::vector<std::thread> firers;
    for (int t = 0; t < 4; t++)
        firers.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++)
                l.sched->triggerEvent(id, (void *)(intptr_t)(t + 1));
        });
    for (auto &f : firers)
        f.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int before = ctx.calls.load();
    l.sched->triggerEvent(id, (void *)7);
    while (ctx.calls.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    loop.join();
    EXPECT_GT(ctx.calls.load(), before);

    // A deleted trigger's late firing calls nothing.
    l.sched->deleteEventTrigger(id);
    int calls = ctx.calls.load();
    l.sched->triggerEvent(id, (void *)9);
    l.sched->SingleStep(1000);
    EXPECT_EQ(ctx.calls.load(), calls);
}

TEST(Scheduler, AtMost32TriggersAndIdsAreReused)
{
    Loop l;
    std::vector<EventTriggerId> ids;
    for (int i = 0; i < 32; i++) {
        EventTriggerId id = l.sched->createEventTrigger(on_trigger);
        ASSERT_NE(id, 0u);
        ids.push_back(id);
    }
    EXPECT_EQ(l.sched->createEventTrigger(on_trigger), 0u);
    l.sched->deleteEventTrigger(ids[5]);
    EXPECT_EQ(l.sched->createEventTrigger(on_trigger), ids[5]);
    // Ids that are not a single trigger are ignored, not misrouted.
    TriggerCtx ctx;
    g_trigger_ctx = &ctx;
    l.sched->triggerEvent(ids[0] | ids[1], (void *)1);
    l.sched->SingleStep(1000);
    EXPECT_EQ(ctx.calls.load(), 0);
}

TEST(Scheduler, NestedEventLoopRunsOtherTasksAndReturnsToOuter)
{
    Loop l;
    struct Ctx {
        Loop *l;
        char innerDone = 0;
        char outerDone = 0;
        std::vector<int> order;
    } ctx{&l};
    l.sched->scheduleDelayedTask(0, [](void *cd) {
        Ctx *c = (Ctx *)cd;
        c->order.push_back(1);
        c->l->sched->scheduleDelayedTask(20000, [](void *cd2) {
            Ctx *c2 = (Ctx *)cd2;
            c2->order.push_back(2);
            c2->innerDone = 1;
        }, c);
        c->l->sched->doEventLoop(&c->innerDone);
        c->order.push_back(3);
        c->outerDone = 1;
    }, &ctx);
    l.sched->doEventLoop(&ctx.outerDone);
    EXPECT_EQ(ctx.order, (std::vector<int>{1, 2, 3}));
}

TEST(Environment, ResultMessagesAreBoundedAndComposed)
{
    Loop l;
    l.env->setResultMsg("a", "b", "c");
    EXPECT_STREQ(l.env->getResultMsg(), "abc");
    std::string big(5000, 'x');
    l.env->setResultMsg(big.c_str());
    l.env->appendToResultMsg("y");
    EXPECT_LE(strlen(l.env->getResultMsg()), 1000u);
}

}  // namespace
