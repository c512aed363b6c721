// The event loop of the streaming library: delayed tasks ordered by a
// monotonic due time, socket handlers waited for with epoll(7), and up to 32
// event triggers that other threads fire through an atomic bit mask plus an
// eventfd that cuts the wait short.
//
// epoll keeps the interest set in the kernel, so a pass costs in proportion
// to the sockets that are ready, not to every connection the server holds
// (with hundreds of RTSP clients, re-polling every socket on each pass was
// a large part of the loop's time).
//
// Handlers may add or remove tasks, handlers and triggers, and may run the
// loop again (a nested doEventLoop), so every pass works from a snapshot and
// looks each entry up again before calling it.
#include "live/BasicUsageEnvironment.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

TaskScheduler::~TaskScheduler() {}

void TaskScheduler::rescheduleDelayedTask(TaskToken &task, int64_t microseconds, TaskFunc *proc, void *clientData)
{
    unscheduleDelayedTask(task);
    task = scheduleDelayedTask(microseconds, proc, clientData);
}

void TaskScheduler::internalError()
{
    abort();
}

BasicTaskScheduler *BasicTaskScheduler::createNew(unsigned maxSchedulerGranularity)
{
    return new BasicTaskScheduler(maxSchedulerGranularity);
}

BasicTaskScheduler::BasicTaskScheduler(unsigned maxSchedulerGranularity)
    : fGranularity(maxSchedulerGranularity == 0 ? 10000 : maxSchedulerGranularity)
{
    fEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (fEpollFd < 0)
        perror("epoll_create1");
    fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fEpollFd >= 0 && fWakeFd >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fWakeFd;
        epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fWakeFd, &ev);
    }
}

BasicTaskScheduler::~BasicTaskScheduler()
{
    if (fWakeFd >= 0)
        close(fWakeFd);
    if (fEpollFd >= 0)
        close(fEpollFd);
}

void BasicTaskScheduler::watchSocket(int sock, int conditions)
{
    if (fEpollFd < 0)
        return;
    if (conditions == 0) {
        // ENOENT/EBADF: already gone with its close.
        epoll_ctl(fEpollFd, EPOLL_CTL_DEL, sock, NULL);
        return;
    }
    struct epoll_event ev = {};
    if (conditions & SOCKET_READABLE)
        ev.events |= EPOLLIN;
    if (conditions & SOCKET_WRITABLE)
        ev.events |= EPOLLOUT;
    ev.data.fd = sock;
    // MOD first: the usual change is to a socket already watched.  ENOENT
    // means it is new, or its number was closed and reused.
    if (epoll_ctl(fEpollFd, EPOLL_CTL_MOD, sock, &ev) != 0 && errno == ENOENT)
        epoll_ctl(fEpollFd, EPOLL_CTL_ADD, sock, &ev);
}

TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc *proc, void *clientData)
{
    if (microseconds < 0)
        microseconds = 0;
    uint64_t id = fNextTaskId++;
    int64_t due = live_monotonic_us() + microseconds;
    fTasks[{due, id}] = Task{proc, clientData};
    fTaskDue[id] = due;
    return (TaskToken)(uintptr_t)id;
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken &prevTask)
{
    uint64_t id = (uint64_t)(uintptr_t)prevTask;
    prevTask = NULL;
    auto it = fTaskDue.find(id);
    if (it == fTaskDue.end())
        return;
    fTasks.erase({it->second, id});
    fTaskDue.erase(it);
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc *handlerProc,
                                               void *clientData)
{
    if (socketNum < 0)
        return;
    if (conditionSet == 0 || handlerProc == NULL) {
        if (fHandlers.erase(socketNum))
            watchSocket(socketNum, 0);
        return;
    }
    fHandlers[socketNum] = Handler{conditionSet, handlerProc, clientData};
    watchSocket(socketNum, conditionSet);
}

void BasicTaskScheduler::moveSocketHandling(int oldSocketNum, int newSocketNum)
{
    auto it = fHandlers.find(oldSocketNum);
    if (it == fHandlers.end() || newSocketNum < 0)
        return;
    Handler h = it->second;
    fHandlers.erase(it);
    watchSocket(oldSocketNum, 0);
    fHandlers[newSocketNum] = h;
    watchSocket(newSocketNum, h.conditions);
}

void BasicTaskScheduler::doEventLoop(char volatile *watchVariable)
{
    // Other threads set the watch byte to stop the loop: an acquire load,
    // paired with their release store.
    while (watchVariable == NULL || __atomic_load_n(watchVariable, __ATOMIC_ACQUIRE) == 0)
        SingleStep();
}

