// The system's own RTP packetisers for MPEG-2 transport streams.
//
// KvanMultiFramedRTPSink packs frames into RTP packets the way the
// library's MultiFramedRTPSink does (frames packed while they fit, a frame
// too big for a packet fragmented at a packet start, the rest carried over)
// but sends each packet as soon as it is built: the next packet is started
// by a task of delay 0 instead of after the frames' durations.  A live
// transport stream arrives at the encoder's pace already, and pacing it
// again by the framer's PCR estimate only adds latency.
//
// KvanSimpleRTPSink is the simple (no payload header) format on it, used for
// MP2T (payload type 33).  Its fragments are cut on whole 188-byte packets
// (or whole L16 sample frames), so a receiver never gets a split unit.
// Created by the transport-stream subsessions (rtp_subsessions.cpp).
#pragma once

#include <string>

#include "live/RTPSink.hh"

class KvanMultiFramedRTPSink : public RTPSink {
public:
    // Preferred and largest packet, RTP header included.  Sizes that could
    // not carry the header and one byte are refused.
    void setPacketSizes(unsigned preferredPacketSize, unsigned maxPacketSize);
    unsigned maxPacketSize() const { return fOurMaxPacketSize; }

    typedef void(onSendErrorFunc)(void *clientData);
    void setOnSendErrorFunc(onSendErrorFunc *fn, void *data)
    {
        fOnSendErrorFunc = fn;
        fOnSendErrorData = data;
    }

    void stopPlaying() override;

protected:
    KvanMultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                           unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName, unsigned numChannels);
    ~KvanMultiFramedRTPSink() override;

    Boolean continuePlaying() override;
    virtual void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart,
                                        unsigned numBytesInFrame, struct timeval framePresentationTime,
                                        unsigned numRemainingBytes);
    virtual Boolean allowFragmentationAfterStart() const { return False; }
    virtual Boolean allowOtherFramesAfterLastFragment() const { return False; }
    virtual Boolean frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const { return True; }
    virtual unsigned specialHeaderSize() const { return 0; }
    virtual unsigned frameSpecificHeaderSize() const { return 0; }
    virtual unsigned computeOverflowForNewFrame(unsigned newFrameSize) const;

    Boolean isFirstFrameInPacket() const { return fNumFramesUsedSoFar == 0; }
    void setMarkerBit();
    void setTimestamp(struct timeval framePresentationTime);

    OutPacketBuffer *fOutBuf = nullptr;

private:
    void buildAndSendPacket(Boolean isFirstPacket);
    void packFrame();
    void sendPacketIfNecessary();
    static void sendNext(void *firstArg);
    static void afterGettingFrame(void *clientData, unsigned numBytesRead, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned numBytesRead, unsigned numTruncatedBytes, struct timeval presentationTime);
    static void ourHandleClosure(void *clientData);

    Boolean fNoFramesLeft = False;
    unsigned fNumFramesUsedSoFar = 0;
    unsigned fCurFragmentationOffset = 0;
    Boolean fPreviousFrameEndedFragmentation = False;
    Boolean fIsFirstPacket = True;
    unsigned fTimestampPosition = 0;
    unsigned fSpecialHeaderSize = 0;
    unsigned fTotalFrameSpecificHeaderSizes = 0;
    unsigned fOurMaxPacketSize = 0;
    onSendErrorFunc *fOnSendErrorFunc = nullptr;
    void *fOnSendErrorData = nullptr;
};

class KvanSimpleRTPSink : public KvanMultiFramedRTPSink {
public:
    static KvanSimpleRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                        unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                        char const *rtpPayloadFormatName, unsigned numChannels = 1,
                                        Boolean allowMultipleFramesPerPacket = True,
                                        Boolean doNormalMBitRule = True);

    char const *sdpMediaType() const override { return fSDPMediaTypeString.c_str(); }
    // Bytes a fragment boundary must be a multiple of (188 for MP2T).
    unsigned unitSize() const { return fUnitSize; }

protected:
    KvanSimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                      unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                      char const *rtpPayloadFormatName, unsigned numChannels, Boolean allowMultipleFramesPerPacket,
                      Boolean doNormalMBitRule);

    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart, unsigned numBytesInFrame,
                                struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    Boolean frameCanAppearAfterPacketStart(unsigned char const *frameStart, unsigned numBytesInFrame) const override;
    unsigned computeOverflowForNewFrame(unsigned newFrameSize) const override;

private:
    std::string fSDPMediaTypeString;
    Boolean fAllowMultipleFramesPerPacket;
    Boolean fSetMBitOnLastFrames;
    unsigned fUnitSize;
};
