// StreamDeviceSource over real stream queues: what each transport type
// delivers, that every source of one stream gets every frame, that no
// delivery waits, and that a closed source leaves the stream clean.
#include "tests/streaming/source_fixture.h"

#include <atomic>
#include <thread>

#include "core/board.h"
#include "core/hw.h"
#include "media/stream_muxer.h"
#include "platform/audio_codec.h"
#include "core/params.h"
#include "streaming/rtp.h"
#include "streaming/stream_device_source.h"

namespace {

const Bytes kSPS = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPPS = {0x68, 0xce, 0x38, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x03};

Bytes annexb(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

int64_t us_between(struct timeval a, struct timeval b)
{
    return ((int64_t)b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

struct SourceTest : ::testing::Test {
    LiveLoop loop;
    void TearDown() override { EXPECT_EQ(StreamDeviceSource::referenceCount(VIDEO_STREAM1), 0); }
};

TEST_F(SourceTest, H264EntryBecomesOneNalUnitPerFrameWithoutStartCodes)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(src, nullptr);
    Puller p(src, loop);
    publish_bytes(s, annexb({kSPS, kPPS, kIDR}), 9000);
    publish_bytes(s, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2}, 10000, STREAM_FLAG_STILL); // a snapshot: passed over
    publish_bytes(s, annexb({kSlice}), 12003, 0);
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(p.pull()) << i;
    ASSERT_EQ(p.frames.size(), 4u);
    EXPECT_EQ(p.frames[0].bytes, kSPS);
    EXPECT_EQ(p.frames[1].bytes, kPPS);
    EXPECT_EQ(p.frames[2].bytes, kIDR);
    EXPECT_EQ(p.frames[3].bytes, kSlice);
    // One entry, one time; the next entry 3003 ticks (33.4 ms) later.
    EXPECT_EQ(us_between(p.frames[0].pt, p.frames[2].pt), 0);
    EXPECT_NEAR(us_between(p.frames[2].pt, p.frames[3].pt), 33367, 1);
    EXPECT_FALSE(p.pull(50)); // nothing more, and no wait
    Medium::close(src);
}

TEST_F(SourceTest, H264UnitLargerThanTheBufferIsTruncatedAndTheRestFollows)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(src, nullptr);
    Puller p(src, loop, 100);
    Bytes big(250, 0x11);
    big[0] = 0x65;
    publish_bytes(s, annexb({big}), 1000);
    ASSERT_TRUE(p.pull());
    ASSERT_TRUE(p.pull());
    ASSERT_TRUE(p.pull());
    EXPECT_EQ(p.frames[0].bytes.size(), 100u);
    EXPECT_EQ(p.frames[0].truncated, 150u);
    EXPECT_EQ(p.frames[1].bytes.size(), 100u);
    EXPECT_EQ(p.frames[2].bytes.size(), 50u);
    Bytes joined;
    for (auto &f : p.frames)
        joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(joined, big); // nothing lost
    Medium::close(src);
}

TEST_F(SourceTest, NonH264DataClosesTheSource)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(src, nullptr);
    Puller p(src, loop);
    publish_bytes(s, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, 1000); // a JPEG picture, not a still
    EXPECT_FALSE(p.pull());
    EXPECT_TRUE(p.closed);
    Medium::close(src);
}

TEST_F(SourceTest, EverySourceOfOneStreamGetsEveryFrame)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    StreamDeviceSource *a = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    StreamDeviceSource *b = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(StreamDeviceSource::referenceCount(VIDEO_STREAM1), 2);
    Puller pa(a, loop), pb(b, loop);
    for (uint32_t i = 0; i < 3; i++) {
        Bytes slice = kSlice;
        slice.push_back((uint8_t)i);
        publish_bytes(s, annexb({slice}), 1000 + 3003 * i, i == 0 ? STREAM_FLAG_KEYFRAME : 0);
        ASSERT_TRUE(pa.pull()) << i;
        ASSERT_TRUE(pb.pull()) << i;
        EXPECT_EQ(pa.frames.back().bytes, slice);
        EXPECT_EQ(pb.frames.back().bytes, slice);
    }
    // Closing one leaves the other served.
    Medium::close(a);
    publish_bytes(s, annexb({kSlice}), 20000, 0);
    EXPECT_TRUE(pb.pull());
    Medium::close(b);
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
}

