// The containers the record writer fills: one table of functions per
// format (MP4, MPEG-TS, a single JPEG), called by record.cpp for the open
// files of one recording segment.  Internal to the record writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One open file of a segment: slot 0 on the internal drive (row 1), slot 1
// on the external drive (row 2).
struct RecordSlot {
    FILE *f;
    int row;
    uint64_t bytes; // written to it (estimated for MP4 until finalized)
    char path[160]; // board path
};

struct RecordSinkParams {
    int width, height;
    uint32_t video_ticks;  // nominal frame duration
    int profile, level;
    int audio;             // 1: an AAC track
    uint32_t sample_rate;
    int channels;
    // MP4: bytes kept for the moov at the start of the file (0: the moov
    // goes to the end).  Both formats: the files are synced to the drive
    // every sync_seconds of video (0: at the end).
    uint32_t moov_reserve;
    uint32_t sync_seconds;
};

struct RecordSink {
    const char *ext;
    // Context for the open slots (at least one), or NULL.
    void *(*open)(RecordSlot slots[2], const RecordSinkParams *p);
    // time: ticks since the file's first frame; duration: of this frame.
    // 0, or -1 when the frame could not be written to any file.
    int (*video)(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t time, uint32_t duration,
                 bool key);
    int (*audio)(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t time, uint32_t duration);
    // A slot's drive went away: its file is closed by the caller afterwards.
    void (*drop)(void *ctx, RecordSlot slots[2], int slot);
    // Finishes the files (the MP4 writes its moov) and frees the context.
    // 0, or -1 when the finish failed.
    int (*close)(void *ctx, RecordSlot slots[2]);
};

extern const RecordSink record_sink_mp4;
extern const RecordSink record_sink_ts;
extern const RecordSink record_sink_jpeg;

// Bytes the MP4 writer needs at most for its tables, per sample.
#define RECORD_MP4_TABLE_BYTES_PER_SAMPLE 40u
