// FLV header, metadata, tags and the AVC conversion; real H.264 and AAC
// through the muxer must play in ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "container/flv.h"
#include "tests/support/ts_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads three big-endian bytes as one value, for example 01 02 03 gives 0x010203; the tag DataSize
// field and the low timestamp bytes use it.
uint32_t be24(const uint8_t *p) { return uint32_t(p[0] << 16 | p[1] << 8 | p[2]); }
// The first byte is cast to uint32_t before the 24-bit shift, because a promoted int byte of 0x80
// or more shifted by 24 would overflow.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// What the stream layer puts into the context for the FLV stream mode.
void stream_layer_setup(flv_ctx *c, bool audio)
{
    // Without audio these fields keep whatever the context held, so HeaderAndMetadata zeroes the
    // context first and they then read 0 in the metadata.
    if (audio) {
        c->audiocodecid = FLV_CODEC_AAC;
        c->audiodatarate = 200;
        c->audiosamplerate = 48000;
        c->audiosamplesize = 16;
        c->stereo = 1;
        // 1 is the value used for ordinary AAC frames; FfmpegPlaysOurFile sets 0 only for the tag
        // that carries the AudioSpecificConfig.
        c->aac_packet_type = 1;
    }
    c->videocodecid = FLV_CODEC_AVC;
    c->videodatarate = 2500000;
    c->width = 640;
    c->height = 480;
    // The metadata must give back exactly this double (29.97), because HeaderAndMetadata compares
    // the decoded value with EXPECT_EQ.
    c->framerate = 29.97;
}

// One parsed tag: the type byte, the full 32-bit timestamp rebuilt from the 24-bit field plus the
// extended byte, and the body without its 11-byte header or its trailing PreviousTagSize.
struct Tag {
    uint8_t type;
    uint32_t timestamp;
    Bytes body;
};

// Walks the tags after the file header, checking every PreviousTagSize.
std::vector<Tag> walk_tags(const Bytes &flv, size_t from, std::string &error)
{
    std::vector<Tag> tags;
    size_t at = from;
    while (at < flv.size()) {
        // 15 bytes is an 11-byte tag header plus a 4-byte PreviousTagSize, the smallest a tag with
        // an empty body takes; fewer left means the stream was cut.
        if (flv.size() - at < 15) {
            error = "cut tag at " + std::to_string(at);
            break;
        }
        uint32_t size = be24(&flv[at + 1]);
        // The header, the body and the trailer must all fit; for example size 5 at offset 13 needs
        // 13+11+5+4 = 33 bytes. Tags read before an error are still returned.
        if (at + 11 + size + 4 > flv.size()) {
            error = "tag past the end at " + std::to_string(at);
            break;
        }
        Tag t;
        t.type = flv[at];
        // Bytes 4 to 6 are the low 24 bits and byte 7 supplies the top 8 bits, so 0x01000000 reads
        // back correctly.
        t.timestamp = be24(&flv[at + 4]) | uint32_t(flv[at + 7]) << 24;
        t.body.assign(flv.begin() + long(at + 11), flv.begin() + long(at + 11 + size));
        // PreviousTagSize counts the header and the body (11+size) but not itself.
        if (be32(&flv[at + 11 + size]) != 11 + size) {
            error = "PreviousTagSize wrong at " + std::to_string(at);
            break;
        }
        tags.push_back(t);
        at += 11 + size + 4;
    }
    return tags;
}

