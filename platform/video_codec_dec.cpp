// The picture decoders of the codec framework on the host: Idec1 "jpegdec"
// and Vdec2 "h264dec" / "mpeg4dec" over libavcodec, for the playback of
// recorded files.
//
// libavcodec keeps its own reference pictures, so a Vdec2 instance only
// converts each decoded picture into a buffer of the caller's table and
// queues it for display; every buffer it was handed, filled or not, comes
// back through Vdec2_getFreeBuf in the same call.  The input comes from files on
// drives: its length is the buffer's bytes used, bounded by the buffer's
// size, and libavcodec gets it with the padding it needs, so damaged input
// can never be read past.  Called by the file playback thread, under
// codec_lock().
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "platform/host.h"
#include "platform/video_codec.h"

const IDEC1_Params IDEC1_PARAMS_DEFAULT = {576, 720};
const VIDDEC2_Params VIDDEC2_PARAMS_DEFAULT = {576, 720};

namespace {

struct Decoder {
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    int maxWidth = 0, maxHeight = 0;
    std::vector<uint8_t> input; // the access unit with libavcodec's padding

    ~Decoder()
    {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }

    bool open(AVCodecID id, int maxw, int maxh)
    {
        const AVCodec *codec = avcodec_find_decoder(id);
        if (codec == nullptr || maxw < 16 || maxh < 16 || maxw > 4096 || maxh > 4096)
            return false;
        ctx = avcodec_alloc_context3(codec);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !pkt || !frame)
            return false;
        ctx->thread_count = 1; // pictures come out as soon as they are decodable
        // A damaged header may announce any size: libavcodec then refuses
        // the picture instead of allocating for it (one such H.264 header
        // made it hold 1.4 GB).
        // Decoders allocate their pictures in whole macroblock rows and
        // columns (MJPEG rounds 720 up to 768): the limit allows for that;
        // put() refuses every picture over the maximum itself.
        ctx->max_pixels = (int64_t)(maxw + 64) * (maxh + 64);
        maxWidth = maxw;
        maxHeight = maxh;
        return avcodec_open2(ctx, codec, nullptr) == 0;
    }

    // Hands the buffer's bytes used to the decoder.  -1 for a length the
    // buffer cannot hold or the decoder refuses.
    int send(Buffer_Handle in)
    {
        int32_t n = Buffer_getNumBytesUsed(in);
        const Int8 *p = Buffer_getUserPtr(in);
        if (p == nullptr || n <= 0 || n > Buffer_getSize(in))
            return -1;
        input.assign((size_t)n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        memcpy(input.data(), p, (size_t)n);
        av_packet_unref(pkt);
        pkt->data = input.data();
        pkt->size = n;
        int rc = avcodec_send_packet(ctx, pkt);
        pkt->data = nullptr;
        pkt->size = 0;
        return rc < 0 ? -1 : 0;
    }

    // Converts the decoded frame into a graphics buffer in its colour space.
    int put(Buffer_Handle out)
    {
        ColorSpace_Type cs = BufferGfx_getColorSpace(out);
        AVPixelFormat fmt = cs == ColorSpace_UYVY ? AV_PIX_FMT_UYVY422
                            : cs == ColorSpace_YUV420PSEMI ? AV_PIX_FMT_NV12
                                                            : AV_PIX_FMT_NONE;
        int w = frame->width, h = frame->height;
        if (fmt == AV_PIX_FMT_NONE || w <= 0 || h <= 0 || w > maxWidth || h > maxHeight)
            return -1;
        BufferGfx_Dimensions d{0, 0, w, h, 0};
        BufferGfx_getDimensions(out, &d);
        Int32 ll = BufferGfx_calcLineLength(w, cs);
        if (d.lineLength < ll || d.x != 0 || d.y != 0)
            d.lineLength = (ll + 31) & ~31;
        d.x = d.y = 0;
        d.width = w;
        d.height = h;
        Int32 size = BufferGfx_calcSize(cs, d.lineLength, h);
        if (size <= 0 || size > Buffer_getSize(out) || BufferGfx_setDimensions(out, &d) != 0)
            return -1;
        sws = sws_getCachedContext(sws, w, h, (AVPixelFormat)frame->format, w, h, fmt, SWS_POINT,
                                   nullptr, nullptr, nullptr);
        if (sws == nullptr)
            return -1;
        uint8_t *base = (uint8_t *)Buffer_getUserPtr(out);
        uint8_t *dst[4] = {base, cs == ColorSpace_YUV420PSEMI ? base + (size_t)d.lineLength * h : nullptr,
                           nullptr, nullptr};
        int stride[4] = {d.lineLength, cs == ColorSpace_YUV420PSEMI ? (int)d.lineLength : 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, h, dst, stride);
        Buffer_setNumBytesUsed(out, size);
        return 0;
    }
};

} // namespace

// ---- Idec1 -------------------------------------------------------------------

struct Idec1_Object {
    Decoder dec;
};

