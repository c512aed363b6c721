// MultiFramedRTPSink: packs frames from its source into RTP packets.
// Several frames share a packet while they fit and the payload format
// allows it; a frame too big for a packet is fragmented at the start of a
// packet and its rest carried over as overflow.  Packets are paced by the
// frames' durations (a duration of 0 sends at once); a subclass whose
// source is paced already may shorten that wait (nextPacketDelay).
//
// Payload formats override the hooks: doSpecialFrameHandling (marker bit,
// timestamp, payload headers), the fragmentation rules and the header sizes.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "live/RTPSink.hh"

class MultiFramedRTPSink : public RTPSink {
public:
    // Preferred and maximum packet sizes, RTP header included.
    void setPacketSizes(unsigned preferredPacketSize, unsigned maxPacketSize);

    typedef void(onSendErrorFunc)(void *clientData);
    void setOnSendErrorFunc(onSendErrorFunc *onSendErrorFunc, void *onSendErrorFuncData)
    {
        fOnSendErrorFunc = onSendErrorFunc;
        fOnSendErrorData = onSendErrorFuncData;
    }

    // Optional: called after each packet went to the interface, with the
    // packet and the monotonic time (microseconds) just before it was
    // handed over; for measuring where a stream's time goes.  Unset, it
    // costs a pointer test per packet.
    typedef void(afterSendingFunc)(void *clientData, unsigned char const *packet, unsigned packetSize,
                                   int64_t handedOverUs);
    void setAfterSendingFunc(afterSendingFunc *func, void *clientData)
    {
        fAfterSendingFunc = func;
        fAfterSendingData = clientData;
    }

    // Receivers that join a running stream wait for a frame they can start
    // decoding at (frameIsSyncPoint): while the function is set, such a
    // frame always starts a packet, and the function is called just before
    // it goes in (with the frame's presentation time), so that
    // destinations it adds get that packet and all after it: its sequence
    // number is currentSeqNo() and its timestamp
    // timestampForPresentationTime(presentationTime).  The function clears
    // itself when nobody waits any more.
    typedef void(syncPointFunc)(void *clientData, struct timeval presentationTime);
    void setSyncPointFunc(syncPointFunc *func, void *clientData)
    {
        fSyncPointFunc = func;
        fSyncPointData = clientData;
    }

    void stopPlaying() override;

    // Keeps the packets sent in the last `us` microseconds (at most
    // maxBytes of them), so that a receiver can be given a start in the
    // recent past: a track that starts with another track's key frame,
    // which took longer to reach its sink.
    void keepHistory(int64_t us, size_t maxBytes);
    struct SentPacket {
        u_int16_t seq;
        u_int32_t timestamp;
        int64_t sentUs;
        std::vector<unsigned char> bytes;
    };
    std::deque<SentPacket> const &history() const { return fHistory; }

    // The sequence number and timestamp of the next packet to go out (the
    // one being filled, if any): True when the timestamp is certain (a
    // packet being filled, a preset, audio whose count goes on), False
    // when it is an estimate (the timestamp of now).
    Boolean nextPacketStart(unsigned short &seq, u_int32_t &ts) const;

protected:
    MultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                       unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName, unsigned numChannels = 1);
    ~MultiFramedRTPSink() override;

    // Called for each frame (or fragment) placed in the packet.
    virtual void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart,
                                        unsigned numBytesInFrame, struct timeval framePresentationTime,
                                        unsigned numRemainingBytes);
    virtual Boolean allowFragmentationAfterStart() const;
    virtual Boolean allowOtherFramesAfterLastFragment() const;
    virtual Boolean frameCanAppearAfterPacketStart(unsigned char const *frameStart, unsigned numBytesInFrame) const;
    // Whether a receiver can start decoding at this frame (its first bytes);
    // every frame by default (audio, formats without prediction).
    virtual Boolean frameIsSyncPoint(unsigned char const *frameStart, unsigned numBytesInFrame) const;

public:
    // Whether a receiver may wait long for a sync point (video: the next
    // key frame); every frame of the default formats is one.
    virtual Boolean syncPointsAreSparse() const { return False; }

