// KvanMultiFramedRTPSink and KvanSimpleRTPSink; see kvan_rtp_sink.h.
#include "streaming/kvan_rtp_sink.h"

#include <cstring>

KvanMultiFramedRTPSink::KvanMultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                                               unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName,
                                               unsigned numChannels)
    : MultiFramedRTPSink(env, rtpgs, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels)
{
}

KvanSimpleRTPSink *KvanSimpleRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                                unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                                char const *rtpPayloadFormatName, unsigned numChannels,
                                                Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
{
    return new KvanSimpleRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                                 rtpPayloadFormatName, numChannels, allowMultipleFramesPerPacket, doNormalMBitRule);
}

// The library applies the end-of-frame marker to every media type but
// audio; ours applies it to "video" only, so the rule is narrowed here.
KvanSimpleRTPSink::KvanSimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                     unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                     char const *rtpPayloadFormatName, unsigned numChannels,
                                     Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
    : SimpleRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString, rtpPayloadFormatName,
                    numChannels, allowMultipleFramesPerPacket,
                    doNormalMBitRule && sdpMediaTypeString != NULL && strcmp(sdpMediaTypeString, "video") == 0)
{
}
