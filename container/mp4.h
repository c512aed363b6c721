// The MP4 library: writer, reader and memory streaming of ISO base media
// files.
//
// One object, the mp4_muxer, is either a writer (created with mp4_create):
// samples go straight into one `mdat`, the tables stay in memory as a box
// tree and the `moov` is written once at the end by mp4_finalize; or a reader
// (mp4_create_reader): it loads the `moov` of a file (or of memory buffers)
// and hands every sample's position, time and size to a callback.  The record
// writer and the stream layer drive writers; the playback thread drives
// readers.  A muxer belongs to the one thread that feeds it.
//
// Errors are sticky codes per muxer (mp4_get_error); writes go on after an
// error and the caller decides from the code.  Code 9 means the size limit was
// reached: the sample was not written and the file still finalizes normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct mp4_muxer;

enum mp4_error {
    MP4_ERR_NONE = 0,
    MP4_ERR_SEEK = 1,       // "seek out of range"
    MP4_ERR_ALLOC = 2,      // "failed to allocate memory"
    MP4_ERR_INPUT = 3,      // "bad input"
    MP4_ERR_NULL_BOX = 4,   // "cannot write null box"
    MP4_ERR_RECURSION = 5,  // "recursion limit reached"
    MP4_ERR_OVERFLOW = 6,   // "buffer overflow"
    MP4_ERR_REMUX = 7,      // "remux failed to find mdat"
    MP4_ERR_WRITE = 8,      // "write failed"
    MP4_ERR_SIZE_LIMIT = 9, // "maximum size limit reached"
    MP4_ERR_OPEN = 10,      // "file open failed"
};

#define MP4_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

// Sample callback: (client, file offset, decode time in track ticks, size,
// flag 1 sync sample / 0 other video sample / 2 sound or track without stss).
typedef int (*mp4_sample_cb)(void *client, uint64_t offset, uint64_t time, uint32_t size, int flag);

// Creation and deletion.
mp4_muxer *mp4_create(void);
mp4_muxer *mp4_create_reader(void);
mp4_muxer *mp4_create_qt(void);
void mp4_delete(mp4_muxer *m);

// Writer set-up.  Track creators return the new track id, 0 on failure.
uint32_t mp4_video_track_create(mp4_muxer *m, uint32_t fourcc, uint32_t timescale, uint32_t sample_duration,
                                uint32_t reserved, uint32_t width, uint32_t height, uint32_t avc_profile,
                                uint32_t avc_level);
uint32_t mp4_audio_track_create(mp4_muxer *m, uint32_t fourcc, uint32_t timescale, uint32_t sample_duration,
                                uint32_t reserved, uint32_t sample_rate, uint32_t channels);
// A subpicture track ("subp" handler, "mp4s" entry); palette is 64 bytes or
// NULL for the default palette.
uint32_t mp4_subpicture_track_create(mp4_muxer *m, uint32_t timescale, uint32_t sample_duration,
                                     uint32_t width, uint32_t height, const uint8_t *palette);
void mp4_set_interleave(mp4_muxer *m, uint32_t ticks);
void mp4_set_file(mp4_muxer *m, FILE *file);
void mp4_set_mirror_file(mp4_muxer *m, FILE *file);
void mp4_set_max_size(mp4_muxer *m, uint64_t bytes);
void mp4_set_compressor_name(const char *text);
// Reserved-moov mode: the moov is kept behind the ftyp, in space for
// max_minutes of samples, and rewritten every interval_seconds of video (and
// after the first picture), each rewrite synced to the drive, so that a cut
// file plays up to the last rewrite.
void mp4_set_moov_max_duration(mp4_muxer *m, uint32_t max_minutes, uint32_t interval_seconds);
// The same mode with the space sized by the caller: `bytes` for the moov
// (rounded up to 4 KiB; the file keeps two such slots).  0 turns it off.
void mp4_set_moov_reserve(mp4_muxer *m, uint32_t bytes, uint32_t interval_seconds);
// 1 when the moov will be written at the end of the file: no reserved
// space, or the tables outgrew it (the recording goes on in the same file,
// see mp4_reserve.cpp).
int mp4_moov_at_end(const mp4_muxer *m);
// Bytes written to the file so far (its size once finalized, less the moov
// when that goes to the end).
uint64_t mp4_get_position(const mp4_muxer *m);
void mp4_set_sample_callback(mp4_muxer *m, mp4_sample_cb cb, void *client);
void mp4_set_verbose(mp4_muxer *m, int on);
// Captures SPS/PPS (H.264) or the configuration header (MPEG-4 Visual) from
// the first header_len bytes of data, while none is stored yet.
void mp4_set_parameter_data(mp4_muxer *m, const uint8_t *data, size_t header_len);

