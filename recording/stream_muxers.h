// The containers of the recording module as muxers of the stream layer:
// MPEG-TS (tsmux), FLV (flv) and MP4 (mp4, streaming into memory).
#pragma once

struct StreamMuxerOps;

extern const StreamMuxerOps tsmux_stream_ops;
extern const StreamMuxerOps flv_stream_ops;
extern const StreamMuxerOps mp4_stream_ops;

// Registers all three with the stream layer (main, once, before the threads).
int stream_muxers_register(void);
