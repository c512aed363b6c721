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
// Reads Audio.SampleRate and the output volumes every pass; the device runs
// at the rate of the file being played (PlaybackEnv.fileRate) while there
// is one, else at Audio.SampleRate, which a file never changes.  It is
// reopened when that rate changes, after a failed write, and when the sound
// capture thread ends (it flushes the input fifo).  The clock it publishes
// is the time of each decoded frame as it is written, so a record of many
// frames moves it frame by frame.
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
#include "core/stream_mode.h"
#include "platform/codec_engine.h"
#include "platform/sound_pcm.h"

namespace {

struct Resources {
    Engine_Handle engine = nullptr;
    BufTab_Handle tab = nullptr;
    AudioRecord records[PLAYBACK_RECORDS] = {};
    PlaybackAac aac = {};
    Sound_Handle sound = nullptr;
    StreamState pass = {};
    bool passing = false;
    int left = 0, right = 0;       // output volumes the device was set to
};

int out_volume(uint8_t v) { return v > 100 ? 100 : v; }

// The rate the output is to run at: the file's while one plays, else the
// user's.
int wanted_rate(const PlaybackEnv *env)
{
    uint32_t file = env->fileRate.load();
    return (int)(file ? file : env->params->Audio.SampleRate);
}

Sound_DeviceAttrs output_attrs(int rate, int left, int right)
{
    Sound_DeviceAttrs a;
    a.attrs.sampleRate = rate;
    a.attrs.channels = 2;
    a.attrs.leftGain = left;
    a.attrs.rightGain = right;
    a.attrs.bufSize = 1024;
    a.mode = Sound_Mode_OUTPUT;
    return a;
}

// Opens the device at rate with the output volumes; false when it cannot.
bool open_device(PlaybackEnv *env, Resources *r, int rate)
{
    const ParamBlock *p = env->params;
    r->left = out_volume(p->Audio.OutVolumeLeft);
    r->right = out_volume(p->Audio.OutVolumeRight);
    Sound_DeviceAttrs a = output_attrs(rate, 0, 0);
    r->sound = Sound_create(&a.attrs);
    if (!r->sound) {
        log_error("%s %d: Failed to create sound playback device\n", env->name, __LINE__);
        return false;
    }
    a = output_attrs(rate, r->left, r->right);
    setMixerVolume(&a, 0, 0);
    log_printf("Sound playback device started. left=%d right=%d srate=%d\n", r->left, r->right,
               (int)r->sound->sampleRate);
    return true;
}

void close_device(Resources *r)
{
    Sound_delete(r->sound);
    r->sound = nullptr;
}

// One write, then the clock of what it wrote: ts is the media time of the
// first frame of what the record wrote so far.
struct WriteCtx {
    PlaybackEnv *env;
    Resources *r;
    int rc;
    uint32_t ts;       // the record's media time
    uint64_t frames;   // frames of the record written before
};

int write_pcm(void *ctx, Buffer_Handle pcm, int rate)
{
    WriteCtx *w = static_cast<WriteCtx *>(ctx);
    Resources *r = w->r;
    if (rate > 0 && rate != r->sound->sampleRate) {
        // A file at another rate: the device follows before the frame plays.
        w->env->fileRate = (uint32_t)rate;
        close_device(r);
        if (!open_device(w->env, r, rate)) {
            w->rc = -ENODEV;
            return w->rc;
        }
    }
    int rc = Sound_write(r->sound, pcm);
    if (rc < 0) {
        perror("Sound_write");
        log_printf("Sound_write rc=%d\n", rc);
        w->rc = rc;
        return rc;
    }
    long written = Buffer_getNumBytesUsed(pcm) / 4;
    long delay = 0;
    if (sound_pcm_delay(r->sound->rcOut, &delay) < 0)
        delay = 0;
    int device_rate = r->sound->sampleRate;
    uint32_t ts = w->ts + (uint32_t)(w->frames * 90000u / (uint64_t)(device_rate > 0 ? device_rate : 48000));
    playback_publish_timing(delay, written, device_rate, get_hw_timestamp(), ts);
    w->frames += (uint64_t)written;
    return 0;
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
    WriteCtx w{env, r, 0, sb->timestamp, 0};
    if (write_pcm(&w, sb->buf, 0) < 0)
        return PASS_REOPEN;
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
        if (waited >= 5000 || get_quit_code() != QUIT_RUN || env->audioPassthru ||
            wanted_rate(env) != r->sound->sampleRate)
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
    WriteCtx w{env, r, 0, rec->timestamp, 0};
    if (rec->flags & AUDIO_RECORD_PCM) {
        if (Fifo_getNumEntries(env->hInFifo) > 0) {
            log_printf("dropping audio buf\n");
            return give_back(env, rec);
        }
        write_pcm(&w, rec->buf, 0);
    } else {
        rec->flags |= AUDIO_RECORD_PCM;
        const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(rec->buf));
        Int32 used = Buffer_getNumBytesUsed(rec->buf);
        Int32 size = Buffer_getSize(rec->buf);
        size_t length = used < 0 ? 0 : (size_t)(size >= 0 && used > size ? size : used);
        // Raw frames (MP4) carry no rate: they play at the file's, which
        // the file playback thread named; ADTS headers name their own.
        int adts = env->audioAdts.load();
        int rate = wanted_rate(env);
        if (!r->aac.dec || (!adts && r->aac.rate != rate)) {
            playback_aac_close(&r->aac);
            r->aac.rate = rate;
        }
        int prc = playback_play_aac(&r->aac, data, length, adts, write_pcm, &w);
        if (prc == PLAYBACK_DECODER_FAILED) {
            give_back(env, rec);
            return PASS_END;
        }
    }
    if (w.rc < 0) {
        give_back(env, rec);
        return PASS_REOPEN;
    }
    // Nothing more waits: what was written plays now, even when it is less
    // than the device waits for before it starts (the flash's one tone
    // buffer, the end of a file).
    if (Fifo_getNumEntries(env->hInFifo) <= 0)
        sound_pcm_start(r->sound->rcOut);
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
        if (!open_device(env, &r, wanted_rate(env))) {
            status = -1;
            break;
        }
        Pass next = PASS_NEXT;
        // The device reopens when the rate it is to run at changes: the
        // user's setting, or a file's rate coming or going.
        while (next == PASS_NEXT && get_quit_code() == QUIT_RUN && r.sound && wanted_rate(env) == r.sound->sampleRate) {
            int l = out_volume(p->Audio.OutVolumeLeft), rt = out_volume(p->Audio.OutVolumeRight);
            if (l != r.left || rt != r.right) {
                r.left = l;
                r.right = rt;
                Sound_DeviceAttrs a = output_attrs(r.sound->sampleRate, l, rt);
                setMixerVolume(&a, 0, 0);
            }
            next = env->audioPassthru ? pass_through(env, &r) : play_record(env, &r);
        }
        if (!r.sound) {
            status = -1;
            break;
        }
        close_device(&r);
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
