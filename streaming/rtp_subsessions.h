// The on-demand tracks of the RTSP sessions: H.264 video, AAC and PCM audio
// and MPEG-TS over RTP, each over one stream id in one StreamMode.  The
// library calls them when a client describes or sets up a session; each
// makes a StreamDeviceSource and the matching RTP sink.  Built by the
// "rtp" thread (rtp_server.cpp) into the server's sessions.
#pragma once

#include <string>

#include "live/OnDemandServerMediaSubsession.hh"

#define RTP_INITIAL_SERVER_PORT 6970

class H264VideoFrameServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static H264VideoFrameServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                          Boolean reuseFirstSource);

protected:
    H264VideoFrameServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);

    Boolean describesWithoutSource(unsigned &estBitrate) override;
    char const *getAuxSDPLine(RTPSink *rtpSink, FramedSource *inputSource) override;
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    void closeStreamSource(FramedSource *inputSource) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;

private:
    int fStreamId, fMode;
    std::string fAuxSDPLine; // the line of the last description
};

// The fmtp line that describes H.264 stream streamId without starting it:
// with the parameter sets of its newest keyframe while it runs (or one
// captured within the last second), else with those last seen under the
// same encoder settings, else with the packetisation mode alone (players
// then take the parameter sets from the stream, which starts at a keyframe
// that carries them).
std::string rtp_h264_describe_line(int streamId, unsigned payloadType);

class ADTSAudioServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static ADTSAudioServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                     Boolean reuseFirstSource);

protected:
    ADTSAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);
    Boolean describesWithoutSource(unsigned &estBitrate) override;
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;

private:
    int fStreamId, fMode;
};

class PCMAudioServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    static PCMAudioServerMediaSubsession *createNew(UsageEnvironment &env, int streamId, int mode,
                                                    Boolean reuseFirstSource);

protected:
    PCMAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode, Boolean reuseFirstSource);
    Boolean describesWithoutSource(unsigned &estBitrate) override;
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;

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
    Boolean describesWithoutSource(unsigned &estBitrate) override;
    FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) override;
    RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource *inputSource) override;

private:
    int fStreamId, fMode;
};
