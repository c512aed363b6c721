// The AAC-LC encoder "aacenc" over libavcodec (see audio_codec.h).
//
// libavcodec's AAC encoder wants planar float and keeps one frame of
// look-ahead: the first frame sent produces nothing.  Create sends one
// period of silence, so every process call afterwards sends one period and
// takes one packet.  A new bit rate is given to the open encoder, which
// budgets every frame from the context's bit rate.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "platform/host.h"
#include "platform/audio_codec.h"

// Both defaults are just their structs' member initializers: 48000 Hz stereo at 128000 bit/s,
// 16-bit interleaved input and ADTS framing.
const AUDENC1_Params AUDENC1_PARAMS_DEFAULT = {};
const AUDENC1_DynamicParams AUDENC1_DYNAMICPARAMS_DEFAULT = {};

// Encoder state shared by Aenc1_process and AUDENC1_control; Aenc1_getVisaHandle hands out its
// address. Channels, rate and index are fixed at create, and only bit_rate changes afterwards.
struct AUDENC1_Object {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int channels = 2;
    int sample_rate = 48000;
    // Index 3 of the rate table is 48000, matching sample_rate; Aenc1_create overwrites both.
    int sf_index = 3;
    int bit_rate = 128000;
    int adts = 1;
    // Counts samples sent, the priming silence included, in the 1/sample_rate time base set in
    // open_codec.
    int64_t pts = 0;
};

struct Aenc1_Object {
    AUDENC1_Object codec;
};

namespace {

// Each libav free call nulls the field it is given, so this also serves an object that open_codec
// left half built.
void close_codec(AUDENC1_Object *c)
{
    av_packet_free(&c->pkt);
    av_frame_free(&c->frame);
    avcodec_free_context(&c->ctx);
}

// Sends one period (nullptr: silence) to the encoder.
int send_period(AUDENC1_Object *c, const int16_t *pcm)
{
    // The encoder may still hold a reference to the last frame's buffer; making it writable gives
    // a private buffer before it is overwritten.
    int rc = av_frame_make_writable(c->frame);
    if (rc < 0)
        return rc;
    // Interleaved 16-bit in, planar float out: stereo sample i=1 of channel 1 is pcm[3], and 16384
    // becomes 0.5.
    for (int ch = 0; ch < c->channels; ch++) {
        float *dst = reinterpret_cast<float *>(c->frame->data[ch]);
        for (int i = 0; i < AAC_FRAME_SAMPLES; i++)
            dst[i] = pcm ? pcm[i * c->channels + ch] / 32768.0f : 0.0f;
    }
    c->frame->pts = c->pts;
    c->pts += AAC_FRAME_SAMPLES;
    return avcodec_send_frame(c->ctx, c->frame);
}

// Returns 0 or a negative libav/errno code; on failure the caller must still call close_codec,
// because whatever was allocated stays in c.
int open_codec(AUDENC1_Object *c)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return -ENOENT;
    c->ctx = avcodec_alloc_context3(codec);
    c->frame = av_frame_alloc();
    c->pkt = av_packet_alloc();
    if (!c->ctx || !c->frame || !c->pkt)
        return -ENOMEM;
    c->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->ctx->sample_rate = c->sample_rate;
    c->ctx->bit_rate = c->bit_rate;
    c->ctx->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, so the pts step of AAC_FRAME_SAMPLES equals one period.
    c->ctx->time_base = AVRational{1, c->sample_rate};
    av_channel_layout_default(&c->ctx->ch_layout, c->channels);
    int rc = avcodec_open2(c->ctx, codec, nullptr);
    if (rc < 0)
        return rc;
    c->frame->format = AV_SAMPLE_FMT_FLTP;
    c->frame->nb_samples = AAC_FRAME_SAMPLES;
    c->frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&c->frame->ch_layout, &c->ctx->ch_layout);
    rc = av_frame_get_buffer(c->frame, 0);
    if (rc < 0)
        return rc;
    // Prime the look-ahead so that the first period already gives a frame.
    for (int i = 0; i < 4; i++) {
        // Up to four silent periods are sent, each followed by a packet request; EAGAIN means the
        // look-ahead is not yet full.
        rc = send_period(c, nullptr);
        if (rc < 0)
            return rc;
        rc = avcodec_receive_packet(c->ctx, c->pkt);
        if (rc == AVERROR(EAGAIN))
            continue;
        if (rc < 0)
            return rc;
        // The encoder emitted a frame for the priming itself: it has no
        // more look-ahead than one frame, so the priming is complete.
        av_packet_unref(c->pkt);
        break;
    }
    return 0;
}

} // namespace

