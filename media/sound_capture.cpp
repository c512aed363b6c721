// The "sound" thread: captures the codec's line input in 1024-frame stereo
// periods, stamps each with its 90 kHz capture time and publishes it in
// PCM_STREAM, and while AAC_STREAM has consumers encodes each period to an
// ADTS frame published in AAC_STREAM with the same timestamp.  It follows
// the audio settings while it runs: gains, AGC, mute and input through the
// mixer, the bit rate on the open encoder, the channel count by rebuilding
// the encoder, the sample rate by reopening the device.
//
// Owns the two queues and their run states, the device and the encoder.
// Reads the settings block every period; writes SoundStatus's capture words.
// main starts it with the SoundEnv; it ends on quit or after a device
// failure, flushing the sound playback thread's input fifo so that thread
// reopens its own device.
//
// No copies: the device reads straight into the PCM ring and the encoder
// writes straight into the AAC ring.  An encoder call that yields no bytes
// publishes nothing: an empty entry would stall every muxed consumer that
// interleaves the audio.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/sound.h"
#include "media/sound_alsa.h"
#include "media/sound_capture.h"
#include "media/sound_encode.h"
#include "media/stream.h"
#include "platform/codec_engine.h"
#include "platform/host.h"

namespace {

StreamQueue g_pcm_queue;
StreamQueue g_aac_queue;
StreamRunState g_pcm_state;
StreamRunState g_aac_state;
// The rings outlive the thread: consumers may still hold the queues.
Buffer_Handle g_pcm_ring;
Buffer_Handle g_aac_ring;

const char *input_name(int input)
{
    return input == 0 ? "Mic" : input == 1 ? "Line" : "Digital";
}

struct Opened {
    int input, left, right, agc, mute;
};

struct Buffers {
    Buffer_Handle pcm_holder = nullptr;
    Buffer_Handle aac_holder = nullptr;
    Buffer_Handle mono = nullptr;
};

// Reads the codec's register file (after a capture failure) into
// SoundStatus and reports the registers that are known to go wrong.
void dump_codec_registers()
{
    std::string path = host_path("/sys/kernel/debug/asoc/tlv320aic3x-codec.1-0018/codec_reg");
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return;
    char line[128];
    if (fgets(line, sizeof line, f)) {
        unsigned reg, val;
        while (fscanf(f, "%x: %x\n", &reg, &val) == 2) {
            log_printf("%d %02x\n", reg, val);
            if (reg < 256)
                sound_status.codecRegs[reg] = (uint8_t)val;
        }
    }
    fclose(f);
    const uint8_t *r = sound_status.codecRegs;
    if (r[43] != 0) log_printf("******** Left-DAC Gain incorrect %02x\n", r[43]);
    if (r[44] != 0) log_printf("******** Right-DAC Gain incorrect %02x\n", r[44]);
    if (r[82] != 0x80) log_printf("******** DAC_L1 to LEFT_LOP/M incorrect %02x\n", r[82]);
    if (r[92] != 0x80) log_printf("******** DAC_R1 to RIGHT_LOP/M incorrect %02x\n", r[92]);
}

// Sleeps in steps of ms until quit or until Audio.Input differs from input.
void wait_input_change(const ParamBlock *p, int input, int ms)
{
    while (get_quit_code() == QUIT_RUN && p->Audio.Input == input)
        quit_wait(ms);
}

Sound_DeviceAttrs attrs_from(const ParamBlock *p, int channels)
{
    Sound_DeviceAttrs a;
    a.attrs.sampleRate = (Int)p->Audio.SampleRate;
    a.attrs.channels = channels;
    a.attrs.leftGain = p->Audio.VolumeLeft;
    a.attrs.rightGain = p->Audio.VolumeRight;
    a.attrs.soundInput = p->Audio.Input;
    a.attrs.bufSize = (Int)SOUND_PERIOD_FRAMES;
    a.mode = Sound_Mode_INPUT;
    a.soundStd = Sound_Std_ALSA;
    return a;
}

int create_buffers(SoundEnv *env, Buffers *b)
{
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    ref.reference = 1;
    Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
    if (!(b->pcm_holder = Buffer_create(8192, &ref))) {
        log_error("%s %d: Failed to allocate PCM input buffer.\n", env->name, __LINE__);
        return -1;
    }
    if (!(b->aac_holder = Buffer_create(4096, &ref))) {
        log_error("%s %d: Failed to allocate AAC output buffer.\n", env->name, __LINE__);
        return -1;
    }
    if (!(b->mono = Buffer_create(2048, &plain))) {
        log_error("%s %d: Failed to allocate mono conversion buffer.\n", env->name, __LINE__);
        return -1;
    }
    if (g_pcm_ring && g_aac_ring)
        return 0; // registered by an earlier run
    if (!(g_pcm_ring = Buffer_create(STREAM_PCM_BYTES, &plain)) ||
        ringbuffer_init(&g_pcm_queue, g_pcm_ring, STREAM_PCM_ENTRIES, STREAM_ALIGNMENT) < 0) {
        log_error("%s %d: Failed to allocate PCM ring buffer.\n", env->name, __LINE__);
        return -1;
    }
    if (!(g_aac_ring = Buffer_create(STREAM_AAC_BYTES, &plain)) ||
        ringbuffer_init(&g_aac_queue, g_aac_ring, STREAM_AAC_ENTRIES, STREAM_ALIGNMENT) < 0) {
        log_error("%s %d: Failed to allocate AAC ring buffer.\n", env->name, __LINE__);
        return -1;
    }
    // Nobody consumes yet: the producers' run states start stopped.
    g_pcm_state.flags = STREAM_RUN_STOPPED;
    g_aac_state.flags = STREAM_RUN_STOPPED;
    stream_register(&g_pcm_state, &g_pcm_queue, PCM_STREAM);
    stream_register(&g_aac_state, &g_aac_queue, AAC_STREAM);
    return 0;
}

} // namespace

