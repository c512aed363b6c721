// RtpEarlyReportRTCPInstance; see rtp_rtcp.h.
#include "streaming/rtp_rtcp.h"

// Polled every 10 ms for at most 3 s: a stream that sends nothing by then
// gets its reports on the regular schedule only.
static const unsigned kCheckUs = 10000;
// 300 checks at 10000 µs each make the 3 s limit.
static const unsigned kMaxChecks = 300;

RtpEarlyReportRTCPInstance *RtpEarlyReportRTCPInstance::createNew(UsageEnvironment &env, Groupsock *RTCPgs,
                                                                  unsigned totSessionBW, unsigned char const *cname,
                                                                  RTPSink *sink)
{
    return new RtpEarlyReportRTCPInstance(env, RTCPgs, totSessionBW, cname, sink);
}

// The packet count is recorded at creation, so check can tell whether any packet has gone out
// since. With no sink, no check is ever scheduled.
RtpEarlyReportRTCPInstance::RtpEarlyReportRTCPInstance(UsageEnvironment &env, Groupsock *RTCPgs,
                                                       unsigned totSessionBW, unsigned char const *cname,
                                                       RTPSink *sink)
    : RTCPInstance(env, RTCPgs, totSessionBW, cname, sink), fWatched(sink),
      fPacketsAtStart(sink ? sink->packetCount() : 0)
{
    if (sink)
        fTask = envir().taskScheduler().scheduleDelayedTask(kCheckUs, check, this);
}

RtpEarlyReportRTCPInstance::~RtpEarlyReportRTCPInstance()
{
    // fTask is NULL whenever no check is pending.
    envir().taskScheduler().unscheduleDelayedTask(fTask);
}

void RtpEarlyReportRTCPInstance::check(void *clientData)
{
    RtpEarlyReportRTCPInstance *r = static_cast<RtpEarlyReportRTCPInstance *>(clientData);
    // The task that fired is already spent, so clearing it keeps the destructor from unscheduling
    // a stale token.
    r->fTask = NULL;
    if (r->fWatched->packetCount() != r->fPacketsAtStart) {
        r->sendReport();
        return;
    }
    // After kMaxChecks polls, no further poll is scheduled and fTask stays NULL.
    if (++r->fChecks < kMaxChecks)
        r->fTask = r->envir().taskScheduler().scheduleDelayedTask(kCheckUs, check, r);
}
