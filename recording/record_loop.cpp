// The frame loops of the record writer: one recording (all its segments)
// and one snapshot.  See record.cpp for the shape of a recording.
//
// Timestamps are 32-bit 90 kHz ticks; they are unwrapped here into 64-bit
// ticks from the recording's first keyframe, so long recordings and long
// duration limits never wrap.
//
// An MP4 file describes one picture format and one sound format: when the
// encoder's parameter sets change, or the AAC frames come at another sample
// rate or channel count (the sound thread reopened its device), the file
// ends at a keyframe and the next one starts with the new description.  For
// the sound the keyframe is asked for at once, so little is lost between
// the two files.  An MPEG-TS file takes either as it comes.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/quit.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/video.h"
#include "recording/filesys_internal.h"
#include "container/h264_params.h"
#include "platform/audio_codec.h"
#include "recording/record.h"
#include "recording/record_internal.h"

namespace {

// How long a segment end waits for the audio up to its last video frame.
constexpr int kAudioCatchUpMs = 300;
// A dequeue waits at most this long, so stops and removed drives are seen.
constexpr unsigned kDequeueMs = 500;
// Seconds of video between two syncs of the files to the drive (and moov
// rewrites of an MP4): what a power cut may take from a recording.
constexpr uint32_t kSyncSeconds = 5;

bool frame_of(StreamBuffer *b, RecordFrame *f)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
    size_t n = (size_t)Buffer_getNumBytesUsed(b->buf);
    if (!p || n == 0)
        return false;
    f->data.assign(p, p + n);
    f->ts = b->timestamp;
    f->key = b->keyframe;
    f->valid = true;
    return true;
}

struct Session {
    Recorder &r;
    RecordSinkParams sp{};
    StreamState vst{}, ast{};
    bool have_audio = false;
    uint32_t audio_ticks = 1920;
    // Time line.
    bool started = false;
    uint32_t last_ts = 0;      // of the newest video frame seen
    int64_t last_u = 0;        // the same, unwrapped (0: the first keyframe)
    int64_t file_base = 0;     // unwrapped time of the file's first frame
    uint64_t placed = 0;       // file time given to the pending frame
    int file_frames = 0;
    uint64_t gop_bytes = 0, last_gop_bytes = 0;
    bool wait_key = false;
    // An AAC frame of another sound set-up is held: the next keyframe
    // starts a file for it (MP4).
    bool sound_changed = false;
    // Parameter sets of the current file's pictures.
    std::vector<uint8_t> sps, pps;
    RecordFrame pending, audio_held;
    uint32_t segments = 1, segments_done = 0;
    std::chrono::steady_clock::time_point next_drive_check{};

    explicit Session(Recorder &rec) : r(rec) {}

    // Signed: audio a little older than the first picture is negative.
    int64_t unwrap(uint32_t ts) const { return last_u + (int32_t)(ts - last_ts); }
    uint64_t file_bytes() const
    {
        uint64_t b = 0;
        for (const RecordSlot &s : r.slots)
            if (s.f)
                b = std::max(b, s.bytes);
        return b;
    }
};

bool alive(Recorder &r) { return !get_quit_code() && !stream_is_stopping(&r.run); }

// Ends the run after a write failure.
void write_failed(Session &s)
{
    log_printf("error: file write failed: %s\n", strerror(errno));
    s.r.sink->close(s.r.ctx, s.r.slots);
    s.r.ctx = nullptr;
    record_close_files(s.r);
    record_set_status(record_text(RECORD_TEXT_WRITE_FAILED));
    stream_set_state(&s.r.run, 0);
}

// The sample rate and channels an AAC frame carries in its ADTS header;
// false when it has none to tell.
bool sound_format_of(const RecordFrame &a, uint32_t *rate, int *channels)
{
    AdtsHeader h{};
    if (adts_parse_header(std::span<const uint8_t>(a.data), &h) != 0 || h.sample_rate <= 0 || h.channels <= 0)
        return false;
    *rate = (uint32_t)h.sample_rate;
    *channels = h.channels;
    return true;
}

// The current file's sound is described as this frame's.
void take_sound_format(Session &s, const RecordFrame &a)
{
    uint32_t rate;
    int channels;
    if (!sound_format_of(a, &rate, &channels))
        return;
    s.sp.sample_rate = rate;
    s.sp.channels = channels;
    s.audio_ticks = 92160000u / rate;
}

