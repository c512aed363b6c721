// KvanMPEG2TransportStreamFramer; see kvan_ts_framer.h.
#include "streaming/kvan_ts_framer.h"

#include <chrono>
#include <cstring>

#include "platform/bytes.h"
#include "core/log.h"

#define TS_PACKET_SIZE 188u

// Reads the PCR from the adaptation field, which starts at byte 4 (its length) and byte 5 (its
// flags).
int kvan_ts_packet_pcr(std::span<const uint8_t> p, unsigned *pid, double *seconds, bool *discontinuity)
{
    if (p.size() < TS_PACKET_SIZE || p[0] != 0x47)
        return 0;
    // adaptation_field_control in bits 4–5 of byte 3: 2 means an adaptation field only, 3 means an
    // adaptation field plus payload. Other values mean there is no adaptation field.
    unsigned afc = (p[3] & 0x30) >> 4;
    if (afc != 2 && afc != 3)
        return 0;
    unsigned afl = p[4];
    if (afl < 7) // flags byte and the six PCR bytes
        return 0;
    // PCR_flag in the adaptation flags byte.
    if (!(p[5] & 0x10))
        return 0;
    // The 33-bit PCR base counts at 90 kHz. Its top 32 bits (bytes 6–9) are in units of 2 ticks,
    // hence the division by 45000. The 33rd bit, the top bit of byte 10, adds one 90 kHz tick.
    uint32_t base_high = bytes_rb32(&p[6]);
    double clock = base_high / 45000.0;
    if (p[10] & 0x80)
        clock += 1 / 90000.0;
    // The 9-bit extension counts at 27 MHz. For example, base_high 45000 with ext 270 gives 1.0 +
    // 0.00001 s.
    unsigned ext = ((p[10] & 0x01u) << 8) | p[11];
    clock += ext / 27000000.0;
    *seconds = clock;
    *pid = ((p[1] & 0x1Fu) << 8) | p[2];
    *discontinuity = (p[5] & 0x80) != 0;
    return 1;
}

KvanMPEG2TransportStreamFramer *KvanMPEG2TransportStreamFramer::createNew(UsageEnvironment &env,
                                                                          FramedSource *inputSource)
{
    return new KvanMPEG2TransportStreamFramer(env, inputSource);
}

KvanMPEG2TransportStreamFramer::KvanMPEG2TransportStreamFramer(UsageEnvironment &env, FramedSource *inputSource)
    : FramedFilter(env, inputSource)
{
}

KvanMPEG2TransportStreamFramer::~KvanMPEG2TransportStreamFramer() = default;

void KvanMPEG2TransportStreamFramer::doGetNextFrame()
{
    // Each delivery starts at fTo with nothing kept from a previous one.
    fGathered = 0;
    fFrameSize = 0;
    fInputSource->getNextFrame(fTo, fMaxSize, afterGettingFrame, this, FramedSource::handleClosure, this);
}

void KvanMPEG2TransportStreamFramer::doStopGettingFrames()
{
    FramedFilter::doStopGettingFrames();
    // A restart measures from scratch: packet counts and per-PID records are cleared.
    fTSPacketCount = 0;
    fTSPCRCount = 0;
    fPIDStatus.clear();
    fGathered = 0;
}

void KvanMPEG2TransportStreamFramer::afterGettingFrame(void *clientData, unsigned frameSize, unsigned,
                                                       struct timeval presentationTime, unsigned)
{
    static_cast<KvanMPEG2TransportStreamFramer *>(clientData)->afterGettingFrame1(frameSize, presentationTime);
}

