// The on-demand tracks of the RTSP sessions: H.264 video, AAC and PCM audio
// and MPEG-TS over RTP, each over one stream id in one StreamMode.  The
// library calls them when a client describes or sets up a session; each
// makes a StreamDeviceSource and the matching RTP sink.  Built by the
// "rtp" thread (rtp_server.cpp) into the server's sessions.
#pragma once

#include <mutex>
#include <string>

#include "live/OnDemandServerMediaSubsession.hh"

#define RTP_INITIAL_SERVER_PORT 6970

class H264VideoFrameServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static H264VideoFrameServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                          Boolean reuseFirstSource);
    // How long a description waits for the stream's SPS and PPS before it
    // answers without them (tests shorten it).
    static unsigned auxWaitMs;

protected:
    H264VideoFrameServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);
    ~H264VideoFrameServerMediaSubsession() override;

    char const *getAuxSDPLine(RTPSink *rtpSink, FramedSource *inputSource) override;
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;
    RTCPInstance *createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink) override;

private:
    static void afterPlayingDummy(void *clientData);
    static void checkForAuxSDPLine(void *clientData);
    void checkForAuxSDPLine1();

    int fStreamId, fMode;
    char *fAuxSDPLine = nullptr;
    char volatile fDoneFlag = 0;
    RTPSink *fDummyRTPSink = nullptr;
    std::mutex fMutex; // the dummy sink and the line
    unsigned fChecks = 0;
};

class ADTSAudioServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static ADTSAudioServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                     Boolean reuseFirstSource);

protected:
    ADTSAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;
    RTCPInstance *createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink) override;

private:
    int fStreamId, fMode;
};

class PCMAudioServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static PCMAudioServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                    Boolean reuseFirstSource);

protected:
    PCMAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;
    RTCPInstance *createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink) override;

private:
    int fStreamId, fMode;
};

class MPEG2TransportStreamServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static MPEG2TransportStreamServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                                Boolean reuseFirstSource);

protected:
    MPEG2TransportStreamServerMediaSubsession(UsageEnvironment &env, int streamId, int mode,
                                              Boolean reuseFirstSource);
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;
    RTCPInstance *createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink) override;

private:
    int fStreamId, fMode;
};
