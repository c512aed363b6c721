// The second audio decoding entry of the sound playback unit,
// audioPlaybackThrFxn: a worker of run state 12 that turns compressed sound
// records from a reader into PCM records for a player.  main starts no
// thread with it; it serves a reader and a player wired by whoever starts
// it (AudioPlaybackEnv).
//
// Owns a table of PCM records (owner: its sound-out fifo, where a player
// gives them back) and, while started, an AAC decoder.  Each record from
// the reader is walked frame by frame (ADTS, every header checked against
// what is left) or, for raw PCM, copied in record-sized pieces; the
// reader's record then goes back to its owner.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/playback.h"
#include "media/stream.h"
#include "platform/codec_engine.h"

namespace {

bool stopping(AudioPlaybackEnv *env, StreamRunState *run)
{
    return get_quit_code() != QUIT_RUN || quit_shutdown_begun() || stream_is_stopping(run);
}

// A free PCM record from the sound-out fifo; NULL on stop or failure.
AudioRecord *take_free(AudioPlaybackEnv *env, StreamRunState *run)
{
    while (!stopping(env, run)) {
        if (Fifo_poll_timeout(env->hSoundOutFifo, 100) <= 0)
            continue;
        AudioRecord *rec = nullptr;
        if (Fifo_get(env->hSoundOutFifo, &rec) < 0) {
            log_printf("%s %d: Failed to read from sound out fifo\n", env->name, __LINE__);
            return nullptr;
        }
        if ((uintptr_t)rec >= 256)
            return rec;
    }
    return nullptr;
}

int pass_on(AudioPlaybackEnv *env, AudioRecord *out)
{
    if (Fifo_put(env->hSoundInFifo, out) < 0) {
        log_printf("%s %d: Failed to put audio out fifo\n", env->name, __LINE__);
        return -1;
    }
    return 0;
}

// One compressed record: its frames decoded (or its PCM copied) into PCM
// records for the player.  -1 when the playback must stop.
int play_one(AudioPlaybackEnv *env, StreamRunState *run, Adec1_Handle dec, Buffer_Handle view, AudioRecord *rec)
{
    const uint8_t *data = (const uint8_t *)Buffer_getUserPtr(rec->buf);
    Int32 used = Buffer_getNumBytesUsed(rec->buf), size = Buffer_getSize(rec->buf);
    size_t n = used < 0 ? 0 : (size_t)(used > size ? size : used);
    size_t off = 0;
    while (data && off < n) {
        AudioRecord *out = take_free(env, run);
        if (!out)
            return -1;
        size_t room = (size_t)Buffer_getSize(out->buf);
        if (env->format == 3) {
            size_t take = std::min(room, n - off);
            memcpy(Buffer_getUserPtr(out->buf), data + off, take);
            Buffer_setNumBytesUsed(out->buf, (Int32)take);
            off += take;
        } else {
            Buffer_setUserPtr(view, (Int8 *)(data + off));
            Buffer_setSize(view, (Int32)(n - off));
            Buffer_setNumBytesUsed(view, (Int32)(n - off));
            if (Adec1_process(dec, view, out->buf) < 0 || Buffer_getNumBytesUsed(view) <= 0) {
                log_printf("%s %d: Failed to decode audio buffer\n", env->name, __LINE__);
                Fifo_put(env->hSoundOutFifo, out);
                break; // the rest of the record is dropped
            }
            off += (size_t)Buffer_getNumBytesUsed(view);
        }
        out->timestamp = rec->timestamp;
        out->flags = AUDIO_RECORD_PCM;
        env->bytes += (uint64_t)Buffer_getNumBytesUsed(out->buf);
        if (pass_on(env, out) < 0)
            return -1;
    }
    return 0;
}

} // namespace

int audio_record_send(Fifo_Handle from, const uint8_t *data, size_t n, uint32_t timestamp, uint32_t flags)
{
    AudioRecord *rec = nullptr;
    if (!from || Fifo_get(from, &rec) < 0 || (uintptr_t)rec < 256)
        return -1;
    if (!rec->buf || !rec->owner || (size_t)Buffer_getSize(rec->buf) < n) {
        Fifo_put(from, rec);
        return -1;
    }
    memcpy(Buffer_getUserPtr(rec->buf), data, n);
    Buffer_setNumBytesUsed(rec->buf, (Int32)n);
    rec->timestamp = timestamp;
    rec->flags = flags;
    return Fifo_put(rec->owner, rec) < 0 ? -1 : 0;
}

