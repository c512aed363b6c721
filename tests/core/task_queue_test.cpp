// The task queue: order, a full queue, tasks that add tasks, and a destroy
// that drops what was still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task_queue.h"

namespace {

struct Record {
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    TaskQueue *queue = nullptr;
};
Record g_rec;

void note(void *arg)
{
    std::lock_guard<std::mutex> g(g_rec.mutex);
    g_rec.ran.push_back(int(reinterpret_cast<intptr_t>(arg)));
}

// Holds the worker until released.
void hold(void *arg)
{
    g_rec.holding = true;
    while (!g_rec.release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    note(arg);
}

// Adds a task from inside a task: the queue's lock is not held.
void add_more(void *arg)
{
    note(arg);
    task_queue_add(g_rec.queue, note, reinterpret_cast<void *>(intptr_t(99)));
}

size_t ran_count()
{
    std::lock_guard<std::mutex> g(g_rec.mutex);
    return g_rec.ran.size();
}

bool wait_ran(size_t n)
{
    for (int i = 0; i < 5000 && ran_count() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ran_count() >= n;
}

void *arg(int v) { return reinterpret_cast<void *>(intptr_t(v)); }

// A queue whose worker is inside a first task (arg 1) that waits for
// g_rec.release.
TaskQueue *held_queue(int capacity)
{
    g_rec.ran.clear();
    g_rec.release = false;
    g_rec.holding = false;
    TaskQueue *q = task_queue_create(capacity, nullptr);
    g_rec.queue = q;
    if (q && task_queue_add(q, hold, arg(1)) == 0)
        while (!g_rec.holding.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return q;
}

TEST(TaskQueue, RunsInOrderAndRefusesWhenFull)
{
    TaskQueue *q = held_queue(3);
    ASSERT_NE(q, nullptr);
    // The worker took the first task out; three more fill the queue.
    ASSERT_EQ(task_queue_add(q, note, arg(2)), 0);
    ASSERT_EQ(task_queue_add(q, add_more, arg(3)), 0);
    ASSERT_EQ(task_queue_add(q, note, arg(4)), 0);
    EXPECT_EQ(task_queue_add(q, note, arg(5)), -1) << "a fourth task in a queue of three";
    EXPECT_EQ(task_queue_add(q, nullptr, arg(6)), -1);
    g_rec.release = true;
    ASSERT_TRUE(wait_ran(5));
    {
        std::lock_guard<std::mutex> g(g_rec.mutex);
        EXPECT_EQ(g_rec.ran, (std::vector<int>{1, 2, 3, 4, 99}));
    }
    task_queue_destroy(q);
}

TEST(TaskQueue, DestroyDropsWhatIsQueued)
{
    TaskQueue *q = held_queue(8);
    ASSERT_NE(q, nullptr);
    for (int i = 2; i <= 5; i++)
        ASSERT_EQ(task_queue_add(q, note, arg(i)), 0);
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_rec.release = true;
    });
    // The worker is inside the first task: it finishes that one, runs no
    // more, and the destroy returns.
    task_queue_destroy(q);
    releaser.join();
    std::lock_guard<std::mutex> g(g_rec.mutex);
    EXPECT_EQ(g_rec.ran, std::vector<int>{1});
    EXPECT_EQ(task_queue_create(0, nullptr), nullptr);
}

} // namespace
