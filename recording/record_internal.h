// The record writer's per-thread state, shared by record.cpp (thread,
// files, leases) and record_loop.cpp (the frame loops).
#pragma once

#include <cstdint>
#include <vector>

#include "core/env.h"
#include "core/param_block.h"
#include "media/stream.h"
#include "recording/filesys.h"
#include "recording/record_sink.h"

// A frame copied out of its queue.
struct RecordFrame {
    std::vector<uint8_t> data;
    uint32_t ts = 0;
    bool key = false;
    bool valid = false;
};

struct Recorder {
    explicit Recorder(StreamRunState &rs) : run(rs) {}
    RecordEnv *env = nullptr;
    const char *name = "record";
    ParamBlock *params = nullptr;
    bool snapshot = false;
    StreamRunState &run; // registered under env->runStateId; outlives the thread
    RecordSlot slots[2] = {{nullptr, 1, 0, {}}, {nullptr, 2, 0, {}}};
    bool lease[FILESYS_ROWS] = {};
    const RecordSink *sink = nullptr;
    void *ctx = nullptr;
    int format = 0;
    uint64_t size_limit = 0;     // from the settings
    uint64_t duration_limit = 0; // 90 kHz ticks, 0 none
    uint64_t file_limit = 0;     // size limit of the current file
    bool space_limited = false;
    uint64_t slack = 0;          // bytes a file has beyond those counted  // file_limit comes from the free space
};

int record_open_files(Recorder &r);
// Flush, sync and close the open files; a file left empty is removed.
void record_close_files(Recorder &r);
// Bytes kept for the moov of the next MP4 file, behind its ftyp (twice:
// see mp4_reserve.cpp), sized from the file's duration or size limit and
// the samples a second of its tracks; 0 when the moov goes to the end of a
// file too small to carry it.
uint32_t record_moov_reserve(const Recorder &r, const struct RecordSinkParams &sp);
void record_release(Recorder &r);
void record_check_drives(Recorder &r);
struct RecordSinkParams record_sink_params(const ParamBlock *p);
void record_limits(const ParamBlock *p, uint64_t *size_limit, uint64_t *duration_limit);
void record_recording(Recorder &r);
void record_snapshot(Recorder &r);
const char *record_status_text(void);
