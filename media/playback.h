// The sound playback thread ("playback", soundPlaybackThrFxn) and the
// records other threads send it.
//
// A record carries samples to play: plain 16-bit stereo PCM, or AAC frames
// (ADTS framed, or raw when PlaybackEnv.audioAdts is 0) that the thread
// decodes.  Producers (the file playback thread, the display's test tone)
// take free records from the thread's return fifo or use their own, fill
// them and put them into PlaybackEnv.hInFifo; after playing, the thread puts
// each record into the fifo named by its owner word.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "core/env.h"
#include "core/param_block.h"
#include "platform/audio_codec.h"
#include "platform/dmai.h"

#define AUDIO_RECORD_PCM 0x1u      // plain PCM, played unchanged; clear: AAC

struct AudioRecord {
    Buffer_Handle buf;             // bytes used = the length of the data
    Fifo_Handle owner;             // where it goes after playing; NULL: nowhere
    uint32_t timestamp;            // media time of the first sample, 90 kHz
    uint32_t flags;
};

#define PLAYBACK_RECORDS 12
#define PLAYBACK_RECORD_BYTES 4096

// The AAC decoding state of the thread.
struct PlaybackAac {
    Engine_Handle engine;
    Adec1_Handle dec;
    Buffer_Handle in;              // reference holder viewing the record
    Buffer_Handle out;             // decoded PCM, 4096 bytes
    int rate;                      // rate the decoder was made for
    const char *name;              // thread name for the log
};

// Called with each decoded frame's buffer and the rate it is to be played
// at; returns 0 or the write's error.
typedef int (*playback_write_fn)(void *ctx, Buffer_Handle pcm, int rate);

// Decodes the AAC frames of one record in order and hands each decoded
// buffer to write.  An ADTS header at 44100 or 48000 Hz that differs from
// st->rate makes it the rate (the decoder is rebuilt, and the writer gets
// the new rate with the frame, so the device follows before it plays it);
// a header with another rate or a reserved index is skipped.  Raw frames
// (MP4) play at st->rate.  A decode failure drops the rest of the record
// and the decoder (rebuilt for the next frame).  adts_word is
// PlaybackEnv.audioAdts.  Returns 0, the write's negative error (the
// device should be reopened), or PLAYBACK_DECODER_FAILED when no decoder
// can be made.
#define PLAYBACK_DECODER_FAILED (-1000)
int playback_play_aac(PlaybackAac *st, const uint8_t *data, size_t length, int adts_word, playback_write_fn write,
                      void *ctx);
void playback_aac_close(PlaybackAac *st);

// The output delay and clock offset after a write of `written` frames:
// delay_frames from the device's delay query, rate of the device, now the
// 90 kHz count, ts the media time of the first frame written.
void playback_publish_timing(long delay_frames, long written, int rate, uint32_t now, uint32_t ts);

// ---- the second decoding entry (media/playback_audio.cpp) -------------------

#define AUDIO_PLAYBACK_STREAM 12 /* its run state */

// What audioPlaybackThrFxn serves: a reader that sends compressed records
// (hInFifo; each goes back to its owner, or to hOutFifo without one) and a
// player that takes PCM records (hSoundInFifo) and gives them back to their
// owner, the sound-out fifo.
struct AudioPlaybackEnv {
    WORKER_ENV_HEAD;
    const char *engineName;
    int format;                    // 1 AAC with ADTS headers, 3 raw PCM
    Fifo_Handle hInFifo;
    Fifo_Handle hOutFifo;
    Fifo_Handle hSoundOutFifo;     // free PCM records
    Fifo_Handle hSoundInFifo;      // PCM records for the player
    std::atomic<uint64_t> bytes;   // PCM bytes made since the start
    std::atomic<int> error;
};
void *audioPlaybackThrFxn(void *arg);

// Takes a record from `from`, copies n bytes into its buffer and sends it to
// the fifo named in its owner word.  0, or -1 (no record, no owner, or the
// bytes do not fit: the record goes back).
int audio_record_send(Fifo_Handle from, const uint8_t *data, size_t n, uint32_t timestamp, uint32_t flags);
