// The task queue (see task_queue.h): a ring of {function, argument} pairs
// under one mutex, with a condition the worker sleeps on.
#include "core/task_queue.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "core/log.h"

struct TaskQueue {
    struct Task {
        task_fn fn;
        void *arg;
    };
    std::mutex mutex;
    std::condition_variable cond;
    pthread_t worker{};
    bool stop = false;
    std::vector<Task> tasks; // the ring, capacity entries
    size_t head = 0;         // the next task to run
    size_t count = 0;
};

namespace {

void *taskQueueThrFxn(void *arg)
{
    TaskQueue *q = static_cast<TaskQueue *>(arg);
    std::unique_lock<std::mutex> g(q->mutex);
    for (;;) {
        q->cond.wait(g, [q] { return q->stop || q->count > 0; });
        if (q->stop)
            return nullptr;
        TaskQueue::Task t = q->tasks[q->head];
        q->head = (q->head + 1) % q->tasks.size();
        q->count--;
        // A task may add tasks, or take long: the queue stays open to others.
        g.unlock();
        t.fn(t.arg);
        g.lock();
    }
}

} // namespace

TaskQueue *task_queue_create(int capacity, const pthread_attr_t *attrs)
{
    if (capacity < 1)
        return nullptr;
    TaskQueue *q = new (std::nothrow) TaskQueue;
    if (!q)
        return nullptr;
    q->tasks.resize(size_t(capacity));
    if (pthread_create(&q->worker, attrs, taskQueueThrFxn, q) != 0) {
        log_printf("failed to create thread\n");
        delete q;
        return nullptr;
    }
    return q;
}

int task_queue_add(TaskQueue *q, task_fn fn, void *arg)
{
    if (!q || !fn)
        return -1;
    {
        std::lock_guard<std::mutex> g(q->mutex);
        if (q->count == q->tasks.size()) {
            log_printf("no free tasks\n");
            return -1;
        }
        q->tasks[(q->head + q->count) % q->tasks.size()] = {fn, arg};
        q->count++;
    }
    q->cond.notify_one();
    return 0;
}

void task_queue_destroy(TaskQueue *q)
{
    if (!q)
        return;
    {
        std::lock_guard<std::mutex> g(q->mutex);
        q->stop = true;
    }
    q->cond.notify_one();
    pthread_join(q->worker, nullptr);
    delete q;
}
