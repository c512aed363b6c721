// SimpleRTPSink: marker rule, timestamp of the first frame, and fragment
// boundaries aligned to the format's unit.
#include "live/SimpleRTPSink.hh"

#include <cstring>
#include <strings.h>

SimpleRTPSink *SimpleRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                        unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                        char const *rtpPayloadFormatName, unsigned numChannels,
                                        Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
{
    return new SimpleRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                             rtpPayloadFormatName, numChannels, allowMultipleFramesPerPacket, doNormalMBitRule);
}

SimpleRTPSink::SimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                             unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                             char const *rtpPayloadFormatName, unsigned numChannels,
                             Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
    : MultiFramedRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, rtpPayloadFormatName, numChannels),
      fSDPMediaTypeString(sdpMediaTypeString ? sdpMediaTypeString : "unknown"),
      fAllowMultipleFramesPerPacket(allowMultipleFramesPerPacket)
{
    // The marker bit of audio means "start of a talkspurt" (RFC 3551), not
    // "end of frame", so the end-of-frame rule is for other media only.
    fSetMBitOnLastFrames = doNormalMBitRule && fSDPMediaTypeString != "audio";
    char const *fmt = rtpPayloadFormatName ? rtpPayloadFormatName : "";
    fIsPCM = strcasecmp(fmt, "L16") == 0 || strcasecmp(fmt, "L8") == 0;
    if (fIsPCM)
        fUnitSize = (strcasecmp(fmt, "L16") == 0 ? 2 : 1) * (numChannels ? numChannels : 1);
    else if (strcasecmp(fmt, "MP2T") == 0)
        fUnitSize = 188;
    else
        fUnitSize = 1;
}

void SimpleRTPSink::doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart,
                                           unsigned numBytesInFrame, struct timeval framePresentationTime,
                                           unsigned numRemainingBytes)
{
    if (numRemainingBytes == 0 && fSetMBitOnLastFrames)
        setMarkerBit();
    if (!fIsPCM || rtpTimestampFrequency() == 0) {
        MultiFramedRTPSink::doSpecialFrameHandling(fragmentationOffset, frameStart, numBytesInFrame,
                                                   framePresentationTime, numRemainingBytes);
        return;
    }
    // PCM: the RTP clock counts sample frames.  A later fragment of a frame
    // starts that many samples after the frame's presentation time; a jump
    // of half a frame or more from the count is a real gap and is followed.
    if (isFirstFrameInPacket()) {
        u_int64_t samples = fragmentationOffset / fUnitSize;
        u_int64_t us = framePresentationTime.tv_usec + samples * 1000000 / rtpTimestampFrequency();
        framePresentationTime.tv_sec += (time_t)(us / 1000000);
        framePresentationTime.tv_usec = (suseconds_t)(us % 1000000);
        unsigned frameSamples = (fragmentationOffset + numBytesInFrame + numRemainingBytes) / fUnitSize;
        setTimestampCountingSamples(framePresentationTime, frameSamples / 2);
    }
    countSamplesSent(numBytesInFrame / fUnitSize);
}

Boolean SimpleRTPSink::frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const
{
    return fAllowMultipleFramesPerPacket;
}

unsigned SimpleRTPSink::computeOverflowForNewFrame(unsigned newFrameSize) const
{
    unsigned overflow = MultiFramedRTPSink::computeOverflowForNewFrame(newFrameSize);
    if (overflow >= newFrameSize || fUnitSize <= 1)
        return overflow;
    unsigned use = newFrameSize - overflow;
    use -= use % fUnitSize;
    // A packet too small for even one unit still sends what fits.
    if (use == 0)
        return overflow;
    return newFrameSize - use;
}