TEST_F(SourceTest, FramesPublishedFromAnotherThreadAllArrive)
{
    // The producer runs in its own thread as the encoders do; the trigger
    // is the only thing it touches.
    TestStream s(VIDEO_STREAM1, 1 << 20, 512);
    StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(src, nullptr);
    Puller p(src, loop);
    const int kFrames = 300;
    std::thread producer([&] {
        for (int i = 0; i < kFrames; i++) {
            Bytes slice = {0x41, (uint8_t)(i >> 8), (uint8_t)i, 0x7f};
            // Timestamps 100 ticks apart: however far the puller falls
            // behind, it stays within a second of the newest.
            publish_bytes(s, annexb({slice}), 1000 + 100u * (uint32_t)i, i == 0 ? STREAM_FLAG_KEYFRAME : 0);
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while ((int)p.frames.size() < kFrames && p.pull(2000)) {
    }
    producer.join();
    ASSERT_EQ((int)p.frames.size(), kFrames);
    for (int i = 0; i < kFrames; i++)
        EXPECT_EQ(p.frames[i].bytes[2], (uint8_t)i) << i;
    Medium::close(src);
}

// A source more than a second (of capture time) behind the newest picture
// goes on at the next keyframe; keyframes themselves always go out, and a
// source that keeps up loses nothing.
TEST_F(SourceTest, H264SourceFallenBehindGoesOnAtTheNextKeyframe)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 128);
    StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
    ASSERT_NE(src, nullptr);
    Puller p(src, loop);
    // 3.5 s of pictures, a keyframe every second, all waiting at once.
    const uint32_t kStep = 3000;
    const int kPictures = 105, kGop = 30;
    for (int i = 0; i < kPictures; i++) {
        Bytes unit = i % kGop == 0 ? kIDR : kSlice;
        unit.push_back((uint8_t)i);
        publish_bytes(s, annexb({unit}), 90000 + kStep * (uint32_t)i, i % kGop == 0 ? STREAM_FLAG_KEYFRAME : 0);
    }
    while (p.pull(200)) {
    }
    std::vector<int> got;
    for (auto const &f : p.frames)
        got.push_back(f.bytes.back());
    // Keyframes 0, 30 and 60 are each more than a second behind picture
    // 104, and so is what follows them; from keyframe 90 on the source is
    // within a second.
    std::vector<int> want = {0, 30, 60};
    for (int i = 90; i < kPictures; i++)
        want.push_back(i);
    EXPECT_EQ(got, want);
    Medium::close(src);
}

TEST_F(SourceTest, AudioFrames)
{
    TestStream aac(AAC_STREAM, 1 << 16, 16);
    TestStream pcm(PCM_STREAM, 1 << 16, 16);
    StreamDeviceSource *a = StreamDeviceSource::createNew(*loop.env, AAC_STREAM, StreamMode_Audio_AAC, rtp_audio_aac);
    StreamDeviceSource *l = StreamDeviceSource::createNew(*loop.env, PCM_STREAM, StreamMode_Audio_PCM, rtp_audio_pcm);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(l, nullptr);
    Puller pa(a, loop), pl(l, loop);

    uint8_t hdr[ADTS_HEADER_SIZE];
    adts_write_header(hdr, aac_sf_index(48000), 2, 3);
    Bytes adts(hdr, hdr + ADTS_HEADER_SIZE);
    adts.insert(adts.end(), {0x21, 0x10, 0x05});
    publish_bytes(aac, adts, 5000);
    publish_bytes(pcm, Bytes{0x34, 0x12, 0x78, 0x56}, 5000);
    ASSERT_TRUE(pa.pull());
    ASSERT_TRUE(pl.pull());
    EXPECT_EQ(pa.frames[0].bytes, (Bytes{0x21, 0x10, 0x05})); // raw AAC, as RFC 3640 carries it
    EXPECT_EQ(pl.frames[0].bytes, (Bytes{0x12, 0x34, 0x56, 0x78})); // network-order L16
    Medium::close(a);
    Medium::close(l);
}

// ---- MPEG-TS ----------------------------------------------------------------

// A stand-in TS muxer: each video frame's bytes (already transport packets
// in these tests) go out unchanged.
const StreamMuxerOps *copy_ts_muxer()
{
    static StreamMuxerOps ops;
    ops.name = "copy-ts";
    ops.mux_type = MUX_TS;
    ops.create = [](const StreamMuxParams *) -> void * { return new int(0); };
    ops.video = [](void *, const StreamMuxFrame *f, StreamMuxOutput *out) {
        if (out->capacity - out->length < f->length)
            return -1;
        memcpy(out->data + out->length, f->data, f->length);
        out->length += f->length;
        return 0;
    };
    ops.audio = [](void *, const StreamMuxFrame *, StreamMuxOutput *) { return 0; };
    ops.destroy = [](void *c) { delete static_cast<int *>(c); };
    return &ops;
}

Bytes ts_packets(unsigned count, uint8_t first_cc)
{
    Bytes out;
    for (unsigned i = 0; i < count; i++) {
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = (uint8_t)(0x10 | ((first_cc + i) & 0x0F));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(SourceTest, TransportStreamGoesOutInWholeSevenPacketPiecesAndKeepsTheRestUntilAKeyframe)
{
    const StreamMuxerOps *saved = stream_muxer_find(MUX_TS);
    stream_muxer_register(copy_ts_muxer());
    {
        TestStream s(VIDEO_STREAM1, 1 << 16, 16);
        StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_TS, rtp_transport);
        ASSERT_NE(src, nullptr);
        Puller p(src, loop);
        Bytes first = ts_packets(8, 0), second = ts_packets(6, 8), third = ts_packets(7, 14);
        publish_bytes(s, first, 90000);
        ASSERT_TRUE(p.pull());
        EXPECT_EQ(p.frames[0].bytes, Bytes(first.begin(), first.begin() + 1316));
        EXPECT_FALSE(p.pull(50)); // one packet left: kept, not sent short
        publish_bytes(s, second, 93003, 0);
        ASSERT_TRUE(p.pull());
        Bytes want(first.begin() + 1316, first.end());
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(p.frames[1].bytes, want);
        // The piece carries the time of the entry its first byte came from.
        EXPECT_NEAR(us_between(p.frames[0].pt, p.frames[1].pt), 0, 1);
        publish_bytes(s, third, 96006, 0);
        ASSERT_TRUE(p.pull());
        EXPECT_EQ(p.frames[2].bytes, third);
        EXPECT_NEAR(us_between(p.frames[0].pt, p.frames[2].pt), 66733, 2);
        // A keyframe's entry starts a piece of its own (where a receiver
        // joining the stream can begin): the two packets kept before it go
        // out short.
        Bytes fourth = ts_packets(9, 21), key = ts_packets(8, 30);
        publish_bytes(s, fourth, 99009, 0);
        ASSERT_TRUE(p.pull());
        EXPECT_EQ(p.frames[3].bytes, Bytes(fourth.begin(), fourth.begin() + 1316));
        publish_bytes(s, key, 102012, STREAM_FLAG_KEYFRAME);
        ASSERT_TRUE(p.pull());
        ASSERT_TRUE(p.pull());
        EXPECT_EQ(p.frames[4].bytes, Bytes(fourth.begin() + 1316, fourth.end()));
        EXPECT_EQ(p.frames[5].bytes, Bytes(key.begin(), key.begin() + 1316));
        Medium::close(src);
    }
    if (saved)
        stream_muxer_register(saved);
}

// Every client says when it is behind: a frame taken more than 20000 ticks
// after its capture logs that client's lateness and queued signals, at most
// once a second; a live frame logs nothing.  H.264 and MPEG-TS alike.
TEST_F(SourceTest, EachLateClientLogsItsLatencyAtMostOnceASecond)
{
    const StreamMuxerOps *saved = stream_muxer_find(MUX_TS);
    stream_muxer_register(copy_ts_muxer());
    struct Case {
        const char *what;
        int mode, type;
        Bytes frame;
    } cases[] = {
        {"H.264", StreamMode_H264_ES, rtp_video_h264, annexb({kIDR})},
        {"MPEG-TS", StreamMode_H264_TS, rtp_transport, ts_packets(7, 0)},
    };
    for (const Case &c : cases) {
        log_ring_reset();
        TestStream s(VIDEO_STREAM1, 1 << 16, 16);
        StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, c.mode, c.type);
        ASSERT_NE(src, nullptr) << c.what;
        Puller p(src, loop);
        uint32_t now = get_hw_timestamp();
        publish_bytes(s, c.frame, now - 1000, STREAM_FLAG_KEYFRAME); // live
        ASSERT_TRUE(p.pull()) << c.what;
        EXPECT_EQ(log_count("latency "), 0) << c.what;
        for (int i = 0; i < 3; i++) { // half a second late, three times in a row
            publish_bytes(s, c.frame, get_hw_timestamp() - 45000, 0);
            ASSERT_TRUE(p.pull()) << c.what;
        }
        EXPECT_EQ(log_count("latency 0."), 1) << c.what;
        EXPECT_EQ(log_count("qcount="), 1) << c.what;
        Medium::close(src);
    }
    if (saved)
        stream_muxer_register(saved);
}

TEST_F(SourceTest, NonTransportStreamDataClosesTheSource)
{
    const StreamMuxerOps *saved = stream_muxer_find(MUX_TS);
    stream_muxer_register(copy_ts_muxer());
    {
        TestStream s(VIDEO_STREAM1, 1 << 16, 16);
        StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_TS, rtp_transport);
        ASSERT_NE(src, nullptr);
        Puller p(src, loop);
        publish_bytes(s, Bytes(1400, 0x00), 90000);
        EXPECT_FALSE(p.pull());
        EXPECT_TRUE(p.closed);
        Medium::close(src);
    }
    if (saved)
        stream_muxer_register(saved);
}

