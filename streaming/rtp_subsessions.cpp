// The on-demand tracks; see rtp_subsessions.h.
//
// No track makes a source to be described: a DESCRIBE starts no encoder or
// sound thread.  The H.264 track reads its fmtp line (profile and
// sprop-parameter-sets) from the stream's queue without attaching to it,
// or from the parameter sets it held from an earlier look.
#include "streaming/rtp_subsessions.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/params.h"
#include "core/quit.h"
#include "live/H264VideoRTPSink.hh"
#include "live/H264VideoStreamFramer.hh"
#include "live/MediaSink.hh"
#include "live/SimpleRTPSink.hh"
#include "media/capture.h"
#include "media/stream.h"
#include "media/stream_trace.h"
#include "streaming/kvan_rtp_sink.h"
#include "streaming/kvan_ts_framer.h"
#include "streaming/rtp.h"
#include "streaming/stream_device_source.h"

namespace {
unsigned estimate_kbps(int streamId, int mode)
{
    int bps = get_stream_bitrate_estimate(streamId, mode);
    return bps > 0 ? (unsigned)(bps / 1000) : 0;
}

// The packet with the marker bit ends a picture: the one the stream's
// source took last.  Marks when it was handed to the interface and when
// that returned (the writes done).
void rtp_trace_after_sending(void *clientData, unsigned char const *packet, unsigned size, int64_t handedOverUs)
{
    if (size < 12 || !(packet[1] & 0x80))
        return;
    int id = (int)(intptr_t)clientData;
    uint32_t ts = stream_trace_current(id);
    uint32_t rtp = bytes_rb32(packet + 4);
    stream_trace_mark(id, ts, TRACE_PACKETISED, 0, handedOverUs * 1000);
    stream_trace_mark(id, ts, TRACE_SENT, rtp);
}
} // namespace

// ---- H.264 --------------------------------------------------------------------

namespace {
// Parameter sets last seen in a running stream, per stream id, with the
// settings they were made under: an encoder set up again from the same
// settings makes the same ones.
struct HeldParameterSets {
    std::string key;
    std::vector<uint8_t> sps, pps;
};
std::mutex g_held_mutex;
HeldParameterSets g_held[STREAM_MAX_IDS];

// What the encoder of a video stream builds its parameter sets from; empty
// for a stream that has no such settings (nothing is held for it).
std::string parameter_set_key(int streamId)
{
    if (streamId != VIDEO_STREAM1 && streamId != VIDEO_STREAM2)
        return "";
    const ParamBlock *p = rtp_params();
    std::string key(reinterpret_cast<const char *>(&p->Video[streamId - 1]), sizeof p->Video[0]);
    int w = 0, h = 0;
    getStreamResolutionNow(p, streamId - 1, &w, &h);
    char extra[64];
    snprintf(extra, sizeof extra, "|%d|%dx%d|%d", (int)p->Capture.Standard, w, h, capture_get_source_rate());
    return key + extra;
}
} // namespace

std::string rtp_h264_describe_line(int streamId, unsigned payloadType)
{
    if (streamId < 0 || streamId >= STREAM_MAX_IDS)
        return "";
    std::string key = parameter_set_key(streamId);
    // A keyframe of the stream running now; while no one consumes it only
    // one younger than a second (from a producer that has just stopped).
    StreamQueue *q = get_stream_queue(streamId);
    uint8_t head[4096];
    uint32_t maxAge = stream_attach_count_by_id(streamId) > 0 ? 0x7fffffffu : 90000u;
    uint32_t n = q ? stream_copy_keyframe_head(q, maxAge, head, sizeof head) : 0;
    std::span<const uint8_t> sps, pps;
    std::lock_guard<std::mutex> g(g_held_mutex);
    HeldParameterSets &held = g_held[streamId];
    if (n > 0 && rtp_h264_parameter_sets(std::span<const uint8_t>(head, n), &sps, &pps)) {
        if (!key.empty()) {
            held.key = key;
            held.sps.assign(sps.begin(), sps.end());
            held.pps.assign(pps.begin(), pps.end());
        }
        return live_h264_fmtp_line(payloadType, sps.data(), (unsigned)sps.size(), pps.data(), (unsigned)pps.size());
    }
    if (!key.empty() && held.key == key && !held.sps.empty())
        return live_h264_fmtp_line(payloadType, held.sps.data(), (unsigned)held.sps.size(), held.pps.data(),
                                   (unsigned)held.pps.size());
    char line[64];
    snprintf(line, sizeof line, "a=fmtp:%u packetization-mode=1\r\n", payloadType);
    return line;
}

