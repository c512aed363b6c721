// The playback decoders: H.264 from our own encoder and MPEG-4 visual come
// back as pictures close to what went in, every access unit gives its
// picture (none lost at the end of a file), JPEGs decode into either layout,
// and damaged or oversized input is refused without a read or write past a
// buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/codec_engine.h"
#include "platform/synth_video.h"
#include "platform/video_codec.h"

namespace {

constexpr int W = 352, H = 240, P = 352;

// With size 0 the buffer is exactly large enough for a w×h picture at the line length of that
// colour space. A nonzero size replaces that value.
Buffer_Handle picture_buffer(ColorSpace_Type cs, int w, int h, int32_t size = 0)
{
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = cs;
    a.dim = BufferGfx_Dimensions{0, 0, w, h, BufferGfx_calcLineLength(w, cs)};
    if (size == 0)
        size = BufferGfx_calcSize(cs, a.dim.lineLength, h);
    return Buffer_create(size, reinterpret_cast<Buffer_Attrs *>(&a));
}

// Copies an encoded unit into a plain buffer and counts its bytes as used. If a smaller size is
// given, only that many bytes are copied and counted, so the memcpy stays inside the buffer.
Buffer_Handle data_buffer(const std::vector<uint8_t> &data, int32_t size = 0)
{
    Buffer_Handle b = Buffer_create(size ? size : (int32_t)data.size(), &Buffer_Attrs_DEFAULT);
    memcpy(Buffer_getUserPtr(b), data.data(), std::min<size_t>(data.size(), (size_t)Buffer_getSize(b)));
    Buffer_setNumBytesUsed(b, (int32_t)std::min<size_t>(data.size(), (size_t)Buffer_getSize(b)));
    return b;
}

// Mean absolute luma difference between an NV12 buffer and frame n.
double luma_error(Buffer_Handle b, int64_t n)
{
    // The reference is drawn at pitch P, which equals W. The decoded picture is read at its own
    // lineLength, so a padded output buffer still compares column for column.
    std::vector<uint8_t> ref((size_t)P * H * 3 / 2);
    synth_draw_nv12(ref.data(), W, H, P, n, false);
    BufferGfx_Dimensions d{};
    BufferGfx_getDimensions(b, &d);
    const uint8_t *y = (const uint8_t *)Buffer_getUserPtr(b);
    double sum = 0;
    for (int r = 0; r < H; r++)
        for (int x = 0; x < W; x++)
            sum += std::abs(y[r * d.lineLength + x] - ref[r * P + x]);
    // Chroma is not compared. If every luma sample is off by 3, the sum is 3 × 84480 and the
    // result is 3.0.
    return sum / (W * H);
}

// Returns one unit for each picture that encoded successfully, with an intra picture every 10. A
// failed picture is skipped rather than reported, so callers check the count.
std::vector<std::vector<uint8_t>> h264_units(int frames)
{
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    VIDENC1_Params p = VIDENC1_PARAMS_DEFAULT;
    VIDENC1_Handle enc = VIDENC1_create(e, "h264enc", &p);
    VIDENC1_DynamicParams d = VIDENC1_DYNAMICPARAMS_DEFAULT;
    d.inputWidth = W, d.inputHeight = H, d.captureWidth = P, d.intraFrameInterval = 10;
    d.targetBitRate = 2000000;
    VIDENC1_control(enc, XDM_SETPARAMS, &d, nullptr);
    std::vector<std::vector<uint8_t>> units;
    // The 1 MiB output buffer is reused. Each unit is copied out using bytesGenerated before the
    // next process call overwrites it.
    std::vector<uint8_t> pic((size_t)P * H * 3 / 2), out(1 << 20);
    for (int n = 0; n < frames; n++) {
        synth_draw_nv12(pic.data(), W, H, P, n, false);
        XDM_BufDesc in{}, o{};
        in.numBufs = 2;
        // NV12 is passed as two planes: luma of P×H bytes (84480 here), then interleaved chroma of
        // half that size (42240).
        in.bufs[0] = pic.data(), in.bufSizes[0] = P * H;
        in.bufs[1] = pic.data() + P * H, in.bufSizes[1] = P * H / 2;
        o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = (int)out.size();
        VIDENC1_OutArgs oa{};
        if (VIDENC1_process(enc, &in, &o, nullptr, &oa) == VIDENC1_EOK)
            units.emplace_back(out.begin(), out.begin() + oa.bytesGenerated);
    }
    VIDENC1_delete(enc);
    Engine_close(e);
    return units;
}

// MPEG-4 visual units from libavcodec's own encoder (the system never makes
// them, but recorded files from elsewhere may hold them).
std::vector<std::vector<uint8_t>> mpeg4_units(int frames)
{
    const AVCodec *c = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext *ctx = avcodec_alloc_context3(c);
    ctx->width = W, ctx->height = H, ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    // Without B-frames, decode order equals display order. That lets the decode test match the
    // k-th shown picture with frame k.
    ctx->gop_size = 10, ctx->max_b_frames = 0, ctx->bit_rate = 2000000;
    std::vector<std::vector<uint8_t>> units;
    // If the encoder cannot open, the result is empty, and the decode test's count check reports
    // it.
    if (avcodec_open2(ctx, c, nullptr) != 0)
        return units;
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P, f->width = W, f->height = H;
    av_frame_get_buffer(f, 32);
    AVPacket *pkt = av_packet_alloc();
    std::vector<uint8_t> nv((size_t)P * H * 3 / 2);
    for (int n = 0; n < frames; n++) {
        synth_draw_nv12(nv.data(), W, H, P, n, false);
        av_frame_make_writable(f);
        // Rows are copied one at a time because the frame's linesize, aligned to 32, may be larger
        // than W.
        for (int y = 0; y < H; y++)
            memcpy(f->data[0] + y * f->linesize[0], nv.data() + y * P, W);
        // Splits NV12's interleaved chroma: the even byte of each pair goes to plane 1 (U) and the
        // odd byte to plane 2 (V).
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++) {
                f->data[1][y * f->linesize[1] + x] = nv[P * H + y * P + 2 * x];
                f->data[2][y * f->linesize[2] + x] = nv[P * H + y * P + 2 * x + 1];
            }
        f->pts = n;
        avcodec_send_frame(ctx, f);
        // Collects every packet ready after each frame. The encoder is never drained with a null
        // frame, so only packets received inside the loop are kept, and the test checks that there
        // are 30.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            units.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return units;
}

TEST(Vdec2, DecodesEveryUnitBackToThePicture)
{
    struct {
        const char *alg;
        std::vector<std::vector<uint8_t>> units;
        double max_error;
    } rows[] = {{"h264dec", h264_units(30), 6.0}, {"mpeg4dec", mpeg4_units(30), 8.0}};
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    for (auto &r : rows) {
        ASSERT_EQ(r.units.size(), 30u) << r.alg;
        Vdec2_Handle d = Vdec2_create(e, r.alg, nullptr);
        ASSERT_NE(d, nullptr) << r.alg;
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = ColorSpace_YUV420PSEMI;
        // Output buffers are sized for 720×576 with a 736-byte line, larger than the 352×240
        // stream. Each shown buffer must therefore report the picture's own size.
        a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 736};
        // Six buffers of the size the decoder asks for. Each process call takes a free one, so the
        // drain must return buffers or the table runs dry.
        BufTab_Handle tab = BufTab_create(6, Vdec2_getOutBufSize(d), reinterpret_cast<Buffer_Attrs *>(&a));
        ASSERT_NE(tab, nullptr);
        Vdec2_setBufTab(d, tab);
        int shown = 0;
        // Checks each display buffer against frame number `shown` and frees it. It also frees
        // buffers the decoder releases without showing them.
        auto drain = [&] {
            while (Buffer_Handle b = Vdec2_getDisplayBuf(d)) {
                BufferGfx_Dimensions dim{};
                BufferGfx_getDimensions(b, &dim);
                EXPECT_EQ(dim.width, W);
                EXPECT_EQ(dim.height, H);
                EXPECT_LT(luma_error(b, shown), r.max_error) << r.alg << " picture " << shown;
                shown++;
                BufTab_freeBuf(b);
            }
            while (Buffer_Handle b = Vdec2_getFreeBuf(d))
                BufTab_freeBuf(b);
        };
        for (auto &u : r.units) {
            Buffer_Handle in = data_buffer(u);
            ASSERT_EQ(Vdec2_process(d, in, BufTab_getFreeBuf(tab)), 0) << r.alg;
            // The decoder must consume the whole unit and record that in the input buffer's
            // used-byte count.
            EXPECT_EQ(Buffer_getNumBytesUsed(in), (int32_t)u.size());
            Buffer_delete(in);
            drain();
        }
        // After the flush, every held picture must come out: 30 units must give exactly 30 shown
        // pictures.
        ASSERT_EQ(Vdec2_flush(d), 0);
        drain();
        EXPECT_EQ(shown, 30) << r.alg;
        Vdec2_delete(d);
        BufTab_delete(tab);
    }
    // Vdec2 refuses the JPEG algorithm, which is decoded through Idec1 below.
    EXPECT_EQ(Vdec2_create(e, "jpegdec", nullptr), nullptr);
    Engine_close(e);
}

