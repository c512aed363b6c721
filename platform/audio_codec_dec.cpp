// The AAC decoder "aacdec" over libavcodec (see audio_codec.h).
//
// A frame with an ADTS header is handed whole to libavcodec, which reads
// the configuration from the header; a raw frame needs the configuration
// beforehand, so the decoder is opened with an AudioSpecificConfig made
// from the create parameters.  A raw frame's length is not known before
// decoding: it is taken to be all the bytes given (one frame a call, as the
// MP4 reader hands them), and its channel count from its first element.
// The decoder context is rebuilt when the frames switch between raw and
// ADTS or between mono and stereo.
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "platform/audio_codec.h"

const AUDDEC1_Params AUDDEC1_PARAMS_DEFAULT = {};

struct Adec1_Object {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    bool raw_config = false;   // ctx was opened with raw extradata
    int raw_rate = 48000;
    int raw_channels = 2;
    int input_format = 0;
    int last_rate = 0;
};

namespace {

void close_ctx(Adec1_Object *d) { avcodec_free_context(&d->ctx); }

int open_ctx(Adec1_Object *d, bool raw)
{
    close_ctx(d);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec)
        return -ENOENT;
    d->ctx = avcodec_alloc_context3(codec);
    if (!d->ctx)
        return -ENOMEM;
    if (raw) {
        // AudioSpecificConfig: object type 2 (LC), frequency index, channels.
        int sf = aac_sf_index(d->raw_rate);
        d->ctx->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!d->ctx->extradata || sf < 0)
            return -EINVAL;
        d->ctx->extradata[0] = (uint8_t)((2 << 3) | (sf >> 1));
        d->ctx->extradata[1] = (uint8_t)(((sf & 1) << 7) | (d->raw_channels << 3));
        d->ctx->extradata_size = 2;
    }
    d->raw_config = raw;
    return avcodec_open2(d->ctx, codec, nullptr);
}

int16_t to_s16(float v)
{
    float s = v * 32768.0f;
    if (s > 32767.0f) return 32767;
    if (s < -32768.0f) return -32768;
    return (int16_t)lrintf(s);
}

} // namespace

Adec1_Handle Adec1_create(Engine_Handle engine, const char *name, const AUDDEC1_Params *params)
{
    // libavcodec's chatter (statistics at close) is not the system's log.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
    if (!engine || !name || !params || strcmp(name, "aacdec") != 0 ||
        !Engine_hasAlgorithm(engine, name))
        return nullptr;
    if (aac_sf_index(params->sampleRate) < 0 || params->numChannels < 1 ||
        params->numChannels > 2 || params->outputPCMWidth != 16)
        return nullptr;
    Adec1_Object *d = new Adec1_Object;
    d->raw_rate = params->sampleRate;
    d->raw_channels = params->numChannels;
    d->input_format = params->inputFormat;
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->frame || !d->pkt || open_ctx(d, params->inputFormat == 1) < 0) {
        Adec1_delete(d);
        return nullptr;
    }
    return d;
}

Int Adec1_process(Adec1_Handle d, Buffer_Handle in, Buffer_Handle out)
{
    if (!d || !in || !out)
        return Dmai_EINVAL;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(in));
    Int32 avail = Buffer_getNumBytesUsed(in);
    int16_t *dst = reinterpret_cast<int16_t *>(Buffer_getUserPtr(out));
    Buffer_setNumBytesUsed(in, 0);
    Buffer_setNumBytesUsed(out, 0);
    if (!src || !dst || avail <= 0)
        return Dmai_EINVAL;

    AdtsHeader h;
    int length;
    bool adts = adts_parse_header(std::span<const uint8_t>(src, (size_t)avail), &h) == 0;
    if (adts) {
        if (h.frame_length > avail || h.sample_rate == 0 || h.profile != 1 || h.channels < 1 ||
            h.channels > 2)
            return Dmai_EINVAL;
        length = h.frame_length;
    } else {
        length = avail;
        // A raw frame of AAC-LC starts with its first syntax element: a
        // single channel element (0) is a mono stream, a channel pair (1)
        // a stereo one.  Follow it, so that mono MP4 audio decodes too.
        int element = src[0] >> 5;
        int channels = element == 0 ? 1 : element == 1 ? 2 : d->raw_channels;
        if (channels != d->raw_channels) {
            d->raw_channels = channels;
            if (open_ctx(d, true) < 0)
                return Dmai_EFAIL;
        }
    }
    if (d->raw_config == adts && open_ctx(d, !adts) < 0)
        return Dmai_EFAIL;

    // libavcodec reads up to its padding past the data: decode from a copy.
    if (av_new_packet(d->pkt, length) < 0)
        return Dmai_ENOMEM;
    memcpy(d->pkt->data, src, (size_t)length);
    int rc = avcodec_send_packet(d->ctx, d->pkt);
    av_packet_unref(d->pkt);
    if (rc < 0)
        return Dmai_EFAIL;
    rc = avcodec_receive_frame(d->ctx, d->frame);
    if (rc < 0)
        return Dmai_EFAIL;

    const int n = d->frame->nb_samples;
    const int ch = d->frame->ch_layout.nb_channels;
    const Int32 bytes = n * 4;
    if (ch < 1 || ch > 2 || d->frame->format != AV_SAMPLE_FMT_FLTP || bytes > Buffer_getSize(out)) {
        av_frame_unref(d->frame);
        return Dmai_EFAIL;
    }
    const float *l = reinterpret_cast<const float *>(d->frame->data[0]);
    const float *r = reinterpret_cast<const float *>(d->frame->data[ch == 2 ? 1 : 0]);
    for (int i = 0; i < n; i++) {
        dst[2 * i] = to_s16(l[i]);
        dst[2 * i + 1] = to_s16(r[i]);
    }
    d->last_rate = d->frame->sample_rate;
    av_frame_unref(d->frame);
    Buffer_setNumBytesUsed(in, length);
    Buffer_setNumBytesUsed(out, bytes);
    return Dmai_EOK;
}

Int Adec1_delete(Adec1_Handle d)
{
    if (!d)
        return Dmai_EOK;
    close_ctx(d);
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    delete d;
    return Dmai_EOK;
}

Int32 Adec1_getInBufSize(Adec1_Handle d) { return d ? AAC_MAX_FRAME_BYTES : 0; }
Int32 Adec1_getOutBufSize(Adec1_Handle d) { return d ? AAC_FRAME_SAMPLES * 4 : 0; }
Int32 Adec1_getSampleRate(Adec1_Handle d) { return d ? d->last_rate : 0; }