TEST_F(SourceTest, UnattachableStreamGivesNoSource)
{
    // Nothing registered under stream 2.
    EXPECT_EQ(StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM2, StreamMode_H264_ES, rtp_video_h264), nullptr);
    EXPECT_EQ(StreamDeviceSource::referenceCount(VIDEO_STREAM2), 0);
    EXPECT_EQ(StreamDeviceSource::createNew(*loop.env, 99, StreamMode_H264_ES, rtp_video_h264), nullptr);
}

} // namespace

namespace {

TEST_F(SourceTest, JpegStreamIsSwitchedToH264WithABoundedWait)
{
    struct Case {
        const char *what;
        bool encoder_running; // a JPEG encoder that never stops for us
        int max_ms;
    } cases[] = {{"stopped encoder", false, 500}, {"encoder that keeps running", true, 4500}};
    for (const Case &c : cases) {
        ParamBlock p = *param_default_block();
        p.Video[0].StreamMode = StreamMode_JPEG;
        rtp_set_params(&p);
        TestStream s(VIDEO_STREAM1, 1 << 16, 16);
        if (c.encoder_running) {
            stream_set_state(&s.rs, 1);
            stream_wait_start(&s.rs);
        } else {
            stream_set_state(&s.rs, 0);
        }
        auto t0 = std::chrono::steady_clock::now();
        StreamDeviceSource *src =
            StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES, rtp_video_h264);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_NE(src, nullptr) << c.what;
        EXPECT_EQ(p.Video[0].StreamMode, StreamMode_H264_ES) << c.what;
        EXPECT_LT(ms, c.max_ms) << c.what;
        Medium::close(src);
        rtp_set_params(nullptr);
    }
}

} // namespace