H264VideoFrameServerMediaSubsession *H264VideoFrameServerMediaSubsession::createNew(UsageEnvironment &env,
                                                                                    int streamId, int mode,
                                                                                    Boolean reuseFirstSource)
{
    return new H264VideoFrameServerMediaSubsession(env, streamId, mode, reuseFirstSource);
}

H264VideoFrameServerMediaSubsession::H264VideoFrameServerMediaSubsession(UsageEnvironment &env, int streamId,
                                                                         int mode, Boolean reuseFirstSource)
    : OnDemandServerMediaSubsession(env, reuseFirstSource, RTP_INITIAL_SERVER_PORT, False), fStreamId(streamId),
      fMode(mode)
{
}

Boolean H264VideoFrameServerMediaSubsession::describesWithoutSource(unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    return True;
}

// A client's source closes while its stream still runs: the newest
// keyframe's parameter sets are held for descriptions made once it stops.
void H264VideoFrameServerMediaSubsession::closeStreamSource(FramedSource *inputSource)
{
    (void)rtp_h264_describe_line(fStreamId, 96);
    OnDemandServerMediaSubsession::closeStreamSource(inputSource);
}

char const *H264VideoFrameServerMediaSubsession::getAuxSDPLine(RTPSink *rtpSink, FramedSource *)
{
    fAuxSDPLine = rtp_h264_describe_line(fStreamId, rtpSink ? rtpSink->rtpPayloadType() : 96);
    return fAuxSDPLine.empty() ? NULL : fAuxSDPLine.c_str();
}

FramedSource *H264VideoFrameServerMediaSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                         unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_peer(nullptr, "H264Video estBitrate=%d kbps\n", (int)estBitrate);
    StreamDeviceSource *source =
        StreamDeviceSource::createNew(envir(), fStreamId, fMode, rtp_video_h264, clientSessionId == 0);
    if (source == NULL)
        return NULL;
    return H264VideoStreamDiscreteFramer::createNew(envir(), source, False, False);
}

RTPSink *H264VideoFrameServerMediaSubsession::createNewRTPSink(Groupsock *rtpGroupsock,
                                                               unsigned char rtpPayloadTypeIfDynamic, FramedSource *)
{
    // Whole key frames must fit the sink's buffer.
    OutPacketBuffer::maxSize = 1000000;
    H264VideoRTPSink *sink = H264VideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
    rtp_apply_packet_size(sink, 3); // an FU-A header and one byte
    if (sink && stream_trace_enabled.load())
        sink->setAfterSendingFunc(rtp_trace_after_sending, (void *)(intptr_t)fStreamId);
    log_peer(nullptr, "setting H264 packet size to %u\n", (unsigned)rtp_params()->UDPPacketSize);
    return sink;
}

// ---- AAC ----------------------------------------------------------------------

ADTSAudioServerMediaSubsession *ADTSAudioServerMediaSubsession::createNew(UsageEnvironment &env, int streamId,
                                                                          int mode, Boolean reuseFirstSource)
{
    return new ADTSAudioServerMediaSubsession(env, streamId, mode, reuseFirstSource);
}

ADTSAudioServerMediaSubsession::ADTSAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode,
                                                               Boolean reuseFirstSource)
    : OnDemandServerMediaSubsession(env, reuseFirstSource, RTP_INITIAL_SERVER_PORT, False), fStreamId(streamId),
      fMode(mode)
{
}

Boolean ADTSAudioServerMediaSubsession::describesWithoutSource(unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    return True;
}

