// The muxer table of the stream layer: how stream_state_dequeue turns frames
// into MPEG-TS, FLV or MP4 without knowing any of the formats.
//
// Each container registers one StreamMuxerOps for its mux kind (1 MPEG-TS,
// 2 FLV, 3 MP4) with stream_muxer_register, once at start-up.  The stream
// layer keeps the time line (start at a keyframe, durations, dropping audio
// that is late or not newer than the last) and gives the muxer each frame
// with its time since the output's start and its duration; the muxer appends
// its bytes to the consumer's mux buffer, never past its capacity.
//
// The context that create returns is stored as StreamState::muxer, so the
// consumer that attached may configure it further (the recorder adds the
// MP4 tracks and files to its mp4_muxer).
#pragma once

#include <cstddef>
#include <cstdint>

// What the muxer is created for.
struct StreamMuxParams {
    int mux_type;              // 1 TS, 2 FLV, 3 MP4
    int mode;                  // the consumer's StreamMode
    int es_format;             // stream_mode_es_mode: 2 H.264, 10 MPEG-4, ...
    int audio_type;            // of the attached audio queue: 1 AAC, 3 PCM, 0 none
    int stream_id;             // the queue attached to (1 picture A, 2 picture B, ...)
    uint32_t video_frame_ticks;
    uint32_t audio_frame_ticks;
};

// One frame handed to the muxer.  The bytes are the consumer's own copy.
struct StreamMuxFrame {
    const uint8_t *data;
    size_t length;
    uint32_t time;      // 90 kHz ticks since the output's first keyframe
    uint32_t duration;  // 90 kHz ticks since the previous frame of its kind
    uint32_t flags;     // entry flags: STREAM_FLAG_KEYFRAME, marks
};

// Where the muxer appends: data[length .. capacity).
struct StreamMuxOutput {
    uint8_t *data;
    size_t capacity;
    size_t length;
};

struct StreamMuxerOps {
    const char *name;
    int mux_type;
    // NULL on failure.
    void *(*create)(const StreamMuxParams *params);
    // Append one frame; 0, or -1 when the frame was not written (an error,
    // or no room left: output.length must then be unchanged).
    int (*video)(void *ctx, const StreamMuxFrame *frame, StreamMuxOutput *out);
    int (*audio)(void *ctx, const StreamMuxFrame *frame, StreamMuxOutput *out);
    // Finish the output (an MP4 writes its moov) and free the context.
    void (*destroy)(void *ctx);
};

// 0, or -1 for a bad table (no create/video/destroy, kind not 1..3).  A
// later registration for the same kind replaces the earlier one.
int stream_muxer_register(const StreamMuxerOps *ops);
const StreamMuxerOps *stream_muxer_find(int mux_type);
// Size of every consumer's mux buffer.
#define STREAM_MUX_BUF_SIZE 884736u