struct FlvFixture : ::testing::Test {
    flv_ctx *ctx = nullptr;
    // ASSERT inside SetUp ends the test before the body runs if creation fails; each test gets a
    // fresh context.
    void SetUp() override { ctx = flv_create(); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { flv_delete(ctx); }
};

TEST_F(FlvFixture, HeaderAndMetadata)
{
    struct Case {
        bool audio;
        uint8_t flags;
    } cases[] = {{true, 0x05}, {false, 0x01}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.audio);
        // The context is zeroed so the video-only case inherits no audio fields from the case
        // before it.
        memset(ctx, 0, sizeof *ctx);
        stream_layer_setup(ctx, c.audio);
        Bytes out(1024);
        size_t n = flv_write_header(ctx, out.data(), out.size());
        // Anything past the 13-byte file header must be the metadata tag.
        ASSERT_GT(n, 13u);
        out.resize(n);
        // A 9-byte header (signature, version 1, flags, header length 9) followed by a zero
        // PreviousTagSize; the flags byte differs only by whether audio is set.
        const Bytes head = {'F', 'L', 'V', 1, c.flags, 0, 0, 0, 9, 0, 0, 0, 0};
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), head);
        std::string error;
        std::vector<Tag> tags = walk_tags(out, 13, error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(tags.size(), 1u);
        EXPECT_EQ(tags[0].type, FLV_TAG_SCRIPT);
        EXPECT_EQ(tags[0].timestamp, 0u);

        // AMF0: "onMetaData", then an ECMA array of 11 in the fixed order.
        const Bytes &b = tags[0].body;
        // AMF0 string marker 2, then a 2-byte length of 10, then the name.
        ASSERT_EQ(Bytes(b.begin(), b.begin() + 13), (Bytes{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}));
        // Marker 8 opens an ECMA array, and the next four bytes hold its entry count, 11.
        ASSERT_EQ(b[13], 8);
        EXPECT_EQ(be32(&b[14]), 11u);
        const char *keys[] = {"width", "height", "videodatarate", "framerate", "videocodecid",
                              "audiodatarate", "audiosamplerate", "audiosamplesize", "stereo",
                              "audiocodecid", "duration"};
        // videocodecid must decode as 7 and audiocodecid as 10, the values the setup stores
        // through FLV_CODEC_AVC and FLV_CODEC_AAC; duration is expected as -1 in both cases.
        double values[] = {640, 480, 2500000, 29.97, 7, c.audio ? 200.0 : 0.0, c.audio ? 48000.0 : 0.0,
                           c.audio ? 16.0 : 0.0, c.audio ? 1.0 : 0.0, c.audio ? 10.0 : 0.0, -1.0};
        // 18 is the 13 bytes of the name, plus the array marker, plus the 4-byte count.
        size_t at = 18;
        for (size_t k = 0; k < 11; k++) {
            SCOPED_TRACE(keys[k]);
            size_t len = size_t(b[at] << 8 | b[at + 1]);
            ASSERT_EQ(std::string(b.begin() + long(at + 2), b.begin() + long(at + 2 + len)), keys[k]);
            at += 2 + len;
            // stereo is an AMF boolean: marker 1 and a single byte, not a number.
            if (std::string(keys[k]) == "stereo") {
                EXPECT_EQ(b[at], 1);
                EXPECT_EQ(b[at + 1], c.audio ? 1 : 0);
                at += 2;
                continue;
            }
            // The other values take marker 0 and an 8-byte big-endian IEEE double, which is
            // rebuilt here and copied bit for bit into a host double.
            ASSERT_EQ(b[at], 0);
            uint64_t bits = uint64_t(be32(&b[at + 1])) << 32 | be32(&b[at + 5]);
            double v;
            memcpy(&v, &bits, sizeof v);
            EXPECT_EQ(v, values[k]);
            at += 9;
        }
        // The array ends with an empty key (0,0) and the object-end marker 9.
        EXPECT_EQ(Bytes(b.begin() + long(at), b.end()), (Bytes{0, 0, 9}));
    }
}

TEST_F(FlvFixture, AudioFlagsByte)
{
    // The expected flags pack codec<<4, a rate code<<2, 16-bit size<<1 and stereo. For AAC the
    // result is 0xAF whatever the inputs. For codec 2, 44000 gives code 3, 22000 gives 2 and 11000
    // gives 1, so 22000/8-bit/stereo gives 0x20|0x08|0|1 = 0x29.
    struct Case {
        uint32_t codec;
        double rate;
        uint32_t size, stereo;
        uint8_t flags;
    } cases[] = {
        {10, 48000, 16, 1, 0xAF},
        {10, 0, 8, 0, 0xAF},
        {2, 44000, 16, 1, 0x2F},
        {2, 22000, 8, 1, 0x29},
        {2, 11000, 16, 0, 0x26},
        {3, 44100, 16, 1, 0x33},   // rates other than the three listed have code 0
    };
    for (const Case &c : cases) {
        memset(ctx, 0, sizeof *ctx);
        ctx->audiocodecid = c.codec;
        ctx->audiosamplerate = c.rate;
        ctx->audiosamplesize = c.size;
        ctx->stereo = c.stereo;
        Bytes out(1024);
        // The header write is what fills audio_flags, so it must come before any audio tag.
        ASSERT_GT(flv_write_header(ctx, out.data(), out.size()), 0u);
        EXPECT_EQ(ctx->audio_flags, c.flags) << c.codec << " " << c.rate;
        Bytes frame = {1, 2, 3};
        size_t n = flv_write_tag(ctx, FLV_TAG_AUDIO, out.data(), out.size(), frame.data(), frame.size());
        // AAC tags carry an extra packet-type byte after the flags, so an AAC tag is 11+2+3+4 = 20
        // bytes and the others are 19.
        size_t body = c.codec == 10 ? 2 : 1;
        ASSERT_EQ(n, 11 + body + 3 + 4);
        EXPECT_EQ(out[11], c.flags);
    }
}