// Whether the frame fits the current file's sound description.  An MPEG-TS
// file takes a new one as it comes; an MP4 file ends for it (on_video).
bool sound_fits(Session &s, const RecordFrame &a)
{
    uint32_t rate;
    int channels;
    if (!sound_format_of(a, &rate, &channels) || (rate == s.sp.sample_rate && channels == s.sp.channels))
        return true;
    if (s.r.format != 0) {
        log_printf("%s: the sound set-up changed to %u Hz, %d channels\n", s.r.name, rate, channels);
        take_sound_format(s, a);
        return true;
    }
    if (!s.sound_changed) {
        s.sound_changed = true;
        log_printf("%s: the sound set-up changed to %u Hz, %d channels: next file at a keyframe\n", s.r.name, rate,
                   channels);
        video_request_keyframe(0);
    }
    return false;
}

// Writes the audio frames older than `until` (a video timestamp) into the
// current file; a frame not yet due is held for the next call, and so is
// one of another sound set-up until its file begins.  With wait_ms the
// audio is given that long to catch up.
bool drain_audio(Session &s, uint32_t until, int wait_ms)
{
    if (!s.have_audio || s.sound_changed)
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (!s.audio_held.valid) {
            StreamBuffer *b = stream_state_dqbuf(&s.ast);
            if (!b || !frame_of(b, &s.audio_held)) {
                if (wait_ms <= 0 || std::chrono::steady_clock::now() >= deadline)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
        }
        RecordFrame &a = s.audio_held;
        int64_t rel = s.unwrap(a.ts) - s.file_base;
        if ((int32_t)(a.ts - until) >= 0)
            return true; // belongs after the current video frame
        if (!sound_fits(s, a))
            return true; // held for the next file
        a.valid = false;
        if (rel + s.audio_ticks / 2 < 0 || !s.r.ctx)
            continue; // before the file's first picture
        uint64_t at = rel > 0 ? (uint64_t)rel : 0;
        if (s.r.sink->audio(s.r.ctx, s.r.slots, a.data.data(), a.data.size(), at, s.audio_ticks) != 0)
            return false;
        s.gop_bytes += a.data.size();
    }
}

// Writes the pending frame, lasting until file time `next` (at least one
// frame period).  Frames sit on the grid of the nominal frame period, so a
// jittery capture clock gives an even time line and a lost picture a gap.
bool write_pending(Session &s, uint64_t next)
{
    RecordFrame &p = s.pending;
    if (!p.valid || !s.r.ctx)
        return true;
    p.valid = false;
    uint32_t t = s.sp.video_ticks;
    uint64_t grid = (next + t / 2) / t * t;
    uint64_t duration = grid > s.placed ? grid - s.placed : t;
    if (duration > 10ull * 90000)
        duration = t; // a producer restart, not a recording gap
    uint64_t at = s.placed;
    s.placed += duration;
    return s.r.sink->video(s.r.ctx, s.r.slots, p.data.data(), p.data.size(), at, (uint32_t)duration, p.key) == 0;
}

// Finishes the current file.
void end_file(Session &s)
{
    log_printf("%s %d: recording done\n", s.r.name, 1);
    if (s.r.ctx && s.r.sink->close(s.r.ctx, s.r.slots) != 0)
        record_set_status(record_text(RECORD_TEXT_WRITE_FAILED));
    s.r.ctx = nullptr;
    record_close_files(s.r);
}

// Opens the next file and its container.  False when the run ends.
bool start_file(Session &s, int64_t base)
{
    if (record_open_files(s.r) != 0)
        return false;
    if (s.sound_changed) {
        // The held frame is the first of the new sound set-up.
        take_sound_format(s, s.audio_held);
        s.sound_changed = false;
    }
    s.sp.moov_reserve = s.r.format == 0 ? record_moov_reserve(s.r, s.sp) : 0;
    s.sp.sync_seconds = kSyncSeconds;
    s.r.ctx = s.r.sink->open(s.r.slots, &s.sp);
    if (!s.r.ctx) {
        record_close_files(s.r);
        record_set_status(record_text(RECORD_TEXT_OPEN_FAILED));
        log_printf("error: file open failed: %s: %s\n", "container", "set-up failed");
        stream_set_state(&s.r.run, 0);
        return false;
    }
    s.file_base = base;
    s.placed = 0;
    s.file_frames = 0;
    s.gop_bytes = 0;
    s.last_gop_bytes = 0;
    s.sps.clear();
    s.pps.clear();
    return true;
}