TEST(Vdec2, DamagedInputIsRefusedSafely)
{
    std::vector<std::vector<uint8_t>> good = h264_units(3);
    // The first third of the first, intra unit.
    std::vector<uint8_t> cut(good[0].begin(), good[0].begin() + good[0].size() / 3);
    std::vector<uint8_t> noise(4000);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (uint8_t)(i * 2654435761u >> 13);
    std::vector<uint8_t> flipped = good[1];
    // The first 8 bytes are kept, so parsing starts normally before it reaches altered bytes.
    for (size_t i = 8; i < flipped.size(); i += 7)
        flipped[i] ^= 0x5A;
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    Vdec2_Handle d = Vdec2_create(e, "h264dec", nullptr);
    Buffer_Handle dst = picture_buffer(ColorSpace_YUV420PSEMI, 720, 576);
    // All three inputs go through one decoder instance, so state left by one damaged unit must not
    // break the next.
    for (const auto *in : {&cut, &noise, &flipped}) {
        Buffer_Handle b = data_buffer(*in);
        Vdec2_process(d, b, dst); // may fail; must not crash or overrun
        Buffer_delete(b);
        while (Vdec2_getDisplayBuf(d)) {
        }
        while (Vdec2_getFreeBuf(d)) {
        }
    }
    // An empty unit is refused.
    Buffer_Handle b = data_buffer(good[0]);
    // The buffer holds real data but is marked as 0 bytes used, so the refusal must come from the
    // used count.
    Buffer_setNumBytesUsed(b, 0);
    EXPECT_EQ(Vdec2_process(d, b, dst), -1);
    // On refusal, the destination buffer is released back through getFreeBuf so the caller can
    // reuse it.
    EXPECT_EQ(Vdec2_getFreeBuf(d), dst) << "the unfilled buffer comes back";
    Buffer_delete(b);
    Buffer_delete(dst);
    Vdec2_delete(d);
    Engine_close(e);
}