TEST_F(FlvFixture, VideoTagsCarryLengthPrefixedUnitsAndTheirFrameType)
{
    stream_layer_setup(ctx, false);
    ctx->avc_packet_type = 1;
    struct Case {
        const char *name;
        Bytes frame;
        uint8_t frame_type;
        Bytes payload;
    } cases[] = {
        {"IDR with four-byte start code", {0, 0, 0, 1, 0x65, 0xAA, 0xBB}, 1, {0, 0, 0, 3, 0x65, 0xAA, 0xBB}},
        {"inter frame", {0, 0, 0, 1, 0x41, 0x9A}, 2, {0, 0, 0, 2, 0x41, 0x9A}},
        {"every start code becomes a length",
         {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x65, 0x99, 0x77},
         1,
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 3, 0x65, 0x99, 0x77}},
        {"three-byte start code first", {0, 0, 1, 0x41, 0x11, 0, 0, 1, 0x41, 0x22}, 2,
         {0, 0, 0, 2, 0x41, 0x11, 0, 0, 0, 2, 0x41, 0x22}},
        {"no start code: copied unchanged", {0, 0, 0, 5, 0x65, 1, 2, 3, 4}, 1, {0, 0, 0, 5, 0x65, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256);
        size_t n = flv_write_tag(ctx, FLV_TAG_VIDEO, out.data(), out.size(), c.frame.data(), c.frame.size());
        out.resize(n);
        std::string error;
        auto tags = walk_tags(out, 0, error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(tags.size(), 1u);
        const Bytes &b = tags[0].body;
        // The high nibble is the frame type (1 for key, 2 for inter) and the low nibble is 7. The
        // SEI-first case still expects 1, so the frame type is not decided by the first unit
        // alone.
        EXPECT_EQ(b[0], uint8_t(c.frame_type << 4 | 7));
        EXPECT_EQ(b[1], 1);
        // The body prefix is 5 bytes: flags, packet type and a 3-byte composition time. After it,
        // every start code, three-byte or four-byte, is replaced by a 4-byte length of the unit
        // that follows it.
        EXPECT_EQ(Bytes(b.begin() + 5, b.end()), c.payload);
    }
}

TEST_F(FlvFixture, TimestampsUseTheExtendedByte)
{
    stream_layer_setup(ctx, true);
    ctx->avc_packet_type = 1;
    // The values straddle 24 bits: 0xFFFFFF still fits the low field, 0x01000000 needs the
    // extended byte, and 0xFEDCBA98 uses all four bytes.
    for (uint32_t ms : {0u, 33u, 0x00FFFFFFu, 0x01000000u, 0xFEDCBA98u}) {
        ctx->video_timestamp = ms;
        // The audio time differs from the video time, so each tag type is shown to read its own
        // field.
        ctx->audio_timestamp = ms ^ 0x5A5A5A;
        Bytes frame = {0, 0, 0, 1, 0x41, 1}, out(64);
        ASSERT_GT(flv_write_tag(ctx, FLV_TAG_VIDEO, out.data(), out.size(), frame.data(), frame.size()), 0u);
        EXPECT_EQ(be24(&out[4]) | uint32_t(out[7]) << 24, ms);
        ASSERT_GT(flv_write_tag(ctx, FLV_TAG_AUDIO, out.data(), out.size(), frame.data(), frame.size()), 0u);
        EXPECT_EQ(be24(&out[4]) | uint32_t(out[7]) << 24, ms ^ 0x5A5A5A);
    }
}

TEST_F(FlvFixture, SequenceHeaderComesFromTheParameterSets)
{
    stream_layer_setup(ctx, false);
    Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0xDA, 0x01, 0x40};   // Main profile, level 3.1
    Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &p : parts) {
            all.insert(all.end(), {0, 0, 0, 1});
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    // A 300-byte SPS whose type byte is still valid, so only its length can cause the refusal.
    Bytes big_sps(300, 0x11);
    big_sps[0] = 0x67;
    struct Case {
        const char *name;
        Bytes frame;
        bool ok;
    } cases[] = {
        {"SPS PPS IDR", join({sps, pps}), true},
        {"delimiter first", join({{0x09, 0x10}, sps, pps}), true},
        {"no PPS", join({sps}), false},
        {"SPS too large for the record", join({big_sps, pps}), false},
        {"starts with a slice", Bytes(slice), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = c.frame;
        // The slice is appended to every case, so a success can be checked by data having advanced
        // exactly to it.
        frame.insert(frame.end(), slice.begin(), slice.end());
        const uint8_t *data = frame.data();
        size_t length = frame.size();
        Bytes out(512, 0xEE);
        size_t n = flv_write_avc_header(ctx, out.data(), out.size(), &data, &length);
        // On refusal the function returns 0 and leaves both in-out arguments as they were.
        if (!c.ok) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(data, frame.data()) << "frame left as it was";
            EXPECT_EQ(length, frame.size());
            continue;
        }
        ASSERT_GT(n, 0u);
        EXPECT_EQ(Bytes(data, data + length), slice) << "advanced to the slice";
        out.resize(n);
        std::string error;
        auto tags = walk_tags(out, 0, error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(tags.size(), 1u);
        // 0x17 is key frame 1 with codec 7, as in the video tag test, followed by packet type 0
        // and a zero composition time. The record then copies SPS bytes 1 to 3 as profile,
        // compatibility and level, followed by one SPS and one PPS, each behind a 2-byte length.
        Bytes want = {0x17, 0, 0, 0, 0, 0x01, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0, uint8_t(sps.size())};
        want.insert(want.end(), sps.begin(), sps.end());
        want.insert(want.end(), {0x01, 0, uint8_t(pps.size())});
        want.insert(want.end(), pps.begin(), pps.end());
        EXPECT_EQ(tags[0].body, want);
    }
}

TEST_F(FlvFixture, NothingIsWrittenPastTheRoomGiven)
{
    stream_layer_setup(ctx, true);
    ctx->avc_packet_type = 1;
    Bytes frame(1000, 0x42);
    frame[0] = 0; frame[1] = 0; frame[2] = 1; frame[3] = 0x65;
    Bytes probe(4096);
    size_t need = flv_write_tag(ctx, FLV_TAG_VIDEO, probe.data(), probe.size(), frame.data(), frame.size());
    // 11 header + 5 body prefix + 4-byte length + 997 unit bytes (1000 minus the 3-byte start
    // code) + 4 trailer = 1021.
    ASSERT_EQ(need, 11 + 5 + 4 + 997 + 4);
    EXPECT_LE(need, flv_max_tag_size(frame.size()));
    Bytes out(need + 16, 0xEE);
    // One byte short returns 0, and the loop below checks that no byte at or beyond the room given
    // was touched.
    EXPECT_EQ(flv_write_tag(ctx, FLV_TAG_VIDEO, out.data(), need - 1, frame.data(), frame.size()), 0u);
    for (size_t i = need - 1; i < out.size(); i++)
        ASSERT_EQ(out[i], 0xEE);
    size_t header_need = flv_write_header(ctx, probe.data(), probe.size());
    EXPECT_EQ(flv_write_header(ctx, out.data(), header_need - 1), 0u);
    // Tag type 18 is refused by flv_write_tag, and so is a null buffer below.
    EXPECT_EQ(flv_write_tag(ctx, 18, out.data(), out.size(), frame.data(), frame.size()), 0u);
    EXPECT_EQ(flv_write_tag(ctx, FLV_TAG_VIDEO, nullptr, 100, frame.data(), frame.size()), 0u);
}

// The stream layer's sequence over real media: header, AAC sequence header,
// then per video frame (with the AVC sequence header on keyframes) the audio
// up to its time.
TEST(FlvMedia, FfmpegPlaysOurFile)
{
    std::string dir = ts_test_dir("flv_media");
    TsTestMedia m = ts_make_media(dir, 3.0);
    ASSERT_GE(m.video.size(), 80u);
    flv_ctx *ctx = flv_create();
    stream_layer_setup(ctx, true);
    // A 1 MiB scratch buffer is reused for each video frame and appended to flv after each one.
    Bytes flv, buf(1 << 20);
    size_t n = flv_write_header(ctx, buf.data(), buf.size());
    const uint8_t asc[2] = {0x11, 0x90};                     // AAC LC, 48 kHz, stereo
    // Packet type 0 marks the configuration tag only; every later audio tag goes out with 1.
    ctx->aac_packet_type = 0;
    n += flv_write_tag(ctx, FLV_TAG_AUDIO, buf.data() + n, buf.size() - n, asc, 2);
    ctx->aac_packet_type = 1;
    flv.insert(flv.end(), buf.begin(), buf.begin() + long(n));
    size_t a = 0;
    for (size_t i = 0; i < m.video.size(); i++) {
        n = 0;
        const uint8_t *data = m.video[i].data();
        size_t length = m.video[i].size();
        // Frames are 3000 ticks apart at 90 kHz, so frame 3 is stamped 9000/90 = 100 ms.
        ctx->video_timestamp = uint32_t(i * 3000 / 90);
        if (m.keyframe[i]) {
            ctx->avc_packet_type = 0;
            // On a key frame, data and length move past the parameter sets, so the video tag after
            // it carries only what follows them.
            size_t h = flv_write_avc_header(ctx, buf.data() + n, buf.size() - n, &data, &length);
            ASSERT_GT(h, 0u) << "frame " << i;
            n += h;
        }
        ctx->avc_packet_type = 1;
        n += flv_write_tag(ctx, FLV_TAG_VIDEO, buf.data() + n, buf.size() - n, data, length);
        // Audio frame a starts at a*1920 ticks and is written once it is no later than the video
        // frame. For i=1 (3000 ticks), frames 0 and 1 go out (0 and 1920 ticks), while frame 2 at
        // 3840 waits for the next video frame.
        while (a < m.audio.size() && a * 1920 <= i * 3000) {
            ctx->audio_timestamp = uint32_t(a * 1920 / 90);
            const ByteVec &f = m.audio[a++];
            size_t hdr = (f[1] & 1) ? 7 : 9;                 // ADTS header without / with CRC
            n += flv_write_tag(ctx, FLV_TAG_AUDIO, buf.data() + n, buf.size() - n, f.data() + hdr, f.size() - hdr);
        }
        flv.insert(flv.end(), buf.begin(), buf.begin() + long(n));
    }
    flv_delete(ctx);

    std::string error;
    auto tags = walk_tags(flv, 13, error);
    ASSERT_EQ(error, "");
    size_t keys = 0, inter = 0;
    // Only tags with packet type 1 are counted, which leaves out the sequence headers, and each
    // one is split by its frame-type nibble.
    for (const Tag &t : tags)
        if (t.type == FLV_TAG_VIDEO && t.body[1] == 1)
            (t.body[0] >> 4) == 1 ? keys++ : inter++;
    EXPECT_EQ(keys + inter, m.video.size());
    EXPECT_EQ(keys, size_t(std::count(m.keyframe.begin(), m.keyframe.end(), true)));

    std::string path = dir + "/out.flv";
    ASSERT_TRUE(ts_write_file(path, flv));
    std::string out;
    ASSERT_EQ(ts_run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                     "-of default=noprint_wrappers=1 " + path, &out), 0) << out;
    for (const char *want : {"codec_name=h264\n", "width=320\n", "height=240\n", "codec_name=aac\n",
                             "sample_rate=48000\n", "channels=2\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " not in\n" << out;
    out.clear();
    // The whole file is decoded to the null muxer, and both a zero exit code and silence at the
    // error level are required.
    EXPECT_EQ(ts_run("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0);
    EXPECT_EQ(out, "") << "ffmpeg complained";
    out.clear();
    ts_run("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
           "-of default=noprint_wrappers=1 " + path, &out);
    EXPECT_EQ(out, "nb_read_frames=" + std::to_string(m.video.size()) + "\n");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir, ec);
}

} // namespace
