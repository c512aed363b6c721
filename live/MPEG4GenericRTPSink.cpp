// MPEG4GenericRTPSink: the AU header section and the fmtp line of RFC 3640.
#include "live/MPEG4GenericRTPSink.hh"

#include <cctype>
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
    if (fSDPMediaTypeString == "audio")
        fSamplesPerUnit = live_aac_frame_length(configString);
}

unsigned live_aac_frame_length(char const *configHex)
{
    // audioObjectType (5 bits), samplingFrequencyIndex (4, then 24 bits of
    // frequency when it is 15), channelConfiguration (4), then for the
    // AAC object types 1..4 the GASpecificConfig's frameLengthFlag.
    if (configHex == NULL)
        return 0;
    u_int64_t bits = 0;
    unsigned n = 0;
    for (; n < 16 && isxdigit((unsigned char)configHex[n]); n++)
        bits = bits << 4 | (u_int64_t)(isdigit((unsigned char)configHex[n]) ? configHex[n] - '0'
                                                                            : (tolower(configHex[n]) - 'a' + 10));
    unsigned have = 4 * n;
    auto take = [&](unsigned width, unsigned *out) {
        if (width > have)
            return false;
        have -= width;
        *out = (unsigned)((bits >> have) & ((1u << width) - 1));
        return true;
    };
    unsigned type, index, freq, channels, flag;
    if (!take(5, &type) || type < 1 || type > 4 || !take(4, &index))
        return 0;
    if (index == 15 && !take(24, &freq))
        return 0;
    if (!take(4, &channels) || !take(1, &flag))
        return 0;
    return flag ? 960 : 1024;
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
    if (fSamplesPerUnit == 0) {
        MultiFramedRTPSink::doSpecialFrameHandling(fragmentationOffset, frameStart, numBytesInFrame,
                                                   framePresentationTime, numRemainingBytes);
        return;
    }
    // Every fragment of a unit carries the unit's timestamp (RFC 3640
    // section 3.2.3.1); the count moves on once the unit is complete.
    setTimestampCountingSamples(framePresentationTime, fSamplesPerUnit / 2);
    if (numRemainingBytes == 0)
        countSamplesSent(fSamplesPerUnit);
}
