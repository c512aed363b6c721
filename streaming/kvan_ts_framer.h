// KvanMPEG2TransportStreamFramer: passes whole 188-byte transport packets
// from a StreamDeviceSource to the MP2T RTP sink, realigned on the sync
// byte, with a duration per delivery estimated from the PCRs (the library's
// rule).  The sink it feeds (KvanSimpleRTPSink) sends without pacing, so
// the estimate only informs; it never delays a packet.
// Created by the transport-stream subsessions (rtp_subsessions.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "live/FramedSource.hh"

// The PCR of one transport packet, in seconds: 1 with *pid, *seconds and
// *discontinuity set, 0 when the packet carries none (or is too short or
// lacks the sync byte).
int kvan_ts_packet_pcr(std::span<const uint8_t> packet, unsigned *pid, double *seconds, bool *discontinuity);

class KvanMPEG2TransportStreamFramer : public FramedFilter {
public:
    static KvanMPEG2TransportStreamFramer *createNew(UsageEnvironment &env, FramedSource *inputSource);

    double tsPacketDurationEstimate() const { return fTSPacketDurationEstimate; }
    uint64_t tsPacketCount() const { return fTSPacketCount; }

protected:
    KvanMPEG2TransportStreamFramer(UsageEnvironment &env, FramedSource *inputSource);
    ~KvanMPEG2TransportStreamFramer() override;
    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    static void afterGettingFrame(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, struct timeval presentationTime);
    void updateTSPacketDurationEstimate(unsigned char const *pkt, double timeNow);

    struct PidRecord {
        double firstClock, lastClock, firstRealTime, lastRealTime;
        uint64_t lastPacketNum;
    };
    uint64_t fTSPacketCount = 0;
    uint64_t fTSPCRCount = 0;
    double fTSPacketDurationEstimate = 0.0;
    std::map<unsigned, PidRecord> fPIDStatus;
    unsigned fGathered = 0; // bytes kept at fTo while a realigned read completes
};