// Writing.
void mp4_write_track(mp4_muxer *m, uint32_t track_id, const uint8_t *data, size_t length, uint32_t duration);
void mp4_finalize(mp4_muxer *m);
void mp4_write_skip(mp4_muxer *m, const uint8_t *data, size_t n);

// Memory buffers: output of a writer in streaming mode, input of a buffered
// reader.  mp4_buf_take returns the bytes produced (writer) or consumed
// (reader) in the queued buffer, at most its size, and releases it.
void mp4_buf_put(mp4_muxer *m, uint8_t *buffer, size_t size);
size_t mp4_buf_take(mp4_muxer *m);
// Bytes that did not fit the queued buffer and wait for the next one.
size_t mp4_overflow_pending(const mp4_muxer *m);

// Errors.
int mp4_has_error(const mp4_muxer *m);
int mp4_get_error(const mp4_muxer *m);
const char *mp4_strerror(const mp4_muxer *m);
const char *mp4_error_text(int code);

// Reading.
int mp4_play(mp4_muxer *m);
int mp4_play_reverse(mp4_muxer *m);
int mp4_seek(mp4_muxer *m, uint32_t track_id, uint64_t time);
uint32_t mp4_get_fourcc(mp4_muxer *m, uint32_t track_id);
uint32_t mp4_get_timescale(mp4_muxer *m, uint32_t track_id);
uint32_t mp4_get_samplerate(mp4_muxer *m, uint32_t track_id);
size_t mp4_get_parameter_size(mp4_muxer *m);
// Copies the parameter data (mp4_get_parameter_size bytes) to out.
int mp4_get_parameter_data(mp4_muxer *m, uint8_t *out);
uint32_t mp4_get_sample_duration(mp4_muxer *m, uint32_t track_id);
uint32_t mp4_track_next_timestamp(mp4_muxer *m, uint32_t track_id);
// Memory input: payload of the next `mdat` in the queued buffer.  0, or -1
// when none is complete yet (more data needed) or on error.
int mp4_get_mdat(mp4_muxer *m, const uint8_t **data, size_t *size);

// Further facilities: own file opening, remux and defragmenting through a
// pair of linked muxers, and a structural file check.
FILE *mp4_open_file(mp4_muxer *m, const char *path);
mp4_muxer *mp4_create_remuxer(void);
mp4_muxer *mp4_create_defragmenter(void);
int mp4_remux(mp4_muxer *m);
// 0 when at least one complete track exists, 1 when none, -1 when the file
// cannot be read.
int mp4_check_file(mp4_muxer *m);

// Repair of a recording cut off while it was written.  fd is the open file
// (read-write unless check_only).  The result says what the file was or
// what was done; with check_only nothing is written and MP4_REPAIR_DONE
// means that the file needs the repair.
enum mp4_repair_result {
    MP4_REPAIR_FAILED = -1,  // it cannot be brought to a playable state
    MP4_REPAIR_FINISHED = 0, // a whole file: left as it was
    MP4_REPAIR_DONE = 1,     // it was cut off and plays now
    MP4_REPAIR_EMPTY = 2,    // it holds no whole picture: the caller may remove it
};
struct mp4_repair_report {
    uint32_t video_samples, audio_samples; // kept
    uint64_t duration_ms;                  // of the longest track kept
    uint64_t cut_bytes;                    // taken off the end
    char reason[80];                       // what was found or done
};
int mp4_repair_fd(int fd, int check_only, mp4_repair_report *report);
