// What every RTP sink of the module shares: the settings pointer, the
// packet-size rule and the AAC sink with its AudioSpecificConfig.
#include <algorithm>
#include <cstdio>

#include "core/board.h"
#include "core/log.h"
#include "live/MPEG4GenericRTPSink.hh"
#include "live/MultiFramedRTPSink.hh"
#include "platform/audio_codec.h"
#include "streaming/kvan_rtp_sink.h"
#include "streaming/rtp.h"

namespace {
std::atomic<ParamBlock *> g_params{nullptr};
// An IPv4 UDP datagram carries at most this many bytes.
constexpr unsigned kMaxUdpPayload = 65507;
} // namespace

const char rtp_session_description[] = "Session streamed by \"Kestavon Model 8126\"";

ParamBlock *rtp_params(void)
{
    ParamBlock *p = g_params.load();
    return p ? p : &board.params;
}

void rtp_set_params(ParamBlock *params) { g_params.store(params); }

unsigned rtp_packet_size_for(uint32_t udp_packet_size, unsigned min_payload)
{
    if (udp_packet_size <= 28)
        return 0;
    unsigned size = udp_packet_size - 28;
    return std::clamp(size, 12 + std::max(min_payload, 8u), kMaxUdpPayload);
}

unsigned rtp_apply_packet_size(MultiFramedRTPSink *sink, unsigned min_payload)
{
    unsigned size = rtp_packet_size_for(rtp_params()->UDPPacketSize, min_payload);
    if (size && sink)
        sink->setPacketSizes(size, size);
    return size;
}

int rtp_audio_rate(const ParamBlock *params)
{
    int rate = params ? (int)params->Audio.SampleRate : 0;
    return rate > 0 ? rate : 48000;
}

int rtp_aac_channels(const ParamBlock *params) { return params && params->Audio.Channels == 1 ? 1 : 2; }

std::string rtp_aac_config(int sample_rate, int channels)
{
    int index = aac_sf_index(sample_rate);
    if (index < 0 || channels < 1 || channels > 7)
        return std::string();
    // AudioSpecificConfig: 5 bits object type (2, AAC-LC), 4 bits
    // sampling-frequency index, 4 bits channel configuration, 3 zero bits.
    unsigned b1 = (2u << 3) | ((unsigned)index >> 1);
    unsigned b2 = (((unsigned)index & 1u) << 7) | ((unsigned)channels << 3);
    char text[8];
    snprintf(text, sizeof text, "%02x%02x", b1 & 0xffu, b2 & 0xffu);
    return text;
}

RTPSink *createAACRTPSink(UsageEnvironment &env, Groupsock *rtpGroupsock, unsigned char payloadType)
{
    // The config the sound thread really encodes with, so players decode
    // the raw frames (their ADTS headers are removed) at the right rate.
    const ParamBlock *p = rtp_params();
    int rate = rtp_audio_rate(p);
    int channels = rtp_aac_channels(p);
    std::string config = rtp_aac_config(rate, channels);
    if (config.empty()) {
        log_printf("createAACRTPSink: no MPEG-4 index for %d Hz\n", rate);
        return NULL;
    }
    MPEG4GenericRTPSink *sink = MPEG4GenericRTPSink::createNew(env, rtpGroupsock, payloadType, (u_int32_t)rate,
                                                               "audio", "AAC-hbr", config.c_str(), (unsigned)channels);
    // Room for the RTP header, the AU header section and one byte.
    rtp_apply_packet_size(sink, 4 + 1);
    return sink;
}
