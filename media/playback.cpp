// The "playback" thread: plays audio on the codec's line output through the
// platform's sound device.  It plays the live capture (pass-through: only
// the newest PCM_STREAM period, so the latency stays at about one buffer)
// or the records the file playback thread and the display's test tone send
// through PlaybackEnv.hInFifo (plain PCM, or AAC decoded here).  After every
// write it publishes how late the output runs (SoundStatus outputDelay and
// audioClockOffset), which the display and the file playback use to keep
// pictures with the sound.
//
// Owns the output device, twelve 4096-byte records it lends to producers
// through its return fifo, the AAC decoder and a pass-through attachment.
// Reads Audio.SampleRate and the output volumes every pass; the device is
// reopened when the rate changes, after a failed write, and when the sound
// capture thread ends (it flushes the input fifo).
#include <cerrno>
#include <cstdio>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/playback.h"
#include "media/sound.h"
#include "media/stream.h"
#include "media/stream_mode.h"
#include "platform/codec_engine.h"

namespace {

struct Resources {
    Engine_Handle engine = nullptr;
    BufTab_Handle tab = nullptr;
    AudioRecord records[PLAYBACK_RECORDS] = {};
    PlaybackAac aac = {};
    Sound_Handle sound = nullptr;
    StreamState pass = {};
    bool passing = false;
};

int out_volume(uint8_t v) { return v > 100 ? 100 : v; }

Sound_DeviceAttrs output_attrs(const ParamBlock *p, int left, int right)
{
    Sound_DeviceAttrs a;
    a.attrs.sampleRate = (Int)p->Audio.SampleRate;
    a.attrs.channels = 2;
    a.attrs.leftGain = left;
    a.attrs.rightGain = right;
    a.attrs.bufSize = 1024;
    a.mode = Sound_Mode_OUTPUT;
    return a;
}

struct WriteCtx {
    Resources *r;
    int rc;
};

int write_pcm(void *ctx, Buffer_Handle pcm)
{
    WriteCtx *w = static_cast<WriteCtx *>(ctx);
    int rc = Sound_write(w->r->sound, pcm);
    if (rc < 0) {
        perror("Sound_write");
        log_printf("Sound_write rc=%d\n", rc);
        w->rc = rc;
    }
    return rc;
}

void publish_timing(Resources *r, uint32_t ts)
{
    long delay = 0;
    if (sound_pcm_delay(r->sound->rcOut, &delay) < 0)
        delay = 0;
    playback_publish_timing(delay, r->sound->sampleRate, get_hw_timestamp(), ts);
}

int setup(PlaybackEnv *env, Resources *r)
{
    Engine_Error ec = 0;
    r->engine = Engine_open(env->engineName, nullptr, &ec);
    if (!r->engine) {
        log_error("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
        return -1;
    }
    Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
    r->tab = BufTab_create(PLAYBACK_RECORDS, PLAYBACK_RECORD_BYTES, &plain);
    if (!r->tab) {
        log_error("%s %d: Failed to allocate audio output buftab.\n", env->name, __LINE__);
        return -1;
    }
    for (int i = 0; i < PLAYBACK_RECORDS; i++) {
        AudioRecord *rec = &r->records[i];
        rec->buf = BufTab_getBuf(r->tab, i);
        rec->owner = env->hOutFifo;
        rec->flags = AUDIO_RECORD_PCM;
        Buffer_setNumBytesUsed(rec->buf, PLAYBACK_RECORD_BYTES);
        if (!env->hOutFifo || Fifo_put(env->hOutFifo, rec) < 0) {
            log_error("%s %d: Failed to send buffer to audio thread\n", env->name, __LINE__);
            return -1;
        }
    }
    r->aac.out = Buffer_create(PLAYBACK_RECORD_BYTES, &plain);
    if (!r->aac.out) {
        log_error("%s %d: Failed to allocate AAC decoding buffer\n", env->name, __LINE__);
        return -1;
    }
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    ref.reference = 1;
    r->aac.in = Buffer_create(PLAYBACK_RECORD_BYTES, &ref);
    if (!r->aac.in) {
        log_error("%s %d: Failed to allocate AAC reference buffer\n", env->name, __LINE__);
        return -1;
    }
    r->aac.engine = r->engine;
    r->aac.name = env->name;
    return 0;
}

enum Pass { PASS_NEXT, PASS_REOPEN, PASS_FLUSHED, PASS_END };

// One pass with the pass-through word set: play the newest live period.
Pass pass_through(PlaybackEnv *env, Resources *r)
{
    if (!r->passing) {
        log_printf("Audio passthru starting\n");
        r->pass = StreamState{};
        if (stream_state_attach(PCM_STREAM, StreamMode_Audio_PCM, &r->pass) < 0) {
            quit_wait(100);
            return PASS_NEXT;
        }
        r->passing = true;
    }
    StreamBuffer *sb = stream_state_dequeue(&r->pass);
    if (!sb)
        return PASS_NEXT;
    // The capture may have run ahead: only the newest period is played.
    while (StreamBuffer *newer = stream_state_dqbuf(&r->pass))
        sb = newer;
    WriteCtx w{r, 0};
    if (write_pcm(&w, sb->buf) < 0)
        return PASS_REOPEN;
    publish_timing(r, sb->timestamp);
    return PASS_NEXT;
}

void stop_pass_through(Resources *r)
{
    if (!r->passing)
        return;
    log_printf("Audio passthru stopped\n");
    stream_state_detach(&r->pass);
    r->passing = false;
}

Pass give_back(PlaybackEnv *env, AudioRecord *rec)
{
    if (rec->owner && Fifo_put(rec->owner, rec) < 0) {
        log_error("%s %d: Failed to put Audio buffer\n", env->name, __LINE__);
        return PASS_END;
    }
    return PASS_NEXT;
}

// One pass with the pass-through word clear: play one record.
Pass play_record(PlaybackEnv *env, Resources *r)
{
    stop_pass_through(r);
    // Up to 5 s for a record, in slices so that quit and the pass-through
    // word are seen at once.
    AudioRecord *rec = nullptr;
    int rc = 0;
    for (int waited = 0;; waited += 100) {
        rc = Fifo_get_nonblocking(env->hInFifo, &rec);
        if (rc != 0 || rec)
            break;
        if (waited >= 5000 || get_quit_code() != QUIT_RUN || env->audioPassthru)
            return PASS_NEXT;
        Fifo_poll_timeout(env->hInFifo, 100);
    }
    if (rc == 1)
        return PASS_FLUSHED;   // the capture thread ended
    if (rc < 0) {
        log_error("%s %d: Failed to get Audio buffer\n", env->name, __LINE__);
        return PASS_END;
    }
    if ((uintptr_t)rec < 256)
        return PASS_NEXT;            // a token, not a record
    if (!rec->buf)
        return give_back(env, rec);  // an empty carrier
    WriteCtx w{r, 0};
    if (rec->flags & AUDIO_RECORD_PCM) {
        if (Fifo_getNumEntries(env->hInFifo) > 0) {
            log_printf("dropping audio buf\n");
            return give_back(env, rec);
        }
        write_pcm(&w, rec->buf);
    } else {
        rec->flags |= AUDIO_RECORD_PCM;
        const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(rec->buf));
        Int32 used = Buffer_getNumBytesUsed(rec->buf);
        Int32 size = Buffer_getSize(rec->buf);
        size_t length = used < 0 ? 0 : (size_t)(size >= 0 && used > size ? size : used);
        r->aac.rate = r->aac.dec ? r->aac.rate : (int)env->params->Audio.SampleRate;
        int prc = playback_play_aac(&r->aac, data, length, env->audioAdts.load(), env->params,
                                    write_pcm, &w);
        if (prc == PLAYBACK_DECODER_FAILED) {
            give_back(env, rec);
            return PASS_END;
        }
    }
    if (w.rc < 0) {
        give_back(env, rec);
        return PASS_REOPEN;
    }
    publish_timing(r, rec->timestamp);
    return give_back(env, rec);
}

} // namespace