void *audioPlaybackThrFxn(void *arg)
{
    AudioPlaybackEnv *env = static_cast<AudioPlaybackEnv *>(arg);
    StreamRunState run;
    stream_register(&run, nullptr, AUDIO_PLAYBACK_STREAM);
    Engine_Error ec = 0;
    Engine_Handle engine = Engine_open(env->engineName ? env->engineName : "encode", nullptr, &ec);
    Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
    BufTab_Handle tab = BufTab_create(PLAYBACK_RECORDS, PLAYBACK_RECORD_BYTES, &plain);
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    ref.reference = 1;
    Buffer_Handle view = Buffer_create(PLAYBACK_RECORD_BYTES, &ref);
    AudioRecord records[PLAYBACK_RECORDS] = {};
    bool ok = engine && tab && view;
    for (int i = 0; ok && i < PLAYBACK_RECORDS; i++) {
        records[i] = AudioRecord{BufTab_getBuf(tab, i), env->hSoundOutFifo, 0, AUDIO_RECORD_PCM};
        ok = Fifo_put(env->hSoundOutFifo, &records[i]) == 0;
    }
    if (!ok) {
        log_error("%s %d: Failed to allocate audio output buffers\n", env->name, __LINE__);
        env->error = -1;
    }
    myRendezvousInit(env->hRendezvousInit, env->name);
    while (ok && get_quit_code() == QUIT_RUN && !quit_shutdown_begun()) {
        if (stream_wait_start(&run) != 1)
            continue;
        Adec1_Handle dec = nullptr;
        const char *what = "raw pcm";
        if (env->format == 1) {
            AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT; // ADTS frames
            dec = Adec1_create(engine, "aacdec", &p);
            what = "aacdec";
            if (!dec) {
                log_error("%s %d: failed to create AAC audio decoder\n", env->name, __LINE__);
                stream_set_state(&run, 0);
                continue;
            }
        } else if (env->format != 3) {
            log_printf("invalid audio decoder format\n");
            stream_set_state(&run, 0);
            continue;
        }
        env->bytes = 0;
        log_printf("%s start %s, %dch %d, in %d out %d\n", env->name, what, 2, 48000,
                   Fifo_getNumEntries(env->hInFifo), Fifo_getNumEntries(env->hSoundOutFifo));
        while (!stopping(env, &run)) {
            if (Fifo_poll_timeout(env->hInFifo, 100) <= 0)
                continue;
            AudioRecord *rec = nullptr;
            int rc = Fifo_get(env->hInFifo, &rec);
            if (rc == Dmai_EFLUSH) {
                log_printf("%s %d: reader thread flushed fifo\n", env->name, __LINE__);
                break;
            }
            if (rc < 0 || (uintptr_t)rec < 256)
                continue;
            int played = rec->buf ? play_one(env, &run, dec, view, rec) : 0;
            Fifo_put(rec->owner ? rec->owner : env->hOutFifo, rec);
            if (played < 0)
                break;
        }
        log_printf("%s fifo contents: In=%d Out=%d soundOut=%d SoundIn=%d\n", env->name,
                   Fifo_getNumEntries(env->hInFifo), Fifo_getNumEntries(env->hOutFifo),
                   Fifo_getNumEntries(env->hSoundOutFifo), Fifo_getNumEntries(env->hSoundInFifo));
        log_printf("%s stop, %llu bytes\n", env->name, (unsigned long long)env->bytes.load());
        if (dec)
            Adec1_delete(dec);
    }
    stream_register(nullptr, nullptr, AUDIO_PLAYBACK_STREAM);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    if (tab)
        BufTab_delete(tab);
    Buffer_delete(view);
    if (engine)
        Engine_close(engine);
    return reinterpret_cast<void *>((intptr_t)(env->error.load() < 0 ? -1 : 0));
}