void KvanMPEG2TransportStreamFramer::afterGettingFrame1(unsigned frameSize, struct timeval presentationTime)
{
    // total includes bytes kept at fTo by an earlier realignment, and is clamped to the buffer
    // size.
    unsigned total = fGathered + frameSize;
    if (total > fMaxSize)
        total = fMaxSize;
    // For example, 1000 bytes give 5 packets, 940 bytes kept and 60 dropped.
    unsigned packets = total / TS_PACKET_SIZE;
    total = packets * TS_PACKET_SIZE; // a partial packet at the end is dropped
    // Less than one whole packet is treated as the end of the stream.
    if (packets == 0) {
        log_printf("%s:%d\n", "afterGettingFrame1", __LINE__);
        handleClosure();
        return;
    }
    unsigned sync = 0;
    while (sync < total && fTo[sync] != 0x47)
        sync++;
    if (sync == total) {
        log_printf("No Transport Stream sync byte in data.\n");
        handleClosure();
        return;
    }
    if (sync > 0) {
        // Realign and read what the cut-off start left missing.
        memmove(fTo, fTo + sync, total - sync);
        // The kept bytes stay counted in fGathered, and the next read lands after them. With sync
        // 4 and total 940, 936 bytes are kept and the read fills from offset 936. The alignment is
        // tested again when that read returns.
        fGathered = total - sync;
        fInputSource->getNextFrame(fTo + fGathered, fMaxSize - fGathered, afterGettingFrame, this,
                                   FramedSource::handleClosure, this);
        return;
    }
    fGathered = 0;
    fFrameSize = total;
    fPresentationTime = presentationTime;
    // A monotonic clock: the estimate compares sending time with PCR time.
    double timeNow =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Packets feed the estimate in stream order, all with the same wall-clock time.
    for (unsigned i = 0; i < packets; i++)
        updateTSPacketDurationEstimate(&fTo[i * TS_PACKET_SIZE], timeNow);
    // The duration stays 0 until the first measurement. For example, 5 packets × 0.0002 s give
    // 1000 µs.
    fDurationInMicroseconds = (unsigned)(packets * fTSPacketDurationEstimate * 1000000);
    afterGetting(this);
}

void KvanMPEG2TransportStreamFramer::updateTSPacketDurationEstimate(unsigned char const *pkt, double timeNow)
{
    if (pkt[0] != 0x47) {
        log_printf("Missing sync byte!\n");
        return;
    }
    // Every synced packet is counted, not just those with a PCR, so count differences give the
    // packets between PCRs.
    ++fTSPacketCount;
    unsigned pid;
    double clock;
    bool discontinuity;
    if (!kvan_ts_packet_pcr(std::span<const uint8_t>(pkt, TS_PACKET_SIZE), &pid, &clock, &discontinuity))
        return;
    ++fTSPCRCount;
    auto it = fPIDStatus.find(pid);
    // The first PCR seen on a PID only seeds its record.
    if (it == fPIDStatus.end()) {
        fPIDStatus[pid] = PidRecord{clock, clock, timeNow, timeNow, fTSPacketCount};
        return;
    }
    PidRecord &r = it->second;
    uint64_t since = fTSPacketCount - r.lastPacketNum;
    // The mean gap is packets per PCR across all PIDs: for example, 1000 packets and 50 PCRs give
    // 20. A gap under 10 is skipped, and because the record is left untouched, the next PCR
    // measures over the longer span.
    double meanPCRPeriod = (double)fTSPacketCount / (double)fTSPCRCount;
    if ((double)since < meanPCRPeriod * 0.5)
        return; // too short a PCR period to measure
    // For example, the clock advancing 0.004 s over 20 packets gives 0.0002 s per packet.
    double durationPerPacket = (clock - r.lastClock) / (double)since;
    if (discontinuity || durationPerPacket < 0) {
        // A new time base: start this PID's record again.
        r = PidRecord{clock, clock, timeNow, timeNow, fTSPacketCount};
        return;
    }
    // The first measurement is taken as it is; after that, each new one is averaged in with equal
    // weight.
    if (fTSPacketDurationEstimate == 0.0)
        fTSPacketDurationEstimate = durationPerPacket;
    else
        fTSPacketDurationEstimate = 0.5 * durationPerPacket + 0.5 * fTSPacketDurationEstimate;
    // Both spans run from the PID's first PCR, so this compares cumulative drift rather than the
    // last interval alone.
    double transmitDuration = timeNow - r.firstRealTime;
    double playoutDuration = clock - r.firstClock;
    if (transmitDuration > playoutDuration)
        fTSPacketDurationEstimate *= 0.8; // sending lags the PCR clock
    else if (transmitDuration + 0.1 < playoutDuration)
        fTSPacketDurationEstimate /= 0.8; // running more than 0.1 s ahead
    r.lastClock = clock;
    r.lastRealTime = timeNow;
    r.lastPacketNum = fTSPacketCount;
}
