// RTPSink: what every RTP packetiser shares (RFC 3550 section 5.1): the
// payload type, the sequence number and SSRC (random at creation), the
// mapping from presentation times to RTP timestamps, the packet and octet
// counts that RTCP sender reports carry, and the SDP lines of the payload
// format (rtpmap and the auxiliary fmtp line).
//
// Subclasses build packets themselves and send them with
// fRTPInterface.sendPacket, which reaches the groupsock's UDP destinations
// and the TCP connections of interleaving clients.
#pragma once

#include "live/MediaSink.hh"
#include "live/RTPInterface.hh"

class RTPSink : public MediaSink {
public:
    Boolean isRTPSink() const override;

    Groupsock const &groupsockBeingUsed() const { return *fRTPInterface.gs(); }
    Groupsock &groupsockBeingUsed() { return *fRTPInterface.gs(); }

    unsigned char rtpPayloadType() const { return fRTPPayloadType; }
    unsigned rtpTimestampFrequency() const { return fTimestampFrequency; }
    void setRTPTimestampFrequency(unsigned freq) { fTimestampFrequency = freq; }
    char const *rtpPayloadFormatName() const { return fRTPPayloadFormatName; }
    unsigned numChannels() const { return fNumChannels; }

    virtual char const *sdpMediaType() const;  // "audio", "video", ...
    // "a=rtpmap:..." for a dynamic payload type, "" for a static one; the
    // caller delete[]s it.
    virtual char *rtpmapLine() const;
    // The "a=fmtp:..." line (with CRLF), or NULL while it is not known yet.
    virtual char const *auxSDPLine();

    u_int16_t currentSeqNo() const { return fSeqNo; }
    u_int32_t SSRC() const { return fSSRC; }
    // Makes the next packet's RTP timestamp the timestamp of "now" and
    // returns it (for RTP-Info); left alone while other receivers follow the
    // stream, whose timestamps must not jump.
    u_int32_t presetNextTimestamp();
    Boolean nextTimestampHasBeenPreset() const { return fNextTimestampHasBeenPreset; }
    u_int32_t convertToRTPTimestamp(struct timeval tv);
    // The timestamp a presentation time maps to, without side effects (for
    // RTCP sender reports).
    u_int32_t rtpTimestampFor(struct timeval tv) const;
    // The timestamp the next frame gets when it is presented at tv: the
    // preset one while a preset waits, else rtpTimestampFor(tv).
    u_int32_t timestampForPresentationTime(struct timeval tv) const
    {
        return fNextTimestampHasBeenPreset ? fTimestampBase : rtpTimestampFor(tv);
    }
    // The RTP timestamp of this instant (wallNow from the wall clock): on
    // the clock of the source's presentation times, which is the wall clock
    // unless the source keeps its own (RFC 3550 section 6.4.1: a sender
    // report's RTP timestamp is the same instant as its NTP timestamp, on
    // the data packets' clock).  While a preset waits for the next packet,
    // that packet's timestamp: the clock is not tied to the timestamps yet.
    u_int32_t rtpTimestampAt(struct timeval wallNow) const;
    // A sender report's instant, both of its timestamps from one reading of
    // the clock: *ntpNow on the clock of the presentation times (the wall
    // clock unless the source keeps its own) and *rtpNow the same instant.
    // Read apart, a thread stopped between the two readings would tie the
    // RTP clock to the wall clock a stop's length off, and a player that
    // maps times through the reports would see its pictures step back.
    void reportClock(struct timeval *ntpNow, u_int32_t *rtpNow) const;

    void setStreamSocket(int sockNum, unsigned char streamChannelId)
    {
        fRTPInterface.setStreamSocket(sockNum, streamChannelId);
    }
    void addStreamSocket(int sockNum, unsigned char streamChannelId)
    {
        fRTPInterface.addStreamSocket(sockNum, streamChannelId);
    }
    void removeStreamSocket(int sockNum, unsigned char streamChannelId)
    {
        fRTPInterface.removeStreamSocket(sockNum, streamChannelId);
    }
    unsigned numDestinations() const;
    // Packets for one receiver only (see RTPInterface::sendPacketsTo).
    void sendPacketsTo(std::vector<std::span<const uint8_t>> const &packets, struct in_addr addr, Port port, int sock,
                       unsigned char channel)
    {
        fRTPInterface.sendPacketsTo(packets, addr, port, sock, channel);
    }

    unsigned packetCount() const { return fPacketCount; }
    unsigned octetCount() const { return fOctetCount; }
    unsigned &estimatedBitrate() { return fEstimatedBitrate; }  // kbit/s
    struct timeval const &creationTime() const { return fCreationTime; }
    struct timeval const &initialPresentationTime() const { return fInitialPresentationTime; }
    struct timeval const &mostRecentPresentationTime() const { return fMostRecentPresentationTime; }
    void resetPresentationTimes();
    Boolean &enableRTCPReports() { return fEnableRTCPReports; }

    // Called once, just before the next packet leaves (its timestamp set):
    // an RTCP instance puts a sender report ahead of the first packet a new
    // receiver gets.  NULL cancels.
    typedef void(beforeNextPacketFunc)(void *clientData);
    void callBeforeNextPacket(beforeNextPacketFunc *func, void *clientData)
    {
        fBeforeNextPacketFunc = func;
        fBeforeNextPacketData = clientData;
    }
    void *beforeNextPacketData() const { return fBeforeNextPacketData; }

protected:
    RTPSink(UsageEnvironment &env, Groupsock *rtpGS, unsigned char rtpPayloadType, u_int32_t rtpTimestampFrequency,
            char const *rtpPayloadFormatName, unsigned numChannels);
    ~RTPSink() override;

    RTPInterface fRTPInterface;
    unsigned char fRTPPayloadType;
    unsigned fPacketCount = 0, fOctetCount = 0, fTotalOctetCount = 0;
    struct timeval fTotalOctetCountStartTime = {0, 0};
    struct timeval fInitialPresentationTime = {0, 0}, fMostRecentPresentationTime = {0, 0};
    u_int32_t fCurrentTimestamp = 0;
    u_int16_t fSeqNo;
    // Subclasses that send packets call this just before each one.
    void beforeSendingPacket()
    {
        beforeNextPacketFunc *f = fBeforeNextPacketFunc;
        fBeforeNextPacketFunc = NULL;
        if (f != NULL)
            f(fBeforeNextPacketData);
    }

private:
    u_int32_t fSSRC, fTimestampBase;
    unsigned fTimestampFrequency;
    Boolean fNextTimestampHasBeenPreset = False;
    Boolean fEnableRTCPReports = True;
    char *fRTPPayloadFormatName;
    unsigned fNumChannels;
    struct timeval fCreationTime;
    unsigned fEstimatedBitrate = 0;
    beforeNextPacketFunc *fBeforeNextPacketFunc = nullptr;
    void *fBeforeNextPacketData = nullptr;
};

// A random 32-bit word (SSRCs, timestamp bases, session ids, nonces).
u_int32_t live_random32(void);
