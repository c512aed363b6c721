// VIDENC1 "h264enc" on the host: the framework's video encoder calls over
// libavcodec's libx264.
//
// An instance owns one libavcodec context and the SPS/PPS it last produced.
// The static parameters fix the profile, level, entropy coding and the
// largest picture; the dynamic parameters (XDM_SETPARAMS) give the picture
// size, frame rate, bit rate, rate mode, QP limits, GOP and VUI.  A change of
// the bit rate or the rate buffer is handed to the running encoder (libx264
// reconfigures between pictures); any other change reopens it, which also
// starts the next picture with an IDR and its headers.  Callers: the encoder threads
// (media/video*), under codec_lock().
#include "platform/video_codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "platform/annexb.h"
#include "platform/host.h"

const VIDENC1_Params VIDENC1_PARAMS_DEFAULT = {
    .encodingPreset = 3, .rateControlPreset = 5, .maxHeight = 576, .maxWidth = 720,
    .maxFrameRate = 30000, .maxBitRate = 10000000, .dataEndianness = 1,
    .maxInterFrameInterval = 1, .inputChromaFormat = XDM_YUV_420SP, .inputContentType = 0,
    .reconChromaFormat = XDM_YUV_420SP, .profileIdc = 100, .levelIdc = 40, .entropyMode = 1,
    .seqScalingFlag = 0, .encQuality = 3, .sliceMode = 0,
};

const VIDENC1_DynamicParams VIDENC1_DYNAMICPARAMS_DEFAULT = {
    .inputHeight = 480, .inputWidth = 720, .refFrameRate = 30000, .targetFrameRate = 30000,
    .targetBitRate = 3500000, .intraFrameInterval = 30, .generateHeader = 0,
    .captureWidth = 720, .forceFrame = -1, .interFrameInterval = 1, .mbDataFlag = 0,
    .qpIntra = 28, .qpInter = 28, .initQ = -1, .rcQMax = 51, .rcQMin = 0, .rcQMaxI = 51,
    .rcQMinI = 0, .rcAlgo = 1, .maxDelay = 1000, .maxBitrateCVBR = 0, .idrFrameInterval = 30,
    .resetHDVICPeveryFrame = 1, .vuiEnable = 1, .timeScale = 60000, .numUnitsInTicks = 1001,
    .aspectRatioPresent = 0, .aspectRatioX = 1, .aspectRatioY = 1,
};

struct VIDENC1_Object {
    VIDENC1_Params params;
    VIDENC1_DynamicParams dyn;
    bool dynSet = false;
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int64_t pts = 0;
    int opens = 0;
    std::vector<uint8_t> sps, pps;
};

