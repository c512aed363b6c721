// The file playback thread ("output", outputThrFxn) and its control words.
//
// The menus and the DVR commands put a file's path into the current path,
// set the control words, set Display.StreamFormat (2 video, 3 a JPEG
// snapshot) and start the run state OUTPUT_STREAM; the thread reads the file
// (MP4 through the MP4 reader, MPEG-TS through the demultiplexer, anything
// else as an elementary stream), decodes its pictures for the display
// thread and sends its AAC frames to the sound playback thread, following
// pause, fast forward, rewind and seek.  The pieces that handle file bytes
// are pure functions here, so that tests and fuzzers drive them alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Pause states.
enum OutputPause {
    OUTPUT_PLAYING = 0,
    OUTPUT_PAUSED = 1,
    OUTPUT_END_OF_FILE = 2,
    OUTPUT_NOT_PLAYABLE = 3,
    OUTPUT_BAD_RESOLUTION = 4, // set by the menus
};
// Speed and seek word: any other value is a relative seek in 90 kHz ticks.
#define OUTPUT_SPEED_NORMAL 0
#define OUTPUT_FAST_FORWARD 1
#define OUTPUT_REWIND (-1)

// The playback control words, shared by the menus, the DVR commands and the
// thread; each word is a single store.
struct OutputControl {
    std::atomic<int> pause;
    std::atomic<int32_t> seek;
    std::atomic<int> loading;     // 1 until the first read after a start or seek
    std::atomic<uint32_t> position; // 90 kHz time of the newest video sample read
};
extern OutputControl output_control;

// The current path (at most 255 characters; empty: nothing to play).
void output_set_path(const char *path);
void output_get_path(char *out, size_t size);

// What the video output shows, for the status pages: by the display
// thread's mode "Live picture (NTSC)", "Colour bars (PAL)", "Test flash", or
// while a file plays the playback's state and the file's name ("Playing:
// 20261213-001.mp4"); "Starting" before the display chose, "Failed" after
// the display thread failed.  Returns text.
const char *display_output_text(char *text, size_t size);
// The display output's status (Display.Status while playback runs).
const char *display_get_status(void);

// ---- file bytes (media/output_units.cpp) ------------------------------------------

// Length of the first whole access unit at the front of an elementary
// stream: H.264 (format 2, Annex-B start codes) or MPEG-4 visual (10).  0
// when the unit's end is not in the data yet; with end_of_stream the rest
// is the last unit.  Never reads past data.
size_t output_access_unit(std::span<const uint8_t> data, int format, bool end_of_stream);

// An MP4 video sample in place: NAL units with 4-byte big-endian lengths
// become start-code NAL units.  True when the sample was length-prefixed
// (every length inside it, ending exactly at its end) and was rewritten;
// false leaves it as it is (already start codes, or damaged).
bool output_lengths_to_start_codes(std::span<uint8_t> sample);

// The AAC frames of an ADTS payload (a TS audio PES may hold several),
// gathered into pieces of whole frames that fit a record of `room` bytes.
// A frame larger than the record, or bytes without an ADTS header, are
// dropped (dropped counts the frames and stretches given up).  Each piece
// gives its offset and length in the payload and the number of frames
// before it (for its timestamp).
struct AacPiece {
    size_t offset, length;
    unsigned frames_before;
    int sample_rate; // of its first frame
};
std::vector<AacPiece> output_split_adts(std::span<const uint8_t> payload, size_t room, unsigned *dropped);

// Whether a buffer holds one whole JPEG: FF D8 at the start and FF D9 at the end.
bool output_is_whole_jpeg(std::span<const uint8_t> data);

// ---- MPEG-TS keyframe index ----------------------------------------------------
struct TsKeyframe {
    uint64_t offset;   // file offset of the packet that starts the keyframe
    uint32_t time;     // its timestamp, 90 kHz
    uint32_t unused;
};
// The entry of the last keyframe at or before time (by time), or -1 when
// the first one is later.  Entries are in file order and their times rise
// (a time that goes down is a new file section: searched as it stands).
long output_ts_find_keyframe(const std::vector<TsKeyframe> &index, uint32_t time);

// ---- sound pacing ----------------------------------------------------------
// The three running averages of audio_sync_drop.
struct AudioSyncAverages {
    int32_t period;   // P: ticks between frames
    int32_t lead;     // L: how far frames run ahead of the sound heard
    uint32_t variance; // V
};
// Whether the AAC frame stamped sample_time is to be dropped (it runs too far
// ahead of what is heard: now and the sound output's clock offset).
int audio_sync_drop(uint32_t sample_time, uint32_t prev_sample_time, uint32_t now, uint32_t audio_offset,
                    AudioSyncAverages *avg);