void *soundPlaybackThrFxn(void *arg)
{
    PlaybackEnv *env = static_cast<PlaybackEnv *>(arg);
    if (!env->params)
        env->params = &board.params;
    ParamBlock *p = env->params;
    intptr_t status = 0;
    Resources r;
    register_thread_cpuclock(env->name);
    if (setup(env, &r) < 0)
        status = -1;
    myRendezvousInit(env->hRendezvousInit, env->name);
    int model = sound_board_model();
    if (status == 0 && (model == 6384 || model == 6951)) {
        log_printf("No audio output\n");
        status = 1; // ends quietly, not an error
    }
    if (status == 0)
        quit_wait(1000);

    while (status == 0 && get_quit_code() == QUIT_RUN) {
        int left = out_volume(p->Audio.OutVolumeLeft), right = out_volume(p->Audio.OutVolumeRight);
        Sound_DeviceAttrs a = output_attrs(p, 0, 0);
        r.sound = Sound_create(&a.attrs);
        if (!r.sound) {
            log_error("%s %d: Failed to create sound playback device\n", env->name, __LINE__);
            status = -1;
            break;
        }
        a = output_attrs(p, left, right);
        setMixerVolume(&a, 0, 0);
        log_printf("Sound playback device started. left=%d right=%d srate=%d\n", left, right,
                   (int)r.sound->sampleRate);
        Pass next = PASS_NEXT;
        while (next == PASS_NEXT && get_quit_code() == QUIT_RUN &&
               (int)p->Audio.SampleRate == r.sound->sampleRate) {
            int l = out_volume(p->Audio.OutVolumeLeft), rt = out_volume(p->Audio.OutVolumeRight);
            if (l != left || rt != right) {
                left = l;
                right = rt;
                a = output_attrs(p, left, right);
                setMixerVolume(&a, 0, 0);
            }
            next = env->audioPassthru ? pass_through(env, &r) : play_record(env, &r);
        }
        Sound_delete(r.sound);
        r.sound = nullptr;
        if (next == PASS_END)
            status = -1;
        // The fifo stays flushed once the capture thread has ended: reopen,
        // but never faster than once a second.
        if (next == PASS_FLUSHED)
            quit_wait(1000);
    }

    stop_pass_through(&r);
    sound_status.playbackEnded = 1;
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    if (r.sound)
        Sound_delete(r.sound);
    if (r.tab)
        BufTab_delete(r.tab);
    Buffer_delete(r.aac.in);
    Buffer_delete(r.aac.out);
    playback_aac_close(&r.aac);
    if (r.engine)
        Engine_close(r.engine);
    print_thread_cputime(pthread_self(), env->name);
    return reinterpret_cast<void *>(status < 0 ? -1 : 0);
}
