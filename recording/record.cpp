// record_thread: the "record" and "snapshot" writers.
//
// The recorder takes picture A's H.264 frames and the AAC frames in their
// raw stream modes (two attachments, kept for the whole recording so that
// nothing falls between segments) and puts them into MP4 or MPEG-TS files
// through the containers of record_sink.cpp, on the internal drive, the
// external one or both.  Each video frame is held until the next one
// arrives so that its duration is the real distance to it; audio is written
// up to the time of the next video frame.  A segment ends at a keyframe
// when its duration is reached, or when its size would pass the limit
// (at the keyframe before that when the last group of pictures says the
// next one will not fit), so the next file starts with that keyframe and no
// frame is lost in steady state.
//
// The size limit is also bounded by the free space of the drives at the
// start of each file, so a full drive ends its file cleanly (the MP4 gets
// its tables) instead of failing mid-write.
//
// Files are created exclusively (an existing recording is never
// truncated).  O_DIRECT is left off: it belongs to the board's drivers and
// makes stdio's flushes fail on a PC.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/video.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "recording/storage_events.h"
#include "recording/record.h"
#include "recording/record_internal.h"
#include "recording/record_sink.h"

namespace {

// The run states outlive the threads: once registered, stream_stop_all and
// the controls on other threads may reach them at any time, so they live in
// file scope, one per stream id, and are registered once.
StreamRunState g_run_states[STREAM_MAX_IDS];

// Free space kept on a drive beyond the estimate of a file's size.
constexpr uint64_t kSpaceMargin = 1u << 20;
// FAT holds files below 4 GiB.
constexpr uint64_t kFatLimit = 0xFFFFFFFFull;
// Files with a size limit below this keep their moov at the end: the space
// kept for it would be a large part of them.
constexpr uint64_t kMinReservedFile = 4u << 20;
// The moov's tables take about 4.6 bytes per sample of stream A with its
// sound (sizes, sync samples, chunk offsets and runs), and 8 when every
// picture's duration differs from the last (capture timestamps that
// jitter); the reserve allows 10, and the boxes around the tables.
constexpr uint64_t kMoovBytesPerSample = 10;
constexpr uint64_t kMoovFixedBytes = 16u << 10;
// A file without a duration limit may run for hours (4 GiB at a few Mbit/s)
// or for seconds; its two slots cost their size whatever it records, so they
// are sized for a few minutes, which last about twice as long at the usual
// rates: at the default settings they take under 1 % of a two-minute file.
// A file that runs longer goes on in the same file with its moov at the end
// (the writer journals its samples meanwhile, so that a cut still keeps
// them).
constexpr uint64_t kOpenEndedSeconds = 5 * 60;

void stop_run(Recorder &r) { stream_set_state(&r.run, 0); }

// Tells the status pages which drives the recording's files are open on.
void publish_rows(const Recorder &r)
{
    if (r.snapshot)
        return;
    int rows = 0;
    for (const RecordSlot &s : r.slots)
        if (s.f)
            rows |= 1 << s.row;
    record_set_rows(rows);
}

void fail(Recorder &r, int text, const char *message)
{
    if (!r.snapshot)
        record_set_status(record_text(text));
    log_printf("%s", message);
    stop_run(r);
}

int open_slot(Recorder &r, int slot, const char *path)
{
    RecordSlot &s = r.slots[slot];
    std::string dir = path;
    dir.resize(dir.rfind('/'));
    std::string host_dir = host_path(dir);
    struct stat st;
    if (stat(host_dir.c_str(), &st) != 0) {
        log_printf("creating %s\n", dir.c_str());
        mkdir(host_dir.c_str(), 0755);
    }
    int fd = open(host_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        log_printf("error: file open failed: %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    s.f = f;
    s.bytes = 0;
    snprintf(s.path, sizeof s.path, "%s", path);
    log_printf("recording to %s, format=%d sizelimit=%llu\n", path, r.format,
               (unsigned long long)r.size_limit);
    return 0;
}

} // namespace

// Names the next file and opens it on each chosen drive, taking the leases.
// Holds the filesys lock throughout.  0, or -1 with the status set and the
// run state stopped.
int record_open_files(Recorder &r)
{
    FilesysLock g;
    int target = filesys_get_record_target();
    int chosen = target == 2 ? 2 : target == 1 ? 1 : target == 0 ? (fs[1].mnt ? 1 : 2) : -1;
    if (chosen > 0 && !fs[chosen].mnt) {
        fail(r, RECORD_TEXT_NO_STORAGE, "error: can't start recording, no storage device\n");
        return -1;
    }
    char path[160];
    if (get_unused_filename(r.sink->ext, path, sizeof path) < 0) {
        fail(r, RECORD_TEXT_DAILY_LIMIT, "error: can't start recording, daily limit reached\n");
        return -1;
    }
    uint64_t free_min = UINT64_MAX;
    int rows = filesys_record_rows();
    for (int row = 1; row <= 2; row++) {
        if (!(rows & 1 << row))
            continue;
        memcpy(path, fs[row].mnt, 10); // both mount points have 10 characters
        record_publish_path(path);
        if (!r.lease[row]) {
            filesys_acquire_row(row);
            r.lease[row] = true;
        }
        if (!fs[row].mnt || open_slot(r, row - 1, path) != 0) {
            record_close_files(r);
            fail(r, RECORD_TEXT_OPEN_FAILED, "");
            return -1;
        }
        StorageStat st{};
        if (storage_statfs(fs[row].mnt, &st) == 0)
            free_min = std::min(free_min, st.bavail * st.bsize);
    }
    if (!r.slots[0].f && !r.slots[1].f) {
        fail(r, RECORD_TEXT_OPEN_FAILED, "error: file open failed: no drive\n");
        return -1;
    }
    publish_rows(r);
    r.file_limit = std::min(r.size_limit, kFatLimit);
    r.space_limited = false;
    if (!r.snapshot && free_min != UINT64_MAX) {
        uint64_t room = free_min > kSpaceMargin ? free_min - kSpaceMargin : 0;
        if (room < kSpaceMargin) {
            record_close_files(r);
            fail(r, RECORD_TEXT_WRITE_FAILED, "error: storage full\n");
            return -1;
        }
        if (room < r.file_limit) {
            r.file_limit = room;
            r.space_limited = true;
        }
    }
    return 0;
}

// Closes the open files: flush, sync, close.  A file that holds nothing
// (a refused start, a drive that failed before the first frame) does not
// stay behind as an empty recording.  The DVR server's list is marked dirty.
void record_close_files(Recorder &r)
{
    for (RecordSlot &s : r.slots) {
        if (!s.f)
            continue;
        fflush(s.f);
        if (fsync(fileno(s.f)) != 0)
            log_printf("fsync: %s\n", strerror(errno));
        struct stat st;
        bool empty = fstat(fileno(s.f), &st) == 0 && st.st_size == 0;
        fclose(s.f);
        s.f = nullptr;
        if (empty)
            unlink(host_path(s.path).c_str());
        storage_files_changed();
    }
    publish_rows(r);
}

uint32_t record_moov_reserve(const Recorder &r, const RecordSinkParams &sp)
{
    if (r.file_limit < kMinReservedFile)
        return 0;
    // How long the file lasts: its duration limit, or its size limit at the
    // configured bit rates.
    uint64_t rate = (uint64_t)r.params->Video[0].BitRate + r.params->Audio.BitRate;
    uint64_t seconds = r.file_limit * 8 / std::max<uint64_t>(rate, 100000);
    if (r.duration_limit)
        seconds = std::min(seconds, (r.duration_limit + 89999) / 90000);
    else
        seconds = std::min(seconds, kOpenEndedSeconds);
    // Its samples a second: pictures and, with sound, AAC frames of 1024.
    uint64_t milli = 90000000ull / std::max<uint32_t>(sp.video_ticks, 1);
    if (sp.audio)
        milli += (uint64_t)sp.sample_rate * 1000 / 1024;
    uint64_t bytes = seconds * milli * kMoovBytesPerSample / 1000 + kMoovFixedBytes;
    return (uint32_t)std::min<uint64_t>(bytes, UINT32_MAX / 2);
}

// Releases every lease of this thread and says when the drives may go.
void record_release(Recorder &r)
{
    host_run({"sync"});
    FilesysLock g;
    for (int row = 0; row < FILESYS_ROWS; row++)
        if (r.lease[row]) {
            filesys_release_row(row);
            r.lease[row] = false;
        }
    bool busy = false;
    for (int row = 0; row < FILESYS_ROWS; row++)
        if (fs[row].rw != 0)
            busy = true;
    if (!busy)
        log_printf("safe to remove\n");
}

// A slot whose drive was removed is closed; the recording goes on on the
// other drive.
void record_check_drives(Recorder &r)
{
    bool gone[2] = {false, false};
    {
        FilesysLock g;
        for (int i = 0; i < 2; i++)
            gone[i] = r.slots[i].f && !fs[r.slots[i].row].mnt;
    }
    for (int i = 0; i < 2; i++) {
        if (!gone[i])
            continue;
        log_printf("%s: drive of %s went away\n", r.name, r.slots[i].path);
        if (r.ctx)
            r.sink->drop(r.ctx, r.slots, i);
        fclose(r.slots[i].f);
        r.slots[i].f = nullptr;
    }
    // Also after a write failure closed a file.
    publish_rows(r);
}

RecordSinkParams record_sink_params(const ParamBlock *p)
{
    RecordSinkParams sp{};
    sp.width = p->Video[0].Width;
    sp.height = p->Video[0].Height;
    if (!sp.width || !sp.height) {
        int w = 0, h = 0;
        if (capture_get_input_size(&w, &h) != 0 || !w || !h) {
            w = 720;
            h = p->Capture.Standard == 6 ? 576 : 480;
        }
        sp.width = w;
        sp.height = h;
    }
    sp.video_ticks = p->Capture.Standard == 6 ? 3600 : 3003;
    sp.profile = p->Video[0].H264Profile;
    sp.level = p->Video[0].H264Level;
    sp.sample_rate = p->Audio.SampleRate ? p->Audio.SampleRate : 48000;
    sp.channels = p->Audio.Channels ? p->Audio.Channels : 2;
    return sp;
}

void record_limits(const ParamBlock *p, uint64_t *size_limit, uint64_t *duration_limit)
{
    uint64_t d = p->Recording.Duration;
    *size_limit = 1ull << 32;
    *duration_limit = 0;
    switch (p->Recording.DurationMode) {
    case 1:
    case 3: *duration_limit = d * 90000; break;
    case 2: *duration_limit = d * 5400000; break;
    case 4: *size_limit = d * 1024; break;
    case 5: *size_limit = d * 1048576; break;
    default: break;
    }
}

void *record_thread(void *arg)
{
    auto *env = static_cast<RecordEnv *>(arg);
    const char *name = env->name ? env->name : "record";
    if (env->runStateId < 0 || env->runStateId >= STREAM_MAX_IDS) {
        log_printf("%s: invalid streamid %d\n", name, env->runStateId);
        board.startup_failed = 1;
        myRendezvousInit(env->hRendezvousInit, name);
        myRendezvousCleanup(env->hRendezvousCleanup, name);
        return nullptr;
    }
    Recorder r(g_run_states[env->runStateId]);
    r.env = env;
    r.name = name;
    r.params = env->params ? env->params : &board.params;
    r.snapshot = env->runStateId == SNAPSHOT_STREAM;
    if (get_stream_run_state(env->runStateId) != &r.run)
        stream_register(&r.run, nullptr, env->runStateId); // registered stopped
    else
        stream_set_state(&r.run, 0); // a start asked of an earlier run is void
    char dir[sizeof r.params->Recording.Directory + 1] = {};
    memcpy(dir, r.params->Recording.Directory, sizeof r.params->Recording.Directory);
    if (!r.snapshot && dir[0])
        filesys_set_record_dir_name(dir);
    myRendezvousInit(env->hRendezvousInit, r.name);
    while (!get_quit_code()) {
        if (!r.snapshot && !record_status_text())
            record_set_status(record_text(RECORD_TEXT_STOPPED));
        if (!stream_wait_start(&r.run))
            continue;
        if (get_quit_code())
            break;
        if (r.snapshot)
            record_snapshot(r);
        else
            record_recording(r);
    }
    myRendezvousCleanup(env->hRendezvousCleanup, r.name);
    return nullptr;
}
