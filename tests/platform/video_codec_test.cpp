// The host's H.264 and JPEG encoders: what they write must play in ordinary
// players (checked with ffprobe and ffmpeg), follow the stream shape the
// system relies on (4-byte start codes, SPS/PPS before every IDR, no SEI, no
// AUD, one access unit per picture, IDR every GOP) and never write past the
// caller's buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/codec_engine.h"
#include "platform/synth_video.h"
#include "platform/video_codec.h"

namespace {

// Encodes the synthetic picture sequence with the engine's h264enc and jpegenc and checks the
// output two ways. Each access unit or JPEG is inspected byte by byte, and the output is read back
// with ffprobe and ffmpeg (run through popen) or with libavcodec's MJPEG decoder. EncoderFixture
// owns one engine and one H.264 instance; open must succeed before encode. Later tests change its
// public dyn, call VIDENC1_control again, and compare VIDENC1_openCount to tell live changes from
// reopens. Output buffers carry a 0xA5 guard pattern after the capacity given to the encoder, so
// any byte written past it changes a guard byte. h264_annexb_normalise is checked separately
// against a table of inputs.
std::string run(const std::string &cmd)
{
    std::string out;
    // stderr joins the pipe, so a tool run with -v error returns its errors as text. An empty
    // string means it reported nothing, and "popen failed" fails those checks.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string temp_path(const char *name)
{
    // The process id keeps concurrent test processes from sharing a file.
    return "/tmp/r8126_vc_" + std::to_string(getpid()) + "_" + name;
}

// type holds the low five bits of the NAL header. long_start is set when a zero byte comes before
// 00 00 01, which makes a 4-byte start code.
struct Nal {
    int type;
    bool long_start;
};

// Splits an access unit at its start codes.
std::vector<Nal> nal_units(const uint8_t *d, int n)
{
    std::vector<Nal> out;
    // i + 3 < n makes sure the header byte after 00 00 01 exists. Example: in 00 00 00 01 67 the
    // match is at i = 1, d[0] is 0 so long_start is set, and the type is 0x67 & 0x1F = 7. Skipping
    // two bytes plus the loop's increment moves past the 01.
    for (int i = 0; i + 3 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            out.push_back({d[i + 3] & 0x1F, i > 0 && d[i - 1] == 0});
            i += 2;
        }
    }
    return out;
}

// timeScale and units are VUI timing counted in two ticks per frame. 60000/1001 gives ffprobe's
// 30000/1001, and 25000/500 gives 25/1. sarX 0 means no aspect ratio is written.
struct H264Case {
    const char *name;
    int width, height;
    int timeScale, units; // VUI
    int profile, level;
    int sarX, sarY;
    int gop;
    const char *rate;     // ffprobe r_frame_rate
    const char *profileName;
};

class EncoderFixture {
public:
    EncoderFixture() { engine = Engine_open("encode", nullptr, nullptr); }
    ~EncoderFixture()
    {
        VIDENC1_delete(enc);
        Engine_close(engine);
    }
    bool open(const H264Case &c, int bitrate)
    {
        VIDENC1_Params p = VIDENC1_PARAMS_DEFAULT;
        // The instance's maximum is larger than every case's picture.
        p.maxWidth = 800, p.maxHeight = 600;
        p.profileIdc = c.profile, p.levelIdc = c.level;
        // Baseline (66) does not allow CABAC, so the entropy mode is set only for the other
        // profiles.
        p.entropyMode = c.profile != 66;
        enc = VIDENC1_create(engine, "h264enc", &p);
        if (enc == nullptr)
            return false;
        dyn = VIDENC1_DYNAMICPARAMS_DEFAULT;
        dyn.inputWidth = c.width, dyn.inputHeight = c.height;
        // Rounds the line up to a multiple of 32: 720 becomes 736, and 352 stays 352.
        pitch = (c.width + 31) / 32 * 32;
        dyn.captureWidth = pitch;
        dyn.targetBitRate = bitrate;
        // The peak is 10% above the target: 3500000 gives 3850000.
        dyn.maxBitrateCVBR = bitrate * 11 / 10;
        dyn.rcAlgo = 6;
        // Intra and IDR intervals are equal, so every intra picture is an IDR. That is the n % gop
        // == 0 pattern the stream test expects.
        dyn.intraFrameInterval = dyn.idrFrameInterval = c.gop;
        dyn.timeScale = c.timeScale, dyn.numUnitsInTicks = c.units;
        dyn.aspectRatioPresent = c.sarX != 0;
        dyn.aspectRatioX = c.sarX, dyn.aspectRatioY = c.sarY;
        picture.assign((size_t)pitch * c.height * 3 / 2, 0);
        return VIDENC1_control(enc, XDM_SETPARAMS, &dyn, nullptr) == VIDENC1_EOK;
    }
    // Encodes frame n of the test picture; returns the access unit.
    int encode(int64_t n, int width, int height, uint8_t *out, int cap, VIDENC1_OutArgs *oa)
    {
        // Draws at the fixture's pitch, so a caller that changes the size must also update pitch.
        // Frames with n % 120 below 3 are drawn as a flash.
        synth_draw_nv12(picture.data(), width, height, pitch, n, n % 120 < 3);
        XDM_BufDesc in{}, o{};
        in.numBufs = 2;
        in.bufs[0] = picture.data();
        in.bufSizes[0] = pitch * height;
        in.bufs[1] = picture.data() + (size_t)pitch * height;
        in.bufSizes[1] = pitch * height / 2;
        o.numBufs = 1;
        o.bufs[0] = out;
        o.bufSizes[0] = cap;
        VIDENC1_InArgs ia{(int32_t)n, 1};
        return VIDENC1_process(enc, &in, &o, &ia, oa);
    }
    Engine_Handle engine = nullptr;
    VIDENC1_Handle enc = nullptr;
    VIDENC1_DynamicParams dyn{};
    int pitch = 0;
    std::vector<uint8_t> picture;
};

// The three cases cover High, Main and Baseline with entropy mode 0, which ffprobe names
// Constrained Baseline. They also cover two frame rates and both with and without an aspect ratio.
const H264Case kCases[] = {
    {"ntsc_high", 720, 480, 60000, 1001, 100, 30, 8, 9, 30, "30000/1001", "High"},
    {"pal_main", 720, 576, 25000, 500, 77, 30, 16, 15, 25, "25/1", "Main"},
    {"cif_baseline", 352, 240, 60000, 1001, 66, 21, 0, 0, 15, "30000/1001",
     "Constrained Baseline"},
};

class H264Stream : public ::testing::TestWithParam<H264Case> {};

// A few hundred pictures: the stream shape frame by frame, then the players.
TEST_P(H264Stream, PlaysAndKeepsItsShape)
{
    const H264Case &c = GetParam();
    const int frames = 240;
    EncoderFixture f;
    ASSERT_TRUE(f.open(c, 3500000));
    std::string path = temp_path((std::string(c.name) + ".h264").c_str());
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> out(1 << 20);
    for (int n = 0; n < frames; n++) {
        VIDENC1_OutArgs oa{};
        ASSERT_EQ(f.encode(n, c.width, c.height, out.data(), (int)out.size(), &oa), VIDENC1_EOK)
            << "frame " << n;
        ASSERT_GT(oa.bytesGenerated, 0);
        // For ntsc_high with gop 30, frames 0, 30, …, 210 are IDRs: 8 of the 240.
        bool idr_expected = n % c.gop == 0;
        EXPECT_EQ(oa.encodedFrameType, idr_expected ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME)
            << "frame " << n;
        std::vector<Nal> nals = nal_units(out.data(), oa.bytesGenerated);
        ASSERT_FALSE(nals.empty());
        // The unit must begin at byte 0 with a 4-byte start code. nal_units cannot mark a start
        // code at offset 0 as long.
        EXPECT_TRUE(out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1);
        for (const Nal &nal : nals) {
            EXPECT_TRUE(nal.long_start) << "frame " << n << " nal " << nal.type;
            EXPECT_NE(nal.type, 6) << "SEI in frame " << n;
            EXPECT_NE(nal.type, 9) << "AUD in frame " << n;
        }
        if (idr_expected) {
            // An IDR unit must open with SPS (7), PPS (8) and then the IDR slice (5).
            ASSERT_GE(nals.size(), 3u);
            EXPECT_EQ(nals[0].type, 7);
            EXPECT_EQ(nals[1].type, 8);
            EXPECT_EQ(nals[2].type, 5);
        } else {
            // Any other unit must open directly with a non-IDR slice (1), with no repeated
            // headers.
            EXPECT_EQ(nals[0].type, 1);
        }
        // The units are appended raw, giving an Annex B elementary stream that ffprobe and ffmpeg
        // read as a file.
        fwrite(out.data(), 1, (size_t)oa.bytesGenerated, file);
    }
    fclose(file);

    // Both the probe and a full decode to the null muxer must print nothing at error level.
    EXPECT_EQ(run("ffprobe -v error " + path), "");
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null -"), "");
    std::string stream = run("ffprobe -v error -select_streams v:0 -show_entries "
                             "stream=width,height,profile,level,r_frame_rate,sample_aspect_ratio,"
                             "has_b_frames -of default=nw=1 " + path);
    EXPECT_NE(stream.find("width=" + std::to_string(c.width)), std::string::npos) << stream;
    EXPECT_NE(stream.find("height=" + std::to_string(c.height)), std::string::npos) << stream;
    // The trailing newline makes the match end with the value, so "Main" cannot match inside a
    // longer profile name.
    EXPECT_NE(stream.find(std::string("profile=") + c.profileName + "\n"), std::string::npos)
        << stream;
    EXPECT_NE(stream.find("level=" + std::to_string(c.level)), std::string::npos) << stream;
    EXPECT_NE(stream.find(std::string("r_frame_rate=") + c.rate), std::string::npos) << stream;
    EXPECT_NE(stream.find("has_b_frames=0"), std::string::npos) << stream;
    if (c.sarX) {
        EXPECT_NE(stream.find("sample_aspect_ratio=" + std::to_string(c.sarX) + ":" +
                              std::to_string(c.sarY)),
                  std::string::npos)
            << stream;
    }

    // Picture types as a player sees them: I exactly every GOP, never B.
    std::string types = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
                            "-of csv=p=0 " + path);
    // One line per frame, "I" where n % gop == 0 and "P" elsewhere, in the form the csv output
    // uses.
    std::string expected;
    for (int n = 0; n < frames; n++)
        expected += n % c.gop == 0 ? "I\n" : "P\n";
    EXPECT_EQ(types, expected);
    unlink(path.c_str());
}