// ru_maxrss is the peak resident size in kilobytes and never goes down. The difference between two
// readings is how far the peak rose in between.
long peak_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A header that announces a picture beyond the decoder's maximum gets no
// memory for it: a damaged H.264 header from a file once made the decoder
// hold 1.4 GB.  Real pictures over the maximum are refused the same way.
TEST(Vdec2, PictureLargerThanTheMaximumIsNeitherAllocatedNorShown)
{
    std::ifstream f(std::string(R8126_SOURCE_DIR) + "/fuzz/corpus/video_decode_fuzz/h264_huge_picture_header",
                    std::ios::binary);
    std::vector<uint8_t> damaged((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(damaged.size(), 1u);
    // The first byte of each corpus entry selects the decoder in the fuzz target. Removing it
    // leaves only the bitstream.
    damaged.erase(damaged.begin());  // the fuzz target's decoder selector

    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    Buffer_Handle dst = picture_buffer(ColorSpace_YUV420PSEMI, 720, 576);
    Vdec2_Handle d = Vdec2_create(e, "h264dec", nullptr);
    long before = peak_rss_kb();
    Buffer_Handle b = data_buffer(damaged);
    Vdec2_process(d, b, dst);
    Buffer_delete(b);
    while (Vdec2_getDisplayBuf(d)) {
    }
    while (Vdec2_getFreeBuf(d)) {
    }
    // The peak may rise by at most 256 × 1024 KB, that is 256 MB.
    EXPECT_LT(peak_rss_kb() - before, 256 * 1024);
    Vdec2_delete(d);

    // 352x240 pictures into a decoder made for at most 176x144.
    VIDDEC2_Params small = {144, 176};
    // This instance's maximum is below the 352×240 stream, so every unit exceeds it.
    d = Vdec2_create(e, "h264dec", &small);
    ASSERT_NE(d, nullptr);
    for (const auto &unit : h264_units(2)) {
        b = data_buffer(unit);
        Vdec2_process(d, b, dst);
        Buffer_delete(b);
        // No picture may be shown for an oversized unit. The destination comes back only as a free
        // buffer.
        EXPECT_EQ(Vdec2_getDisplayBuf(d), nullptr);
        while (Vdec2_getFreeBuf(d)) {
        }
    }
    Vdec2_delete(d);
    Buffer_delete(dst);
    Engine_close(e);
}

TEST(Idec1, JpegIntoEitherLayoutAndRefusals)
{
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    IMGENC1_Handle enc = IMGENC1_create(e, "jpegenc", nullptr);
    IMGENC1_DynamicParams d = IMGENC1_DYNAMICPARAMS_DEFAULT;
    // 1440 is the UYVY line of 720 pixels at 2 bytes each.
    d.inputChromaFormat = XDM_YUV_422ILE, d.captureWidth = 1440, d.qValue = 90;
    ASSERT_EQ(IMGENC1_control(enc, XDM_SETPARAMS, &d, nullptr), IMGENC1_EOK);
    std::vector<uint8_t> pic(1440 * 480), jpg(1 << 20);
    synth_draw_uyvy(pic.data(), 720, 480, 1440, 3, false);
    XDM_BufDesc in{}, o{};
    in.numBufs = 1, in.bufs[0] = pic.data(), in.bufSizes[0] = (int)pic.size();
    o.numBufs = 1, o.bufs[0] = jpg.data(), o.bufSizes[0] = (int)jpg.size();
    IMGENC1_OutArgs oa{};
    ASSERT_EQ(IMGENC1_process(enc, &in, &o, nullptr, &oa), IMGENC1_EOK);
    // Trimmed to the encoded length, so data_buffer copies only the JPEG.
    jpg.resize((size_t)oa.bytesGenerated);
    IMGENC1_delete(enc);

    Idec1_Handle dec = Idec1_create(e, "jpegdec", nullptr);
    ASSERT_NE(dec, nullptr);
    for (ColorSpace_Type cs : {ColorSpace_UYVY, ColorSpace_YUV420PSEMI}) {
        Buffer_Handle out = picture_buffer(cs, 720, 576);
        Buffer_Handle src = data_buffer(jpg);
        ASSERT_EQ(Idec1_process(dec, src, out), 0);
        BufferGfx_Dimensions dim{};
        BufferGfx_getDimensions(out, &dim);
        EXPECT_EQ(dim.width, 720);
        EXPECT_EQ(dim.height, 480);
        // The used size must match 480 rows, not the 576 the buffer was made for.
        EXPECT_EQ(Buffer_getNumBytesUsed(out), BufferGfx_calcSize(cs, dim.lineLength, 480));
        const uint8_t *p = (const uint8_t *)Buffer_getUserPtr(out);
        // When the line is 1440 bytes, byte 1441 is the luma of row 1, column 0. In NV12 the same
        // sample sits at offset lineLength. The source picture holds it at pic[1441].
        int luma = cs == ColorSpace_UYVY ? p[1441] : p[dim.lineLength];
        EXPECT_NEAR(luma, pic[1441], 12);
        Buffer_delete(src);
        Buffer_delete(out);
    }
    // A buffer too small for the picture, and a JPEG cut short.
    Buffer_Handle small = picture_buffer(ColorSpace_UYVY, 352, 240);
    Buffer_Handle src = data_buffer(jpg);
    // A 352×240 buffer cannot hold the 720×480 picture.
    EXPECT_EQ(Idec1_process(dec, src, small), -1);
    std::vector<uint8_t> cut(jpg.begin(), jpg.begin() + 20);
    Buffer_Handle bad = data_buffer(cut);
    Buffer_Handle out = picture_buffer(ColorSpace_UYVY, 720, 576);
    EXPECT_EQ(Idec1_process(dec, bad, out), -1);
    Buffer_delete(bad);
    Buffer_delete(out);
    Buffer_delete(src);
    Buffer_delete(small);
    Idec1_delete(dec);

    // A picture above the instance's maximum is refused.
    IDEC1_Params tiny{240, 352};
    // The instance's maximum is below 720×480, so this is refused even though the 720×576 buffer
    // is large enough.
    dec = Idec1_create(e, "jpegdec", &tiny);
    out = picture_buffer(ColorSpace_UYVY, 720, 576);
    src = data_buffer(jpg);
    EXPECT_EQ(Idec1_process(dec, src, out), -1);
    Buffer_delete(src);
    Buffer_delete(out);
    Idec1_delete(dec);
    Engine_close(e);
}

} // namespace
