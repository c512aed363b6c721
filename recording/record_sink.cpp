// The record writer's containers (see record_sink.h).  MP4 goes through the
// MP4 writer, which writes the first open file and mirrors every byte to
// the second; MPEG-TS packets are made here with the TS multiplexer and
// written to each open file; a snapshot is the JPEG's bytes.
//
// A short write closes only the file it failed on (its drive is full or
// gone); the frame counts as written while another file took it.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"
#include "container/mp4.h"
#include "recording/record_sink.h"
#include "container/tsmux.h"

namespace {

int open_count(RecordSlot slots[2]) { return (slots[0].f ? 1 : 0) + (slots[1].f ? 1 : 0); }

// Writes to every open slot; a slot that fails is closed.  0 while one
// file took the bytes.
int write_all(RecordSlot slots[2], const uint8_t *data, size_t n)
{
    for (int i = 0; i < 2; i++) {
        if (!slots[i].f)
            continue;
        if (fwrite(data, 1, n, slots[i].f) != n) {
            log_printf("error: file write failed: %s: %s\n", slots[i].path, strerror(errno));
            fclose(slots[i].f);
            slots[i].f = nullptr;
            continue;
        }
        slots[i].bytes += n;
    }
    return open_count(slots) ? 0 : -1;
}

// The open files' data reach the drive: a cut later loses nothing before.
void sync_all(RecordSlot slots[2])
{
    for (int i = 0; i < 2; i++)
        if (slots[i].f) {
            fflush(slots[i].f);
            if (fdatasync(fileno(slots[i].f)) != 0 && errno != EINVAL)
                log_printf("fdatasync %s: %s\n", slots[i].path, strerror(errno));
        }
}

// ---- MP4 --------------------------------------------------------------------

struct Mp4Ctx {
    mp4_muxer *m;
    uint32_t video, audio;
    int main_slot;
    uint64_t samples;
};

void *mp4_open(RecordSlot slots[2], const RecordSinkParams *p)
{
    auto *c = new (std::nothrow) Mp4Ctx{};
    if (!c)
        return nullptr;
    c->m = mp4_create();
    if (!c->m) {
        delete c;
        return nullptr;
    }
    c->video = mp4_video_track_create(c->m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, p->video_ticks, 0,
                                      (uint32_t)p->width, (uint32_t)p->height, (uint32_t)p->profile,
                                      (uint32_t)p->level);
    if (p->audio)
        c->audio = mp4_audio_track_create(c->m, MP4_FOURCC('m', 'p', '4', 'a'), 90000,
                                          p->sample_rate ? 92160000u / p->sample_rate : 1920u, 0, p->sample_rate,
                                          (uint32_t)p->channels);
    mp4_set_interleave(c->m, 45000);
    if (p->moov_reserve) {
        // Rewritten (and synced) every sync_seconds: a cut file plays up to then.
        mp4_set_moov_reserve(c->m, p->moov_reserve, p->sync_seconds ? p->sync_seconds : 5);
    }
    c->main_slot = slots[0].f ? 0 : 1;
    mp4_set_file(c->m, slots[c->main_slot].f);
    if (slots[0].f && slots[1].f)
        mp4_set_mirror_file(c->m, slots[1].f);
    if (!c->video || (p->audio && !c->audio)) {
        log_printf("mp4 error: %s\n", mp4_strerror(c->m));
        mp4_delete(c->m);
        delete c;
        return nullptr;
    }
    return c;
}

int mp4_result(Mp4Ctx *c, RecordSlot slots[2])
{
    int err = mp4_get_error(c->m);
    if (err != MP4_ERR_NONE) {
        log_printf("mp4 error: %s\n", mp4_strerror(c->m));
        return -1;
    }
    // What the file holds, and the moov still to come when it goes to the end.
    c->samples++;
    uint64_t tables = mp4_moov_at_end(c->m) ? c->samples * RECORD_MP4_TABLE_BYTES_PER_SAMPLE : 0;
    for (int i = 0; i < 2; i++)
        if (slots[i].f)
            slots[i].bytes = mp4_get_position(c->m) + tables;
    return 0;
}

int mp4_video(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t, uint32_t duration, bool)
{
    auto *c = static_cast<Mp4Ctx *>(ctx);
    mp4_write_track(c->m, c->video, data, n, duration);
    return mp4_result(c, slots);
}

int mp4_audio(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t, uint32_t duration)
{
    auto *c = static_cast<Mp4Ctx *>(ctx);
    if (!c->audio)
        return 0;
    mp4_write_track(c->m, c->audio, data, n, duration);
    return mp4_result(c, slots);
}

// Both files hold the same bytes at the same position, so when the main
// file's drive goes the mirror simply becomes the main file.  The caller
// closes the dropped file next: the writer lets go of it first, also when
// no file is left (the recording then ends without writing anything more).
void mp4_drop(void *ctx, RecordSlot slots[2], int slot)
{
    auto *c = static_cast<Mp4Ctx *>(ctx);
    int other = 1 - slot;
    if (slot == c->main_slot && slots[other].f) {
        fflush(slots[other].f);
        mp4_set_file(c->m, slots[other].f);
        mp4_set_mirror_file(c->m, nullptr);
        c->main_slot = other;
    } else if (slot == c->main_slot) {
        mp4_set_file(c->m, nullptr);
    } else {
        mp4_set_mirror_file(c->m, nullptr);
    }
}

int mp4_close(void *ctx, RecordSlot slots[2])
{
    auto *c = static_cast<Mp4Ctx *>(ctx);
    mp4_finalize(c->m);
    int err = mp4_get_error(c->m);
    if (err != MP4_ERR_NONE && err != MP4_ERR_SIZE_LIMIT)
        log_printf("mp4 error: %s\n", mp4_strerror(c->m));
    mp4_delete(c->m);
    delete c;
    (void)slots;
    return err == MP4_ERR_NONE || err == MP4_ERR_SIZE_LIMIT ? 0 : -1;
}

// ---- MPEG-TS ----------------------------------------------------------------

// PTS sit this far ahead of the PCR, and the first PTS this far from 0.
constexpr uint32_t kTsDelay = 9000;
constexpr uint32_t kTsStart = 90000;

struct TsCtx {
    tsmux_ctx *mux;
    std::vector<uint8_t> out;
    uint64_t sync_ticks, next_sync;
};

void *ts_open(RecordSlot[2], const RecordSinkParams *p)
{
    auto *c = new (std::nothrow) TsCtx{};
    if (!c)
        return nullptr;
    c->mux = tsmux_create();
    if (!c->mux) {
        delete c;
        return nullptr;
    }
    c->mux->video.pid = TSMUX_DEFAULT_VIDEO_PID;
    c->mux->video.stream_type = TS_STREAM_TYPE_H264;
    c->mux->video.avc_profile = (uint8_t)p->profile;
    c->mux->video.avc_level = (uint8_t)p->level;
    if (p->audio) {
        c->mux->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
        c->mux->audio.stream_type = TS_STREAM_TYPE_AAC;
    }
    c->sync_ticks = (uint64_t)p->sync_seconds * 90000;
    c->next_sync = c->sync_ticks;
    return c;
}

int ts_write(TsCtx *c, RecordSlot slots[2], uint32_t pid, const uint8_t *data, size_t n)
{
    size_t need = tsmux_max_output(n);
    if (c->out.size() < need)
        c->out.resize(need);
    size_t got = tsmux_write(c->mux, pid, c->out.data(), c->out.size(), data, n);
    if (!got)
        return 0; // an empty or unfit unit: nothing written, nothing lost on disk
    return write_all(slots, c->out.data(), got);
}

int ts_video(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t time, uint32_t, bool key)
{
    auto *c = static_cast<TsCtx *>(ctx);
    uint32_t t = (uint32_t)time + kTsStart;
    c->mux->video.random_access = key ? 1 : 0;
    c->mux->video.pts = t + kTsDelay;
    c->mux->pcr_time = t;
    int r = ts_write(c, slots, c->mux->video.pid, data, n);
    if (r == 0 && c->sync_ticks && time >= c->next_sync) {
        sync_all(slots);
        c->next_sync = time + c->sync_ticks;
    }
    return r;
}

int ts_audio(void *ctx, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t time, uint32_t)
{
    auto *c = static_cast<TsCtx *>(ctx);
    if (!c->mux->audio.pid)
        return 0;
    c->mux->audio.pts = (uint32_t)time + kTsStart + kTsDelay;
    return ts_write(c, slots, c->mux->audio.pid, data, n);
}

void ts_drop(void *, RecordSlot[2], int) {}

int ts_close(void *ctx, RecordSlot[2])
{
    auto *c = static_cast<TsCtx *>(ctx);
    tsmux_delete(c->mux);
    delete c;
    return 0;
}

// ---- JPEG -------------------------------------------------------------------

void *jpeg_open(RecordSlot[2], const RecordSinkParams *) { return const_cast<char *>("jpeg"); }

int jpeg_video(void *, RecordSlot slots[2], const uint8_t *data, size_t n, uint64_t, uint32_t, bool)
{
    return write_all(slots, data, n);
}

int jpeg_audio(void *, RecordSlot[2], const uint8_t *, size_t, uint64_t, uint32_t) { return 0; }
int jpeg_close(void *, RecordSlot[2]) { return 0; }

} // namespace

const RecordSink record_sink_mp4 = {"mp4", mp4_open, mp4_video, mp4_audio, mp4_drop, mp4_close};
const RecordSink record_sink_ts = {"ts", ts_open, ts_video, ts_audio, ts_drop, ts_close};
const RecordSink record_sink_jpeg = {"jpg", jpeg_open, jpeg_video, jpeg_audio, ts_drop, jpeg_close};