EventTriggerId BasicTaskScheduler::createEventTrigger(TaskFunc *eventHandlerProc)
{
    for (int i = 0; i < 32; i++) {
        u_int32_t bit = (u_int32_t)1 << i;
        if (fUsedMask & bit)
            continue;
        fUsedMask |= bit;
        fTriggers[i].proc = eventHandlerProc;
        fTriggers[i].clientData.store(nullptr);
        fFiredMask.fetch_and(~bit);
        return bit;
    }
    return 0;
}

void BasicTaskScheduler::deleteEventTrigger(EventTriggerId eventTriggerId)
{
    fUsedMask &= ~eventTriggerId;
    fFiredMask.fetch_and(~eventTriggerId);
    for (int i = 0; i < 32; i++) {
        if (eventTriggerId & ((u_int32_t)1 << i)) {
            fTriggers[i].proc = nullptr;
            fTriggers[i].clientData.store(nullptr);
        }
    }
}

void BasicTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void *clientData)
{
    // Only a single-bit id names a trigger; the client data is published
    // before the bit so the loop never sees the bit with stale data.
    if (eventTriggerId == 0 || (eventTriggerId & (eventTriggerId - 1)) != 0)
        return;
    int i = __builtin_ctz(eventTriggerId);
    fTriggers[i].clientData.store(clientData);
    fFiredMask.fetch_or(eventTriggerId);
    if (fWakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(fWakeFd, &one, sizeof one);
        (void)r;
    }
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTime)
{
    int64_t timeout = fGranularity;
    if (maxDelayTime > 0 && maxDelayTime < timeout)
        timeout = maxDelayTime;
    if (!fTasks.empty()) {
        int64_t wait = fTasks.begin()->first.first - live_monotonic_us();
        if (wait < timeout)
            timeout = wait < 0 ? 0 : wait;
    }
    if (fFiredMask.load() != 0)
        timeout = 0;

    struct epoll_event evs[256];
    int n = -1;
    if (fEpollFd >= 0) {
        n = epoll_wait(fEpollFd, evs, 256, (int)((timeout + 999) / 1000));
        if (n < 0 && errno != EINTR)
            perror("epoll_wait");
    } else {
        // No epoll set (out of descriptors at creation): still keep time
        // for tasks and triggers rather than spin.
        usleep((useconds_t)timeout);
    }

    // A handler may drop or replace any other socket's handler, so each is
    // looked up again just before it is called.
    for (int e = 0; e < n; e++) {
        int fd = evs[e].data.fd;
        uint32_t got = evs[e].events;
        if (fd == fWakeFd) {
            uint64_t v;
            ssize_t r = read(fWakeFd, &v, sizeof v);
            (void)r;
            continue;
        }
        auto it = fHandlers.find(fd);
        if (it == fHandlers.end()) {
            // Reported in this batch but dropped by an earlier handler.
            continue;
        }
        Handler h = it->second;
        int mask = 0;
        if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (h.conditions & SOCKET_READABLE))
            mask |= SOCKET_READABLE;
        if ((got & (EPOLLOUT | EPOLLERR)) && (h.conditions & SOCKET_WRITABLE))
            mask |= SOCKET_WRITABLE;
        if ((got & EPOLLERR) && (h.conditions & SOCKET_EXCEPTION))
            mask |= SOCKET_EXCEPTION;
        if (mask == 0) {
            // Hang-up or error on a socket watched only for writing, or
            // only for exceptions: stop watching it, or the loop would spin
            // on a level-triggered condition nobody reads.
            if (got & (EPOLLHUP | EPOLLERR))
                watchSocket(fd, 0);
            continue;
        }
        h.proc(h.clientData, mask);
    }

    u_int32_t fired = fFiredMask.exchange(0);
    fired &= fUsedMask;
    for (int i = 0; fired != 0 && i < 32; i++) {
        u_int32_t bit = (u_int32_t)1 << i;
        if (!(fired & bit))
            continue;
        fired &= ~bit;
        TaskFunc *proc = fTriggers[i].proc;
        if (proc && (fUsedMask & bit))
            proc(fTriggers[i].clientData.load());
    }

    // Only tasks due now and already scheduled run in this pass, so a task
    // that schedules itself with delay 0 cannot starve the sockets.
    int64_t now = live_monotonic_us();
    std::vector<uint64_t> due;
    for (auto &t : fTasks) {
        if (t.first.first > now)
            break;
        due.push_back(t.first.second);
    }
    for (uint64_t id : due) {
        auto d = fTaskDue.find(id);
        if (d == fTaskDue.end())
            continue;
        auto t = fTasks.find({d->second, id});
        Task task = t->second;
        fTasks.erase(t);
        fTaskDue.erase(d);
        task.proc(task.clientData);
    }
}
