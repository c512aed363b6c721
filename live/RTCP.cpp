// RTCPInstance: report scheduling, compound packet building and the parsing
// of incoming compound packets.  Incoming packets are outside bytes: every
// length is checked before use, and a datagram that is not valid RTCP as a
// whole is dropped.
#include "live/RTCP.hh"

#include <cmath>
#include <cstring>

#include "platform/bytes.h"

// Both the report buffer and the receive buffer have this size; with a CNAME of at most 255 bytes
// a full report needs 28 + 268 + 8 = 304 bytes, so buildReport never runs out of room when called
// from this file.
static const unsigned kMaxRtcpPacket = 1500;
static const unsigned kPtSR = 200, kPtRR = 201, kPtSDES = 202, kPtBYE = 203;

// Walks the compound packet header by header and returns how many packets tile it exactly. For
// example, a 36-byte datagram holding an SR with length field 6 (28 bytes) and an 8-byte BYE
// returns 2.
int live_rtcp_validate(std::span<const uint8_t> data)
{
    // Every RTCP packet is a whole number of 32-bit words, so a size that is not a multiple of 4
    // can never be tiled.
    if (data.size() < 4 || data.size() % 4 != 0)
        return -1;
    size_t off = 0;
    int n = 0;
    while (off < data.size()) {
        if (data.size() - off < 4)
            return -1;
        unsigned char b0 = data[off];
        if ((b0 >> 6) != 2)
            return -1;
        unsigned char pt = data[off + 1];
        // 192..223 is where RTCP packet types live; anything else is RTP or
        // garbage aimed at this port.
        if (pt < 192 || pt > 223)
            return -1;
        if (n == 0 && pt != kPtSR && pt != kPtRR)
            return -1;
        // The length field counts 32-bit words minus one: a field of 6 gives 6 * 4 + 4 = 28 bytes.
        size_t len = (size_t)bytes_rb16(&data[off + 2]) * 4 + 4;
        // Checking this before advancing is what lets live_rtcp_packet_at index the header and
        // body without any bounds checks of its own.
        if (len > data.size() - off)
            return -1;
        // Padding is allowed on the last packet only.
        if ((b0 & 0x20) && off + len != data.size())
            return -1;
        off += len;
        n++;
    }
    return n;
}

// Does no checking itself; it must only be given offsets from a datagram that live_rtcp_validate
// accepted, as live_parse_rtcp does.
LiveRtcpPacket live_rtcp_packet_at(std::span<const uint8_t> data, size_t offset, size_t *next)
{
    LiveRtcpPacket p;
    size_t len = (size_t)bytes_rb16(&data[offset + 2]) * 4 + 4;
    p.packetType = data[offset + 1];
    p.count = data[offset] & 0x1F;
    p.body = data.subspan(offset + 4, len - 4);
    // A packet whose length field is 0 has an empty body, so there is no SSRC to read.
    p.ssrc = p.body.size() >= 4 ? bytes_rb32(p.body.data()) : 0;
    *next = offset + len;
    return p;
}

RTCPInstance *RTCPInstance::createNew(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW,
                                      unsigned char const *cname, RTPSink *sink, RTPSource *source,
                                      Boolean isSSMTransmitter)
{
    // Only sending is implemented, so asking for a receiver fails with a result message and no
    // instance.
    if (source != NULL) {
        env.setResultMsg("RTCPInstance: receiving RTP is not supported");
        return NULL;
    }
    (void)isSSMTransmitter;
    return new RTCPInstance(env, RTCPgs, totSessionBW, cname, sink);
}

RTCPInstance::RTCPInstance(UsageEnvironment &env, Groupsock *RTCPgs, unsigned totSessionBW,
                           unsigned char const *cname, RTPSink *sink)
    : Medium(env), fRTCPInterface(this, RTCPgs), fTotSessionBW(totSessionBW),
      fCNAME(cname ? (char const *)cname : ""), fSink(sink)
{
    // An SDES item holds at most 255 bytes of text.
    if (fCNAME.size() > 255)
        fCNAME.resize(255);
    // Reading starts before the first report is scheduled, and schedule(True) uses the halved
    // first interval.
    fRTCPInterface.startNetworkReading(incomingReportHandler);
    schedule(True);
}

RTCPInstance::~RTCPInstance()
{
    // The timer is cancelled first so that onExpire cannot run on a destroyed instance. The sink's
    // before-next-packet hook is cleared only while it still points here, so a hook another
    // instance set is left alone.
    envir().taskScheduler().unscheduleDelayedTask(fReportTask);
    if (fSink != NULL && fSink->beforeNextPacketData() == this)
        fSink->callBeforeNextPacket(NULL, NULL);
    sendBYE();
    fRTCPInterface.stopNetworkReading();
}

Boolean RTCPInstance::isRTCPInstance() const { return True; }

void RTCPInstance::setRRHandler(TaskFunc *handlerTask, void *clientData)
{
    fRRHandler = Handler{handlerTask, clientData};
}

