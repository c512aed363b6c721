// StreamDeviceSource: the streaming library's source over one stream queue.
//
// Each source is its own consumer of the stream: it owns a StreamState, a
// frame-ready callback linked into the queue and an event trigger of the
// "rtp" thread's scheduler.  The producer thread (encoder, sound thread)
// only counts the frame and fires the trigger; everything else runs in the
// "rtp" thread, and no call here ever waits for a frame.  So any number of
// sessions over one stream (unicast beside multicast, streamA.h264 beside
// streamA.h264_aac) each get every frame.
//
// Deliveries by transport type: H.264 one NAL unit (no start code) per
// frame, AAC one raw frame (ADTS header removed), PCM one block as network
// order L16, MPEG-TS 1316 bytes (seven transport packets) per frame with the
// rest kept for the next delivery.  Created by the RTSP subsessions
// (rtp_subsessions.cpp) and the Multicasters (multicast.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "live/FramedSource.hh"
#include "live/UsageEnvironment.hh"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "streaming/rtp_payload.h"

enum RtpTransportType {
    rtp_transport = 0, // MPEG-TS muxed on the fly
    rtp_video_h264 = 1,
    rtp_audio_aac = 2,
    rtp_audio_pcm = 3,
};

#define RTP_TS_CHUNK 1316u // seven 188-byte transport packets

class StreamDeviceSource : public FramedSource {
public:
    // NULL (logged) when the stream cannot be attached or the scheduler has
    // no event trigger left.  A source made only to describe the stream
    // (its parameter sets for the SDP) starts at the recent keyframe and
    // asks the encoder for nothing: a forced keyframe would be wasted on it
    // and hold back the one the playing client's source asks for next.
    static StreamDeviceSource *createNew(UsageEnvironment &env, int streamId, int mode, int transportType,
                                         bool forDescription = false);

    // Stream-queue callback, run in the producer thread.
    static void onFrameReady(void *arg, uint32_t sequence);
    // Event-trigger handler, run in the "rtp" thread.
    static void deliverFrame0(void *clientData);

    int streamId() const { return fStreamId; }
    int transportType() const { return fType; }
    int queuedFrames() const { return fQCount.load(); }
    // Sources alive per stream id (index min(id, 15)).
    static int referenceCount(int streamId);
    // The 90 kHz time of the latest frame-ready signal of any source.
    static uint32_t lastSignalTime(void);
    // Presentation times come from the capture counter, which drifts from
    // the wall clock: sender reports take "now" on the counter's clock.
    Boolean presentationClockNow(struct timeval &now) const override;
    // Video: asks the stream's encoder for an IDR, unless its own next one
    // is a frame or two away (the encoder paces what it is asked).
    void requestKeyFrame() override;

protected:
    StreamDeviceSource(UsageEnvironment &env, int streamId, int transportType);
    ~StreamDeviceSource() override;
    void doGetNextFrame() override;

private:
    int attach(int mode, bool forDescription);
    void deliverFrame();
    void deliverTS();
    void deliverH264();
    void deliverAudio();
    void setPresentationTime(uint32_t ts);
    void noteLatency(uint32_t ts);
    void complete(unsigned frameSize, unsigned truncated);
    void closeOnBadData(const char *message);

    EventTriggerId fTrigger = 0;
    int fStreamId;
    StreamState fState{};
    StreamCallback fCallback{};
    RtpClock fClock;
    const uint8_t *fPending = nullptr; // unsent rest of the current entry
    uint32_t fPendingLen = 0;
    uint32_t fPendingTS = 0;     // of the entry fPending points into
    bool fPendingKey = false;    // fPending is the untouched start of a keyframe's entry
    int fType;
    std::atomic<int> fQCount{0};
    bool fAttached = false;
    bool fCallbackLinked = false;
    // MPEG-TS: bytes gathered towards the next 1316-byte delivery, kept
    // across entries so that no transport packet is lost, and the time of
    // the entry whose bytes begin them.
    uint8_t fCarry[RTP_TS_CHUNK];
    unsigned fCarryLen = 0;
    uint32_t fCarryTS = 0;
    uint32_t fLastLatencyLog = 0;
    unsigned fSkippedBehind = 0; // late pictures skipped since the last latency line
};

// Capture ticks (90 kHz) between two pictures of video stream 1 or 2: the
// source's rate (or the standard's) times the stream's frame rate divisor.
uint32_t rtp_video_frame_ticks(const ParamBlock *p, int streamId);

// Whether a video entry is a still picture (JPEG snapshot) that an H.264
// reader must pass over.
inline bool stream_buffer_is_still(const StreamBuffer *b) { return b && b->still; }
