// Medium's bookkeeping: a unique name per object and the pending task that
// must not outlive it.
#include "live/Media.hh"

#include <atomic>
#include <cstdio>

static std::atomic<unsigned> g_medium_counter{0};

Medium::Medium(UsageEnvironment &env) : fEnviron(env)
{
    snprintf(fMediumName, sizeof fMediumName, "liveMedia%u", g_medium_counter.fetch_add(1));
}

Medium::~Medium()
{
    // A task left behind would call into freed memory.
    envir().taskScheduler().unscheduleDelayedTask(fNextTask);
}

void Medium::close(Medium *medium)
{
    delete medium;
}

Boolean Medium::isSource() const { return False; }
Boolean Medium::isSink() const { return False; }
Boolean Medium::isRTCPInstance() const { return False; }
Boolean Medium::isRTSPServer() const { return False; }
Boolean Medium::isServerMediaSession() const { return False; }
