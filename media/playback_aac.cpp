// The AAC records of the sound playback thread: walks the frames of a
// record, follows the sample rate their ADTS headers announce, decodes each
// frame and hands the PCM on with its rate (see playback.h).  The record is outside data
// (it comes from a file on a drive): every header and length is checked
// against what is left before anything is read.
#include <cstring>
#include <span>

#include "core/log.h"
#include "media/playback.h"
#include "media/sound.h"

namespace {

int make_decoder(PlaybackAac *st, int adts_word)
{
    AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT;
    p.sampleRate = st->rate;
    p.inputFormat = (adts_word == 0 || adts_word == 1) ? 1 - adts_word : 0;
    st->dec = Adec1_create(st->engine, "aacdec", &p);
    if (!st->dec) {
        log_error("%s %d: failed to create AAC audio decoder\n", st->name, __LINE__);
        return -1;
    }
    return 0;
}

} // namespace

void playback_aac_close(PlaybackAac *st)
{
    if (st->dec)
        Adec1_delete(st->dec);
    st->dec = nullptr;
}

int playback_play_aac(PlaybackAac *st, const uint8_t *data, size_t length, int adts_word, playback_write_fn write,
                      void *ctx)
{
    if (!data)
        return 0;
    std::span<const uint8_t> rec(data, length);
    size_t off = 0;
    while (off + 8 < rec.size()) {
        std::span<const uint8_t> rest = rec.subspan(off);
        AdtsHeader h;
        bool changed = false;
        if (adts_parse_header(rest, &h) == 0) {
            if (h.sample_rate != 44100 && h.sample_rate != 48000) {
                // A rate the codec cannot run at, or no rate at all: skip
                // the frame rather than reconfigure the whole audio path.
                if ((size_t)h.frame_length > rest.size())
                    break;
                log_printf("%s: skipping AAC frame at unsupported sampling index %d\n", st->name,
                           h.sf_index);
                off += (size_t)h.frame_length;
                continue;
            }
            if (h.sample_rate != st->rate) {
                st->rate = h.sample_rate;
                log_printf("AAC samplerate changed to %ld\n", (long)h.sample_rate);
                changed = true;
            }
        }
        if (!st->dec || changed) {
            playback_aac_close(st);
            if (make_decoder(st, adts_word) < 0)
                return PLAYBACK_DECODER_FAILED;
        }
        // The decoder takes the whole frame, header included, so that what
        // it consumed compares with the header's frame length.
        Buffer_setSize(st->in, (Int32)rest.size());
        Buffer_setUserPtr(st->in, reinterpret_cast<Int8 *>(const_cast<uint8_t *>(rest.data())));
        Buffer_setNumBytesUsed(st->in, (Int32)rest.size());
        if (Adec1_process(st->dec, st->in, st->out) < 0) {
            log_printf("%s %d: Failed to decode audio buffer %d\n", st->name, __LINE__, (int)rest.size());
            Buffer_setNumBytesUsed(st->out, 0);
            playback_aac_close(st);
            break;
        }
        Int32 consumed = Buffer_getNumBytesUsed(st->in);
        Int32 produced = Buffer_getNumBytesUsed(st->out);
        if (adts_parse_header(rest, &h) == 0 && consumed < h.frame_length) {
            log_printf("%s: AAC process consumed %ld, size %d, output %ld\n", "soundPlaybackThrFxn",
                       (long)consumed, (int)rest.size(), (long)produced);
            const uint8_t *b = rest.data();
            if (rest.size() >= 16)
                log_printf("  %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x\n",
                           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                           b[13], b[14], b[15]);
        }
        if (consumed <= 0)
            break;
        if (produced < PLAYBACK_RECORD_BYTES)
            log_printf("%s: aac decoded buffer size %d\b", st->name, (int)produced);
        if (produced > 0) {
            int rc = write(ctx, st->out, st->rate);
            if (rc < 0)
                return rc;
        }
        off += (size_t)consumed;
    }
    return 0;
}

void playback_publish_timing(long delay_frames, long written, int rate, uint32_t now, uint32_t ts)
{
    if (rate <= 0)
        return;
    long before = delay_frames > written ? delay_frames - written : 0;
    uint32_t delay = (uint32_t)((uint64_t)before * 90000u / (uint64_t)rate);
    sound_status.outputDelay = delay;
    sound_status.audioClockOffset = (now + delay) - ts;
    sound_status.clockSerial.fetch_add(1);
}
