// IMGENC1 "jpegenc" on the host: the framework's image encoder calls over
// FFmpeg's MJPEG encoder.
//
// An instance converts one NV12 or UYVY picture (libswscale, to full-range
// planar 4:2:0 or 4:2:2), turns it by the configured rotation and encodes it
// as one baseline JPEG into the caller's buffer.  The quality may change
// between pictures without reopening; a size, chroma or rotation change
// reopens.  A JPEG larger than the output buffer is refused, with the size it
// needed in bytesGenerated so that the caller can lower the quality.
// Callers: the encoder threads' JPEG loop and still pictures (media/video*),
// under codec_lock().
#include "platform/video_codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "platform/host.h"

// The defaults allow pictures up to 720 by 576 and ask for 4:2:0 semi-planar (NV12) input.
const IMGENC1_Params IMGENC1_PARAMS_DEFAULT = {
    .maxHeight = 576, .maxWidth = 720, .maxScans = 15, .dataEndianness = 1,
    .forceChromaFormat = XDM_YUV_420SP,
};

// The default input is a 720 by 480 NV12 picture at quality 75, unturned. IMGENC1_create clips its
// size to the instance's maxima.
const IMGENC1_DynamicParams IMGENC1_DYNAMICPARAMS_DEFAULT = {
    .numAU = 0, .inputChromaFormat = XDM_YUV_420SP, .inputHeight = 480, .inputWidth = 720,
    .captureWidth = 0, .generateHeader = 0, .qValue = 75, .rotation = 0,
};

// The instance holds its parameters and the encoder state built from them. ctx, sws, planar and
// turned exist only while the encoder is open, and a null ctx makes the next IMGENC1_process
// reopen it. pkt lives as long as the instance.
struct IMGENC1_Object {
    IMGENC1_Params params;
    IMGENC1_DynamicParams dyn;
    AVCodecContext *ctx = nullptr;
    SwsContext *sws = nullptr;
    AVFrame *planar = nullptr;  // the converted picture
    AVFrame *turned = nullptr;  // the rotated picture
    AVPacket *pkt = nullptr;
};

