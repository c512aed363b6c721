// OnDemandServerMediaSubsession: a track whose source and RTP sink are made
// when a client sets it up.  With reuseFirstSource, the first client's
// source and sink serve every later client too (their addresses are added
// as further destinations), and the stream ends when the last client goes.
// Server ports are taken in even/odd pairs from initialPortNum upwards.
// Each client's RTCP receiver reports are routed to that client's liveness
// handler.  Subclasses say how to make the source and the sink.
#pragma once

#include <map>
#include <string>
#include "live/FramedSource.hh"
#include "live/RTCP.hh"
#include "live/RTPSink.hh"
#include "live/ServerMediaSession.hh"

class OnDemandStreamState;

class OnDemandServerMediaSubsession : public ServerMediaSubsession {
public:
    char const *sdpLines() override;
    void getStreamParameters(unsigned clientSessionId, struct in_addr clientAddress, Port const &clientRTPPort,
                             Port const &clientRTCPPort, int tcpSocketNum, unsigned char rtpChannelId,
                             unsigned char rtcpChannelId, struct in_addr &destinationAddress,
                             u_int8_t &destinationTTL, Boolean &isMulticast, Port &serverRTPPort,
                             Port &serverRTCPPort, void *&streamToken) override;
    Boolean startStream(unsigned clientSessionId, void *streamToken, TaskFunc *rtcpRRHandler,
                        void *rtcpRRHandlerClientData, TrackStartedFunc *started, void *startedData,
                        unsigned short &rtpSeqNum, unsigned &rtpTimestamp) override;
    void pauseStream(unsigned clientSessionId, void *streamToken) override;
    void deleteStream(unsigned clientSessionId, void *&streamToken) override;

protected:
    OnDemandServerMediaSubsession(UsageEnvironment &env, Boolean reuseFirstSource,
                                  portNumBits initialPortNum = 6970, Boolean multiplexRTCPWithRTP = False);
    ~OnDemandServerMediaSubsession() override;

    // The fmtp line of the sink; the default asks the sink directly.
    // inputSource is NULL for a track described without a source.
    virtual char const *getAuxSDPLine(RTPSink *rtpSink, FramedSource *inputSource);
    // A track whose sink needs no source to be described returns True with
    // its bit-rate estimate (kbit/s): a description then makes no source, so
    // starts nothing, and is made afresh each time, following what the
    // track's getAuxSDPLine reports now.
    virtual Boolean describesWithoutSource(unsigned &estBitrate);
    // clientSessionId 0: the source is made only to describe the stream
    // (sdpLines) and closed right after.
    virtual FramedSource *createNewStreamSource(unsigned clientSessionId, unsigned &estBitrate) = 0;
    virtual RTPSink *createNewRTPSink(Groupsock *rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                                      FramedSource *inputSource) = 0;
    virtual void closeStreamSource(FramedSource *inputSource);
    virtual RTCPInstance *createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                                     RTPSink *sink);

    Boolean fReuseFirstSource;
    portNumBits fInitialPortNum;
    Boolean fMultiplexRTCPWithRTP;
    void *fLastStreamToken = nullptr;

private:
    friend class OnDemandStreamState;
    std::string sdpLinesFor(RTPSink *rtpSink, unsigned estBitrate, char const *aux);

    struct Destinations {
        bool tcp;
        struct in_addr addr;
        Port rtpPort, rtcpPort;
        int tcpSocketNum;
        unsigned char rtpChannelId, rtcpChannelId;
    };
    std::map<unsigned, Destinations> fDestinations;  // by client session id
    std::string fSDPLines;           // kept once complete
    std::string fTransientSDPLines;  // an answer that is not kept
    std::string fCNAME;
    Groupsock *fDescribeGroupsock = nullptr; // of the describing sink
    RTPSink *fDescribeSink = nullptr;        // never plays
};