FramedSource *ADTSAudioServerMediaSubsession::createNewStreamSource(unsigned, unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_peer(nullptr, "ADTSAudio estBitrate=%d kbps\n", (int)estBitrate);
    return StreamDeviceSource::createNew(envir(), fStreamId, fMode, rtp_audio_aac);
}

RTPSink *ADTSAudioServerMediaSubsession::createNewRTPSink(Groupsock *rtpGroupsock,
                                                          unsigned char rtpPayloadTypeIfDynamic, FramedSource *)
{
    return createAACRTPSink(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
}

// ---- PCM ----------------------------------------------------------------------

PCMAudioServerMediaSubsession *PCMAudioServerMediaSubsession::createNew(UsageEnvironment &env, int streamId,
                                                                        int mode, Boolean reuseFirstSource)
{
    return new PCMAudioServerMediaSubsession(env, streamId, mode, reuseFirstSource);
}

PCMAudioServerMediaSubsession::PCMAudioServerMediaSubsession(UsageEnvironment &env, int streamId, int mode,
                                                             Boolean reuseFirstSource)
    : OnDemandServerMediaSubsession(env, reuseFirstSource, RTP_INITIAL_SERVER_PORT, False), fStreamId(streamId),
      fMode(mode)
{
}

Boolean PCMAudioServerMediaSubsession::describesWithoutSource(unsigned &estBitrate)
{
    estBitrate = 1536;
    return True;
}

FramedSource *PCMAudioServerMediaSubsession::createNewStreamSource(unsigned, unsigned &estBitrate)
{
    estBitrate = 1536;
    log_peer(nullptr, "PCMAudio estBitrate=%d, streamid %d\n", (int)estBitrate, fStreamId);
    return StreamDeviceSource::createNew(envir(), fStreamId, fMode, rtp_audio_pcm);
}

RTPSink *PCMAudioServerMediaSubsession::createNewRTPSink(Groupsock *rtpGroupsock, unsigned char, FramedSource *)
{
    log_peer(nullptr, "L16 RTP\n");
    // The PCM queue holds the capture device's stereo blocks at the
    // configured rate.
    SimpleRTPSink *sink = SimpleRTPSink::createNew(envir(), rtpGroupsock, 96, (unsigned)rtp_audio_rate(rtp_params()),
                                                   "audio", "L16", 2, True, True);
    rtp_apply_packet_size(sink, 4); // one stereo sample frame
    return sink;
}

// ---- MPEG-TS ------------------------------------------------------------------

MPEG2TransportStreamServerMediaSubsession *
MPEG2TransportStreamServerMediaSubsession::createNew(UsageEnvironment &env, int streamId, int mode,
                                                     Boolean reuseFirstSource)
{
    return new MPEG2TransportStreamServerMediaSubsession(env, streamId, mode, reuseFirstSource);
}

MPEG2TransportStreamServerMediaSubsession::MPEG2TransportStreamServerMediaSubsession(UsageEnvironment &env,
                                                                                     int streamId, int mode,
                                                                                     Boolean reuseFirstSource)
    : OnDemandServerMediaSubsession(env, reuseFirstSource, RTP_INITIAL_SERVER_PORT, False), fStreamId(streamId),
      fMode(mode)
{
}

Boolean MPEG2TransportStreamServerMediaSubsession::describesWithoutSource(unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    return True;
}

FramedSource *MPEG2TransportStreamServerMediaSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                               unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_peer(nullptr, "MPEG2TransportStream estBitrate=%d kbps\n", (int)estBitrate);
    StreamDeviceSource *source =
        StreamDeviceSource::createNew(envir(), fStreamId, fMode, rtp_transport, clientSessionId == 0);
    if (source == NULL)
        return NULL;
    return KvanMPEG2TransportStreamFramer::createNew(envir(), source);
}

RTPSink *MPEG2TransportStreamServerMediaSubsession::createNewRTPSink(Groupsock *rtpGroupsock, unsigned char,
                                                                     FramedSource *)
{
    KvanSimpleRTPSink *sink =
        KvanSimpleRTPSink::createNew(envir(), rtpGroupsock, 33, 90000, "video", "MP2T", 1, True, False);
    rtp_apply_packet_size(sink, 188); // one whole transport packet
    return sink;
}
