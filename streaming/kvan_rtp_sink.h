// The system's own RTP packetisers for MPEG-2 transport streams.
//
// They pack frames exactly as the library's MultiFramedRTPSink and
// SimpleRTPSink do (frames packed while they fit, a frame too big for a
// packet fragmented at a packet start and its rest carried over, fragments
// of MP2T cut on whole 188-byte packets) but send each packet as soon as it
// is built: the next packet is started by a task of delay 0 instead of after
// the frames' durations.  A live transport stream arrives at the encoder's
// pace already, and pacing it again by the framer's PCR estimate only adds
// latency.
//
// KvanMultiFramedRTPSink is the unpaced base for payload formats of the
// system's own; KvanSimpleRTPSink is the simple (no payload header) format,
// used for MP2T (payload type 33).  Its marker rule (end of frame) applies
// to the media type "video" only.  Created by the transport-stream
// subsessions (rtp_subsessions.cpp).
#pragma once

#include "live/MultiFramedRTPSink.hh"
#include "live/SimpleRTPSink.hh"

class KvanMultiFramedRTPSink : public MultiFramedRTPSink {
protected:
    KvanMultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                           unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName, unsigned numChannels);

    int64_t nextPacketDelay(int64_t) const override { return 0; }
};

// For MP2T, a piece of the stream at which a receiver can start is one that
// begins with the program tables and carries the start of a keyframe (our
// muxer's keyframe packets have the transport priority bit): the muxer
// writes the tables in front of every keyframe and the stream's source
// starts a new piece there.
bool kvan_ts_is_sync_point(unsigned char const *data, unsigned size);

class KvanSimpleRTPSink : public SimpleRTPSink {
public:
    static KvanSimpleRTPSink *createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                        unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                        char const *rtpPayloadFormatName, unsigned numChannels = 1,
                                        Boolean allowMultipleFramesPerPacket = True,
                                        Boolean doNormalMBitRule = True);

protected:
    KvanSimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                      unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                      char const *rtpPayloadFormatName, unsigned numChannels, Boolean allowMultipleFramesPerPacket,
                      Boolean doNormalMBitRule);

    int64_t nextPacketDelay(int64_t) const override { return 0; }
    Boolean frameIsSyncPoint(unsigned char const *frameStart, unsigned numBytesInFrame) const override;

public:
    Boolean syncPointsAreSparse() const override { return fIsMP2T; }

private:
    Boolean fIsMP2T;
};