namespace {

// The constant quality under the bit-rate cap: fine enough that live
// pictures of any detail reach the cap.
constexpr double kCappedCrf = 16.0;

void quiet_libav()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

const char *profile_name(int idc)
{
    switch (idc) {
    case 66: return "baseline";
    case 77: return "main";
    case 100: return "high";
    default: return nullptr;
    }
}

bool dyn_valid(const VIDENC1_Params &p, const VIDENC1_DynamicParams &d)
{
    // 4:2:0 needs even sizes; the line length must hold a line.
    return d.inputWidth >= 16 && d.inputHeight >= 16 && d.inputWidth % 2 == 0 &&
           d.inputHeight % 2 == 0 && d.inputWidth <= p.maxWidth && d.inputHeight <= p.maxHeight &&
           (d.captureWidth == 0 || d.captureWidth >= d.inputWidth) && d.targetFrameRate > 0 &&
           d.targetBitRate >= 0 && d.intraFrameInterval >= 0;
}

// libx264 cannot move the target of its average-bit-rate mode on a running
// encoder, but it can move its VBV limits.  So the rate control is a capped
// constant quality: the VBV fills at the target bit rate, so the stream
// averages at most the target and reaches it whenever the picture needs that
// many bits; the variable modes get a buffer sized by their peak rate, which
// lets single pictures burst above the target.  A change of the target then
// takes effect on the next picture, without an IDR.
void set_rate(AVCodecContext *ctx, const VIDENC1_DynamicParams &d)
{
    int64_t target = std::max(d.targetBitRate, 1000);
    int64_t peak = d.rcAlgo == 1 ? target : std::max<int64_t>(d.maxBitrateCVBR, target);
    int delay_ms = d.maxDelay > 0 ? d.maxDelay : 1000;
    ctx->bit_rate = 0;
    ctx->rc_max_rate = target;
    ctx->rc_buffer_size = (int)std::min<int64_t>(peak * delay_ms / 1000, INT32_MAX);
    // Start half full: a full buffer lets the first second run well above
    // the target, which a short recording would show as its average.
    ctx->rc_initial_buffer_occupancy = ctx->rc_buffer_size / 2;
    ctx->qmin = std::clamp(std::min(d.rcQMin, d.rcQMinI), 0, 51);
    ctx->qmax = std::clamp(std::max(d.rcQMax, d.rcQMaxI), ctx->qmin, 51);
}

void close_ctx(VIDENC1_Object *h)
{
    avcodec_free_context(&h->ctx);
}

int open_ctx(VIDENC1_Object *h)
{
    close_ctx(h);
    quiet_libav();
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        host_log("h264enc: libx264 is not available\n");
        return -1;
    }
    const VIDENC1_Params &p = h->params;
    const VIDENC1_DynamicParams &d = h->dyn;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr)
        return -1;
    ctx->width = d.inputWidth;
    ctx->height = d.inputHeight;
    ctx->pix_fmt = AV_PIX_FMT_NV12;

    // VUI timing: one picture lasts 2 x numUnitsInTicks / timeScale seconds.
    int num = 1000, den = d.targetFrameRate;
    if (d.vuiEnable && d.timeScale > 0 && d.numUnitsInTicks > 0) {
        num = 2 * d.numUnitsInTicks;
        den = d.timeScale;
    }
    int g = std::gcd(num, den);
    ctx->time_base = AVRational{num / g, den / g};
    ctx->framerate = AVRational{den / g, num / g};
    if (d.vuiEnable && d.aspectRatioPresent && d.aspectRatioX > 0 && d.aspectRatioY > 0)
        ctx->sample_aspect_ratio = AVRational{d.aspectRatioX, d.aspectRatioY};

    ctx->max_b_frames = 0;
    ctx->gop_size = d.intraFrameInterval > 0 ? d.intraFrameInterval : 0;
    ctx->level = p.levelIdc;
    ctx->thread_count = 1; // frame threads would hold pictures back
    set_rate(ctx, d);

    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", profile_name(p.profileIdc), 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    av_opt_set_double(ctx->priv_data, "crf", kCappedCrf, 0);
    if (p.rateControlPreset == 4) {
        // No bit-rate control: a constant quantiser.
        ctx->bit_rate = 0;
        ctx->rc_max_rate = 0;
        ctx->rc_buffer_size = 0;
        av_opt_set_double(ctx->priv_data, "crf", -1, 0);
        av_opt_set_int(ctx->priv_data, "qp", std::clamp(d.qpInter, 0, 51), 0);
    }
    // Every GOP starts with an IDR and nothing else makes one; the headers
    // are repeated in front of it.  GOP 0 means only the first picture.
    std::string x264 = "scenecut=0:bframes=0:aud=0:repeat-headers=1:sliced-threads=0";
    if (d.intraFrameInterval > 0)
        x264 += ":keyint=" + std::to_string(d.intraFrameInterval) +
                ":min-keyint=" + std::to_string(d.intraFrameInterval);
    else
        x264 += ":keyint=infinite";
    x264 += p.profileIdc != 66 && p.entropyMode ? ":cabac=1" : ":cabac=0";
    av_opt_set(ctx->priv_data, "x264-params", x264.c_str(), 0);

    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        host_log("h264enc: cannot open the encoder for %dx%d\n", d.inputWidth, d.inputHeight);
        return -1;
    }
    h->ctx = ctx;
    h->opens++;
    h->pts = 0;
    h->sps.clear();
    h->pps.clear();
    return 0;
}

// Offset of the first four-byte start code at or after from, or b.size().
size_t long_start_code(std::span<const uint8_t> b, size_t from)
{
    for (size_t k = annexb_find_start_code(b, from + 1); k < b.size(); k = annexb_find_start_code(b, k + 1))
        if (b[k - 1] == 0)
            return k - 1;
    return b.size();
}

// Keeps the last SPS and PPS of the stream for IDRs that come without them.
// Units are cut at four-byte start codes only.
void remember_headers(VIDENC1_Object *h, const uint8_t *data, int len)
{
    std::span<const uint8_t> b(data, len > 0 ? (size_t)len : 0);
    size_t i = long_start_code(b, 0);
    while (i < b.size()) {
        size_t start = i + 4, end = long_start_code(b, start);
        if (end > start) {
            int type = data[start] & 0x1F;
            if (type == 7)
                h->sps.assign(data + start, data + end);
            else if (type == 8)
                h->pps.assign(data + start, data + end);
        }
        i = end;
    }
}

