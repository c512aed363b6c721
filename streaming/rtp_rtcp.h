// The RTCP instance of the on-demand tracks: the library's, plus one sender
// report as soon as the client's first RTP packet is out.
//
// A player can place a stream on the common wall clock (and so line up
// audio with video) only from a sender report; the regular schedule sends
// the first one seconds after PLAY.  Until then players guess that the
// tracks' first packets were captured together; a new H.264 client starts
// at the latest key frame, so the guess is wrong, and players shift one
// track when the report arrives (ffmpeg logs non-monotonic timestamps).
// Created by the subsessions of rtp_subsessions.cpp through createRTCP.
#pragma once

#include "live/RTCP.hh"

class RtpEarlyReportRTCPInstance : public RTCPInstance {
public:
    static RtpEarlyReportRTCPInstance *createNew(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW,
                                                 unsigned char const *cname, RTPSink *sink);

protected:
    RtpEarlyReportRTCPInstance(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW,
                               unsigned char const *cname, RTPSink *sink);
    ~RtpEarlyReportRTCPInstance() override;

private:
    static void check(void *clientData);
    RTPSink *fWatched;
    unsigned fPacketsAtStart;
    unsigned fChecks = 0;
    TaskToken fTask = NULL;
};