Aenc1_Handle Aenc1_create(Engine_Handle engine, const char *name, const AUDENC1_Params *params,
                          const AUDENC1_DynamicParams *dyn)
{
    // libavcodec's chatter (statistics at close) is not the system's log.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
    if (!engine || !name || !params || strcmp(name, "aacenc") != 0 ||
        !Engine_hasAlgorithm(engine, name))
        return nullptr;
    int ch = params->numChannels;
    // A zero numChannels falls back to channelMode: IAUDIO_1_0 gives 1, anything else 2.
    if (ch == 0)
        ch = params->channelMode == IAUDIO_1_0 ? 1 : 2;
    // A dynamic bit rate, when given, takes precedence over the create parameters.
    int bit_rate = dyn ? dyn->bitRate : params->bitRate;
    int sf = aac_sf_index(params->sampleRate);
    // The 8000 floor rejects index 12 (7350 Hz) even though aac_sf_index accepts it.
    if (ch < 1 || ch > 2 || sf < 0 || params->sampleRate < 8000 || bit_rate < 8000 ||
        bit_rate > 512000 || params->inputBitsPerSample != 16 ||
        params->inputFormat != IAUDIO_INTERLEAVED)
        return nullptr;
    Aenc1_Object *h = new Aenc1_Object;
    AUDENC1_Object *c = &h->codec;
    c->channels = ch;
    c->sample_rate = params->sampleRate;
    c->sf_index = sf;
    c->bit_rate = bit_rate;
    c->adts = params->adtsFraming ? 1 : 0;
    int rc = open_codec(c);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        host_log("Aenc1_create: AAC encoder: %s\n", text);
        Aenc1_delete(h);
        return nullptr;
    }
    return h;
}

Int Aenc1_process(Aenc1_Handle h, Buffer_Handle in, Buffer_Handle out)
{
    if (!h || !in || !out)
        return Dmai_EINVAL;
    AUDENC1_Object *c = &h->codec;
    Buffer_setNumBytesUsed(out, 0);
    // One period of 16-bit samples: stereo needs 1024 x 2 x 2 = 4096 bytes, mono 2048.
    const Int32 need = AAC_FRAME_SAMPLES * c->channels * 2;
    const int16_t *pcm = reinterpret_cast<const int16_t *>(Buffer_getUserPtr(in));
    uint8_t *dst = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(out));
    if (!pcm || !dst || Buffer_getNumBytesUsed(in) != need)
        return Dmai_EINVAL;
    int rc = send_period(c, pcm);
    if (rc < 0)
        return Dmai_EFAIL;
    rc = avcodec_receive_packet(c->ctx, c->pkt);
    if (rc == AVERROR(EAGAIN))
        return Dmai_EOK;                 // cannot happen once primed; nothing made
    if (rc < 0)
        return Dmai_EFAIL;
    const int header = c->adts ? ADTS_HEADER_SIZE : 0;
    const int total = c->pkt->size + header;
    // 8191 is the largest value of the 13-bit frame length written into the header. For example, a
    // 400-byte packet with ADTS gives total 407.
    if (c->pkt->size <= 0 || total > Buffer_getSize(out) || total > 8191) {
        av_packet_unref(c->pkt);
        return Dmai_EINVAL;
    }
    if (header)
        adts_write_header(dst, c->sf_index, c->channels, c->pkt->size);
    memcpy(dst + header, c->pkt->data, (size_t)c->pkt->size);
    av_packet_unref(c->pkt);
    // On every error return out's bytes used stays 0, having been cleared at entry.
    Buffer_setNumBytesUsed(out, total);
    return Dmai_EOK;
}

Int Aenc1_delete(Aenc1_Handle h)
{
    if (!h)
        return Dmai_EOK;
    close_codec(&h->codec);
    delete h;
    return Dmai_EOK;
}

Int32 Aenc1_getInBufSize(Aenc1_Handle h) { return h ? AAC_FRAME_SAMPLES * h->codec.channels * 2 : 0; }
// AAC_MAX_FRAME_BYTES is 2 x 768 + 7 = 1543 bytes.
Int32 Aenc1_getOutBufSize(Aenc1_Handle h) { return h ? AAC_MAX_FRAME_BYTES : 0; }
AUDENC1_Handle Aenc1_getVisaHandle(Aenc1_Handle h) { return h ? &h->codec : nullptr; }

// Takes the handle from Aenc1_getVisaHandle. A status, when given, is filled after any accepted
// command, so after XDM_SETPARAMS it already shows the new bit rate.
int32_t AUDENC1_control(AUDENC1_Handle c, int cmd, const AUDENC1_DynamicParams *dyn,
                        AUDENC1_Status *status)
{
    if (!c)
        return AUDENC1_EFAIL;
    switch (cmd) {
    case XDM_SETPARAMS:
        // A zero sampleRate counts as unchanged; the channel mode and other dynamic fields are not
        // looked at.
        if (!dyn || dyn->bitRate < 8000 || dyn->bitRate > 512000 ||
            (dyn->sampleRate && dyn->sampleRate != c->sample_rate))
            return AUDENC1_EUNSUPPORTED;
        c->bit_rate = dyn->bitRate;
        // Written into the open context, so the change applies from the next frame the encoder
        // budgets, without reopening.
        c->ctx->bit_rate = dyn->bitRate;
        break;
    case XDM_GETSTATUS:
    case XDM_GETBUFINFO:
        break;
    case XDM_RESET:
    case XDM_SETDEFAULT:
    case XDM_FLUSH:
        return AUDENC1_EUNSUPPORTED;
    default:
        return AUDENC1_EFAIL;
    }
    if (status) {
        status->extendedError = 0;
        status->bitRate = c->bit_rate;
        status->sampleRate = c->sample_rate;
        status->channelMode = c->channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
        // The same size as Aenc1_getInBufSize and the exact byte count Aenc1_process demands.
        status->minInBufSize = AAC_FRAME_SAMPLES * c->channels * 2;
        status->minOutBufSize = AAC_MAX_FRAME_BYTES;
    }
    return AUDENC1_EOK;
}
