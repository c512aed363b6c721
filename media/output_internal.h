// The file playback thread's own state, shared by its files: the thread
// loop (output.cpp), the file readers (output_mp4.cpp, output_ts.cpp,
// output_stream.cpp), the decoding and hand-over to the display
// (output_decode.cpp) and the sound records (output_audio.cpp).  Only the
// "output" thread touches it.
#pragma once

#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/env.h"
#include "media/output.h"
#include "media/stream.h"
#include "platform/video_codec.h"

struct mp4_muxer;
struct tsmux_ctx;

#define OUTPUT_BUFS 18
// A 720 x 576 picture in UYVY (what the JPEG decoder writes) is the largest
// picture a buffer must hold.
#define OUTPUT_BUF_SIZE (720 * 576 * 2)
#define OUTPUT_IN_SIZE 774144       /* the input bitstream buffer (0xbd000) */
#define OUTPUT_TS_READ_SIZE (512 * 1024)
#define OUTPUT_PLAIN_READ_MAX (1024 * 1024)

// What one step of a file reader says about the playback.
enum OutputStep {
    STEP_GO_ON = 0,   // keep playing (or waiting while paused)
    STEP_END = 1,     // this file's playback is over (stopped, failed, removed)
};

struct OutputCtx {
    OutputEnv *env = nullptr;
    Engine_Handle engine = nullptr;
    StreamRunState run;
    BufTab_Handle tab = nullptr;        // decoder output pictures
    Buffer_Handle in = nullptr;         // the input bitstream buffer
    size_t inUsed = 0;                  // bytes waiting in it
    Buffer_Handle inRef = nullptr;      // views the unit handed to a decoder

    // Decoders.
    Vdec2_Handle vdec = nullptr;
    int vdecFormat = 0;                 // 2 h264dec, 10 mpeg4dec
    const char *decoderName = "";
    Idec1_Handle idec = nullptr;
    int decodeFailures = 0;             // in a row, before any picture

    // The file being played.
    enum Kind { PLAIN, MP4_FILE, TS_FILE } kind = PLAIN;
    FILE *file = nullptr;
    std::string path;
    mp4_muxer *mux = nullptr;
    tsmux_ctx *ts = nullptr;
    int esFormat = 0, audioType = 0, muxType = 0;
    int streamFormat = 0;               // Display.StreamFormat at the start
    bool firstPicture = true;           // no picture decoded yet in this file
    uint32_t sequence = 0;
    int64_t startNs = 0;
    int64_t lastPresenceCheckNs = 0;

    // MP4 file.
    uint32_t videoTrack = 0, soundTrack = 0;
    uint32_t videoScale = 90000, soundScale = 90000;
    std::vector<uint8_t> param;         // decoder configuration of the video track
    bool keyOnly = false;
    bool started = false;               // a sync sample was handed to the decoder
    bool sampleFailed = false;          // a sample could not be read
    bool videoSyncTable = false;        // the video track has a sync table

    // MPEG-TS file and in-memory parsers.
    std::vector<uint8_t> readBuf;
    size_t readUsed = 0;
    std::vector<uint8_t> pes;           // where the demultiplexer gathers PES
    std::vector<TsKeyframe> index;
    long current = -1;
    bool skipPending = false;
    uint32_t skipUntil = 0;
    bool eof = false;
    bool tsAudioSeen = false;
    bool stepPending = false;           // a seek shows its picture even while paused

    // Plain stream.
    bool plainHitEnd = false;
    mp4_muxer *memMux = nullptr;        // MP4 stream parser
    bool memMp4Ready = false;

    // Sound.
    AudioSyncAverages sync{};
    uint32_t prevAudioTime = 0;

    // Read-ahead: what the readers took from the file and the decoder and
    // the sound output have not taken yet (output_queue.cpp).
    struct Unit {
        std::vector<uint8_t> bytes;
        uint32_t ts;
    };
    std::deque<Unit> videoQueue;        // access units for the decoder
    std::deque<Unit> audioQueue;        // records of AAC for the sound output
    size_t videoQueued = 0, audioQueued = 0; // their bytes
    bool readingAhead = false;          // last seen: playing at normal speed
    // The display paces pictures against the sound's clock only once the
    // sound output published one for this file's sound (after a start, a
    // pause or a seek the clock it has is another's).
    uint32_t clockSerialMark = 0;
    bool audioSentSinceMark = false;
    bool clockFresh = false;