void RTCPInstance::setSpecificRRHandler(struct in_addr fromAddress, Port fromPort, TaskFunc *handlerTask,
                                        void *clientData)
{
    // A UDP key is the non-negative address with the raw port, compared against sin_port as
    // received. A TCP key is -1 - socket, which is negative, so the two kinds of key never
    // collide.
    fSpecific[{(long long)fromAddress.s_addr, fromPort.num()}] = Handler{handlerTask, clientData};
}

void RTCPInstance::unsetSpecificRRHandler(struct in_addr fromAddress, Port fromPort)
{
    fSpecific.erase({(long long)fromAddress.s_addr, fromPort.num()});
}

void RTCPInstance::setSpecificRRHandler(int tcpSocketNum, unsigned char channelId, TaskFunc *handlerTask,
                                        void *clientData)
{
    fSpecific[{-1LL - tcpSocketNum, channelId}] = Handler{handlerTask, clientData};
}

void RTCPInstance::unsetSpecificRRHandler(int tcpSocketNum, unsigned char channelId)
{
    fSpecific.erase({-1LL - tcpSocketNum, channelId});
}

void RTCPInstance::setByeHandler(TaskFunc *handlerTask, void *clientData)
{
    fByeHandler = Handler{handlerTask, clientData};
}

void RTCPInstance::setStreamSocket(int sockNum, unsigned char streamChannelId)
{
    fRTCPInterface.setStreamSocket(sockNum, streamChannelId);
}

void RTCPInstance::addStreamSocket(int sockNum, unsigned char streamChannelId)
{
    fRTCPInterface.addStreamSocket(sockNum, streamChannelId);
}

void RTCPInstance::removeStreamSocket(int sockNum, unsigned char streamChannelId)
{
    fRTCPInterface.removeStreamSocket(sockNum, streamChannelId);
}

void RTCPInstance::schedule(Boolean initial)
{
    // RFC 3550 section 6.3: with the few members of a streaming session the
    // minimum interval (5 s, halved for the first report) always wins;
    // randomised over [0.5, 1.5] and divided by e - 3/2 to compensate.
    double td = initial ? 2.5 : 5.0;
    // r is uniform over [0.5, 1.5) in steps of one millionth.
    double r = 0.5 + (live_random32() % 1000000) / 1000000.0;
    // Since e - 1.5 ≈ 1.218, later reports come 2.05 to 6.16 s apart, and the first one comes 1.03
    // to 3.08 s after creation.
    double t = td * r / (M_E - 1.5);
    // Cancelling first keeps at most one report timer pending, whoever calls this.
    envir().taskScheduler().unscheduleDelayedTask(fReportTask);
    fReportTask = envir().taskScheduler().scheduleDelayedTask((int64_t)(t * 1000000), onExpire, this);
}

void RTCPInstance::onExpire(void *clientData)
{
    RTCPInstance *r = (RTCPInstance *)clientData;
    // The task has already fired, so its token is cleared so that neither the destructor nor
    // schedule cancels a stale one.
    r->fReportTask = NULL;
    r->sendReport();
    r->schedule(False);
}

unsigned RTCPInstance::buildReport(unsigned char *buf, unsigned bufSize, Boolean bye, Boolean forceSR)
{
    unsigned off = 0;
    u_int32_t ssrc = fSink ? fSink->SSRC() : 0;
    // A sender report is made only when the sink's packet count changed since the last report, or
    // when forceSR is set; otherwise an RR with no report blocks is made.
    Boolean weSent = fSink != NULL && (forceSR || fSink->packetCount() != fLastSentPacketCount);
    unsigned cnameLen = (unsigned)fCNAME.size();
    // SR 28 or RR 8, SDES 4 + 4 + 2 + cname + end, padded; BYE 8.
    unsigned sdesLen = (4 + 4 + 2 + cnameLen + 1 + 3) & ~3u;
    // The check covers the largest case (SR, SDES and BYE), whichever parts this call builds.
    if (bufSize < 28 + sdesLen + 8)
        return 0;
    if (weSent) {
        struct timeval now;
        u_int32_t rtpNow;
        fSink->reportClock(&now, &rtpNow);
        buf[0] = 0x80;  // V=2, P=0, RC=0
        buf[1] = kPtSR;
        buf[2] = 0;
        // A length of 6 words with RC 0 means 28 bytes and no report blocks.
        buf[3] = 6;
        bytes_wb32(buf + 4, ssrc);
        // NTP timestamp: seconds since 1900 and a 32-bit fraction.
        bytes_wb32(buf + 8, (u_int32_t)now.tv_sec + 2208988800u);
        // The microseconds become a fraction of 2^32: 500000 µs gives 0x80000000.
        bytes_wb32(buf + 12, (u_int32_t)((now.tv_usec / 1000000.0) * 4294967296.0));
        bytes_wb32(buf + 16, rtpNow);
        bytes_wb32(buf + 20, fSink->packetCount());
        bytes_wb32(buf + 24, fSink->octetCount());
        off = 28;
    } else {
        buf[0] = 0x80;
        buf[1] = kPtRR;
        buf[2] = 0;
        buf[3] = 1;
        bytes_wb32(buf + 4, ssrc);
        off = 8;
    }
    // SDES with one chunk: our SSRC, CNAME item, end of list, zero padding.
    unsigned char *s = buf + off;
    // Zero filling supplies the end-of-list byte and the padding in one step.
    memset(s, 0, sdesLen);
    s[0] = 0x81;  // V=2, SC=1
    s[1] = kPtSDES;
    // For example, 24 bytes are written as 5.
    bytes_wb16(s + 2, (uint16_t)(sdesLen / 4 - 1));
    bytes_wb32(s + 4, ssrc);
    s[8] = 1;  // CNAME
    s[9] = (unsigned char)cnameLen;
    memcpy(s + 10, fCNAME.data(), cnameLen);
    off += sdesLen;
    if (bye) {
        buf[off] = 0x81;
        buf[off + 1] = kPtBYE;
        buf[off + 2] = 0;
        buf[off + 3] = 1;
        bytes_wb32(buf + off + 4, ssrc);
        off += 8;
    }
    // Recording the count here makes the next report an RR unless more packets go out; a BYE
    // records it too.
    if (fSink)
        fLastSentPacketCount = fSink->packetCount();
    return off;
}