namespace {

// JPEG quality 1..100 to the encoder's quantiser scale 1..31, following the
// usual quality curve (scale 5000/q below 50, 200-2q above) so that a lower
// quality never gives a finer quantiser.
int quality_to_qscale(int q)
{
    // Worked values: q 75 gives percent 50 and scale (50+12)/25 = 2. q 50 gives 100 and scale 4. q
    // 10 gives 500 and scale 20. q 1 gives 5000, which clamps to 31. q 100 gives 0, which clamps
    // to 1.
    q = std::clamp(q, 1, 100);
    int percent = q < 50 ? 5000 / q : 200 - 2 * q;
    return std::clamp((percent + 12) / 25, 1, 31);
}

// Frees everything the open built and leaves the pointers null, so a later process reopens from
// h->dyn. pkt is kept because only IMGENC1_delete frees it.
void close_all(IMGENC1_Object *h)
{
    avcodec_free_context(&h->ctx);
    sws_freeContext(h->sws);
    h->sws = nullptr;
    av_frame_free(&h->planar);
    av_frame_free(&h->turned);
}

// Accepts only NV12 or UYVY input, a quarter-turn rotation, even sizes from 16 up to the
// instance's maxima, and a capture pitch of 0 or at least one row's bytes. For example, a 720-wide
// UYVY picture needs a pitch of at least 1440.
bool dyn_valid(const IMGENC1_Params &p, const IMGENC1_DynamicParams &d)
{
    if (d.inputChromaFormat != XDM_YUV_420SP && d.inputChromaFormat != XDM_YUV_422ILE)
        return false;
    if (d.rotation != 0 && d.rotation != 90 && d.rotation != 180 && d.rotation != 270)
        return false;
    int min_pitch = d.inputChromaFormat == XDM_YUV_422ILE ? d.inputWidth * 2 : d.inputWidth;
    return d.inputWidth >= 16 && d.inputHeight >= 16 && d.inputWidth % 2 == 0 &&
           d.inputHeight % 2 == 0 && d.inputWidth <= p.maxWidth && d.inputHeight <= p.maxHeight &&
           (d.captureWidth == 0 || d.captureWidth >= min_pitch);
}

AVFrame *alloc_picture(int fmt, int w, int h)
{
    AVFrame *f = av_frame_alloc();
    if (f == nullptr)
        return nullptr;
    f->format = fmt;
    f->width = w;
    f->height = h;
    // A failed buffer allocation frees the frame, and av_frame_free nulls f, so the caller sees
    // nullptr.
    if (av_frame_get_buffer(f, 32) < 0)
        av_frame_free(&f);
    return f;
}

int open_all(IMGENC1_Object *h)
{
    close_all(h);
    // The library's log level is process-wide, so it is set only on the first open.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
    const IMGENC1_DynamicParams &d = h->dyn;
    bool quarter = d.rotation == 90 || d.rotation == 270;
    // UYVY keeps its 4:2:2 chroma unless the picture is turned on its side.
    AVPixelFormat fmt = d.inputChromaFormat == XDM_YUV_422ILE && !quarter ? AV_PIX_FMT_YUVJ422P
                                                                          : AV_PIX_FMT_YUVJ420P;
    AVPixelFormat src = d.inputChromaFormat == XDM_YUV_422ILE ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_NV12;
    int w = d.inputWidth, hgt = d.inputHeight;
    // A quarter turn swaps the output's sides: a 720 by 480 input is encoded as 480 by 720.
    int ow = quarter ? hgt : w, oh = quarter ? w : hgt;

    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr)
        return -1;
    h->ctx = avcodec_alloc_context3(codec);
    // The scaler keeps the size and only changes the layout and range. SWS_POINT avoids filtering
    // work because no resizing happens.
    h->sws = sws_getContext(w, hgt, src, w, hgt, fmt, SWS_POINT, nullptr, nullptr, nullptr);
    h->planar = alloc_picture(fmt, w, hgt);
    if (d.rotation != 0)
        h->turned = alloc_picture(fmt, ow, oh);
    // Any failed allocation undoes the whole open, so the instance is either fully open or fully
    // closed.
    if (h->ctx == nullptr || h->sws == nullptr || h->planar == nullptr ||
        (d.rotation != 0 && h->turned == nullptr)) {
        close_all(h);
        return -1;
    }
    h->ctx->width = ow;
    h->ctx->height = oh;
    h->ctx->pix_fmt = fmt;
    h->ctx->color_range = AVCOL_RANGE_JPEG;
    h->ctx->time_base = AVRational{1, 25};
    // With a fixed quantiser, the encoder takes each frame's own quality field. This is what lets
    // qValue change between pictures without a reopen.
    h->ctx->flags |= AV_CODEC_FLAG_QSCALE;
    h->ctx->qmin = 1; // quality 90 and above want the finest scale
    h->ctx->qmax = 31;
    h->ctx->thread_count = 1;
    if (avcodec_open2(h->ctx, codec, nullptr) < 0) {
        host_log("jpegenc: cannot open the encoder for %dx%d\n", ow, oh);
        close_all(h);
        return -1;
    }
    return 0;
}

// Turns every plane of src by 90, 180 or 270 degrees clockwise into dst.
void rotate_planes(const AVFrame *src, AVFrame *dst, int rotation)
{
    // Plane 0 is luma at full size. Planes 1 and 2 are chroma at half width, and at half height
    // only for 4:2:0. dst must have the sides swapped for 90 and 270, which open_all arranges. At
    // 90, source pixel (x, y) lands in row x, column sh-1-y: in a 720 by 480 luma plane, (0, 0)
    // goes to row 0, column 479.
    for (int p = 0; p < 3; p++) {
        int sw = p ? AV_CEIL_RSHIFT(src->width, 1) : src->width;
        int sh = p ? (src->format == AV_PIX_FMT_YUVJ420P ? AV_CEIL_RSHIFT(src->height, 1) : src->height)
                   : src->height;
        const uint8_t *s = src->data[p];
        uint8_t *d = dst->data[p];
        int sl = src->linesize[p], dl = dst->linesize[p];
        for (int y = 0; y < sh; y++) {
            for (int x = 0; x < sw; x++) {
                uint8_t v = s[y * sl + x];
                switch (rotation) {
                case 90: d[x * dl + (sh - 1 - y)] = v; break;
                case 180: d[(sh - 1 - y) * dl + (sw - 1 - x)] = v; break;
                default: d[(sw - 1 - x) * dl + y] = v; break; // 270
                }
            }
        }
    }
}

} // namespace

IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char *name, const IMGENC1_Params *params)
{
    if (engine == nullptr || name == nullptr || strcmp(name, "jpegenc") != 0 ||
        !Engine_hasAlgorithm(engine, name))
        return nullptr;
    IMGENC1_Params p = params ? *params : IMGENC1_PARAMS_DEFAULT;
    // Only the maxima are checked here. The encoder itself is opened by the first IMGENC1_process.
    if (p.maxWidth < 16 || p.maxHeight < 16 || p.maxWidth > 8192 || p.maxHeight > 8192)
        return nullptr;
    IMGENC1_Object *h = new IMGENC1_Object;
    h->params = p;
    h->dyn = IMGENC1_DYNAMICPARAMS_DEFAULT;
    // Clearing the low bit keeps dyn_valid's even-size rule: a maxHeight of 301 gives an
    // inputHeight of 300.
    h->dyn.inputWidth = std::min(h->dyn.inputWidth, p.maxWidth) & ~1;
    h->dyn.inputHeight = std::min(h->dyn.inputHeight, p.maxHeight) & ~1;
    h->pkt = av_packet_alloc();
    if (h->pkt == nullptr) {
        IMGENC1_delete(h);
        return nullptr;
    }
    return h;
}

void IMGENC1_delete(IMGENC1_Handle h)
{
    if (h == nullptr)
        return;
    close_all(h);
    av_packet_free(&h->pkt);
    delete h;
}

int32_t IMGENC1_control(IMGENC1_Handle h, int cmd, const IMGENC1_DynamicParams *dyn,
                        IMGENC1_Status *status)
{
    if (h == nullptr)
        return IMGENC1_EFAIL;
    if (status)
        status->extendedError = 0;
    switch (cmd) {
    case XDM_SETPARAMS: {
        if (dyn == nullptr || !dyn_valid(h->params, *dyn)) {
            if (status)
                status->extendedError = XDM_ERR(XDM_UNSUPPORTEDPARAM_BIT);
            return IMGENC1_EUNSUPPORTED;
        }
        // Copies the current settings with the three fields that need no reopen taken from the new
        // ones. Any remaining byte difference means the size, chroma, pitch or rotation changed,
        // so the encoder is closed and the next process reopens it.
        IMGENC1_DynamicParams a = h->dyn;
        a.qValue = dyn->qValue; // quality alone never reopens
        a.numAU = dyn->numAU;
        a.generateHeader = dyn->generateHeader;
        if (memcmp(&a, dyn, sizeof a) != 0)
            close_all(h);
        h->dyn = *dyn;
        return IMGENC1_EOK;
    }
    // Each process call encodes one whole picture and keeps nothing between calls, so there is
    // nothing to reset or drain.
    case XDM_RESET:
    case XDM_FLUSH:
        return IMGENC1_EOK;
    case XDM_SETDEFAULT:
        close_all(h);
        h->dyn = IMGENC1_DYNAMICPARAMS_DEFAULT;
        return IMGENC1_EOK;
    case XDM_GETSTATUS:
    case XDM_GETBUFINFO:
        if (status) {
            const IMGENC1_DynamicParams &d = h->dyn;
            bool uyvy = d.inputChromaFormat == XDM_YUV_422ILE;
            int pitch = d.captureWidth ? d.captureWidth : d.inputWidth * (uyvy ? 2 : 1);
            // NV12 needs a luma buffer and a chroma buffer of half its size, while UYVY needs one
            // buffer. For 720 by 480 NV12 at pitch 720, that is 345600 and 172800 bytes. The
            // output minimum of width x height x 2 is 691200 bytes.
            status->minNumInBufs = uyvy ? 1 : 2;
            status->minInBufSize[0] = pitch * d.inputHeight;
            status->minInBufSize[1] = uyvy ? 0 : pitch * d.inputHeight / 2;
            status->minInBufSize[2] = 0;
            status->minNumOutBufs = 1;
            status->minOutBufSize[0] = d.inputWidth * d.inputHeight * 2;
            status->minOutBufSize[1] = status->minOutBufSize[2] = 0;
        }
        return IMGENC1_EOK;
    default:
        if (status)
            status->extendedError = XDM_ERR(XDM_UNSUPPORTEDPARAM_BIT);
        return IMGENC1_EUNSUPPORTED;
    }
}

