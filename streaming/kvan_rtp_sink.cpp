// KvanMultiFramedRTPSink and KvanSimpleRTPSink; see kvan_rtp_sink.h.
#include "streaming/kvan_rtp_sink.h"

#include <cstring>

// Passes every argument to MultiFramedRTPSink unchanged; the zero nextPacketDelay declared with
// the class is the only difference from the library base.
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
    // The only way to build one, since the constructor is protected. The defaults (one channel,
    // several frames per packet, normal marker rule) come from the declaration.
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
                    doNormalMBitRule && sdpMediaTypeString != NULL && strcmp(sdpMediaTypeString, "video") == 0),
      fIsMP2T(rtpPayloadFormatName != NULL && strcmp(rtpPayloadFormatName, "MP2T") == 0)
{
}

// Formats other than MP2T count every frame as a sync point. MP2T frames are judged by scanning
// their transport packets.
Boolean KvanSimpleRTPSink::frameIsSyncPoint(unsigned char const *frameStart, unsigned numBytesInFrame) const
{
    return fIsMP2T ? kvan_ts_is_sync_point(frameStart, numBytesInFrame) : True;
}

bool kvan_ts_is_sync_point(unsigned char const *data, unsigned size)
{
    // The first packet must be a PAT: sync byte 0x47 and a 13-bit PID of 0, taken from the low 5
    // bits of byte 1 and all of byte 2. At least two whole packets are required, so a second
    // packet exists to test.
    if (size < 2 * 188 || data[0] != 0x47 || (data[1] & 0x1F) != 0 || data[2] != 0)
        return false; // not led by the PAT
    // Steps through the following whole 188-byte packets and ignores a partial tail. For size 500,
    // only the packet at 188 is checked (188 + 188 = 376 ≤ 500); at 376 the loop stops because 564
    // > 500.
    for (unsigned at = 188; at + 188 <= size; at += 188) {
        const unsigned char *p = data + at;
        unsigned pid = (unsigned)(p[1] & 0x1F) << 8 | p[2];
        // Bit 0x40 is payload_unit_start and 0x20 is transport_priority. PID 0 (PAT) and 0x1FFF
        // (null packets) are excluded, so only a priority packet that starts a payload counts.
        if (p[0] == 0x47 && (p[1] & 0x40) && (p[1] & 0x20) && pid != 0 && pid != 0x1FFF)
            return true;
    }
    return false;
}