// Each instance is named after its case, for example
// Formats/H264Stream.PlaysAndKeepsItsShape/ntsc_high.
INSTANTIATE_TEST_SUITE_P(Formats, H264Stream, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Over ten seconds the rate control lands near the configured bit rate, and a
// bit-rate change takes effect on the running encoder without reopening it.
TEST(H264Encoder, BitRateFollowsTargetAndChangesWithoutReopen)
{
    EncoderFixture f;
    ASSERT_TRUE(f.open(kCases[0], 2000000));
    std::vector<uint8_t> out(1 << 20);
    // Returns mean bits per second at 30000/1001 frames per second. Multiplying before dividing,
    // in 64 bits, avoids truncation and overflow. Example: 300 frames totalling 2502500 bytes give
    // 20020000 × 30000 / 1001 / 300 = 2000000.
    auto measure = [&](int first, int count) {
        int64_t bytes = 0;
        for (int n = first; n < first + count; n++) {
            VIDENC1_OutArgs oa{};
            EXPECT_EQ(f.encode(n, 720, 480, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
            bytes += oa.bytesGenerated;
        }
        return bytes * 8 * 30000 / 1001 / count;
    };
    int64_t low = measure(0, 300);
    EXPECT_NEAR((double)low, 2000000.0, 2000000.0 * 0.15);
    // The same dyn is changed and sent again. An open count of 1 afterwards shows the change took
    // effect without a reopen.
    f.dyn.targetBitRate = 6000000;
    f.dyn.maxBitrateCVBR = 6600000;
    ASSERT_EQ(VIDENC1_control(f.enc, XDM_SETPARAMS, &f.dyn, nullptr), VIDENC1_EOK);
    // Frame numbers continue from 300, so the picture content carries on rather than restarting.
    int64_t high = measure(300, 300);
    EXPECT_EQ(VIDENC1_openCount(f.enc), 1);
    EXPECT_NEAR((double)high, 6000000.0, 6000000.0 * 0.15);
}

// Which changes the running encoder takes in its stride and which reopen it:
// the rate (target, peak, buffer, mode) and a forced IDR keep the instance;
// new QP limits reopen it, since only a fresh libx264 takes them, and they
// must then be used (a floor of 45 makes the pictures far smaller).
TEST(H264Encoder, LiveChangesAndReopens)
{
    EncoderFixture f;
    ASSERT_TRUE(f.open(kCases[0], 3000000));
    std::vector<uint8_t> out(1 << 20);
    int n = 0;
    auto average = [&](int count, int *first_type) {
        int64_t bytes = 0;
        for (int k = 0; k < count; k++, n++) {
            VIDENC1_OutArgs oa{};
            EXPECT_EQ(f.encode(n, 720, 480, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
            if (k == 0 && first_type)
                *first_type = oa.encodedFrameType;
            bytes += oa.bytesGenerated;
        }
        return bytes / count;
    };
    // With both intervals 0, any later IDR can only come from the change under test.
    f.dyn.intraFrameInterval = f.dyn.idrFrameInterval = 0; // only the first picture is an IDR
    ASSERT_EQ(VIDENC1_control(f.enc, XDM_SETPARAMS, &f.dyn, nullptr), VIDENC1_EOK);
    int64_t before = average(30, nullptr);
    int opens = VIDENC1_openCount(f.enc);

    struct {
        const char *what;
        void (*change)(VIDENC1_DynamicParams &);
        bool reopens;
        int first_type;
    } rows[] = {
        {"target", [](VIDENC1_DynamicParams &d) { d.targetBitRate = 2500000; }, false, IVIDEO_P_FRAME},
        {"peak and mode", [](VIDENC1_DynamicParams &d) { d.maxBitrateCVBR = 4000000, d.rcAlgo = 2; }, false,
         IVIDEO_P_FRAME},
        {"buffer", [](VIDENC1_DynamicParams &d) { d.maxDelay = 500; }, false, IVIDEO_P_FRAME},
        {"forced IDR", [](VIDENC1_DynamicParams &d) { d.forceFrame = IVIDEO_IDR_FRAME; }, false,
         IVIDEO_IDR_FRAME},
        {"QP floor", [](VIDENC1_DynamicParams &d) { d.forceFrame = -1, d.rcQMin = d.rcQMinI = 45; }, true,
         IVIDEO_IDR_FRAME},
    };
    int64_t last = 0;
    for (const auto &r : rows) {
        // Changes build up in f.dyn, so each row applies on top of the earlier ones. The QP-floor
        // row sets forceFrame to -1 so the forced IDR is not requested again; its IDR comes from
        // the reopen.
        r.change(f.dyn);
        ASSERT_EQ(VIDENC1_control(f.enc, XDM_SETPARAMS, &f.dyn, nullptr), VIDENC1_EOK) << r.what;
        int type = -1;
        // One picture when an IDR is expected, otherwise 10. The type recorded is that of the
        // first picture after the change.
        last = average(r.first_type == IVIDEO_IDR_FRAME ? 1 : 10, &type);
        EXPECT_EQ(type, r.first_type) << r.what;
        EXPECT_EQ(VIDENC1_openCount(f.enc), opens + (r.reopens ? 1 : 0)) << r.what;
        opens = VIDENC1_openCount(f.enc);
    }
    last = average(30, nullptr);
    // After the floor of 45, the mean unit size must be less than a third of the mean before any
    // change.
    EXPECT_LT(last * 3, before) << "QP floor of 45 not used: " << last << " vs " << before;
}

// A new picture size reopens the encoder; the next picture is an IDR with
// fresh headers of the new size.
TEST(H264Encoder, SizeChangeReopensWithIdr)
{
    EncoderFixture f;
    ASSERT_TRUE(f.open(kCases[0], 2000000));
    std::vector<uint8_t> out(1 << 20);
    VIDENC1_OutArgs oa{};
    // Five pictures after the opening IDR, so the last one must be a P picture.
    for (int n = 0; n < 5; n++)
        ASSERT_EQ(f.encode(n, 720, 480, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
    EXPECT_EQ(oa.encodedFrameType, IVIDEO_P_FRAME);
    f.dyn.inputWidth = 352, f.dyn.inputHeight = 240, f.dyn.captureWidth = 352;
    ASSERT_EQ(VIDENC1_control(f.enc, XDM_SETPARAMS, &f.dyn, nullptr), VIDENC1_EOK);
    // The fixture's pitch must follow the new capture width, because encode draws at f.pitch and
    // computes the plane sizes from it.
    f.pitch = 352;
    ASSERT_EQ(f.encode(5, 352, 240, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
    EXPECT_EQ(oa.encodedFrameType, IVIDEO_IDR_FRAME);
    // The first open plus the reopen for the new size.
    EXPECT_EQ(VIDENC1_openCount(f.enc), 2);

    // XDM_RESET also restarts with an IDR.
    ASSERT_EQ(f.encode(6, 352, 240, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
    EXPECT_EQ(oa.encodedFrameType, IVIDEO_P_FRAME);
    // XDM_RESET restarts with an IDR. The open count is not checked here.
    ASSERT_EQ(VIDENC1_control(f.enc, XDM_RESET, nullptr, nullptr), VIDENC1_EOK);
    ASSERT_EQ(f.encode(7, 352, 240, out.data(), (int)out.size(), &oa), VIDENC1_EOK);
    EXPECT_EQ(oa.encodedFrameType, IVIDEO_IDR_FRAME);
}

// An output buffer too small for the picture: an error, and not one byte
// written past the buffer's end.
TEST(H264Encoder, NeverWritesPastTheOutputBuffer)
{
    EncoderFixture f;
    ASSERT_TRUE(f.open(kCases[0], 3500000));
    const int cap = 2000;
    // 64 guard bytes follow the 2000 bytes given to the encoder.
    std::vector<uint8_t> out(cap + 64, 0xA5);
    VIDENC1_OutArgs oa{};
    EXPECT_EQ(f.encode(10, 720, 480, out.data(), cap, &oa), VIDENC1_EFAIL);
    EXPECT_EQ(oa.bytesGenerated, 0);
    EXPECT_NE(oa.extendedError, 0);
    for (int i = cap; i < cap + 64; i++)
        ASSERT_EQ(out[i], 0xA5) << "byte " << i;
    // The encoder recovers with an IDR once the buffer is large enough.
    std::vector<uint8_t> big(1 << 20);
    ASSERT_EQ(f.encode(11, 720, 480, big.data(), (int)big.size(), &oa), VIDENC1_EOK);
    // The next picture after the failure must be an IDR.
    EXPECT_EQ(oa.encodedFrameType, IVIDEO_IDR_FRAME);
}

TEST(H264Encoder, RefusesBadParametersAndInputs)
{
    Engine_Error ec = Engine_EOK;
    // "encode" is the only engine name that opens; any other fails and sets ec to
    // Engine_ENOTFOUND.
    EXPECT_EQ(Engine_open("decode", nullptr, &ec), nullptr);
    EXPECT_EQ(ec, Engine_ENOTFOUND);
    Engine_Handle e = Engine_open("encode", nullptr, &ec);
    ASSERT_NE(e, nullptr);
    for (const char *alg : {"h264enc", "mpeg4enc", "jpegenc", "h264dec", "mpeg4dec", "jpegdec",
                            "aacenc", "aacdec", "g711enc", "g711dec", "dei", "iprun"})
        EXPECT_TRUE(Engine_hasAlgorithm(e, alg)) << alg;
    EXPECT_FALSE(Engine_hasAlgorithm(e, "vc1enc"));

    // The engine lists mpeg4enc, but VIDENC1_create refuses it.
    EXPECT_EQ(VIDENC1_create(e, "mpeg4enc", nullptr), nullptr);
    EXPECT_EQ(VIDENC1_create(nullptr, "h264enc", nullptr), nullptr);
    VIDENC1_Params bad = VIDENC1_PARAMS_DEFAULT;
    // A profile outside those the encoder accepts makes create fail.
    bad.profileIdc = 88;
    EXPECT_EQ(VIDENC1_create(e, "h264enc", &bad), nullptr);

    VIDENC1_Params p = VIDENC1_PARAMS_DEFAULT;
    p.maxWidth = 800, p.maxHeight = 600;
    VIDENC1_Handle h = VIDENC1_create(e, "h264enc", &p);
    ASSERT_NE(h, nullptr);
    struct {
        const char *what;
        int w, hgt, pitch;
    } rows[] = {
        {"wider than the instance", 816, 480, 832},
        {"taller than the instance", 720, 608, 736},
        {"odd width", 721, 480, 736},
        {"line shorter than the picture", 720, 480, 640},
        {"empty", 0, 0, 0},
    };
    for (const auto &r : rows) {
        VIDENC1_DynamicParams d = VIDENC1_DYNAMICPARAMS_DEFAULT;
        d.inputWidth = r.w, d.inputHeight = r.hgt, d.captureWidth = r.pitch;
        VIDENC1_Status st{};
        // Each bad geometry must be refused at SETPARAMS with extendedError set in the status.
        EXPECT_NE(VIDENC1_control(h, XDM_SETPARAMS, &d, &st), VIDENC1_EOK) << r.what;
        EXPECT_NE(st.extendedError, 0) << r.what;
    }
    // Input planes smaller than the picture are refused, not read past.
    VIDENC1_DynamicParams d = VIDENC1_DYNAMICPARAMS_DEFAULT;
    ASSERT_EQ(VIDENC1_control(h, XDM_SETPARAMS, &d, nullptr), VIDENC1_EOK);
    // Both planes point at one 72000-byte buffer. Process must refuse by checking bufSizes instead
    // of reading a full picture.
    std::vector<uint8_t> y(720 * 100), out(1 << 16);
    XDM_BufDesc in{}, o{};
    in.numBufs = 2;
    in.bufs[0] = y.data(), in.bufSizes[0] = (int)y.size();
    in.bufs[1] = y.data(), in.bufSizes[1] = (int)y.size();
    o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = (int)out.size();
    VIDENC1_OutArgs oa{};
    EXPECT_EQ(VIDENC1_process(h, &in, &o, nullptr, &oa), VIDENC1_EFAIL);
    VIDENC1_delete(h);
    Engine_close(e);
}

// ---- Annex-B clean-up --------------------------------------------------------

TEST(AnnexB, Normalise)
{
    // The remembered SPS and PPS, inserted in front of an IDR that arrives without its own
    // headers.
    const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1E};
    const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C};
    // Worked rows: two 3-byte start codes grow 10 bytes to 12. An IDR without headers becomes 4+4
    // SPS, 4+3 PPS and 4+2 slice, 21 bytes in all, with idr set to 1. The one-byte-short row needs
    // 6 bytes but is given 5.
    struct Row {
        const char *what;
        std::vector<uint8_t> in;
        int cap;
        std::vector<uint8_t> want; // empty: -1
        int idr;
    } rows[] = {
        {"3-byte start codes become 4-byte",
         {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x01, 0x22},
         64,
         {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x01, 0x22},
         0},
        {"SEI and AUD dropped, trailing zeros are not payload",
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x11, 0, 0, 0, 1, 0x41, 0x9A, 0},
         64,
         {0, 0, 0, 1, 0x41, 0x9A},
         0},
        {"IDR without headers gets the remembered SPS and PPS",
         {0, 0, 1, 0x65, 0x88},
         64,
         {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0, 0, 0, 1, 0x65, 0x88},
         1},
        {"IDR with its own headers is left alone",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
         64,
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
         1},
        {"no start code at all", {0x41, 0x9A, 0x12}, 64, {}, 0},
        {"only a start code", {0, 0, 1}, 64, {}, 0},
        {"destination one byte short", {0, 0, 1, 0x41, 0x9A}, 5, {}, 0},
        {"only SEI", {0, 0, 1, 0x06, 0x05}, 64, {}, 0},
    };
    for (const Row &r : rows) {
        // Eight 0xA5 guard bytes follow each row's capacity. They are checked for failed rows too.
        std::vector<uint8_t> dst((size_t)r.cap + 8, 0xA5);
        int idr = -1;
        int n = h264_annexb_normalise(r.in.data(), (int)r.in.size(), dst.data(), r.cap, sps.data(),
                                      (int)sps.size(), pps.data(), (int)pps.size(), &idr);
        if (r.want.empty()) {
            EXPECT_EQ(n, -1) << r.what;
        } else {
            ASSERT_EQ(n, (int)r.want.size()) << r.what;
            EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + n), r.want) << r.what;
            EXPECT_EQ(idr, r.idr) << r.what;
        }
        for (int i = r.cap; i < r.cap + 8; i++)
            ASSERT_EQ(dst[i], 0xA5) << r.what;
    }
    // An IDR without headers and none remembered is not decodable: refused.
    const uint8_t idr_only[] = {0, 0, 1, 0x65, 0x88};
    uint8_t dst[64];
    // With no remembered headers and a null idr pointer, an IDR alone yields -1.
    EXPECT_EQ(h264_annexb_normalise(idr_only, 5, dst, 64, nullptr, 0, nullptr, 0, nullptr), -1);
}

// ---- JPEG ------------------------------------------------------------------

struct Decoded {
    int width = 0, height = 0;
    bool ok = false;
};

// Sends one packet and receives one frame. ok is set only if both succeed, and each call creates
// and frees its own context.
Decoded decode_jpeg(const uint8_t *data, int n)
{
    Decoded d;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // av_new_packet allocates n bytes plus libavcodec's zeroed padding, so the decoder may read
    // past the JPEG data safely.
    if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, n) == 0) {
        memcpy(pkt->data, data, (size_t)n);
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            d.ok = true;
            d.width = frame->width;
            d.height = frame->height;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

// Tests assign enc after construction. The destructor deletes that instance and then closes the
// engine.
class JpegFixture {
public:
    JpegFixture() { engine = Engine_open("encode", nullptr, nullptr); }
    ~JpegFixture()
    {
        IMGENC1_delete(enc);
        Engine_close(engine);
    }
    Engine_Handle engine;
    IMGENC1_Handle enc = nullptr;
};

TEST(JpegEncoder, EncodesEveryLayoutAndRotation)
{
    // Rotations of 90 and 270 swap the output size: 352×240 at 90 becomes 240×352.
    struct Row {
        int chroma, width, height, rotation, want_w, want_h;
    } rows[] = {
        {XDM_YUV_420SP, 720, 480, 0, 720, 480},   {XDM_YUV_422ILE, 720, 576, 0, 720, 576},
        {XDM_YUV_420SP, 352, 240, 90, 240, 352},  {XDM_YUV_422ILE, 352, 288, 180, 352, 288},
        {XDM_YUV_422ILE, 320, 240, 270, 240, 320},
    };
    JpegFixture f;
    IMGENC1_Params p = IMGENC1_PARAMS_DEFAULT;
    p.maxWidth = 800, p.maxHeight = 600;
    f.enc = IMGENC1_create(f.engine, "jpegenc", &p);
    ASSERT_NE(f.enc, nullptr);
    for (const Row &r : rows) {
        bool uyvy = r.chroma == XDM_YUV_422ILE;
        // The line in bytes rounded up to 32: UYVY 720 gives 1440, UYVY 320 gives 640, NV12 352
        // gives 352.
        int pitch = (r.width * (uyvy ? 2 : 1) + 31) / 32 * 32;
        std::vector<uint8_t> pic((size_t)pitch * r.height * (uyvy ? 1 : 2));
        if (uyvy)
            synth_draw_uyvy(pic.data(), r.width, r.height, pitch, 42, false);
        else
            synth_draw_nv12(pic.data(), r.width, r.height, pitch, 42, false);
        IMGENC1_DynamicParams d = IMGENC1_DYNAMICPARAMS_DEFAULT;
        d.inputChromaFormat = r.chroma, d.inputWidth = r.width, d.inputHeight = r.height;
        d.captureWidth = pitch, d.qValue = 90, d.rotation = r.rotation;
        ASSERT_EQ(IMGENC1_control(f.enc, XDM_SETPARAMS, &d, nullptr), IMGENC1_EOK);
        XDM_BufDesc in{}, o{};
        in.numBufs = uyvy ? 1 : 2;
        in.bufs[0] = pic.data(), in.bufSizes[0] = pitch * r.height;
        in.bufs[1] = pic.data() + (size_t)pitch * r.height, in.bufSizes[1] = pitch * r.height / 2;
        std::vector<uint8_t> out(1 << 20);
        o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = (int)out.size();
        IMGENC1_OutArgs oa{};
        ASSERT_EQ(IMGENC1_process(f.enc, &in, &o, nullptr, &oa), IMGENC1_EOK);
        ASSERT_GT(oa.bytesGenerated, 4);
        // A JPEG must start with SOI (FF D8) and end with EOI (FF D9).
        EXPECT_EQ(out[0], 0xFF);
        EXPECT_EQ(out[1], 0xD8);
        EXPECT_EQ(out[oa.bytesGenerated - 2], 0xFF);
        EXPECT_EQ(out[oa.bytesGenerated - 1], 0xD9);
        Decoded dec = decode_jpeg(out.data(), oa.bytesGenerated);
        EXPECT_TRUE(dec.ok);
        EXPECT_EQ(dec.width, r.want_w) << r.width << "x" << r.height << " rot " << r.rotation;
        EXPECT_EQ(dec.height, r.want_h);
    }
}

// Lower quality gives smaller pictures (what the encoder thread's back-off
// relies on), and a picture too large for the buffer is refused with the size
// it needed, without a byte written past the buffer.
TEST(JpegEncoder, QualityAndOutputBound)
{
    JpegFixture f;
    f.enc = IMGENC1_create(f.engine, "jpegenc", nullptr);
    ASSERT_NE(f.enc, nullptr);
    const int pitch = 736;
    std::vector<uint8_t> pic((size_t)pitch * 480 * 3 / 2);
    synth_draw_nv12(pic.data(), 720, 480, pitch, 7, false);
    XDM_BufDesc in{};
    in.numBufs = 2;
    in.bufs[0] = pic.data(), in.bufSizes[0] = pitch * 480;
    in.bufs[1] = pic.data() + pitch * 480, in.bufSizes[1] = pitch * 240;
    auto encode = [&](int q, int cap, std::vector<uint8_t> &out, IMGENC1_OutArgs &oa) {
        IMGENC1_DynamicParams d = IMGENC1_DYNAMICPARAMS_DEFAULT;
        d.captureWidth = pitch, d.qValue = q;
        EXPECT_EQ(IMGENC1_control(f.enc, XDM_SETPARAMS, &d, nullptr), IMGENC1_EOK);
        out.assign((size_t)cap + 64, 0xA5);
        XDM_BufDesc o{};
        o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = cap;
        return IMGENC1_process(f.enc, &in, &o, nullptr, &oa);
    };
    std::vector<uint8_t> out;
    int last = 1 << 30;
    // Quality falls step by step, and each JPEG must be strictly smaller than the one before. last
    // starts at 1 << 30, so the first always passes.
    for (int q : {97, 75, 50, 20, 2}) {
        IMGENC1_OutArgs oa{};
        ASSERT_EQ(encode(q, 1 << 20, out, oa), IMGENC1_EOK) << q;
        EXPECT_LT(oa.bytesGenerated, last) << "quality " << q;
        last = oa.bytesGenerated;
    }
    IMGENC1_OutArgs oa{};
    EXPECT_EQ(encode(90, 4000, out, oa), IMGENC1_EFAIL);
    // On failure, bytesGenerated reports the size that was needed, which must exceed the 4000-byte
    // capacity.
    EXPECT_GT(oa.bytesGenerated, 4000);
    for (int i = 4000; i < 4064; i++)
        ASSERT_EQ(out[i], 0xA5);
}

} // namespace