int32_t IMGENC1_process(IMGENC1_Handle h, const XDM_BufDesc *inBufs, XDM_BufDesc *outBufs,
                        const IMGENC1_InArgs *inArgs, IMGENC1_OutArgs *outArgs)
{
    if (h == nullptr || outArgs == nullptr)
        return IMGENC1_EFAIL;
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->currentAU = 0;
    const IMGENC1_DynamicParams &d = h->dyn;
    bool uyvy = d.inputChromaFormat == XDM_YUV_422ILE;
    int pitch = d.captureWidth ? d.captureWidth : d.inputWidth * (uyvy ? 2 : 1);
    // The input sizes are checked against the same pitch rule as GETBUFINFO, so the scaler never
    // reads past the caller's buffers.
    bool ok = inBufs && outBufs && outBufs->numBufs >= 1 && outBufs->bufs[0] &&
              outBufs->bufSizes[0] > 0 && inBufs->numBufs >= (uyvy ? 1 : 2) && inBufs->bufs[0] &&
              inBufs->bufSizes[0] >= pitch * d.inputHeight &&
              (uyvy || (inBufs->bufs[1] && inBufs->bufSizes[1] >= pitch * d.inputHeight / 2));
    if (!ok) {
        outArgs->extendedError = XDM_ERR(XDM_UNSUPPORTEDINPUT_BIT);
        return IMGENC1_EFAIL;
    }
    // The encoder opens lazily: on the first call, or after a parameter change or a failure closed
    // it.
    if (h->ctx == nullptr && open_all(h) < 0) {
        outArgs->extendedError = XDM_ERR(XDM_FATALERROR_BIT);
        return IMGENC1_EFAIL;
    }

    const uint8_t *src[4] = {inBufs->bufs[0], uyvy ? nullptr : inBufs->bufs[1], nullptr, nullptr};
    int src_stride[4] = {pitch, uyvy ? 0 : pitch, 0, 0};
    // Makes sure the planar frame's buffer is not shared before the scaler overwrites it.
    if (av_frame_make_writable(h->planar) < 0)
        return IMGENC1_EFAIL;
    sws_scale(h->sws, src, src_stride, 0, d.inputHeight, h->planar->data, h->planar->linesize);
    AVFrame *pic = h->planar;
    if (d.rotation != 0) {
        rotate_planes(h->planar, h->turned, d.rotation);
        pic = h->turned;
    }
    // The quantiser scale is given in lambda units. Quality 75 becomes 2 x FF_QP2LAMBDA.
    pic->quality = quality_to_qscale(d.qValue) * FF_QP2LAMBDA;
    pic->pts = AV_NOPTS_VALUE;

    // MJPEG codes each picture on its own, so one frame sent yields its packet at once. On any
    // error the encoder is closed so that the next call starts fresh.
    int rc = avcodec_send_frame(h->ctx, pic);
    if (rc >= 0)
        rc = avcodec_receive_packet(h->ctx, h->pkt);
    if (rc < 0) {
        outArgs->extendedError = XDM_ERR(XDM_FATALERROR_BIT);
        close_all(h);
        return IMGENC1_EFAIL;
    }
    int n = h->pkt->size;
    // An oversized JPEG is dropped, but its size is reported so that the caller can retry at a
    // lower quality.
    if (n > outBufs->bufSizes[0]) {
        outArgs->extendedError = XDM_ERR(XDM_INSUFFICIENTDATA_BIT);
        outArgs->bytesGenerated = n; // what it would need; nothing was written
        av_packet_unref(h->pkt);
        return IMGENC1_EFAIL;
    }
    memcpy(outBufs->bufs[0], h->pkt->data, (size_t)n);
    av_packet_unref(h->pkt);
    outArgs->bytesGenerated = n;
    outArgs->currentAU = 1;
    return IMGENC1_EOK;
}