protected:
    virtual unsigned specialHeaderSize() const;
    virtual unsigned frameSpecificHeaderSize() const;
    // How many bytes of a new frame must wait for the next packet.
    virtual unsigned computeOverflowForNewFrame(unsigned newFrameSize) const;
    // Microseconds to wait before building the next packet, given the wait
    // the frames' durations ask for (already bounded to one second).
    virtual int64_t nextPacketDelay(int64_t pacedDelayUs) const;
    // Whether the packet just sent (with the marker bit sentMarker) left
    // part of its picture to send: those packets go out at once when they
    // are due.  By default: the rest of a fragmented frame.
    virtual Boolean pictureContinues(Boolean sentMarker) const;

    Boolean isFirstPacket() const { return fIsFirstPacket; }
    Boolean isFirstFrameInPacket() const { return fNumFramesUsedSoFar == 0; }
    unsigned curFragmentationOffset() const { return fCurFragmentationOffset; }
    void setMarkerBit();
    void setTimestamp(struct timeval framePresentationTime);
    // For audio whose RTP clock is its sample rate (RFC 3550 section 5.1:
    // the timestamp of the packet's first sample): the timestamp continues
    // the count of the samples sent before, and follows the presentation
    // time only when that lies more than toleranceSamples away (a gap in
    // the source, a restart).  Presentation times carry the capture
    // clock's jitter and their rounding; counted timestamps carry neither.
    void setTimestampCountingSamples(struct timeval framePresentationTime, unsigned toleranceSamples);
    // The samples the packet being built carries, after that call.
    void countSamplesSent(unsigned samples) { fNextSampleTimestamp += samples; }
    void setSpecialHeaderWord(unsigned word, unsigned wordPosition = 0);
    void setSpecialHeaderBytes(unsigned char const *bytes, unsigned numBytes, unsigned bytePosition = 0);
    void setFrameSpecificHeaderWord(unsigned word, unsigned wordPosition = 0);
    void setFrameSpecificHeaderBytes(unsigned char const *bytes, unsigned numBytes, unsigned bytePosition = 0);
    void setFramePadding(unsigned numPaddingBytes);
    unsigned numFramesUsedSoFar() const { return fNumFramesUsedSoFar; }
    unsigned ourMaxPacketSize() const { return fOurMaxPacketSize; }

    Boolean continuePlaying() override;

    OutPacketBuffer *fOutBuf = nullptr;

private:
    void buildAndSendPacket(Boolean isFirstPacket);
    void packFrame();
    void sendPacketIfNecessary();
    static void sendNext(void *firstArg);
    static void afterGettingFrame(void *clientData, unsigned numBytesRead, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned numBytesRead, unsigned numTruncatedBytes, struct timeval presentationTime,
                            unsigned durationInMicroseconds);
    static void ourHandleClosure(void *clientData);

    Boolean fNoFramesLeft = False;
    unsigned fNumFramesUsedSoFar = 0;
    unsigned fCurFragmentationOffset = 0;
    Boolean fPreviousFrameEndedFragmentation = False;
    Boolean fIsFirstPacket = True;
    // Sending the packets of a frame back to back (sendPacketIfNecessary):
    // whether the next one is due, and a flag the destructor sets for the
    // loop that may outlive this sink.
    Boolean fSendingBurst = False;
    Boolean fBurstPending = False;
    bool *fGoneFlag = nullptr;
    struct timeval fNextSendTime = {0, 0};
    unsigned fTimestampPosition = 0;
    unsigned fSpecialHeaderPosition = 0, fSpecialHeaderSize = 0;
    unsigned fCurFrameSpecificHeaderPosition = 0, fCurFrameSpecificHeaderSize = 0;
    unsigned fTotalFrameSpecificHeaderSizes = 0;
    unsigned fOurMaxPacketSize = 0;
    u_int32_t fNextSampleTimestamp = 0;
    Boolean fCountingSamples = False;
    syncPointFunc *fSyncPointFunc = nullptr;
    void *fSyncPointData = nullptr;
    int64_t fHistoryUs = 0;
    size_t fHistoryMaxBytes = 0, fHistoryBytes = 0;
    std::deque<SentPacket> fHistory;
    void remember(unsigned char const *packet, unsigned size);
    afterSendingFunc *fAfterSendingFunc = nullptr;
    void *fAfterSendingData = nullptr;
    onSendErrorFunc *fOnSendErrorFunc = nullptr;
    void *fOnSendErrorData = nullptr;
};