int sound_capture_period(SoundCaptureCtx *c)
{
    const ParamBlock *p = c->params;
    // 3. The PCM ring's room for the period; the device reads straight in.
    int64_t off = ringbuffer_preallocate(&g_pcm_queue, STREAM_PCM_FRAME_BYTES);
    if (off < 0)
        return -1;
    Buffer_setUserPtr(c->pcmHolder, g_pcm_queue.user + off);
    // 4. Exactly one period, through overruns.
    SoundReadStats stats = {0};
    int rc = sound_read_frames(c->hSound, Buffer_getUserPtr(c->pcmHolder), SOUND_PERIOD_FRAMES,
                               sound_status.lastCaptureTime.load(), &stats);
    sound_status.overrunCount += stats.overruns;
    if (rc < 0)
        return rc;
    // 5-6. The capture time of the period's first frame.
    Buffer_setNumBytesUsed(c->pcmHolder, (Int32)(c->hSound->channels * SOUND_PERIOD_FRAMES * 2));
    unsigned long avail = 0;
    uint32_t T = get_hw_timestamp();
    if (sound_pcm_htimestamp(c->hSound->rcIn, &avail, &T) < 0)
        log_stderr("error snd_pcm_htimestamp\n");
    uint32_t ts = sound_period_timestamp(T, SOUND_PERIOD_FRAMES, avail, (unsigned)c->hSound->sampleRate);
    sound_status.lastCaptureTime = ts;
    sound_status.lastTimestamp = ts;
    // 7. Publish the period.
    ringbuffer_enqueue(&g_pcm_queue, STREAM_PCM_FRAME_BYTES, ts, STREAM_FLAG_KEYFRAME);
    c->periods++;

    // 8. AAC only while somebody consumes it.
    if (stream_get_state_by_id(AAC_STREAM) != 1)
        return 0;
    int channels = p->Audio.Channels == 1 ? 1 : 2;
    if (sound_encoder_update(&c->enc, c->engine, c->name, c->hSound->sampleRate, channels,
                             (int)p->Audio.BitRate) < 0)
        return SOUND_CAPTURE_ENCODER_FAILED;
    off = ringbuffer_preallocate(&g_aac_queue, 4096);
    if (off < 0)
        return 0;
    Buffer_setUserPtr(c->aacHolder, g_aac_queue.user + off);
    Buffer_setNumBytesUsed(c->aacHolder, 0);
    Buffer_Handle in = c->pcmHolder;
    if (channels == 1) {
        sound_mono_mix(reinterpret_cast<const int16_t *>(Buffer_getUserPtr(c->pcmHolder)),
                       reinterpret_cast<int16_t *>(Buffer_getUserPtr(c->mono)), SOUND_PERIOD_FRAMES,
                       p->Audio.MonoMode);
        Buffer_setNumBytesUsed(c->mono, (Int32)(SOUND_PERIOD_FRAMES * 2));
        in = c->mono;
    }
    rc = Aenc1_process(c->enc.h, in, c->aacHolder);
    if (rc < 0)
        log_printf("%s %d: Aenc1_process returned %d\n", c->name, __LINE__, rc);
    Int32 bytes = Buffer_getNumBytesUsed(c->aacHolder);
    if (bytes <= 0) {
        log_printf("aac %p %u %ld\n", (void *)Buffer_getUserPtr(c->aacHolder), 0u,
                   (long)Buffer_getNumBytesUsed(c->pcmHolder));
        return 0;
    }
    ringbuffer_enqueue(&g_aac_queue, (uint32_t)bytes, ts, STREAM_FLAG_KEYFRAME);
    c->aacFrames++;
    return 0;
}

