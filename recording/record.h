// The record and snapshot writers: one thread function, record_thread, run
// as "record" (run state 13: MP4 or MPEG-TS recordings of picture A with
// the audio, on one or both USB drives, in size- or duration-limited
// segments) and as "snapshot" (run state 14: one JPEG of picture B per
// start).  Both are driven only through their run states.
//
// File names are "%s/%s/%s%03d.%s": mount point, record directory, date
// prefix "YYYYMMDD-", the lowest daily number free on both drives, and the
// extension ("mp4", "ts", "jpg").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void *record_thread(void *arg);

// Record status texts (shown by the menu and Recording.Status).
enum {
    RECORD_TEXT_NO_STORAGE = 240,   // "Storage not present"
    RECORD_TEXT_DAILY_LIMIT = 241,  // "Too many recordings for today"
    RECORD_TEXT_OPEN_FAILED = 242,  // "File open failed"
    RECORD_TEXT_WRITE_FAILED = 243, // "Storage full or write error"
    RECORD_TEXT_STOPPED = 387,      // "Stopped"
};
const char *record_text(int number);

// "YYYYMMDD-" of the board's local time now.
void record_date_prefix(char out[10]);
// The lowest daily number 0..999 that none of the listed file names takes
// (names of the form prefix + three digits + "." + ext, the extension in
// any case, as FAT ignores it); -1 when all 1000 are taken.
int record_pick_number(const std::vector<std::string> *lists, int count, const char *prefix, const char *ext);
// Scans the record directory of the mounted USB drives and forms the path
// of the next recording on the internal drive's mount point in path.  The
// number, or -1 (logged) when the day's 1000 names are used up.  Caller
// holds the filesys lock.
int get_unused_filename(const char *ext, char *path, size_t size);

// The published recording path (for filesys_wait_record_filename).
void record_publish_path(const char *path);
// Waits up to ms milliseconds for the next recording to publish its path,
// and copies its last component (or "unknown") to buffer.  0 or the wait's
// ETIMEDOUT.
int filesys_wait_record_filename(char *buffer, size_t size, int ms);
int record_last_number(void);

// Recording.Status: "Recording h:mm:ss" while a recording runs normally,
// else its status text, or "Stopped".
int get_recording_status(char *text, size_t size);
// The writer's side of the status: NULL text while recording normally.
void record_set_status(const char *text);
void record_set_running(int running, uint64_t elapsed_ticks);
// The drives the recording's files are open on (bit 1 the internal, bit 2
// the external USB drive; 0 while none is).
void record_set_rows(int rows);
// Where recordings go, for the status pages: the drives of the running
// recording, else those a recording started now would write to ("Both USB
// drives", "Internal USB drive", "External USB drive"), or why there is
// none ("None: the internal USB drive is not present", ...).
int record_target_text(char *text, size_t size);