// Opens libx264 with the new parameters at once rather than with the next
// picture: opening takes a good part of a frame period (more on a busy
// machine), and a caller setting up still has its pictures handed back to
// the capture then, instead of piling up behind a slow first encode.
int32_t open_now(VIDENC1_Object *h, VIDENC1_Status *status)
{
    if (open_ctx(h) == 0)
        return VIDENC1_EOK;
    if (status)
        status->extendedError = XDM_ERR(XDM_FATALERROR_BIT);
    return VIDENC1_EFAIL;
}

} // namespace

VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char *name, const VIDENC1_Params *params)
{
    if (engine == nullptr || name == nullptr || strcmp(name, "h264enc") != 0 ||
        !Engine_hasAlgorithm(engine, name))
        return nullptr;
    VIDENC1_Params p = params ? *params : VIDENC1_PARAMS_DEFAULT;
    if (profile_name(p.profileIdc) == nullptr || p.maxWidth < 16 || p.maxHeight < 16 ||
        p.maxWidth > 4096 || p.maxHeight > 4096 || p.maxInterFrameInterval > 1 ||
        p.inputChromaFormat != XDM_YUV_420SP)
        return nullptr;
    VIDENC1_Object *h = new VIDENC1_Object;
    h->params = p;
    h->dyn = VIDENC1_DYNAMICPARAMS_DEFAULT;
    h->frame = av_frame_alloc();
    h->pkt = av_packet_alloc();
    if (h->frame == nullptr || h->pkt == nullptr) {
        VIDENC1_delete(h);
        return nullptr;
    }
    return h;
}

void VIDENC1_delete(VIDENC1_Handle h)
{
    if (h == nullptr)
        return;
    close_ctx(h);
    av_frame_free(&h->frame);
    av_packet_free(&h->pkt);
    delete h;
}

int VIDENC1_openCount(VIDENC1_Handle h)
{
    return h ? h->opens : 0;
}

int32_t VIDENC1_control(VIDENC1_Handle h, int cmd, const VIDENC1_DynamicParams *dyn,
                        VIDENC1_Status *status)
{
    if (h == nullptr)
        return VIDENC1_EFAIL;
    if (status)
        status->extendedError = 0;
    switch (cmd) {
    case XDM_SETPARAMS: {
        if (dyn == nullptr || !dyn_valid(h->params, *dyn)) {
            if (status)
                status->extendedError = XDM_ERR(XDM_UNSUPPORTEDPARAM_BIT);
            return VIDENC1_EUNSUPPORTED;
        }
        VIDENC1_DynamicParams old = h->dyn;
        h->dyn = *dyn;
        h->dynSet = true;
        if (h->ctx == nullptr)
            return open_now(h, status);
        // Only the rate (the VBV of libx264) may change under a running
        // encoder; the rest reopens.  libavcodec hands libx264 no new QP
        // limits once open, so a change of them reopens too, or it would be
        // accepted and never used.
        VIDENC1_DynamicParams a = old, b = *dyn;
        a.targetBitRate = b.targetBitRate;
        a.maxBitrateCVBR = b.maxBitrateCVBR;
        a.rcAlgo = b.rcAlgo;
        a.maxDelay = b.maxDelay;
        a.forceFrame = b.forceFrame;
        a.qpIntra = b.qpIntra, a.initQ = b.initQ; // not used by this encoder
        if (h->params.rateControlPreset != 4)
            a.qpInter = b.qpInter; // used only as the constant quantiser
        if (memcmp(&a, &b, sizeof a) != 0) {
            close_ctx(h);
            return open_now(h, status);
        }
        if (h->params.rateControlPreset != 4)
            set_rate(h->ctx, h->dyn); // libx264 picks this up before the next picture
        return VIDENC1_EOK;
    }
    case XDM_RESET:
        close_ctx(h); // the next picture reopens and starts with an IDR
        return VIDENC1_EOK;
    case XDM_SETDEFAULT:
        h->dyn = VIDENC1_DYNAMICPARAMS_DEFAULT;
        close_ctx(h);
        return VIDENC1_EOK;
    case XDM_FLUSH:
        return VIDENC1_EOK; // nothing is ever held back
    case XDM_GETSTATUS:
    case XDM_GETBUFINFO:
        if (status) {
            const VIDENC1_DynamicParams &d = h->dyn;
            int pitch = d.captureWidth > 0 ? d.captureWidth : d.inputWidth;
            status->minNumInBufs = 2;
            status->minInBufSize[0] = pitch * d.inputHeight;
            status->minInBufSize[1] = pitch * d.inputHeight / 2;
            status->minInBufSize[2] = 0;
            status->minNumOutBufs = 1;
            status->minOutBufSize[0] = d.inputWidth * d.inputHeight * 3 / 2;
            status->minOutBufSize[1] = status->minOutBufSize[2] = 0;
        }
        return VIDENC1_EOK;
    default:
        if (status)
            status->extendedError = XDM_ERR(XDM_UNSUPPORTEDPARAM_BIT);
        return VIDENC1_EUNSUPPORTED;
    }
}