void *soundCaptureThrFxn(void *arg)
{
    SoundEnv *env = static_cast<SoundEnv *>(arg);
    ParamBlock *p = env->params ? env->params : &board.params;
    intptr_t status = 0;
    Buffers b;
    SoundCaptureCtx c{};
    c.name = env->name;
    c.params = p;
    register_thread_cpuclock(env->name);
    Engine_Error ec = 0;
    c.engine = Engine_open(env->engineName, nullptr, &ec);
    if (!c.engine) {
        log_error("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
        status = -1;
    } else if (create_buffers(env, &b) < 0) {
        status = -1;
    }
    c.pcmHolder = b.pcm_holder;
    c.aacHolder = b.aac_holder;
    c.mono = b.mono;
    myRendezvousInit(env->hRendezvousInit, env->name);
    sound_status.audioModel = (uint16_t)sound_board_model();
    if (status == 0)
        quit_wait(1000);
    const int channels = env->audio[0] && env->audio[0]->channels ? env->audio[0]->channels : 2;

    while (status == 0 && get_quit_code() == QUIT_RUN) {
        Sound_DeviceAttrs a = attrs_from(p, channels);
        if (sound_board_model() == BOARD_MODEL_NUMBER)
            sound_status.audioModel = (uint16_t)(8125 + p->DVR_AudioCfg);
        if (a.attrs.soundInput == 2)
            while (!sound_status.playbackEnded && get_quit_code() == QUIT_RUN)
                quit_wait(20);
        c.hSound = Sound_alsa_create(&a);
        if (!c.hSound) {
            log_error("%s %d: Failed to create sound capture device\n", env->name, __LINE__);
            wait_input_change(p, a.attrs.soundInput, 100);
            continue;
        }
        Opened o = {a.attrs.soundInput, a.attrs.leftGain, a.attrs.rightGain,
                    p->Audio.AGCLeft + 2 * p->Audio.AGCRight, p->Audio.Mute};
        log_printf("%s: input=%s, left=%ld right=%ld agc=%d mute=%d passthru=%d bufsize=%ld rate=%ld AudioModel=%d\n",
                   env->name, input_name(o.input), (long)o.left, (long)o.right, o.agc, o.mute,
                   env->playback ? (int)env->playback->audioPassthru.load() : 0, (long)c.hSound->bufSize,
                   (long)c.hSound->sampleRate, (int)sound_status.audioModel.load());
        setMixerVolume(&a, o.agc, o.mute);
        sound_pcm_start(c.hSound->rcIn);
        sound_status.lastTimestamp = get_hw_timestamp() - 1920;
        sound_status.lastCaptureTime = sound_status.lastTimestamp.load();
        const int open_rate = c.hSound->sampleRate;

        for (;;) {
            if (get_quit_code() != QUIT_RUN)
                break;
            if ((int)p->Audio.SampleRate != open_rate || channels != c.hSound->channels) {
                log_printf("sound sample rate %ld %d or channels changed %d %d\n", (long)open_rate,
                           (int)p->Audio.SampleRate, channels, (int)c.hSound->channels);
                break;
            }
            Opened n = {p->Audio.Input, p->Audio.VolumeLeft, p->Audio.VolumeRight,
                        p->Audio.AGCLeft + 2 * p->Audio.AGCRight, p->Audio.Mute};
            int want_model = 8125 + p->DVR_AudioCfg;
            if (memcmp(&n, &o, sizeof n) != 0 || sound_status.audioModel != want_model) {
                if (n.input != o.input)
                    log_printf("set sound input: %s, left=%d right=%d agc=%d mute=%d\n",
                               n.input == 0 ? "Mic" : n.input == 1 ? "Line" : n.input == 2 ? "Digital Audio" : "other",
                               n.left, n.right, n.agc, n.mute);
                o = n;
                sound_status.audioModel = (uint16_t)want_model;
                a = attrs_from(p, channels);
                setMixerVolume(&a, o.agc, o.mute);
            }
            int rc = sound_capture_period(&c);
            if (rc == SOUND_CAPTURE_ENCODER_FAILED) {
                status = -1;
                break;
            }
            if (rc < 0) {
                log_error("%s %d: Failed to read audio buffer\n", env->name, __LINE__);
                if (o.input != 2)
                    dump_codec_registers();
                wait_input_change(p, o.input, 1000);
                status = -1;
                break;
            }
        }
        Sound_delete(c.hSound);
        c.hSound = nullptr;
    }

    if (env->playback && env->playback->hInFifo)
        Fifo_flush(env->playback->hInFifo);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    sound_encoder_close(&c.enc);
    Buffer_delete(b.pcm_holder);
    Buffer_delete(b.aac_holder);
    Buffer_delete(b.mono);
    if (c.engine)
        Engine_close(c.engine);
    print_thread_cputime(pthread_self(), env->name);
    return reinterpret_cast<void *>(status);
}

StreamQueue *sound_pcm_queue(void) { return &g_pcm_queue; }
StreamQueue *sound_aac_queue(void) { return &g_aac_queue; }
int sound_capture_register_queues(void)
{
    SoundEnv env{};
    env.name = "sound";
    Buffers b;
    if (g_pcm_ring && g_aac_ring)
        return 0;
    int rc = create_buffers(&env, &b);
    Buffer_delete(b.pcm_holder);
    Buffer_delete(b.aac_holder);
    Buffer_delete(b.mono);
    return rc;
}
