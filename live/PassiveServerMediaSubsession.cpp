// PassiveServerMediaSubsession: SDP and SETUP answers for a multicast track.
#include "live/PassiveServerMediaSubsession.hh"
#include "live/GroupsockHelper.hh"
#include "live/MultiFramedRTPSink.hh"

#include <arpa/inet.h>
#include <cstdio>

PassiveServerMediaSubsession *PassiveServerMediaSubsession::createNew(RTPSink &rtpSink, RTCPInstance *rtcpInstance)
{
    return new PassiveServerMediaSubsession(rtpSink, rtcpInstance);
}

PassiveServerMediaSubsession::PassiveServerMediaSubsession(RTPSink &rtpSink, RTCPInstance *rtcpInstance)
    : ServerMediaSubsession(rtpSink.envir()), fRTPSink(rtpSink), fRTCPInstance(rtcpInstance)
{
}

char const *PassiveServerMediaSubsession::sdpLines()
{
    Groupsock const &gs = fRTPSink.groupsockBeingUsed();
    char addr[INET_ADDRSTRLEN];
    struct in_addr group = gs.groupAddress();
    inet_ntop(AF_INET, &group, addr, sizeof addr);
    unsigned port = ntohs(gs.destPort().num());
    unsigned bw = fRTPSink.estimatedBitrate();
    if (bw == 0)
        bw = 500;
    char const *aux = fRTPSink.auxSDPLine();
    if (aux != NULL)
        fLastAuxSDPLine = aux;
    char *rtpmap = fRTPSink.rtpmapLine();
    char buf[512];
    // The TTL belongs to a multicast address only (RFC 4566 section 5.7).
    char ttl[8] = "";
    if (gs.isMulticast())
        snprintf(ttl, sizeof ttl, "/%u", gs.ttl());
    snprintf(buf, sizeof buf, "m=%s %u RTP/AVP %d\r\nc=IN IP4 %s%s\r\nb=AS:%u\r\n", fRTPSink.sdpMediaType(), port,
             fRTPSink.rtpPayloadType(), addr, ttl, bw);
    fSDPLines = buf;
    fSDPLines += rtpmap;
    delete[] rtpmap;
    fSDPLines += fLastAuxSDPLine;
    fSDPLines += "a=control:";
    fSDPLines += trackId();
    fSDPLines += "\r\n";
    return fSDPLines.c_str();
}

Boolean PassiveServerMediaSubsession::sourceAddress(struct in_addr &address)
{
    struct in_addr a = live_source_address_toward(fRTPSink.groupsockBeingUsed().groupAddress());
    if (a.s_addr == 0)
        return False;
    address = a;
    return True;
}

void PassiveServerMediaSubsession::getStreamParameters(unsigned, struct in_addr, Port const &, Port const &,
                                                       int tcpSocketNum, unsigned char, unsigned char,
                                                       struct in_addr &destinationAddress, u_int8_t &destinationTTL,
                                                       Boolean &isMulticast, Port &serverRTPPort,
                                                       Port &serverRTCPPort, void *&streamToken)
{
    streamToken = NULL;
    isMulticast = False;
    // Multicast media cannot be carried in one client's TCP connection.
    if (tcpSocketNum >= 0)
        return;
    Groupsock const &gs = fRTPSink.groupsockBeingUsed();
    isMulticast = True;
    destinationAddress = gs.groupAddress();
    destinationTTL = gs.ttl();
    serverRTPPort = gs.destPort();
    serverRTCPPort = fRTCPInstance && fRTCPInstance->RTCPgs() ? fRTCPInstance->RTCPgs()->destPort()
                                                              : Port((portNumBits)(ntohs(gs.destPort().num()) + 1));
    streamToken = this;  // any non-NULL token: nothing per client
}

Boolean PassiveServerMediaSubsession::startStream(unsigned, void *, TaskFunc *, void *, TrackStartedFunc *, void *,
                                                  unsigned short &rtpSeqNum, unsigned &rtpTimestamp)
{
    rtpSeqNum = fRTPSink.currentSeqNo();
    // The group hears a sender report right before the next packet: the
    // new receiver places the stream on the common clock from the start.
    if (fRTCPInstance != NULL)
        fRTCPInstance->sendReportBeforeNextPacket();
    // Never preset: the group's other receivers must not see a jump.
    struct timeval now;
    live_gettimeofday(&now);
    rtpTimestamp = fRTPSink.rtpTimestampAt(now);
    u_int32_t ts = rtpTimestamp;
    if (MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(&fRTPSink)) {
        packer->nextPacketStart(rtpSeqNum, ts);
        rtpTimestamp = ts;
    }
    // The group's packets do not wait for one receiver.
    return True;
}
