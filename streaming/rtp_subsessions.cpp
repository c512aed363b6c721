// The on-demand tracks; see rtp_subsessions.h.
//
// The H.264 track learns its fmtp line (profile and sprop-parameter-sets)
// the library's usual way: a dummy sink plays the new source inside a
// nested event loop until the framer has seen SPS and PPS.  That wait is
// bounded and ends on quit, so a stream that never starts cannot hold the
// server; the description then goes out without sprop and players take
// the parameter sets from the stream.
#include "streaming/rtp_subsessions.h"

#include <cstring>

#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "live/H264VideoRTPSink.hh"
#include "live/H264VideoStreamFramer.hh"
#include "live/MediaSink.hh"
#include "live/SimpleRTPSink.hh"
#include "media/stream_trace.h"
#include "streaming/kvan_rtp_sink.h"
#include "streaming/kvan_ts_framer.h"
#include "streaming/rtp.h"
#include "streaming/rtp_rtcp.h"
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
    uint32_t rtp = (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 | (uint32_t)packet[6] << 8 | packet[7];
    stream_trace_mark(id, ts, TRACE_PACKETISED, 0, handedOverUs * 1000);
    stream_trace_mark(id, ts, TRACE_SENT, rtp);
}
} // namespace

// ---- H.264 --------------------------------------------------------------------

unsigned H264VideoFrameServerMediaSubsession::auxWaitMs = 5000;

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

H264VideoFrameServerMediaSubsession::~H264VideoFrameServerMediaSubsession()
{
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    delete[] fAuxSDPLine;
}

void H264VideoFrameServerMediaSubsession::afterPlayingDummy(void *clientData)
{
    H264VideoFrameServerMediaSubsession *s = static_cast<H264VideoFrameServerMediaSubsession *>(clientData);
    s->envir().taskScheduler().unscheduleDelayedTask(s->nextTask());
    s->fDoneFlag = ~0;
}

void H264VideoFrameServerMediaSubsession::checkForAuxSDPLine(void *clientData)
{
    static_cast<H264VideoFrameServerMediaSubsession *>(clientData)->checkForAuxSDPLine1();
}

void H264VideoFrameServerMediaSubsession::checkForAuxSDPLine1()
{
    nextTask() = NULL;
    if (fAuxSDPLine != NULL) {
        fDoneFlag = ~0;
        return;
    }
    std::unique_lock<std::mutex> lock(fMutex);
    char const *line = fDummyRTPSink ? fDummyRTPSink->auxSDPLine() : NULL;
    if (line != NULL && line[0] != '\0') {
        size_t n = strlen(line);
        fAuxSDPLine = new char[n + 1];
        memcpy(fAuxSDPLine, line, n + 1);
        fDummyRTPSink = NULL;
        lock.unlock();
        fDoneFlag = ~0;
        return;
    }
    lock.unlock();
    // Give up after the wait, or at once on quit or a server restart, and
    // answer without the parameter sets.
    if (++fChecks * 100 >= auxWaitMs || get_quit_code() != 0 || *quit_event_byte() != 0) {
        log_printf("H264 stream %d: no SPS/PPS yet, describing without them\n", fStreamId);
        std::lock_guard<std::mutex> g(fMutex);
        fDummyRTPSink = NULL;
        fDoneFlag = ~0;
        return;
    }
    nextTask() = envir().taskScheduler().scheduleDelayedTask(100000, checkForAuxSDPLine, this);
}

char const *H264VideoFrameServerMediaSubsession::getAuxSDPLine(RTPSink *rtpSink, FramedSource *inputSource)
{
    if (fAuxSDPLine != NULL)
        return fAuxSDPLine;
    bool started = false;
    {
        std::unique_lock<std::mutex> lock(fMutex);
        if (fDummyRTPSink == NULL) {
            fDummyRTPSink = rtpSink;
            fDoneFlag = 0;
            fChecks = 0;
            lock.unlock();
            fDummyRTPSink->startPlaying(*inputSource, afterPlayingDummy, this);
            started = true;
            checkForAuxSDPLine1();
        }
    }
    envir().taskScheduler().doEventLoop(&fDoneFlag);
    if (started) {
        envir().taskScheduler().unscheduleDelayedTask(nextTask());
        // The caller closes this sink and its source next.
        rtpSink->stopPlaying();
    }
    return fAuxSDPLine;
}

// The library asks for a source with client session id 0 only to describe
// the stream.

FramedSource *H264VideoFrameServerMediaSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                         unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_printf("H264Video estBitrate=%d kbps\n", (int)estBitrate);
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
    log_printf("setting H264 packet size to %u\n", (unsigned)rtp_params()->UDPPacketSize);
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

FramedSource *ADTSAudioServerMediaSubsession::createNewStreamSource(unsigned, unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_printf("ADTSAudio estBitrate=%d kbps\n", (int)estBitrate);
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

FramedSource *PCMAudioServerMediaSubsession::createNewStreamSource(unsigned, unsigned &estBitrate)
{
    estBitrate = 1536;
    log_printf("PCMAudio estBitrate=%d, streamid %d\n", (int)estBitrate, fStreamId);
    return StreamDeviceSource::createNew(envir(), fStreamId, fMode, rtp_audio_pcm);
}

RTPSink *PCMAudioServerMediaSubsession::createNewRTPSink(Groupsock *rtpGroupsock, unsigned char, FramedSource *)
{
    log_printf("L16 RTP\n");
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

FramedSource *MPEG2TransportStreamServerMediaSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                               unsigned &estBitrate)
{
    estBitrate = estimate_kbps(fStreamId, fMode);
    log_printf("MPEG2TransportStream estBitrate=%d kbps\n", (int)estBitrate);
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

RTCPInstance *H264VideoFrameServerMediaSubsession::createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink)
{
    return RtpEarlyReportRTCPInstance::createNew(envir(), RTCPgs, totSessionBW, cname, sink);
}

RTCPInstance *ADTSAudioServerMediaSubsession::createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink)
{
    return RtpEarlyReportRTCPInstance::createNew(envir(), RTCPgs, totSessionBW, cname, sink);
}

RTCPInstance *PCMAudioServerMediaSubsession::createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink)
{
    return RtpEarlyReportRTCPInstance::createNew(envir(), RTCPgs, totSessionBW, cname, sink);
}

RTCPInstance *MPEG2TransportStreamServerMediaSubsession::createRTCP(Groupsock *RTCPgs, unsigned totSessionBW, unsigned char const *cname,
                             RTPSink *sink)
{
    return RtpEarlyReportRTCPInstance::createNew(envir(), RTCPgs, totSessionBW, cname, sink);
}
