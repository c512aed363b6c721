// RTCPInstance: the RTCP side of one RTP sink (RFC 3550 section 6).  It sends
// a compound packet of a sender report (or an empty receiver report before
// any media went out) and an SDES CNAME at the RFC's randomised interval,
// and a BYE when it is closed.  It reads the receivers' reports on its own
// socket and on interleaved TCP channels; a report from a client calls that
// client's handler, which is how a streaming server knows the client lives.
#pragma once

#include <map>
#include <span>
#include <string>
#include "live/RTPSink.hh"

class RTPSource;

// One RTCP packet of a compound packet, as the parser hands it out.
struct LiveRtcpPacket {
    unsigned char packetType;  // 200 SR, 201 RR, 202 SDES, 203 BYE, 204 APP, ...
    unsigned char count;       // RC/SC field
    u_int32_t ssrc;            // the sender's SSRC (0 when the packet is too short for one)
    std::span<const uint8_t> body;  // after the 4-byte header
};

// Checks a compound RTCP packet (RFC 3550 section 6.1 and appendix A.2:
// version 2, lengths that tile the datagram exactly, first packet SR or RR)
// and calls fn for each packet.  Returns the number of packets, or -1 when
// the datagram is not valid RTCP (no packet is reported then).
template <typename Fn> int live_parse_rtcp(std::span<const uint8_t> data, Fn fn);
int live_rtcp_validate(std::span<const uint8_t> data);
LiveRtcpPacket live_rtcp_packet_at(std::span<const uint8_t> data, size_t offset, size_t *next);

template <typename Fn> int live_parse_rtcp(std::span<const uint8_t> data, Fn fn)
{
    int n = live_rtcp_validate(data);
    if (n < 0)
        return -1;
    size_t off = 0;
    while (off < data.size()) {
        size_t next;
        LiveRtcpPacket p = live_rtcp_packet_at(data, off, &next);
        fn(p);
        off = next;
    }
    return n;
}

class RTCPInstance : public Medium {
public:
    // totSessionBW in kbit/s; cname is copied.  source must be NULL: this
    // library only sends media.
    static RTCPInstance *createNew(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW,
                                   unsigned char const *cname, RTPSink *sink, RTPSource *source,
                                   Boolean isSSMTransmitter = False);

    Boolean isRTCPInstance() const override;

    // Handler for receiver reports from anyone.
    void setRRHandler(TaskFunc *handlerTask, void *clientData);
    // Handlers for receiver reports from one client: by UDP address and port,
    // or by interleaved TCP socket and channel.
    void setSpecificRRHandler(struct in_addr fromAddress, Port fromPort, TaskFunc *handlerTask, void *clientData);
    void unsetSpecificRRHandler(struct in_addr fromAddress, Port fromPort);
    void setSpecificRRHandler(int tcpSocketNum, unsigned char channelId, TaskFunc *handlerTask, void *clientData);
    void unsetSpecificRRHandler(int tcpSocketNum, unsigned char channelId);
    void setByeHandler(TaskFunc *handlerTask, void *clientData);

    void setStreamSocket(int sockNum, unsigned char streamChannelId);
    void addStreamSocket(int sockNum, unsigned char streamChannelId);
    void removeStreamSocket(int sockNum, unsigned char streamChannelId);

    Groupsock *RTCPgs() const { return fRTCPInterface.gs(); }
    RTPSink *sink() const { return fSink; }
    unsigned numReportsReceived() const { return fNumReportsReceived; }

    // Builds the compound report now (exposed for tests).  Returns its size.
    // forceSR makes it a sender report even before any packet went out
    // (the sink's timestamps must be tied to its clock by then).
    unsigned buildReport(unsigned char *buf, unsigned bufSize, Boolean bye, Boolean forceSR = False);
    void sendReport(Boolean forceSR = False);
    void sendBYE();
    // A receiver was just added: a sender report goes to every receiver
    // right before the sink's next packet, so that the new one can place
    // that packet, and all after it, on the common clock at once (players
    // line up a session's tracks only from sender reports, and a receiver
    // that has none yet guesses from RTP-Info alone).
    void sendReportBeforeNextPacket();

protected:
    RTCPInstance(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                 RTPSink *sink);
    ~RTCPInstance() override;

private:
    static void incomingReportHandler(void *clientData, int mask);
    void incomingReportHandler1();
    void processIncomingReport(std::span<const uint8_t> pkt, struct sockaddr_in const &from, int tcpSocketNum,
                               unsigned char tcpChannel);
    static void onExpire(void *clientData);
    static void beforeNextPacket(void *clientData);
    void schedule(Boolean initial);

    struct Handler {
        TaskFunc *proc;
        void *clientData;
    };

    RTPInterface fRTCPInterface;
    unsigned fTotSessionBW;
    std::string fCNAME;
    RTPSink *fSink;
    TaskToken fReportTask = NULL;
    Handler fRRHandler = {nullptr, nullptr};
    Handler fByeHandler = {nullptr, nullptr};
    // Keys: (address, port) for UDP, (-1 - socket, channel) for TCP.
    std::map<std::pair<long long, unsigned>, Handler> fSpecific;
    unsigned fNumReportsReceived = 0;
    unsigned fLastSentPacketCount = 0;
};