// The next file's pictures are described by this SPS (the encoder was
// rebuilt with another size or profile).
void take_picture_format(Session &s, const std::vector<uint8_t> &sps)
{
    H264SpsInfo info{};
    if (sps.empty() || h264_sps_info(sps, &info) != 0)
        return;
    s.sp.width = info.width;
    s.sp.height = info.height;
    s.sp.profile = info.profile;
    s.sp.level = info.level;
}

// Duration: the segment's time is up.  Size: the next group of pictures
// (SizeAtKey) or this frame (SizeNow) would pass the size limit.  Params:
// the encoder was rebuilt, its pictures need a new sample description.
// Sound: the AAC frames come in another set-up, which needs a new one too.
// All but SizeNow end at a key frame, which then begins the next file.
enum class End { None, Duration, SizeAtKey, SizeNow, Params, Sound };

// One video frame.  False when the recording ends.
bool on_video(Session &s, RecordFrame &f)
{
    Recorder &r = s.r;
    if (!s.started) {
        if (!f.key)
            return true;
        s.started = true;
        s.last_ts = f.ts;
        s.last_u = 0;
        s.file_base = 0;
    }
    if ((int32_t)(f.ts - s.last_ts) < 0)
        return true; // older than what was written: a producer restart
    int64_t u = s.unwrap(f.ts);
    if (s.pending.valid && !write_pending(s, (uint64_t)(u - s.file_base)))
        return write_failed(s), false;
    s.last_ts = f.ts;
    s.last_u = u;
    if (!drain_audio(s, f.ts, 0))
        return write_failed(s), false;
    record_set_running(1, (uint64_t)u);

    std::vector<uint8_t> sps, pps;
    bool described = f.key && h264_parameter_sets(f.data, &sps, &pps) && !sps.empty();
    End end = End::None;
    if (s.wait_key) {
        if (!f.key)
            return true;
        s.wait_key = false;
        if (described)
            take_picture_format(s, sps);
        if (!start_file(s, u))
            return false;
    } else if (s.file_frames > 0) {
        uint64_t bytes = s.file_bytes();
        if (described && !s.sps.empty() && (sps != s.sps || pps != s.pps))
            end = End::Params;
        else if (s.sound_changed && f.key)
            end = End::Sound;
        else if (r.duration_limit && f.key && (uint64_t)(u - s.file_base) >= r.duration_limit)
            end = End::Duration;
        else if (f.key && bytes + std::max(s.gop_bytes, s.last_gop_bytes) + r.slack > r.file_limit)
            end = End::SizeAtKey;
        else if (bytes + f.data.size() + r.slack > r.file_limit)
            end = End::SizeNow;
    }
    if (end != End::None) {
        if (end == End::Duration)
            log_printf("segment done duration=%u\n", (unsigned)((u - s.file_base) / 90000));
        else if (end == End::Params)
            log_printf("%s: the video parameters changed: next file\n", r.name);
        else if (end == End::Sound)
            log_printf("%s: the sound set-up changed: next file\n", r.name);
        else
            log_printf("max-size reached i=%d off=%llu\n", r.slots[0].f ? 0 : 1, (unsigned long long)s.file_bytes());
        if (!drain_audio(s, f.ts, kAudioCatchUpMs))
            return write_failed(s), false;
        end_file(s);
        if ((end == End::SizeAtKey || end == End::SizeNow) && r.space_limited) {
            record_set_status(record_text(RECORD_TEXT_WRITE_FAILED));
            log_printf("error: storage full\n");
            stream_set_state(&r.run, 0);
            return false;
        }
        if (end == End::Duration && ++s.segments_done >= s.segments) {
            stream_set_state(&r.run, 0); // all segments written
            return false;
        }
        if (!alive(r))
            return false;
        if (end == End::SizeNow && !f.key) {
            s.wait_key = true; // the next file starts at a keyframe
            return true;
        }
        if (described)
            take_picture_format(s, sps);
        if (!start_file(s, u))
            return false;
    }
    if (described) {
        s.sps = std::move(sps);
        s.pps = std::move(pps);
    }
    if (f.key) {
        s.last_gop_bytes = s.gop_bytes;
        s.gop_bytes = 0;
    }
    s.gop_bytes += f.data.size();
    s.file_frames++;
    std::swap(s.pending, f);
    s.pending.valid = true;
    return true;
}

} // namespace

