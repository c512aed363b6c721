// MPEG4GenericRTPSink: MPEG-4 elementary streams over RTP (RFC 3640), as
// used for AAC in mode AAC-hbr: one access unit per packet, each packet
// led by an AU header section of one 16-bit AU header (13-bit size, 3-bit
// index 0).  An access unit larger than a packet is fragmented; each
// fragment's header carries the size of the whole unit.  For AAC the RTP
// clock is the sample rate: when the config names the frame length (1024
// or 960 samples), timestamps count the samples sent.
#pragma once

#include <string>
#include "live/MultiFramedRTPSink.hh"

class MPEG4GenericRTPSink : public MultiFramedRTPSink {
public:
    static MPEG4GenericRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, u_int8_t rtpPayloadFormat,
                                          u_int32_t rtpTimestampFrequency, char const *sdpMediaTypeString,
                                          char const *mpeg4Mode, char const *configString,
                                          unsigned numChannels = 1);

    char const *sdpMediaType() const override { return fSDPMediaTypeString.c_str(); }
    char const *auxSDPLine() override { return fFmtpSDPLine.c_str(); }

protected:
    MPEG4GenericRTPSink(UsageEnvironment &env, Groupsock *RTPgs, u_int8_t rtpPayloadFormat,
                        u_int32_t rtpTimestampFrequency, char const *sdpMediaTypeString, char const *mpeg4Mode,
                        char const *configString, unsigned numChannels);

    Boolean frameCanAppearAfterPacketStart(unsigned char const *frameStart, unsigned numBytesInFrame) const override;
    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart, unsigned numBytesInFrame,
                                struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    unsigned specialHeaderSize() const override;

private:
    std::string fSDPMediaTypeString;
    std::string fMPEG4Mode;
    std::string fConfigString;
    std::string fFmtpSDPLine;
    unsigned fSamplesPerUnit = 0;  // 0: not known, timestamps follow the clock
};

// Samples per access unit that an AAC AudioSpecificConfig (hex, as in the
// fmtp config) announces: 1024 or 960; 0 when it is no AAC config.
unsigned live_aac_frame_length(char const *configHex);