void RTCPInstance::sendReport(Boolean forceSR)
{
    // A sink with reports disabled gets no periodic or forced reports, although sendBYE does not
    // check this.
    if (fSink != NULL && !fSink->enableRTCPReports())
        return;
    unsigned char buf[kMaxRtcpPacket];
    unsigned n = buildReport(buf, sizeof buf, False, forceSR);
    if (n > 0)
        fRTCPInterface.sendPacket(buf, n);
}

void RTCPInstance::sendReportBeforeNextPacket()
{
    // Without a sink there is no next packet, so nothing is arranged.
    if (fSink != NULL)
        fSink->callBeforeNextPacket(beforeNextPacket, this);
}

void RTCPInstance::beforeNextPacket(void *clientData)
{
    ((RTCPInstance *)clientData)->sendReport(True);
}

void RTCPInstance::sendBYE()
{
    unsigned char buf[kMaxRtcpPacket];
    unsigned n = buildReport(buf, sizeof buf, True);
    if (n > 0)
        fRTCPInterface.sendPacket(buf, n);
}

void RTCPInstance::incomingReportHandler(void *clientData, int)
{
    ((RTCPInstance *)clientData)->incomingReportHandler1();
}

void RTCPInstance::incomingReportHandler1()
{
    unsigned char buf[kMaxRtcpPacket];
    // Drain what is queued, but bounded so one flood cannot hold the loop.
    for (int i = 0; i < 16; i++) {
        unsigned bytesRead = 0;
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        int tcpSocketNum = -1;
        unsigned char tcpChannel = 0;
        Boolean incomplete = False;
        if (!fRTCPInterface.handleRead(buf, sizeof buf, bytesRead, from, tcpSocketNum, tcpChannel, incomplete))
            return;
        // An empty read means nothing more is queued.
        if (bytesRead == 0)
            return;
        processIncomingReport(std::span<const uint8_t>(buf, bytesRead), from, tcpSocketNum, tcpChannel);
        // An interleaved packet is handed over by one handler call; a further read would go to the
        // UDP socket instead.
        if (tcpSocketNum >= 0)
            return;  // one interleaved packet per call
    }
}

void RTCPInstance::processIncomingReport(std::span<const uint8_t> pkt, struct sockaddr_in const &from,
                                         int tcpSocketNum, unsigned char tcpChannel)
{
    bool sawReport = false, sawBye = false;
    u_int32_t ours = fSink ? fSink->SSRC() : 0;
    int n = live_parse_rtcp(pkt, [&](LiveRtcpPacket const &p) {
        // Our own reports come back when we are a member of our own group.
        if (p.ssrc == ours && fSink != NULL)
            return;
        if (p.packetType == kPtRR || p.packetType == kPtSR)
            sawReport = true;
        else if (p.packetType == kPtBYE)
            sawBye = true;
    });
    // An invalid datagram calls no handler, even in part.
    if (n < 0)
        return;
    if (sawReport) {
        // Counted once per datagram, however many SR or RR packets it holds.
        fNumReportsReceived++;
        // Built in the same form as the keys in setSpecificRRHandler, so a client's reports find
        // its handler.
        auto key = tcpSocketNum >= 0 ? std::make_pair(-1LL - tcpSocketNum, (unsigned)tcpChannel)
                                     : std::make_pair((long long)from.sin_addr.s_addr, (unsigned)from.sin_port);
        auto it = fSpecific.find(key);
        // The client's own handler runs first, then the general one; both run for the same
        // datagram.
        if (it != fSpecific.end() && it->second.proc != nullptr)
            it->second.proc(it->second.clientData);
        if (fRRHandler.proc != nullptr)
            fRRHandler.proc(fRRHandler.clientData);
    }
    // Independent of reports: a datagram with both an RR and a BYE calls both kinds of handler.
    if (sawBye && fByeHandler.proc != nullptr)
        fByeHandler.proc(fByeHandler.clientData);
}
