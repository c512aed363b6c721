// The AAC encoder of the sound capture thread and the mono down-mix (see
// sound_encode.h).
#include "media/sound_encode.h"

#include "core/log.h"

int sound_encoder_update(SoundEncoder *enc, Engine_Handle engine, const char *thread, int rate,
                         int channels, int bitRate)
{
    // Rebuilds when there is no encoder or the rate or channel count changed. The old instance is
    // closed first, so a failed create leaves h null and the next call tries again.
    if (!enc->h || enc->channels != channels || enc->rate != rate) {
        sound_encoder_close(enc);
        AUDENC1_Params p = AUDENC1_PARAMS_DEFAULT;
        p.sampleRate = rate;
        p.bitRate = bitRate;
        p.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
        p.inputFormat = IAUDIO_INTERLEAVED;
        p.maxBitRate = 512000;
        p.numChannels = channels;
        p.adtsFraming = 1;   // the live AAC stream is always ADTS framed
        AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
        d.sampleRate = rate;
        d.bitRate = bitRate;
        d.channelMode = p.channelMode;
        enc->h = Aenc1_create(engine, "aacenc", &p, &d);
        if (!enc->h) {
            log_error("%s %d: Failed to create audio encoder: aacenc\n", thread, __LINE__);
            return -1;
        }
        // Recorded only after a successful create, so later comparisons describe the live
        // instance. Storing bitRate here also makes the check below skip a second set.
        enc->channels = channels;
        enc->rate = rate;
        enc->bitRate = bitRate;
        log_printf("aac: ADTS=%d ch=%d in=%d out=%d rate=%d %d\n", 1, channels,
                   (int)Aenc1_getInBufSize(enc->h), (int)Aenc1_getOutBufSize(enc->h), rate, enc->rate);
    }
    // Only the bit rate changed, for example 64000 to 96000. It is pushed as a dynamic parameter,
    // keeping the stored rate and channel mode.
    if (bitRate != enc->bitRate) {
        AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
        d.sampleRate = enc->rate;
        d.bitRate = bitRate;
        d.channelMode = enc->channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
        AUDENC1_Status st;
        if (AUDENC1_control(Aenc1_getVisaHandle(enc->h), XDM_SETPARAMS, &d, &st) == AUDENC1_EOK)
            log_printf("%s: AAC bitrate %d\n", thread, bitRate);
        else
            log_printf("%s %d: Failed to set AAC param bitRate\n", thread, __LINE__);
        // Either way this value has been dealt with; retrying a refused rate
        // every period would only flood the log.
        enc->bitRate = bitRate;
    }
    return 0;
}

void sound_encoder_close(SoundEncoder *enc)
{
    if (enc->h)
        Aenc1_delete(enc->h);
    // Cleared so that a second close does nothing and the next update creates a new encoder.
    enc->h = nullptr;
}

void sound_mono_mix(const int16_t *stereo, int16_t *mono, unsigned frames, int mode)
{
    for (unsigned i = 0; i < frames; i++) {
        // The input is interleaved left/right, so 2*frames samples are read.
        int32_t l = stereo[2 * i], r = stereo[2 * i + 1];
        switch (mode) {
        case 1: mono[i] = (int16_t)r; break;
        case 2: mono[i] = (int16_t)l; break;
        // The sum is taken in int32_t so two int16 values cannot overflow. For example,
        // 30000+30000=60000, and shifting right by one gives 30000.
        default: mono[i] = (int16_t)((l + r) >> 1); break;
        }
    }
}
