// PassiveServerMediaSubsession: a track that is already being sent to a
// multicast group by an RTP sink the application runs.  SETUP only tells
// the client where the group is; PLAY and TEARDOWN change nothing on the
// wire.  The SDP follows the group the sink sends to now, so moving the
// group needs no new session.
#pragma once

#include <string>
#include "live/RTCP.hh"
#include "live/RTPSink.hh"
#include "live/ServerMediaSession.hh"

class PassiveServerMediaSubsession : public ServerMediaSubsession {
public:
    static PassiveServerMediaSubsession *createNew(RTPSink &rtpSink, RTCPInstance *rtcpInstance = NULL);

    char const *sdpLines() override;
    // Where the routing table sends the group's packets from.
    Boolean sourceAddress(struct in_addr &address) override;
    void getStreamParameters(unsigned clientSessionId, struct in_addr clientAddress, Port const &clientRTPPort,
                             Port const &clientRTCPPort, int tcpSocketNum, unsigned char rtpChannelId,
                             unsigned char rtcpChannelId, struct in_addr &destinationAddress,
                             u_int8_t &destinationTTL, Boolean &isMulticast, Port &serverRTPPort,
                             Port &serverRTCPPort, void *&streamToken) override;
    Boolean startStream(unsigned clientSessionId, void *streamToken, TaskFunc *rtcpRRHandler,
                        void *rtcpRRHandlerClientData, TrackStartedFunc *started, void *startedData,
                        unsigned short &rtpSeqNum, unsigned &rtpTimestamp) override;

protected:
    PassiveServerMediaSubsession(RTPSink &rtpSink, RTCPInstance *rtcpInstance);

private:
    RTPSink &fRTPSink;
    RTCPInstance *fRTCPInstance;
    std::string fSDPLines;
    std::string fLastAuxSDPLine;  // kept: the sink knows it only while playing
};
