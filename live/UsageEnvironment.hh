// The abstract environment and task scheduler every object of the streaming
// library is created in.  An environment carries the result message of the
// last failed call and a log stream; its scheduler runs delayed tasks,
// socket handlers and event triggers in one thread (the "event loop").
//
// Only TaskScheduler::triggerEvent may be called from another thread; every
// other call belongs to the thread that runs doEventLoop.
#pragma once

#include <atomic>
#include "live/Boolean.hh"

typedef void TaskFunc(void *clientData);
typedef void *TaskToken;
typedef u_int32_t EventTriggerId;

#define SOCKET_READABLE (1 << 1)
#define SOCKET_WRITABLE (1 << 2)
#define SOCKET_EXCEPTION (1 << 3)

class TaskScheduler {
public:
    virtual ~TaskScheduler();

    // Runs proc(clientData) once, microseconds from now (0: at the next pass).
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc *proc, void *clientData) = 0;
    // Cancels a pending task (a stale or NULL token is harmless) and clears it.
    virtual void unscheduleDelayedTask(TaskToken &prevTask) = 0;
    virtual void rescheduleDelayedTask(TaskToken &task, int64_t microseconds, TaskFunc *proc, void *clientData);

    typedef void BackgroundHandlerProc(void *clientData, int mask);
    // conditionSet 0 removes the handler.
    virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc *handlerProc,
                                       void *clientData) = 0;
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, NULL, NULL); }
    void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc *handlerProc, void *clientData)
    {
        setBackgroundHandling(socketNum, SOCKET_READABLE, handlerProc, clientData);
    }
    void turnOffBackgroundReadHandling(int socketNum) { disableBackgroundHandling(socketNum); }
    virtual void moveSocketHandling(int oldSocketNum, int newSocketNum) = 0;

    // Runs the loop until *watchVariable becomes non-zero (forever when NULL).
    // The watch byte is tested at least once per scheduler granularity, so a
    // byte written by another thread without a lock is seen promptly.  The
    // loop may be entered again from inside a handler.
    virtual void doEventLoop(char volatile *watchVariable = NULL) = 0;

    // Event triggers: at most 32 per scheduler.  triggerEvent is safe from any
    // thread; triggers fired again before the handler runs are coalesced into
    // one call that sees the latest client data.  Returns 0 when none is free.
    virtual EventTriggerId createEventTrigger(TaskFunc *eventHandlerProc) = 0;
    virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
    virtual void triggerEvent(EventTriggerId eventTriggerId, void *clientData = NULL) = 0;

    virtual void internalError();

protected:
    TaskScheduler() {}
};

class UsageEnvironment {
public:
    typedef char const *MsgString;

    // Deletes the environment when no library object refers to it any more.
    Boolean reclaim();
    TaskScheduler &taskScheduler() const { return fScheduler; }

    virtual MsgString getResultMsg() const = 0;
    virtual void setResultMsg(MsgString msg) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) = 0;
    virtual void setResultErrMsg(MsgString msg, int err = 0) = 0;
    virtual void appendToResultMsg(MsgString msg) = 0;
    virtual void reportBackgroundError() = 0;
    virtual int getErrno() const = 0;

    virtual UsageEnvironment &operator<<(char const *str) = 0;
    virtual UsageEnvironment &operator<<(int i) = 0;
    virtual UsageEnvironment &operator<<(unsigned u) = 0;
    virtual UsageEnvironment &operator<<(double d) = 0;
    virtual UsageEnvironment &operator<<(void *p) = 0;

    // Per-environment state of the library's own modules (opaque here).
    void *liveMediaPriv = nullptr;
    void *groupsockPriv = nullptr;

protected:
    explicit UsageEnvironment(TaskScheduler &scheduler) : fScheduler(scheduler) {}
    virtual ~UsageEnvironment();

private:
    TaskScheduler &fScheduler;
};