// A video source that cannot start at a fresh keyframe asks the encoder for
// one, unless the encoder's own next keyframe is a frame or two away; a
// source made only to describe the stream asks for nothing.
TEST_F(SourceTest, KeyframeIsAskedForOnlyWhenNoneIsFreshOrDue)
{
    struct Row {
        const char *what;
        int frames_since; // P frames after a keyframe, -1: nothing published
        bool fresh;       // the frames were just captured
        bool description;
        uint32_t asks;
    } rows[] = {
        {"the newest frame is a fresh keyframe", 0, true, false, 0},
        {"a keyframe five frames back", 5, true, false, 1},
        {"the encoder's own is two frames away", 28, true, false, 0},
        {"nothing published yet", -1, true, false, 1},
        {"the newest keyframe is stale", 0, false, false, 1},
        {"a description's source", 5, true, true, 0},
    };
    ParamBlock params = *param_default_block();
    params.Video[0].GOPSize = 30;
    params.Video[0].FrameRate = 1;
    params.Video[0].StreamMode = StreamMode_H264_ES;
    rtp_set_params(&params);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TestStream s(VIDEO_STREAM1, 1 << 16, 64);
        uint32_t now = get_hw_timestamp() - (r.fresh ? 0 : 90000);
        for (int i = 0; i <= r.frames_since; i++)
            publish_bytes(s, annexb({i ? kSlice : kIDR}), now - 3003u * (uint32_t)(r.frames_since - i),
                          i ? 0 : STREAM_FLAG_KEYFRAME);
        uint32_t before = board.video[0].keyframeRequests.load();
        StreamDeviceSource *src = StreamDeviceSource::createNew(*loop.env, VIDEO_STREAM1, StreamMode_H264_ES,
                                                                rtp_video_h264, r.description);
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(board.video[0].keyframeRequests.load() - before, r.asks);
        Medium::close(src);
    }
    rtp_set_params(nullptr);
}