void record_recording(Recorder &r)
{
    record_set_status(nullptr);
    record_set_running(0, 0);
    r.format = r.params->Recording.Format;
    r.sink = r.format == 0 ? &record_sink_mp4 : &record_sink_ts;
    // The MP4's own boxes beyond the counted samples; TS bytes are exact.
    r.slack = r.format == 0 ? 16u << 10 : 0;
    record_limits(r.params, &r.size_limit, &r.duration_limit);
    Session s(r);
    s.segments = std::max<uint32_t>(1, r.params->Recording.Segments);
    s.sp = record_sink_params(r.params);
    s.audio_ticks = 92160000u / s.sp.sample_rate;

    // The audio is attached first and given time to flow, so that the
    // first picture has its sound: both tracks of an MP4 start at 0.
    s.have_audio = stream_state_attach(AAC_STREAM, StreamMode_Audio_AAC, &s.ast) == 0;
    if (s.have_audio) {
        for (int i = 0; i < 200 && alive(r) && !s.audio_held.valid; i++) {
            StreamBuffer *b = stream_state_dqbuf(&s.ast);
            if (!b || !frame_of(b, &s.audio_held))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The file describes the sound that comes, which the settings may
        // not give yet (the sound thread reopens its device for a new rate).
        if (s.audio_held.valid)
            take_sound_format(s, s.audio_held);
        s.audio_held.valid = false; // older than any picture to come
    }
    s.sp.audio = s.have_audio ? 1 : 0;
    if (alive(r) && start_file(s, 0)) {
        record_set_running(1, 0); // "Recording 0:00:00" until the first picture
        if (stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &s.vst) != 0) {
            log_printf("%s: can't attach to the video stream\n", r.name);
            end_file(s);
            record_set_status(record_text(RECORD_TEXT_OPEN_FAILED));
            stream_set_state(&r.run, 0);
        } else {
            log_printf("record starting main loop\n");
            RecordFrame f;
            while (alive(r)) {
                auto now = std::chrono::steady_clock::now();
                if (now >= s.next_drive_check) {
                    s.next_drive_check = now + std::chrono::seconds(1);
                    record_check_drives(r);
                    if (r.ctx && !r.slots[0].f && !r.slots[1].f) {
                        write_failed(s);
                        break;
                    }
                }
                StreamBuffer *b = stream_state_dqbuf_timeout(&s.vst, kDequeueMs);
                if (!b || !frame_of(b, &f))
                    continue;
                if (!on_video(s, f))
                    break;
            }
            // The last picture gets the nominal duration, and the audio up to
            // its end.
            if (r.ctx && s.pending.valid) {
                uint32_t until = s.pending.ts + s.sp.video_ticks;
                if (write_pending(s, s.placed + s.sp.video_ticks))
                    drain_audio(s, until, 100);
            }
            if (r.ctx)
                end_file(s);
            stream_state_detach(&s.vst);
        }
    }
    if (s.have_audio)
        stream_state_detach(&s.ast);
    record_close_files(r);
    record_set_running(0, 0);
    record_release(r);
    stream_set_state(&r.run, 0);
}

void record_snapshot(Recorder &r)
{
    r.sink = &record_sink_jpeg;
    r.format = 0;
    r.size_limit = UINT64_MAX; // a snapshot is never cut
    StreamState st{};
    RecordFrame f;
    if (stream_state_attach(VIDEO_STREAM2, StreamMode_JPEG, &st) != 0) {
        log_printf("%s: can't attach to the picture stream\n", r.name);
        stream_set_state(&r.run, 0);
        return;
    }
    // An H.264 stream gives a still on request; a JPEG stream gives pictures.
    video_request_snapshot(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool got = false;
    while (!get_quit_code() && std::chrono::steady_clock::now() < deadline) {
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, kDequeueMs);
        if (!b || !frame_of(b, &f))
            continue;
        if (f.data.size() >= 2 && f.data[0] == 0xFF && f.data[1] == 0xD8) {
            got = true;
            break;
        }
    }
    stream_state_detach(&st);
    if (!got) {
        log_printf("%s: no picture to save\n", r.name);
    } else if (record_open_files(r) == 0) {
        if (r.sink->video(nullptr, r.slots, f.data.data(), f.data.size(), 0, 0, true) != 0)
            log_printf("error: file write failed: %s\n", strerror(errno));
        log_printf("stopping jpeg stream\n");
        record_close_files(r);
    }
    record_release(r);
    stream_set_state(&r.run, 0);
}
