// MPEG-TS files for the file playback: the file is read 512 KiB at a time
// through the demultiplexer, which hands back whole video and audio PES in
// file order.  Video PES are access units for the decoder; audio PES are
// split into records of whole ADTS frames for the sound playback thread.
//
// A keyframe index (file offset and time of each keyframe, in file order)
// grows while the file plays.  Seeks look up the last keyframe at or before
// the target in it; a target beyond the index reads on from the last indexed
// keyframe without showing pictures until the keyframe that covers the
// target.  Fast forward shows keyframes only, jumping from one indexed
// keyframe to the next; rewind shows them backwards and pauses at the first.
// The in-memory variant (a plain stream in an MPEG-TS mode) shares the PES
// handling, without index or seeks.
#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "media/output_internal.h"
#include "core/stream_mode.h"
#include "media/video.h"
#include "container/mp4.h"
#include "container/tsmux.h"

namespace {

constexpr size_t kPesRoom = OUTPUT_IN_SIZE + TSDEMUX_AUDIO_ROOM_MAX;

int format_of_stream_type(uint8_t type)
{
    switch (type) {
    case TS_STREAM_TYPE_H264: return ES_H264;
    case TS_STREAM_TYPE_MPEG4_VIDEO: return ES_MPEG4;
    case TS_STREAM_TYPE_MPEG2_VIDEO: return 16;
    default: return ES_NONE;
    }
}

// Moves the file to offset and starts the demultiplexer afresh there.
bool reposition(OutputCtx &c, uint64_t offset)
{
    if (fseeko(c.file, (off_t)offset, SEEK_SET) != 0) {
        log_printf("fseeko: %s\n", strerror(errno));
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        return false;
    }
    c.readUsed = 0;
    c.eof = false;
    tsdemux_reset(c.ts);
    c.ts->dump_on_end = 0;
    c.ts->demux.bytes = offset;
    return true;
}

// Last keyframe at or before target; past the index: read on from its end.
void ts_seek_keyframe(OutputCtx &c, uint32_t target)
{
    long k = output_ts_find_keyframe(c.index, target);
    uint64_t offset = 0;
    c.skipPending = false;
    if (k >= 0) {
        offset = c.index[(size_t)k].offset;
        if (k == (long)c.index.size() - 1 && (int32_t)(target - c.index[(size_t)k].time) > 0) {
            c.skipPending = true;
            c.skipUntil = target;
            output_control.position = target;
        }
    } else if (!c.index.empty()) {
        offset = c.index[0].offset;
        k = 0;
    }
    c.current = k;
    c.stepPending = true;
    output_discard(c);
    reposition(c, offset);
}

// What to do with one keyframe in the index.  True: handled; false: the
// index could not grow.
bool index_keyframe(OutputCtx &c, uint64_t offset, uint32_t time, int32_t speed)
{
    if (c.index.empty() || offset > c.index.back().offset) {
        if (c.index.size() == c.index.capacity()) {
            try {
                c.index.reserve(c.index.size() + 1024);
            } catch (const std::bad_alloc &) {
                log_printf("Failed to allocate memory for ts_keyframes\n");
                return false;
            }
        }
        c.index.push_back(TsKeyframe{offset, time, 0});
        long k = (long)c.index.size() - 1;
        c.current = speed == OUTPUT_REWIND ? k - 1 : k + 1;
    } else {
        // Already indexed: find it by offset.
        long lo = 0, hi = (long)c.index.size() - 1, k = -1;
        while (lo <= hi) {
            long mid = lo + (hi - lo) / 2;
            if (c.index[(size_t)mid].offset == offset) {
                k = mid;
                break;
            }
            if (c.index[(size_t)mid].offset < offset)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        if (k >= 0)
            c.current = speed == OUTPUT_REWIND ? k - 1 : k + 1;
    }
    return true;
}

// One completed PES.  False: stop parsing this buffer (the file moved).
bool handle_pes(OutputCtx &c, const uint8_t *payload, size_t len, bool in_memory)
{
    tsmux_ctx *ts = c.ts;
    const tsdemux_state &d = ts->demux;
    uint32_t pts = (uint32_t)d.done_pts;
    int32_t speed = output_control.seek.load();
    if (d.done_pid == ts->audio.pid && ts->audio.pid != 0) {
        if (!c.tsAudioSeen) {
            log_printf("%s: ts audio format AAC track %d\n", c.env->name, (int)ts->audio.pid);
            log_printf("%s: ts audio initial ts=%u\n", c.env->name, pts);
            c.tsAudioSeen = true;
            c.audioType = AUDIO_AAC;
            if (c.env->playback)
                c.env->playback->audioAdts = 1;
            c.sync.period = 1920;
            output_set_sync(c, speed == 0);
        }
        if (!c.skipPending && speed == 0)
            output_send_audio(c, payload, len, pts, true);
        return true;
    }
    if (d.done_pid != ts->video.pid || ts->video.pid == 0)
        return true;
    bool key = d.done_random_access || is_keyframe(payload, len, c.esFormat);
    if (key && !in_memory && !index_keyframe(c, d.done_offset, pts, speed)) {
        output_control.pause = OUTPUT_END_OF_FILE;
        return false;
    }
    if (key && !in_memory && speed == OUTPUT_REWIND && c.current < 0) {
        // Back at the first keyframe: show it and pause.
        output_control.pause = OUTPUT_PAUSED;
        output_control.seek.compare_exchange_strong(speed, 0);
        c.current = 0;
    }
    if (c.skipPending) {
        if (!key || (int32_t)(pts - c.skipUntil) < 0)
            return true;
        c.skipPending = false;
        // The keyframe that covers the target is the one before this one
        // when the target lies between them.
        long k = output_ts_find_keyframe(c.index, c.skipUntil);
        if (pts != c.skipUntil && k >= 0 && c.index[(size_t)k].offset < d.done_offset) {
            c.current = k;
            reposition(c, c.index[(size_t)k].offset);
            return false;
        }
    }
    if (speed == 0 || key) {
        output_queue_video(c, payload, len, pts);
        c.stepPending = false;
        // Paused (a seek made while paused shows one picture): the rest of
        // the buffer waits.
        if (output_control.pause.load() != OUTPUT_PLAYING)
            return false;
    }
    if (!in_memory && key && (speed == OUTPUT_FAST_FORWARD || speed == OUTPUT_REWIND) && c.current >= 0 &&
        c.current < (long)c.index.size()) {
        reposition(c, c.index[(size_t)c.current].offset);
        return false;
    }
    return true;
}

// Parses what the read buffer holds.  At the end of input the last PES
// comes out too.
void parse_buffer(OutputCtx &c, bool in_memory)
{
    for (;;) {
        if (output_should_stop(c))
            return;
        long n = tsdemux_parse(c.ts, TSDEMUX_ANY_PID, c.pes.data(), c.pes.size(), c.readBuf.data(), c.readUsed);
        size_t used = c.ts->demux.consumed;
        if (used > c.readUsed)
            used = c.readUsed;
        // The PES sits in c.pes, so the read buffer can move first.
        memmove(c.readBuf.data(), c.readBuf.data() + used, c.readUsed - used);
        c.readUsed -= used;
        if (n <= 0)
            return;
        if (!handle_pes(c, c.pes.data() + c.ts->demux.done_start, (size_t)n, in_memory))
            return;
    }
}

} // namespace

int output_ts_open(OutputCtx &c)
{
    c.ts = tsmux_create();
    try {
        c.readBuf.assign(OUTPUT_TS_READ_SIZE, 0);
        c.pes.assign(kPesRoom, 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (!c.ts)
        return -1;
    c.readUsed = 0;
    c.index.clear();
    c.current = -1;
    c.skipPending = false;
    c.eof = false;
    c.tsAudioSeen = false;
    c.stepPending = false;
    // The tables at the start name the streams.
    c.readUsed = fread(c.readBuf.data(), 1, c.readBuf.size(), c.file);
    tsdemux_probe(c.ts, c.readBuf.data(), c.readUsed);
    c.esFormat = format_of_stream_type(c.ts->video.stream_type);
    if (c.ts->video.pid == 0 || c.esFormat == ES_NONE) {
        log_printf("%s: no video stream in %s (pid 0x%x type 0x%x)\n", c.env->name, c.path.c_str(),
                   (unsigned)c.ts->video.pid, (unsigned)c.ts->video.stream_type);
        return -1;
    }
    c.audioType = AUDIO_NONE; // switched on by the first audio packet
    return 0;
}

OutputStep output_ts_step(OutputCtx &c)
{
    int pause = output_control.pause.load();
    int32_t seek = output_control.seek.load();
    if (pause != OUTPUT_PLAYING && seek == 0 && !c.stepPending) {
        output_sleep(c, 100);
        return STEP_GO_ON;
    }
    if (seek != 0 && seek != OUTPUT_FAST_FORWARD && seek != OUTPUT_REWIND) {
        // From the picture on the display: the reader runs ahead of it.
        int64_t base = c.skipPending ? c.skipUntil : output_control.position.load();
        int64_t target = base + seek;
        if (target < 0)
            target = 0;
        output_control.seek.compare_exchange_strong(seek, 0);
        log_printf("seek to %f\n", (double)target / 90000.0);
        ts_seek_keyframe(c, (uint32_t)target);
        seek = 0;
    }
    output_set_sync(c, seek == 0);
    if (!c.eof && c.readUsed < c.readBuf.size()) {
        size_t n = fread(c.readBuf.data() + c.readUsed, 1, c.readBuf.size() - c.readUsed, c.file);
        c.readUsed += n;
        if (n == 0) {
            if (ferror(c.file)) {
                output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: read error in %s\n", c.env->name, c.path.c_str());
                return STEP_GO_ON;
            }
            c.eof = true;
        }
    }
    if (c.eof) {
        if (seek == OUTPUT_REWIND && !c.index.empty()) {
            c.current = (long)c.index.size() - 1;
            reposition(c, c.index.back().offset);
            return STEP_GO_ON;
        }
        c.ts->dump_on_end = 1;
        parse_buffer(c, false);
        if (c.eof && c.readUsed < TS_PACKET_SIZE) {
            if (c.skipPending && !c.index.empty()) {
                // The target lies past the last keyframe of the file: that
                // keyframe is the one that covers it, and it is shown.
                c.skipPending = false;
                long k = output_ts_find_keyframe(c.index, c.skipUntil);
                c.current = k >= 0 ? k : 0;
                c.stepPending = true;
                reposition(c, c.index[(size_t)c.current].offset);
                return STEP_GO_ON;
            }
            output_drain(c);
            // A seek or speed asked for while the last pictures played out
            // is the next step's: the end is not reached for it.
            if (output_control.seek.load() != seek)
                return STEP_GO_ON;
            // Nothing more to show: a step asked for by a seek ends here too,
            // so that a paused end of file waits instead of parsing again.
            c.stepPending = false;
            c.skipPending = false;
            output_control.pause = OUTPUT_END_OF_FILE;
            output_control.seek.compare_exchange_strong(seek, 0);
        }
        return STEP_GO_ON;
    }
    parse_buffer(c, false);
    return STEP_GO_ON;
}

void output_ts_feed_memory(OutputCtx &c, const uint8_t *data, size_t n)
{
    // The plain stream in an MPEG-TS mode: the input goes through the
    // demultiplexer without an index.
    size_t room = c.readBuf.size() - c.readUsed;
    if (n > room)
        n = room;
    memcpy(c.readBuf.data() + c.readUsed, data, n);
    c.readUsed += n;
    parse_buffer(c, true);
}

void output_readers_close(OutputCtx &c)
{
    if (c.mux)
        mp4_delete(c.mux);
    c.mux = nullptr;
    if (c.ts)
        tsmux_delete(c.ts);
    c.ts = nullptr;
    if (c.memMux)
        mp4_delete(c.memMux);
    c.memMux = nullptr;
    c.readBuf.clear();
    c.readBuf.shrink_to_fit();
    c.pes.clear();
    c.pes.shrink_to_fit();
    c.readUsed = 0;
}
