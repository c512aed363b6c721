// H.264 framers (RFC 6184 needs NAL units without start codes).
// H264VideoStreamFramer is the common base the H.264 RTP sink accepts: it
// remembers the latest SPS and PPS that passed (for sprop-parameter-sets and
// profile-level-id) and says whether the NAL unit just delivered ends a
// picture (for the RTP marker bit).
// H264VideoStreamDiscreteFramer reads a source that already delivers one
// NAL unit per frame; a leading start code, if any, is removed.
#pragma once

#include <vector>
#include "live/FramedSource.hh"

class H264VideoStreamFramer : public FramedFilter {
public:
    // Copies of the latest SPS and PPS (NULL and 0 when none was seen).
    void getSPSandPPS(u_int8_t *&sps, unsigned &spsSize, u_int8_t *&pps, unsigned &ppsSize) const;
    void setSPSandPPS(u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps, unsigned ppsSize);
    Boolean pictureEndMarker() const { return fPictureEndMarker; }

protected:
    H264VideoStreamFramer(UsageEnvironment &env, FramedSource *inputSource);
    // Records parameter sets and the end-of-picture flag of one NAL unit.
    void saveNALUnit(u_int8_t const *nal, unsigned size);

    Boolean fPictureEndMarker = False;

private:
    std::vector<u_int8_t> fSPS, fPPS;
};

class H264VideoStreamDiscreteFramer : public H264VideoStreamFramer {
public:
    // includeStartCodeInOutput: prefix each NAL unit with 00 00 00 01.
    // insertAccessUnitDelimiters is not supported and must be False.
    static H264VideoStreamDiscreteFramer *createNew(UsageEnvironment &env, FramedSource *inputSource,
                                                    Boolean includeStartCodeInOutput = False,
                                                    Boolean insertAccessUnitDelimiters = False);

protected:
    H264VideoStreamDiscreteFramer(UsageEnvironment &env, FramedSource *inputSource, Boolean includeStartCode);
    void doGetNextFrame() override;

private:
    static void afterGettingFrame(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                            unsigned durationInMicroseconds);
    Boolean fIncludeStartCode;
};
