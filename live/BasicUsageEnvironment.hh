// The concrete scheduler (epoll-based, with a wake-up eventfd so that event
// triggers from other threads are handled at once) and the concrete
// environment, whose log stream is stderr.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "live/UsageEnvironment.hh"

class BasicTaskScheduler : public TaskScheduler {
public:
    // maxSchedulerGranularity: the longest the loop sleeps between tests of
    // its watch byte, in microseconds (10000 by default).
    static BasicTaskScheduler *createNew(unsigned maxSchedulerGranularity = 10000);
    ~BasicTaskScheduler() override;

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc *proc, void *clientData) override;
    void unscheduleDelayedTask(TaskToken &prevTask) override;
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc *handlerProc,
                               void *clientData) override;
    void moveSocketHandling(int oldSocketNum, int newSocketNum) override;
    void doEventLoop(char volatile *watchVariable = NULL) override;
    EventTriggerId createEventTrigger(TaskFunc *eventHandlerProc) override;
    void deleteEventTrigger(EventTriggerId eventTriggerId) override;
    void triggerEvent(EventTriggerId eventTriggerId, void *clientData = NULL) override;

    // One pass of the loop: waits at most maxDelayTime µs (0: the
    // granularity), then runs ready sockets, fired triggers and due tasks.
    void SingleStep(unsigned maxDelayTime = 0);

private:
    explicit BasicTaskScheduler(unsigned maxSchedulerGranularity);

    struct Task {
        TaskFunc *proc;
        void *clientData;
    };
    struct Handler {
        int conditions;
        BackgroundHandlerProc *proc;
        void *clientData;
    };
    struct Trigger {
        TaskFunc *proc = nullptr;
        std::atomic<void *> clientData{nullptr};
    };

    // Registers, changes or drops sock in the epoll set to match conditions.
    void watchSocket(int sock, int conditions);

    unsigned fGranularity;
    int fEpollFd = -1;
    int fWakeFd = -1;
    uint64_t fNextTaskId = 1;
    // Due time (monotonic µs) and id -> task; the id is the token.
    std::map<std::pair<int64_t, uint64_t>, Task> fTasks;
    std::map<uint64_t, int64_t> fTaskDue;
    // Socket -> handler.  Only sockets with a handler are in the epoll set;
    // a socket closed without being dropped leaves the set by itself and
    // its stale entry here is replaced when the number is used again.
    std::unordered_map<int, Handler> fHandlers;
    Trigger fTriggers[32];
    std::atomic<u_int32_t> fFiredMask{0};
    u_int32_t fUsedMask = 0;
};

class BasicUsageEnvironment : public UsageEnvironment {
public:
    static BasicUsageEnvironment *createNew(TaskScheduler &taskScheduler);

    MsgString getResultMsg() const override;
    void setResultMsg(MsgString msg) override;
    void setResultMsg(MsgString msg1, MsgString msg2) override;
    void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) override;
    void setResultErrMsg(MsgString msg, int err = 0) override;
    void appendToResultMsg(MsgString msg) override;
    void reportBackgroundError() override;
    int getErrno() const override;

    UsageEnvironment &operator<<(char const *str) override;
    UsageEnvironment &operator<<(int i) override;
    UsageEnvironment &operator<<(unsigned u) override;
    UsageEnvironment &operator<<(double d) override;
    UsageEnvironment &operator<<(void *p) override;

protected:
    explicit BasicUsageEnvironment(TaskScheduler &taskScheduler) : UsageEnvironment(taskScheduler) {}

private:
    std::string fResultMsg;
};