    // The timestamps of the units given to the decoder whose pictures have
    // not come out yet, unwrapped: each picture takes the smallest, so
    // pictures that come out in another order than they went in (B-frames)
    // get their own times, in display order.
    std::multiset<int64_t> pendingTimes;
    int64_t lastUnwrapped = 0;
};

bool output_should_stop(OutputCtx &c);
// Sleeps ms in slices, leaving early on stop or quit.  False when it left early.
bool output_sleep(OutputCtx &c, int ms);
// Logs and marks the end of the playback of a file that failed.
void output_fail(OutputCtx &c, int pause_state, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- decoding (output_decode.cpp) ---------------------------------------------
// The decoder of an elementary format (2 "h264dec", 10 "mpeg4dec",
// 16 "mpeg2dec"); the one in use stays when the format is the same.
const char *select_video_decoder(OutputCtx &c, int format);
// Decodes one access unit of n bytes at data (copied into the input buffer
// when it is not there already) and sends its pictures to the display.
// Returns bytes consumed, 0 (nothing to do) or a negative code; a negative
// code has rebuilt the decoder.
int output_decode_unit(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts);
// Hands what the decoder still holds to the display (end of a file).
void output_drain(OutputCtx &c);
// Discards what the decoder holds (a jump in the file).
void output_discard(OutputCtx &c);
// Decodes one whole JPEG and shows it.  0, or -1 (pause state 3, decoder rebuilt).
int output_decode_jpeg(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts);
// Gives a picture to the display; 0, or -1 on a fifo failure.
int output_send_frame(OutputCtx &c, Buffer_Handle b, uint32_t ts);

// ---- sound (output_audio.cpp) ------------------------------------------------------
// Sends n bytes of AAC (raw frames for MP4, ADTS for MPEG-TS) stamped ts to
// the sound playback thread, split into records (queued while reading
// ahead).  0, or -1 when the playback must stop (a fifo failed).
int output_send_audio(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts, bool adts);
// One queued record to the sound playback thread without waiting: 1 sent,
// 0 no free record now, -1 the playback must stop.
int output_send_audio_record_now(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts);

// ---- read-ahead (output_queue.cpp) -------------------------------------------------
// While a file plays at normal speed the readers put its video units and
// sound records into queues, and the pump hands them to the decoder and the
// sound output as fast as the display and the sound take them: the reading
// runs ahead of both by up to OUTPUT_READ_AHEAD_TICKS, however far apart in
// the file the sound and the pictures of a moment are.  Paused, in fast
// forward, rewind or a seek step, units go straight to the decoder (and any
// queued ones are dropped) as before.
#define OUTPUT_READ_AHEAD_TICKS (3 * 90000)
bool output_reading_ahead(OutputCtx &c);
// Takes a copy of one access unit for the decoder (and the playback
// position when it is decoded).
void output_queue_video(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts);
// Takes a copy of one record's worth of AAC; false when it was not queued
// (not reading ahead: the caller sends it itself).
bool output_queue_audio(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts);
// One round of handing on what the sound output and the display can take
// now, without waiting.  True when something moved.
bool output_pump(OutputCtx &c);
// Whether the reader should read on: reading ahead and both queues within
// their bounds (or not reading ahead at all).
bool output_room_to_read(OutputCtx &c);
// Hands on everything queued, waiting while the display and the sound take
// it (the end of the file, before the decoder is drained).
void output_flush_queues(OutputCtx &c);
// Drops everything queued (a seek, fast forward, rewind, the end).
void output_clear_queues(OutputCtx &c);
// Display sync to the sound: on when asked for, the file has sound and the
// sound's clock is this file's.
void output_set_sync(OutputCtx &c, bool on);
// The sound of the file is being sent from now on (a start, a resume, a
// seek): the display waits for the clock of this sound before it paces.
void output_mark_clock(OutputCtx &c);

// ---- readers -------------------------------------------------------------------
int output_mp4_open(OutputCtx &c);
OutputStep output_mp4_step(OutputCtx &c);
int output_ts_open(OutputCtx &c);
OutputStep output_ts_step(OutputCtx &c);
// The plain stream in an MPEG-TS mode: n bytes more for the demultiplexer.
void output_ts_feed_memory(OutputCtx &c, const uint8_t *data, size_t n);
int output_plain_open(OutputCtx &c);
OutputStep output_plain_step(OutputCtx &c);
void output_readers_close(OutputCtx &c);
