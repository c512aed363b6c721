// MPEG4GenericRTPSink: the AU header section and the fmtp line of RFC 3640.
#include "live/MPEG4GenericRTPSink.hh"

#include <cstdio>
#include <strings.h>

MPEG4GenericRTPSink *MPEG4GenericRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, u_int8_t rtpPayloadFormat,
                                                    u_int32_t rtpTimestampFrequency, char const *sdpMediaTypeString,
                                                    char const *mpeg4Mode, char const *configString,
                                                    unsigned numChannels)
{
    // Only the high-bit-rate AAC mode is built: its header layout is fixed.
    if (mpeg4Mode == NULL || strcasecmp(mpeg4Mode, "AAC-hbr") != 0) {
        env.setResultMsg("MPEG4GenericRTPSink: unsupported mode");
        return NULL;
    }
    return new MPEG4GenericRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                                   mpeg4Mode, configString, numChannels);
}

MPEG4GenericRTPSink::MPEG4GenericRTPSink(UsageEnvironment &env, Groupsock *RTPgs, u_int8_t rtpPayloadFormat,
                                         u_int32_t rtpTimestampFrequency, char const *sdpMediaTypeString,
                                         char const *mpeg4Mode, char const *configString, unsigned numChannels)
    : MultiFramedRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, "MPEG4-GENERIC", numChannels),
      fSDPMediaTypeString(sdpMediaTypeString ? sdpMediaTypeString : "audio"), fMPEG4Mode(mpeg4Mode),
      fConfigString(configString ? configString : "")
{
    char buf[300];
    snprintf(buf, sizeof buf,
             "a=fmtp:%d streamtype=%d;profile-level-id=1;mode=%s;sizelength=13;indexlength=3;indexdeltalength=3;"
             "config=%s\r\n",
             rtpPayloadType(), fSDPMediaTypeString == "video" ? 4 : 5, fMPEG4Mode.c_str(), fConfigString.c_str());
    fFmtpSDPLine = buf;
}

Boolean MPEG4GenericRTPSink::frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const
{
    return False;
}

unsigned MPEG4GenericRTPSink::specialHeaderSize() const
{
    return 4;
}

void MPEG4GenericRTPSink::doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart,
                                                 unsigned numBytesInFrame, struct timeval framePresentationTime,
                                                 unsigned numRemainingBytes)
{
    unsigned fullFrameSize = fragmentationOffset + numBytesInFrame + numRemainingBytes;
    // 13 bits hold the size; a larger unit cannot be described (AAC frames
    // are far smaller), so the field saturates rather than wraps.
    if (fullFrameSize > 0x1FFF)
        fullFrameSize = 0x1FFF;
    unsigned char headers[4];
    headers[0] = 0;
    headers[1] = 16;  // AU-headers-length in bits
    headers[2] = (unsigned char)(fullFrameSize >> 5);
    headers[3] = (unsigned char)((fullFrameSize & 0x1F) << 3);  // AU-index 0
    setSpecialHeaderBytes(headers, sizeof headers);
    if (numRemainingBytes == 0)
        setMarkerBit();
    MultiFramedRTPSink::doSpecialFrameHandling(fragmentationOffset, frameStart, numBytesInFrame,
                                               framePresentationTime, numRemainingBytes);
}
