// Video frames as RTMP messages shared by every player of a stream.
//
// All players of stream A (or B) send the same frames, and an RTMP message
// differs between them only in its first header (the timestamp of each
// player's own time line).  So the first connection that takes a frame
// turns it into chunks once (the AVC sequence header when the frame
// starts with SPS and PPS, and the frame as length-prefixed units, both cut
// at the chunk size behind their first header), checks that the producer
// did not overwrite the frame while it was read in place, and keeps the
// result in a small cache that the other connections (of this event loop
// or another one) take it from.  Each player
// then writes its own first headers and sends the shared chunks behind them.
//
// Used by the event loops (rtmp_server.cpp); the bytes are the same
// rtmp_send_video builds for one player.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/stream.h"
#include "streaming/rtmp_chunk.h"

struct RtmpSharedMessage {
    uint32_t length = 0; // 0: none
    std::shared_ptr<const std::vector<uint8_t>> chunks; // everything after the first header
};

struct RtmpSharedFrame {
    RtmpSharedMessage sequence; // the AVC sequence header in front of a keyframe
    RtmpSharedMessage frame;
};


enum { RTMP_FRAME_OK = 0, RTMP_FRAME_NOT_H264 = -1, RTMP_FRAME_OVERWRITTEN = -2 };

// The shared messages of the frame `b` (read in place at data, length) of
// queue q, for chunks of chunk_size on chunk stream csid.  RTMP_FRAME_OK,
// RTMP_FRAME_NOT_H264 (data that is not H.264 in start-code form) or
// RTMP_FRAME_OVERWRITTEN (the producer gave the frame up while it was read).
int rtmp_shared_frame(StreamQueue *q, const StreamBuffer *b, const uint8_t *data, uint32_t length,
                      uint32_t chunk_size, uint32_t csid, RtmpSharedFrame *out);
