// The H.264 framers: parameter-set capture and the discrete framer.
#include "live/H264VideoStreamFramer.hh"

#include <cstring>

#include "platform/annexb.h"

H264VideoStreamFramer::H264VideoStreamFramer(UsageEnvironment &env, FramedSource *inputSource)
    : FramedFilter(env, inputSource)
{
}

// Returns pointers into the framer's own vectors rather than copies, so they are valid only until
// the next SPS or PPS is stored; a set never seen gives NULL and 0.
void H264VideoStreamFramer::getSPSandPPS(u_int8_t *&sps, unsigned &spsSize, u_int8_t *&pps, unsigned &ppsSize) const
{
    sps = fSPS.empty() ? NULL : (u_int8_t *)fSPS.data();
    spsSize = (unsigned)fSPS.size();
    pps = fPPS.empty() ? NULL : (u_int8_t *)fPPS.data();
    ppsSize = (unsigned)fPPS.size();
}

// Replaces both stored sets at once; a size of 0 empties that set, so a later getSPSandPPS reports
// NULL for it.
void H264VideoStreamFramer::setSPSandPPS(u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps,
                                         unsigned ppsSize)
{
    fSPS.assign(sps, sps + spsSize);
    fPPS.assign(pps, pps + ppsSize);
}

void H264VideoStreamFramer::saveNALUnit(u_int8_t const *nal, unsigned size)
{
    // An empty NAL unit stores nothing and clears the end-of-picture flag, so no marker bit
    // follows from it.
    if (size == 0) {
        fPictureEndMarker = False;
        return;
    }
    // The type is the low 5 bits of the header byte: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65
    // gives 5 (IDR slice).
    unsigned type = nal[0] & 0x1F;
    if (type == 7)
        fSPS.assign(nal, nal + size);
    else if (type == 8)
        fPPS.assign(nal, nal + size);
    // Each slice NAL unit is taken to complete its picture: a discrete
    // source cannot show what follows, and encoders here write one slice
    // per picture.
    fPictureEndMarker = type >= 1 && type <= 5;
}

H264VideoStreamDiscreteFramer *H264VideoStreamDiscreteFramer::createNew(UsageEnvironment &env,
                                                                        FramedSource *inputSource,
                                                                        Boolean includeStartCodeInOutput,
                                                                        Boolean insertAccessUnitDelimiters)
{
    // The request is refused with a result message and NULL instead of being silently ignored.
    if (insertAccessUnitDelimiters) {
        env.setResultMsg("H264VideoStreamDiscreteFramer: access unit delimiters are not supported");
        return NULL;
    }
    return new H264VideoStreamDiscreteFramer(env, inputSource, includeStartCodeInOutput);
}

H264VideoStreamDiscreteFramer::H264VideoStreamDiscreteFramer(UsageEnvironment &env, FramedSource *inputSource,
                                                             Boolean includeStartCode)
    : H264VideoStreamFramer(env, inputSource), fIncludeStartCode(includeStartCode)
{
}

void H264VideoStreamDiscreteFramer::doGetNextFrame()
{
    if (fInputSource == NULL) {
        handleClosure();
        return;
    }
    // With a start code wanted, the first 4 bytes at fTo are kept free for 00 00 00 01 and the
    // source writes the NAL unit after them.
    unsigned skip = fIncludeStartCode ? 4 : 0;
    // When the buffer cannot hold more than the prefix, an empty frame is delivered at once
    // instead of asking the source for zero bytes.
    if (fMaxSize <= skip) {
        fFrameSize = 0;
        fNumTruncatedBytes = 0;
        afterGetting(this);
        return;
    }
    fInputSource->getNextFrame(fTo + skip, fMaxSize - skip, afterGettingFrame, this, FramedSource::handleClosure,
                               this);
}

void H264VideoStreamDiscreteFramer::afterGettingFrame(void *clientData, unsigned frameSize,
                                                      unsigned numTruncatedBytes, struct timeval presentationTime,
                                                      unsigned durationInMicroseconds)
{
    ((H264VideoStreamDiscreteFramer *)clientData)
        ->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void H264VideoStreamDiscreteFramer::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                                       struct timeval presentationTime,
                                                       unsigned durationInMicroseconds)
{
    unsigned skip = fIncludeStartCode ? 4 : 0;
    // Clamps the reported size to the space handed to the source: with fMaxSize 100 and a prefix,
    // at most 96 bytes count.
    if (frameSize > fMaxSize - skip)
        frameSize = fMaxSize - skip;
    u_int8_t *nal = fTo + skip;
    // A start code in front would be sent as payload and break the stream.
    size_t sc = annexb_start_code_length(std::span<const u_int8_t>(nal, frameSize));
    // The NAL unit is shifted down over its start code, so nal still begins at fTo plus the prefix
    // size.
    if (sc > 0) {
        memmove(nal, nal + sc, frameSize - sc);
        frameSize -= (unsigned)sc;
    }
    // The header byte is now nal[0], which saveNALUnit reads for the type.
    saveNALUnit(nal, frameSize);
    if (fIncludeStartCode) {
        static const u_int8_t startCode[4] = {0, 0, 0, 1};
        // This fills the 4 reserved bytes, so the prefix sits right before the shifted NAL unit.
        memcpy(fTo, startCode, 4);
        frameSize += 4;
    }
    fFrameSize = frameSize;
    fNumTruncatedBytes = numTruncatedBytes;
    fPresentationTime = presentationTime;
    fDurationInMicroseconds = durationInMicroseconds;
    afterGetting(this);
}
