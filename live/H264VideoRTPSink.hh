// H264VideoRTPSink: H.264 over RTP (RFC 6184, packetization-mode 1).  A NAL
// unit that fits a packet goes alone (single NAL unit packet); a larger one
// is cut into FU-A fragments.  The marker bit is set on the last packet of a
// picture.  The fmtp line carries profile-level-id and sprop-parameter-sets
// from the framer feeding the sink, or from the parameter sets given at
// creation.
#pragma once

#include <string>
#include <vector>
#include "live/MultiFramedRTPSink.hh"

class H264FUAFragmenter;

class H264VideoRTPSink : public MultiFramedRTPSink {
public:
    static H264VideoRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat);
    static H264VideoRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                       u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps,
                                       unsigned ppsSize);

    char const *sdpMediaType() const override;
    char const *auxSDPLine() override;

protected:
    H264VideoRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat);
    ~H264VideoRTPSink() override;

    Boolean sourceIsCompatibleWithUs(MediaSource &source) override;
    Boolean continuePlaying() override;
    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart, unsigned numBytesInFrame,
                                struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    Boolean frameCanAppearAfterPacketStart(unsigned char const *frameStart, unsigned numBytesInFrame) const override;
    // A decoder can start at a sequence parameter set, or at the first
    // slice of an IDR picture (whose parameter sets the fmtp line gives).
    Boolean frameIsSyncPoint(unsigned char const *frameStart, unsigned numBytesInFrame) const override;

public:
    Boolean syncPointsAreSparse() const override { return True; }

protected:
    // Every packet of an access unit but its last (the one with the marker
    // bit): the rest of a NAL unit's fragments and the unit's other NAL
    // units.
    Boolean pictureContinues(Boolean sentMarker) const override;

public:
    void stopPlaying() override;

private:
    H264FUAFragmenter *fOurFragmenter = nullptr;
    std::vector<u_int8_t> fSPS, fPPS;  // given at creation
    std::string fFmtpSDPLine;
};

// RFC 4648 base64 of a byte string.
std::string live_base64_encode(u_int8_t const *data, unsigned size);
// The fmtp line for given parameter sets ("" when either is missing).
std::string live_h264_fmtp_line(unsigned payloadType, u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps,
                                 unsigned ppsSize);
