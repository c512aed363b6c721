// A task queue: one worker thread that runs queued functions in the order
// they were added, each outside the queue's lock, and sleeps while the queue
// is empty.  The queue holds a fixed number of tasks; adding to a full one
// is refused.  Destroying it stops the worker after the task it is running;
// tasks still queued are dropped without running.
#pragma once

#include <pthread.h>

struct TaskQueue;
typedef void (*task_fn)(void *arg);

// capacity >= 1; attrs may be NULL.  NULL when the worker cannot start
// ("failed to create thread") or capacity is not positive.
TaskQueue *task_queue_create(int capacity, const pthread_attr_t *attrs);
// 0, or -1 when the queue is full ("no free tasks") or fn is NULL.
int task_queue_add(TaskQueue *queue, task_fn fn, void *arg);
// Stops and joins the worker and frees the queue (NULL: nothing).  Not from
// a task of the same queue.
void task_queue_destroy(TaskQueue *queue);
