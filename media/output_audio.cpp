// The file playback's sound: AAC frames of the file go to the sound
// playback thread in its own 4096-byte records, taken from its return fifo.
// While reading ahead they wait in the read-ahead queue until a record is
// free; otherwise waiting for a free record paces the reading of a file to
// the sound output.  An MP4 sample is one raw AAC frame; a TS audio PES may hold
// several ADTS frames, which are split on frame boundaries into records;
// a frame that cannot fit a record is dropped, never copied past it.
#include <cstring>

#include "core/hw.h"
#include "core/log.h"
#include "media/output_internal.h"
#include "media/playback.h"
#include "media/sound.h"

namespace {

// Takes a free record; NULL when the playback is stopping, none is free
// and wait is false, or a fifo failed (then *failed is set).
AudioRecord *take_record(OutputCtx &c, PlaybackEnv *pb, bool wait, bool *failed)
{
    bool warned = false;
    for (;;) {
        if (output_should_stop(c))
            return nullptr;
        if (Fifo_getNumEntries(pb->hOutFifo) <= 0) {
            if (!wait)
                return nullptr;
            if (c.env->audioPacing && !warned) {
                log_printf("warning: sound playback fifo is empty\n");
                warned = true;
            }
            Fifo_poll_timeout(pb->hOutFifo, 100);
            continue;
        }
        AudioRecord *rec = nullptr;
        if (Fifo_get(pb->hOutFifo, &rec) < 0) {
            log_error("%s %d: failed to get from audio fifo\n", c.env->name, __LINE__);
            *failed = true;
            return nullptr;
        }
        if ((uintptr_t)rec >= 256)
            return rec;
    }
}

// One record's worth of AAC: 1 sent (or dropped on purpose), 0 not sent (no
// free record and wait is false, or stopping), -1 the playback must stop.
int send_record(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts, bool wait)
{
    PlaybackEnv *pb = c.env->playback;
    if (!pb || !pb->hOutFifo || !pb->hInFifo || n == 0)
        return 1;
    if (!wait && Fifo_getNumEntries(pb->hOutFifo) <= 0)
        return 0;
    if (c.env->audioPacing &&
        audio_sync_drop(ts, c.prevAudioTime, get_hw_timestamp(), sound_status.audioClockOffset.load(), &c.sync)) {
        c.prevAudioTime = ts;
        return 1;
    }
    c.prevAudioTime = ts;
    if (n >= 2 && data[0] == 0x14 && (data[1] == 2 || data[1] == 3))
        log_printf("%s: usb packet header detected in payload data\n", c.env->name);
    bool failed = false;
    AudioRecord *rec = take_record(c, pb, wait, &failed);
    if (!rec)
        return failed ? -1 : 0;
    if (!rec->buf || Buffer_getSize(rec->buf) < (Int32)n) {
        Fifo_put(pb->hOutFifo, rec);
        return 1;
    }
    memcpy(Buffer_getUserPtr(rec->buf), data, n);
    Buffer_setNumBytesUsed(rec->buf, (Int32)n);
    rec->timestamp = ts;
    rec->flags &= ~AUDIO_RECORD_PCM; // AAC: decoded by the sound playback thread
    if (Fifo_put(pb->hInFifo, rec) < 0) {
        log_error("%s %d: failed to put in audio fifo\n", c.env->name, __LINE__);
        return -1;
    }
    c.audioSentSinceMark = true;
    return 1;
}

void fail(OutputCtx &c)
{
    c.env->error = -1;
    stream_set_state(&c.run, 0);
}

// One record: queued while reading ahead, else sent (waiting for a free
// record, which paces the reading to the sound output).  0, or -1.
int record_out(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    if (output_queue_audio(c, data, n, ts))
        return 0;
    return send_record(c, data, n, ts, true) < 0 ? -1 : 0;
}

} // namespace

int output_send_audio_record_now(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    int rc = send_record(c, data, n, ts, false);
    if (rc < 0)
        fail(c);
    return rc;
}

int output_send_audio(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts, bool adts)
{
    if (!data || n == 0)
        return 0;
    int rc = 0;
    if (!adts) {
        if (n > PLAYBACK_RECORD_BYTES) {
            log_printf("%s: AAC sample of %zu bytes dropped\n", c.env->name, n);
            return 0;
        }
        rc = record_out(c, data, n, ts);
    } else {
        unsigned dropped = 0;
        std::vector<AacPiece> pieces = output_split_adts(std::span<const uint8_t>(data, n), PLAYBACK_RECORD_BYTES,
                                                         &dropped);
        if (dropped)
            log_printf("%s: %u AAC frames of %zu bytes of audio dropped\n", c.env->name, dropped, n);
        for (const AacPiece &p : pieces) {
            int rate = p.sample_rate > 0 ? p.sample_rate : 48000;
            uint32_t t = ts + (uint32_t)((uint64_t)p.frames_before * 1024 * 90000 / (uint64_t)rate);
            if ((rc = record_out(c, data + p.offset, p.length, t)) != 0)
                break;
        }
    }
    if (rc != 0)
        fail(c);
    return rc;
}