Idec1_Handle Idec1_create(Engine_Handle engine, const char *name, const IDEC1_Params *params)
{
    if (engine == nullptr || name == nullptr || strcmp(name, "jpegdec") != 0 ||
        !Engine_hasAlgorithm(engine, name))
        return nullptr;
    IDEC1_Params p = params ? *params : IDEC1_PARAMS_DEFAULT;
    auto *h = new Idec1_Object;
    if (!h->dec.open(AV_CODEC_ID_MJPEG, p.maxWidth, p.maxHeight)) {
        delete h;
        return nullptr;
    }
    return h;
}

int Idec1_process(Idec1_Handle h, Buffer_Handle hInBuf, Buffer_Handle hOutBuf)
{
    if (h == nullptr || hInBuf == nullptr || hOutBuf == nullptr || h->dec.send(hInBuf) != 0)
        return -1;
    if (avcodec_receive_frame(h->dec.ctx, h->dec.frame) != 0)
        return -1;
    int rc = h->dec.put(hOutBuf);
    av_frame_unref(h->dec.frame);
    return rc;
}

void Idec1_delete(Idec1_Handle h)
{
    delete h;
}

// ---- Vdec2 -------------------------------------------------------------------

struct Vdec2_Object {
    Decoder dec;
    BufTab_Handle tab = nullptr;
    std::deque<Buffer_Handle> display, freed;
};

namespace {

// Moves every picture the decoder has ready into buffers: dst first, then
// free buffers of the table.  A picture with nowhere to go is dropped.
int collect(Vdec2_Object *h, Buffer_Handle dst)
{
    int rc = 0;
    while (avcodec_receive_frame(h->dec.ctx, h->dec.frame) == 0) {
        Buffer_Handle out = dst;
        dst = nullptr;
        if (out == nullptr && h->tab)
            out = BufTab_getFreeBuf(h->tab);
        if (out == nullptr) {
            host_log("Vdec2: no free buffer, picture dropped\n");
        } else if (h->dec.put(out) == 0) {
            // libavcodec keeps its reference pictures itself: the buffer is
            // the display's now and the decoder releases it at once.
            h->display.push_back(out);
            h->freed.push_back(out);
        } else {
            h->freed.push_back(out);
            rc = -1;
        }
        av_frame_unref(h->dec.frame);
    }
    if (dst)
        h->freed.push_back(dst); // handed over but not filled
    return rc;
}

} // namespace

Vdec2_Handle Vdec2_create(Engine_Handle engine, const char *name, const VIDDEC2_Params *params)
{
    if (engine == nullptr || name == nullptr || !Engine_hasAlgorithm(engine, name))
        return nullptr;
    AVCodecID id = strcmp(name, "h264dec") == 0    ? AV_CODEC_ID_H264
                   : strcmp(name, "mpeg4dec") == 0 ? AV_CODEC_ID_MPEG4
                                                   : AV_CODEC_ID_NONE;
    if (id == AV_CODEC_ID_NONE)
        return nullptr;
    VIDDEC2_Params p = params ? *params : VIDDEC2_PARAMS_DEFAULT;
    auto *h = new Vdec2_Object;
    if (!h->dec.open(id, p.maxWidth, p.maxHeight)) {
        delete h;
        return nullptr;
    }
    return h;
}

void Vdec2_delete(Vdec2_Handle h)
{
    delete h;
}

void Vdec2_setBufTab(Vdec2_Handle h, BufTab_Handle tab)
{
    if (h)
        h->tab = tab;
}

BufTab_Handle Vdec2_getBufTab(Vdec2_Handle h)
{
    return h ? h->tab : nullptr;
}

int Vdec2_getMinOutBufs(Vdec2_Handle h)
{
    return h ? 3 : 0;
}

int32_t Vdec2_getOutBufSize(Vdec2_Handle h)
{
    if (h == nullptr)
        return 0;
    int32_t ll = (h->dec.maxWidth + 31) & ~31;
    return BufferGfx_calcSize(ColorSpace_YUV420PSEMI, ll, h->dec.maxHeight);
}

int Vdec2_process(Vdec2_Handle h, Buffer_Handle hInBuf, Buffer_Handle hDstBuf)
{
    if (h == nullptr || hInBuf == nullptr)
        return -1;
    int32_t n = Buffer_getNumBytesUsed(hInBuf);
    if (h->dec.send(hInBuf) != 0) {
        if (hDstBuf)
            h->freed.push_back(hDstBuf);
        return -1;
    }
    Buffer_setNumBytesUsed(hInBuf, n);
    return collect(h, hDstBuf);
}

int Vdec2_flush(Vdec2_Handle h)
{
    if (h == nullptr)
        return -1;
    avcodec_send_packet(h->dec.ctx, nullptr);
    int rc = collect(h, nullptr);
    avcodec_flush_buffers(h->dec.ctx); // ready for the next file
    return rc;
}

Buffer_Handle Vdec2_getDisplayBuf(Vdec2_Handle h)
{
    if (h == nullptr || h->display.empty())
        return nullptr;
    Buffer_Handle b = h->display.front();
    h->display.pop_front();
    return b;
}

Buffer_Handle Vdec2_getFreeBuf(Vdec2_Handle h)
{
    if (h == nullptr || h->freed.empty())
        return nullptr;
    Buffer_Handle b = h->freed.front();
    h->freed.pop_front();
    return b;
}
