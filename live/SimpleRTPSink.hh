// SimpleRTPSink: payload formats that need no payload header: linear PCM
// (L16, RFC 3551 section 4.5.11) and MPEG-2 transport streams (MP2T, RFC
// 2250 section 2).  Several frames may share a packet.  Fragments of a frame
// are cut on whole sample frames (L16) or whole transport packets (MP2T), so
// a receiver never sees a sample split between two packets.
#pragma once

#include <string>
#include "live/MultiFramedRTPSink.hh"

class SimpleRTPSink : public MultiFramedRTPSink {
public:
    static SimpleRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                    unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                    char const *rtpPayloadFormatName, unsigned numChannels = 1,
                                    Boolean allowMultipleFramesPerPacket = True, Boolean doNormalMBitRule = True);

    char const *sdpMediaType() const override { return fSDPMediaTypeString.c_str(); }

protected:
    SimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                  unsigned rtpTimestampFrequency, char const *sdpMediaTypeString, char const *rtpPayloadFormatName,
                  unsigned numChannels, Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule);

    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart, unsigned numBytesInFrame,
                                struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    Boolean frameCanAppearAfterPacketStart(unsigned char const *frameStart, unsigned numBytesInFrame) const override;
    unsigned computeOverflowForNewFrame(unsigned newFrameSize) const override;

private:
    std::string fSDPMediaTypeString;
    Boolean fAllowMultipleFramesPerPacket;
    Boolean fSetMBitOnLastFrames;
    unsigned fUnitSize;  // bytes a fragment boundary must be a multiple of
    Boolean fIsPCM;
};
