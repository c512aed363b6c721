// The concrete environment: the result message of the last failed call and
// a log stream on stderr.  Also the library's wall clock hook.
#include "live/BasicUsageEnvironment.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

static std::atomic<LiveWallClockFunc> g_wall_clock{nullptr};

void live_set_wall_clock(LiveWallClockFunc fn)
{
    g_wall_clock.store(fn);
}

int live_gettimeofday(struct timeval *tv)
{
    // An installed hook answers in place of the system clock; with none set, CLOCK_REALTIME is
    // read and its nanoseconds cut to microseconds, so 1,500,999 ns gives 1500 µs.
    LiveWallClockFunc fn = g_wall_clock.load();
    if (fn)
        return fn(tv);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

int64_t live_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds folded into one microsecond count, e.g. 3 s and 2,500 ns give
    // 3,000,002; the scheduler's due times are measured on this clock, so changes to the wall
    // clock do not move them.
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

UsageEnvironment::~UsageEnvironment() {}

Boolean UsageEnvironment::reclaim()
{
    // The environment deletes itself only when both private pointers are null; after True the
    // caller must not touch it again.
    if (liveMediaPriv == nullptr && groupsockPriv == nullptr) {
        delete this;
        return True;
    }
    return False;
}

BasicUsageEnvironment *BasicUsageEnvironment::createNew(TaskScheduler &taskScheduler)
{
    return new BasicUsageEnvironment(taskScheduler);
}

UsageEnvironment::MsgString BasicUsageEnvironment::getResultMsg() const
{
    // The pointer lasts only until the next set or append changes the message.
    return fResultMsg.c_str();
}

void BasicUsageEnvironment::setResultMsg(MsgString msg)
{
    // A null message clears the result rather than being stored.
    fResultMsg = msg ? msg : "";
}

void BasicUsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2)
{
    setResultMsg(msg1);
    appendToResultMsg(msg2);
}

void BasicUsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3)
{
    setResultMsg(msg1, msg2);
    appendToResultMsg(msg3);
}

void BasicUsageEnvironment::setResultErrMsg(MsgString msg, int err)
{
    setResultMsg(msg);
    // Zero means the current errno; if that is zero too, nothing is appended.
    if (err == 0)
        err = errno;
    if (err != 0)
        appendToResultMsg(strerror(err));
}

void BasicUsageEnvironment::appendToResultMsg(MsgString msg)
{
    if (msg)
        fResultMsg += msg;
    // A result message is one line for a log; never let it grow unbounded.
    if (fResultMsg.size() > 1000)
        fResultMsg.resize(1000);
}

void BasicUsageEnvironment::reportBackgroundError()
{
    fprintf(stderr, "%s\n", fResultMsg.c_str());
}

int BasicUsageEnvironment::getErrno() const
{
    return errno;
}

UsageEnvironment &BasicUsageEnvironment::operator<<(char const *str)
{
    // A null string is written as "(NULL)" instead of being passed to fputs.
    fputs(str ? str : "(NULL)", stderr);
    return *this;
}

UsageEnvironment &BasicUsageEnvironment::operator<<(int i)
{
    fprintf(stderr, "%d", i);
    return *this;
}

UsageEnvironment &BasicUsageEnvironment::operator<<(unsigned u)
{
    fprintf(stderr, "%u", u);
    return *this;
}

UsageEnvironment &BasicUsageEnvironment::operator<<(double d)
{
    fprintf(stderr, "%f", d);
    return *this;
}

UsageEnvironment &BasicUsageEnvironment::operator<<(void *p)
{
    fprintf(stderr, "%p", p);
    return *this;
}