int32_t VIDENC1_process(VIDENC1_Handle h, const XDM_BufDesc *inBufs, XDM_BufDesc *outBufs,
                        const VIDENC1_InArgs *inArgs, VIDENC1_OutArgs *outArgs)
{
    if (h == nullptr || outArgs == nullptr)
        return VIDENC1_EFAIL;
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->encodedFrameType = IVIDEO_P_FRAME;
    outArgs->inputFrameSkip = 0;
    outArgs->outputID = inArgs ? inArgs->inputID : 0;

    const VIDENC1_DynamicParams &d = h->dyn;
    int pitch = d.captureWidth > 0 ? d.captureWidth : d.inputWidth;
    if (inBufs == nullptr || outBufs == nullptr || inBufs->numBufs < 2 || outBufs->numBufs < 1 ||
        inBufs->bufs[0] == nullptr || inBufs->bufs[1] == nullptr || outBufs->bufs[0] == nullptr ||
        inBufs->bufSizes[0] < pitch * d.inputHeight ||
        inBufs->bufSizes[1] < pitch * d.inputHeight / 2 || outBufs->bufSizes[0] <= 0) {
        outArgs->extendedError = XDM_ERR(XDM_UNSUPPORTEDINPUT_BIT);
        return VIDENC1_EFAIL;
    }
    if (h->ctx == nullptr && open_ctx(h) < 0) {
        outArgs->extendedError = XDM_ERR(XDM_FATALERROR_BIT);
        return VIDENC1_EFAIL;
    }

    AVFrame *f = h->frame;
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = d.inputWidth;
    f->height = d.inputHeight;
    f->data[0] = inBufs->bufs[0];
    f->data[1] = inBufs->bufs[1];
    f->linesize[0] = pitch;
    f->linesize[1] = pitch;
    f->pts = h->pts++;
    f->pict_type = d.forceFrame == IVIDEO_IDR_FRAME || d.forceFrame == IVIDEO_I_FRAME
                       ? AV_PICTURE_TYPE_I
                       : AV_PICTURE_TYPE_NONE;
    if (h->ctx->sample_aspect_ratio.num)
        f->sample_aspect_ratio = h->ctx->sample_aspect_ratio;

    int rc = avcodec_send_frame(h->ctx, f);
    av_frame_unref(f);
    if (rc >= 0)
        rc = avcodec_receive_packet(h->ctx, h->pkt);
    if (rc < 0) {
        // With zero latency every picture gives its access unit at once.
        outArgs->extendedError = XDM_ERR(XDM_FATALERROR_BIT);
        close_ctx(h);
        return VIDENC1_EFAIL;
    }
    remember_headers(h, h->pkt->data, h->pkt->size);
    int idr = 0;
    int n = h264_annexb_normalise(h->pkt->data, h->pkt->size, outBufs->bufs[0], outBufs->bufSizes[0],
                                  h->sps.data(), (int)h->sps.size(), h->pps.data(),
                                  (int)h->pps.size(), &idr);
    av_packet_unref(h->pkt);
    if (n < 0) {
        // Too big for the reservation: nothing usable was written, and the
        // next picture must be an IDR since the decoder lost this one.
        outArgs->extendedError = XDM_ERR(XDM_INSUFFICIENTDATA_BIT);
        outArgs->bytesGenerated = 0;
        outArgs->inputFrameSkip = 1;
        close_ctx(h);
        return VIDENC1_EFAIL;
    }
    outArgs->bytesGenerated = n;
    outArgs->encodedFrameType = idr ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME;
    return VIDENC1_EOK;
}
