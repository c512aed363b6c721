// The RTMP connection on a socket pair, driven by a small player against
// real stream queues: the command replies and status codes, stream B, the
// FLV-style messages (AVC and AAC sequence headers, length-prefixed units,
// no ADTS), the time line and its audio rules, late frames, refused names
// and streams, players that stop reading, the drain threads, and the
// listener's cap and shutdown.
#include "tests/streaming/rtmp_client.h"
#include "tests/streaming/rtsp_client.h"
#include "tests/streaming/source_fixture.h"

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/env.h"
#include "core/fd_budget.h"
#include "core/hw.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "core/stream_mode.h"
#include "platform/audio_codec.h"
#include "platform/host.h"
#include "recording/stream_muxers.h"
#include "streaming/rtmp_conn.h"

namespace {

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};

Bytes unit(const Bytes &nal, bool four = true)
{
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
}

Bytes keyframe(uint8_t tag)
{
    Bytes b = unit(kSps);
    Bytes pps = unit(kPps);
    b.insert(b.end(), pps.begin(), pps.end());
    Bytes idr = unit({0x65, 0x88, tag, tag, tag});
    b.insert(b.end(), idr.begin(), idr.end());
    return b;
}

// A P-frame of two slices, the second behind a 3-byte start code.
Bytes pframe(uint8_t tag)
{
    Bytes b = unit({0x41, 0x9A, tag});
    Bytes second = unit({0x41, 0x9B, tag, tag}, false);
    b.insert(b.end(), second.begin(), second.end());
    return b;
}

Bytes adts(uint8_t tag)
{
    uint8_t h[ADTS_HEADER_SIZE];
    adts_write_header(h, aac_sf_index(48000), 2, 4);
    Bytes b(h, h + ADTS_HEADER_SIZE);
    b.insert(b.end(), {0x21, tag, tag, tag});
    return b;
}

struct RtmpServerTest : ::testing::Test {
    TestStream video1{VIDEO_STREAM1, 1 << 20, 64};
    TestStream video2{VIDEO_STREAM2, 1 << 20, 64};
    TestStream aac{AAC_STREAM, 1 << 16, 64};
    ParamBlock params = *param_default_block();
    std::vector<std::thread> servers;

    void SetUp() override
    {
        quit_reset();
        log_ring_reset();
        params.Video[0].StreamMode = StreamMode_H264_ES;
        params.Video[1].StreamMode = StreamMode_H264_ES;
        params.Video[0].Width = 640;
        params.Video[0].Height = 360;
        params.Video[1].Width = 320;
        params.Video[1].Height = 180;
        params.Video[0].RTMPAudio = 1;
        params.Video[1].RTMPAudio = 1;
        get_params()->GuestPermission = PERM_STREAM_VIEW; // guests play unless a test says otherwise
    }
    void TearDown() override
    {
        set_quit_code(QUIT_EXIT);
        for (std::thread &t : servers)
            t.join();
        quit_reset();
    }
    // A connection served on one end of a socket pair; the player gets the other.
    std::unique_ptr<RtmpTestClient> connect()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        servers.emplace_back([this, fd = sv[0]] { rtmp_serve(fd, "test", &params); });
        return std::make_unique<RtmpTestClient>(sv[1]);
    }
    // Publishes on stream A and B (distinct tags) and audio, at the clock.
    void publish_round(uint8_t tag, bool key)
    {
        uint32_t now = get_hw_timestamp();
        publish_bytes(aac, adts(tag), now - 1500);
        publish_bytes(video1, key ? keyframe(0xA0 | (tag & 15)) : pframe(0xA0 | (tag & 15)), now,
                      key ? STREAM_FLAG_KEYFRAME : 0);
        publish_bytes(video2, key ? keyframe(0xB0 | (tag & 15)) : pframe(0xB0 | (tag & 15)), now,
                      key ? STREAM_FLAG_KEYFRAME : 0);
    }
    // Publishes rounds (a keyframe every fourth) until the player holds `frames` video messages.
    bool feed_until(RtmpTestClient &c, size_t frames, int ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (uint8_t k = 0; std::chrono::steady_clock::now() < deadline; k++) {
            publish_round(k, k % 4 == 0);
            c.read(30);
            if (c.of_type(RTMP_MSG_VIDEO).size() >= frames)
                return true;
        }
        return false;
    }
};

TEST_F(RtmpServerTest, PlainPlayerGetsRepliesAndStreamBAsFlvMessages)
{
    auto c = connect();
    ASSERT_TRUE(c->handshake(-1));
    c->play("streamB.m3u8");
    ASSERT_TRUE(c->read(3000, [](const RtmpGot &g) { return g.h.type == RTMP_MSG_AMF0_DATA; }));
    // Each with the message stream it came on: the NetConnection's replies
    // on 0, the NetStream's status and data on the stream played (1).
    std::vector<std::string> seen;
    for (const RtmpGot &g : c->got)
        if (g.h.type == RTMP_MSG_AMF0_COMMAND || g.h.type == RTMP_MSG_AMF0_DATA)
            seen.push_back(std::to_string(g.h.stream_id) + " " + g.name() + (g.code().empty() ? "" : " " + g.code()));
    EXPECT_EQ(seen, (std::vector<std::string>{"0 _result NetConnection.Connect.Success", "0 onBWDone", "0 _result",
                                              "1 onStatus NetStream.Play.Reset", "1 onStatus NetStream.Play.Start",
                                              "1 onMetaData"}));
    EXPECT_EQ(c->of_type(RTMP_MSG_WINDOW_ACK_SIZE).size(), 1u);
    EXPECT_EQ(c->of_type(RTMP_MSG_SET_PEER_BANDWIDTH).size(), 1u);
    EXPECT_EQ(c->of_type(RTMP_MSG_USER_CONTROL).size(), 2u);
    const RtmpGot *meta = c->of_type(RTMP_MSG_AMF0_DATA)[0];
    AmfReader r{meta->body};
    AmfValue v;
    ASSERT_EQ(amf_read(&r, &v), 0);
    ASSERT_EQ(amf_object_get(&r, "width", &v), 0);
    EXPECT_EQ(v.number, 320);
    EXPECT_EQ(meta->h.timestamp, 0u) << "data before the media sits at time 0";

    ASSERT_TRUE(feed_until(*c, 6));
    auto video = c->of_type(RTMP_MSG_VIDEO);
    // The AVC sequence header from the keyframe's SPS and PPS, then the
    // keyframe as length-prefixed units of stream B.
    ASSERT_GE(video.size(), 3u);
    const Bytes &seq = video[0]->body;
    ASSERT_GE(seq.size(), 16u);
    EXPECT_EQ(Bytes(seq.begin(), seq.begin() + 11), Bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0x00, 0x1F, 0xFF, 0xE1}));
    EXPECT_EQ(video[0]->h.stream_id, 1u);
    EXPECT_EQ(video[0]->h.csid, 21u);
    Bytes key = {0x17, 1, 0, 0, 0, 0, 0, 0, 6};
    key.insert(key.end(), kSps.begin(), kSps.end());
    Bytes tail = {0, 0, 0, 4};
    tail.insert(tail.end(), kPps.begin(), kPps.end());
    tail.insert(tail.end(), {0, 0, 0, 5, 0x65, 0x88});
    key.insert(key.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(video[1]->body.begin(), video[1]->body.begin() + long(key.size())), key);
    EXPECT_EQ(video[1]->body.back() & 0xF0, 0xB0) << "stream B's picture";
    // A P-frame: frame type 2, both slices length-prefixed.
    const Bytes &p = video[2]->body;
    ASSERT_EQ(p.size(), 20u);
    uint8_t tag = p[11];
    EXPECT_EQ(p, Bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 3, 0x41, 0x9A, tag, 0, 0, 0, 4, 0x41, 0x9B, tag, tag}));
    EXPECT_EQ(tag & 0xF0, 0xB0);

    // Audio: the AAC sequence header (stereo tag, AAC-LC 48000 Hz stereo),
    // then frames without their ADTS headers.
    auto audio = c->of_type(RTMP_MSG_AUDIO);
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(audio[0]->body, Bytes({0xAF, 0, 0x11, 0x90}));
    EXPECT_EQ(audio[1]->body.size(), 2u + 4u);
    EXPECT_EQ(Bytes(audio[1]->body.begin(), audio[1]->body.begin() + 3), Bytes({0xAF, 1, 0x21}));
    EXPECT_EQ(audio[1]->h.csid, 20u);
    // Time starts at 0 with the keyframe, which comes before any audio
    // (the audio published half a frame before it is left out), and never
    // goes back per type.
    EXPECT_EQ(video[0]->h.timestamp, 0u);
    EXPECT_GE(audio[0]->h.timestamp, 0u);
    auto first_of = [&](uint8_t type) {
        return std::find_if(c->got.begin(), c->got.end(), [&](const RtmpGot &g) { return g.h.type == type; });
    };
    EXPECT_LT(first_of(RTMP_MSG_VIDEO), first_of(RTMP_MSG_AUDIO)) << "no audio before the first picture";
    for (uint8_t type : {RTMP_MSG_VIDEO, RTMP_MSG_AUDIO}) {
        auto m = c->of_type(type);
        for (size_t i = 1; i < m.size(); i++)
            EXPECT_GE(m[i]->h.timestamp, m[i - 1]->h.timestamp);
    }
}

TEST_F(RtmpServerTest, AnyNamePlaysTheChosenStreamAndNonH264StreamsGetAnErrorStatus)
{
    params.Video[1].StreamMode = StreamMode_JPEG;
    struct Case {
        const char *name;
        const char *code;
    } cases[] = {
        {"streamB.m3u8", "NetStream.Play.Failed"}, // stream B makes JPEG
        {"streamB", "NetStream.Play.Failed"},      // the same without ".m3u8"
        {"liveB", "NetStream.Play.Failed"},
        {"foo", "NetStream.Play.Start"},           // any other name: stream A on a new connection
    };
    auto c = connect();
    ASSERT_TRUE(c->handshake(0));
    c->command(3, 0, "sn0", {"connect", 1});
    for (const Case &k : cases) {
        size_t before = c->got.size();
        c->command(8, 1, "sn0s", {"play", 5, k.name});
        ASSERT_TRUE(c->read(3000, [&](const RtmpGot &g) { return g.code() == k.code; })) << k.name;
        c->read(100);
        std::vector<std::string> codes;
        for (size_t i = before; i < c->got.size(); i++)
            if (c->got[i].name() == "onStatus")
                codes.push_back(c->got[i].code());
        if (std::string(k.code) == "NetStream.Play.Start")
            EXPECT_EQ(codes, (std::vector<std::string>{"NetStream.Play.Reset", k.code}));
        else
            EXPECT_EQ(codes, std::vector<std::string>{k.code}) << k.name;
        if (std::string(k.code) != "NetStream.Play.Start") {
            EXPECT_TRUE(c->of_type(RTMP_MSG_VIDEO).empty()) << k.name;
        }
    }
    ASSERT_TRUE(feed_until(*c, 2));
    EXPECT_EQ(c->of_type(RTMP_MSG_VIDEO)[1]->body.back() & 0xF0, 0xA0) << "stream A plays";
    EXPECT_EQ(log_count("RTMP Stream Name is foo !!!!!"), 1);

    // "streamB" without ".m3u8" chooses stream B too, and once chosen another name keeps it.
    params.Video[1].StreamMode = StreamMode_H264_ES;
    auto b = connect();
    ASSERT_TRUE(b->handshake(0));
    b->command(3, 0, "sn0", {"connect", 1});
    b->command(8, 1, "sn0s", {"play", 5, "streamB"});
    ASSERT_TRUE(b->read(3000, [&](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    b->command(8, 1, "sn0n", {"closeStream", 6, 1});
    b->command(8, 1, "sn0s", {"play", 7, "anything"});
    b->read(300);
    ASSERT_TRUE(feed_until(*b, 2));
    EXPECT_EQ(b->of_type(RTMP_MSG_VIDEO).back()->body.back() & 0xF0, 0xB0) << "stream B still plays";
}

// With guests below the viewing level a play needs a user's name and
// password in the query of the connect URL or of the play name.
TEST_F(RtmpServerTest, GuestLevelDecidesWhoPlays)
{
    ParamBlock *live = get_params();
    ParamBlock saved = *live;
    live->GuestPermission = PERM_NONE;
    strcpy(live->User[0].Name, "viewer");
    strcpy(live->User[0].Password, "s3cret&x");
    live->User[0].Permission = PERM_STREAM_VIEW;
    strcpy(live->User[1].Name, "nobody");
    strcpy(live->User[1].Password, "pw");
    live->User[1].Permission = PERM_NONE;
    login_throttle_reset();
    struct Case {
        const char *what;
        const char *tc_url; // nullptr: connect without one
        const char *name;
        bool plays;
    } cases[] = {
        {"a guest", "rtmp://host/live", "streamA.m3u8", false},
        {"no connect URL", nullptr, "streamA.m3u8", false},
        {"a wrong password", "rtmp://host/live?user=viewer&password=nope", "streamA.m3u8", false},
        {"a user below the level", "rtmp://host/live?user=nobody&password=pw", "streamA.m3u8", false},
        {"a viewer in the connect URL", "rtmp://host/live?user=viewer&password=s3cret%26x", "streamA.m3u8", true},
        {"a viewer in the play name", "rtmp://host/live", "live?user=viewer&password=s3cret%26x", true},
    };
    for (const Case &k : cases) {
        auto c = connect();
        ASSERT_TRUE(c->handshake(0)) << k.what;
        if (k.tc_url)
            c->command(3, 0, "sn{s}", {"connect", 1, "tcUrl", k.tc_url});
        else
            c->command(3, 0, "sn0", {"connect", 1});
        c->command(8, 1, "sn0s", {"play", 5, k.name});
        const char *want = k.plays ? "NetStream.Play.Start" : "NetStream.Play.Failed";
        EXPECT_TRUE(c->read(3000, [&](const RtmpGot &g) { return g.code() == want; })) << k.what;
        c->read(300);
        EXPECT_EQ(c->closed, !k.plays) << k.what;
        if (k.plays) {
            EXPECT_TRUE(feed_until(*c, 2)) << k.what;
        } else {
            publish_round(1, true);
            c->read(200);
            EXPECT_TRUE(c->of_type(RTMP_MSG_VIDEO).empty()) << k.what;
        }
    }
    *live = saved;
    login_throttle_reset();
}

TEST_F(RtmpServerTest, C2ThatDoesNotEchoS1EndsTheConnection)
{
    auto c = connect();
    ASSERT_TRUE(c->handshake(1, false));
    c->read(3000);
    EXPECT_TRUE(c->closed);
    for (int i = 0; i < 100 && log_count("RTMP handshake error -3") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log_count("RTMP handshake error -3"), 1);
}

TEST_F(RtmpServerTest, AudioRulesAndLateFrames)
{
    params.Video[0].RTMPAudio = 1;
    auto c = connect();
    ASSERT_TRUE(c->handshake());
    c->play("streamA.m3u8");
    ASSERT_TRUE(c->read(3000, [](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // attached
    uint32_t t = get_hw_timestamp();
    publish_bytes(aac, adts(1), t - 20000);  // more than 9600 ticks before the frame: never sent
    publish_bytes(aac, adts(2), t - 4500);   // before the first picture: not sent either
    publish_bytes(aac, adts(3), t + 900);    // after the frame
    publish_bytes(video1, keyframe(0xA1), t, STREAM_FLAG_KEYFRAME);
    ASSERT_TRUE(c->read(2000, [](const RtmpGot &g) { return g.h.type == RTMP_MSG_VIDEO && g.body[1] == 1; }));
    c->read(200);
    auto audio = c->of_type(RTMP_MSG_AUDIO);
    // The player's time starts at the keyframe: the audio before it is
    // left out, block 3 follows 10 ms later.
    ASSERT_EQ(audio.size(), 2u); // sequence header, block 3
    EXPECT_EQ(audio[0]->h.timestamp, 10u);
    EXPECT_EQ(audio[1]->body[3], 3);
    EXPECT_EQ(audio[1]->h.timestamp, 10u);
    auto video = c->of_type(RTMP_MSG_VIDEO);
    EXPECT_EQ(video.back()->h.timestamp, 0u);

    // A keyframe a second late is dropped ("catching up"), a P-frame on time
    // after it too (no keyframe yet), and sending resumes at the next keyframe.
    size_t frames = video.size();
    t = get_hw_timestamp();
    publish_bytes(video1, keyframe(0xA2), t - 95000, STREAM_FLAG_KEYFRAME);
    publish_bytes(video1, pframe(0xA3), t, 0);
    publish_bytes(video1, keyframe(0xA4), t + 3003, STREAM_FLAG_KEYFRAME);
    ASSERT_TRUE(c->read(2000, [](const RtmpGot &g) { return g.h.type == RTMP_MSG_VIDEO && g.body.back() == 0xA4; }));
    video = c->of_type(RTMP_MSG_VIDEO);
    for (size_t i = frames; i < video.size(); i++)
        EXPECT_TRUE(video[i]->body.back() != 0xA2 && video[i]->body.back() != 0xA3) << i;
    EXPECT_EQ(log_count("catching up"), 1);

    // A JPEG still in the queue is passed over; a JPEG frame ends the
    // connection rather than reach the player as AVC data.
    publish_bytes(video1, {0xFF, 0xD8, 0xFF, 0xE0, 0, 0}, get_hw_timestamp(), STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL);
    publish_bytes(video1, pframe(0xA5), get_hw_timestamp(), 0);
    ASSERT_TRUE(c->read(2000, [](const RtmpGot &g) { return g.h.type == RTMP_MSG_VIDEO && g.body.back() == 0xA5; }));
    size_t before = c->of_type(RTMP_MSG_VIDEO).size();
    publish_bytes(video1, {0xFF, 0xD8, 0xFF, 0xE0, 0, 0}, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
    c->read(2000);
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(c->of_type(RTMP_MSG_VIDEO).size(), before);
}

TEST_F(RtmpServerTest, PlayerThatStopsReadingHoldsUpNoOtherPlayer)
{
    auto stuck = connect();
    auto good = connect();
    ASSERT_TRUE(stuck->handshake());
    ASSERT_TRUE(good->handshake());
    stuck->play("streamA.m3u8");
    good->play("streamA.m3u8");
    ASSERT_TRUE(stuck->read(3000, [](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    ASSERT_TRUE(good->read(3000, [](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 60 frames of 48 KiB: far more than the stuck player's socket holds.
    Bytes big = keyframe(0xAA);
    big.resize(48 * 1024, 0x11);
    Bytes small = pframe(0xAB);
    small.resize(48 * 1024, 0x22);
    size_t sent = 0;
    for (int i = 0; i < 60; i++) {
        bool key = i % 10 == 0;
        publish_bytes(video1, key ? big : small, get_hw_timestamp(), key ? STREAM_FLAG_KEYFRAME : 0);
        sent += key ? 2 : 1; // a keyframe comes with its sequence header
        good->read(33);
    }
    good->read(500);
    EXPECT_EQ(good->of_type(RTMP_MSG_VIDEO).size(), sent) << "every frame";
    EXPECT_FALSE(good->closed);

    // The stuck player, reading again, finds whole messages: the frames it
    // fell behind on were left out, and where its pictures jump it goes on
    // at a keyframe (with its sequence header), never a P-frame.
    for (int i = 0; i < 10; i++) {
        publish_bytes(video1, i == 0 ? big : small, get_hw_timestamp(), i == 0 ? STREAM_FLAG_KEYFRAME : 0);
        stuck->read(33);
    }
    stuck->read(500);
    EXPECT_FALSE(stuck->closed);
    auto video = stuck->of_type(RTMP_MSG_VIDEO);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.back()->h.timestamp - video.front()->h.timestamp >= 2000, true) << "it plays on to the end";
    size_t jumps = 0;
    for (size_t i = 1; i < video.size(); i++)
        if (video[i]->h.timestamp - video[i - 1]->h.timestamp > 100) {
            jumps++;
            EXPECT_EQ(video[i]->body[0], 0x17) << "a keyframe after the jump at " << i;
            EXPECT_EQ(video[i]->body[1], 0) << "its sequence header first";
        }
    EXPECT_GE(jumps, 1u) << "frames were skipped";
    EXPECT_GE(log_count("skipping to the next keyframe"), 1);
}

// The 90 kHz counter wraps every 13.3 hours and message times pass the
// 24-bit timestamp field after 4.66 hours: across both the time line goes
// on, and the extended timestamp rides in every chunk of a long message.
TEST_F(RtmpServerTest, TimeLineCrossesTheCounterWrapAndTheExtendedTimestamp)
{
    params.Video[0].RTMPAudio = 0;
    set_hw_timestamp(0xFFFFFFFFu - 45000u); // half a second before the wrap
    auto c = connect();
    ASSERT_TRUE(c->handshake());
    c->play("streamA.m3u8");
    ASSERT_TRUE(c->read(3000, [](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Bytes big = keyframe(0xA1);
    big.resize(1000, 0x33); // several chunks
    for (int i = 0; i < 30; i++) {
        publish_bytes(video1, i == 0 ? big : pframe(0xA2), get_hw_timestamp(), i == 0 ? STREAM_FLAG_KEYFRAME : 0);
        c->read(33);
    }
    c->read(300);
    auto video = c->of_type(RTMP_MSG_VIDEO);
    ASSERT_GE(video.size(), 25u);
    EXPECT_EQ(video[0]->h.timestamp, 0u);
    for (size_t i = 2; i < video.size(); i++) {
        int32_t step = int32_t(video[i]->h.timestamp - video[i - 1]->h.timestamp);
        EXPECT_TRUE(step >= 0 && step < 200) << "step " << step << " at " << i;
    }
    uint32_t last = video.back()->h.timestamp;

    // 4.66 hours and a second later.
    set_hw_timestamp(get_hw_timestamp() + 0xFFFFFFu * 90u + 90000u);
    publish_bytes(video1, big, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
    ASSERT_TRUE(c->read(2000, [](const RtmpGot &g) { return g.h.type == RTMP_MSG_VIDEO && g.h.timestamp >= 0xFFFFFFu; }));
    c->read(200);
    video = c->of_type(RTMP_MSG_VIDEO);
    const RtmpGot *key = video.back();
    EXPECT_GE(key->h.timestamp, last + 0xFFFFFFu);
    ASSERT_EQ(key->body.size(), video[1]->body.size()) << "the same keyframe, whole";
    EXPECT_EQ(key->body, video[1]->body);
    EXPECT_FALSE(c->closed);
}

// The players of one event loop take each frame from one feed: a player
// that joins later, and one without audio, get the same frames on their own
// time lines (each from 0 at its first keyframe, the same steps), whole and
// in order, with the audio of the ones that want it.
TEST_F(RtmpServerTest, PlayersOfOneLoopGetTheSameFramesOnTheirOwnTimeLines)
{
    quit_reset();
    int port = rtsp_free_port();
    int saved_offset = host_options.port_offset;
    host_options.port_offset = port - RTMP_PORT;
    RtmpEnv env{};
    env.name = "rtmpC";
    env.params = &params;
    env.index = 2;
    servers.emplace_back([&] { rtmpListenThrFxn(&env); });
    auto dial = [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 100 && ::connect(s, (struct sockaddr *)&a, sizeof a) != 0; i++) {
            close(s);
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::make_unique<RtmpTestClient>(s);
    };
    auto start = [&](RtmpTestClient &c) {
        ASSERT_TRUE(c.handshake());
        c.play("streamA");
        ASSERT_TRUE(c.read(3000, [](const RtmpGot &g) { return g.code() == "NetStream.Play.Start"; }));
    };
    std::vector<std::unique_ptr<RtmpTestClient>> players;
    players.push_back(dial());
    start(*players[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint8_t k = 0;
    auto rounds = [&](int n) {
        for (int i = 0; i < n; i++, k++) {
            publish_round(k, k % 4 == 0);
            for (auto &p : players)
                p->read(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    rounds(10);
    players.push_back(dial()); // joins later
    start(*players[1]);
    params.Video[0].RTMPAudio = 0;
    players.push_back(dial()); // without audio
    start(*players[2]);
    rounds(24);
    for (auto &p : players)
        p->read(300);

    // Each player's pictures (not the sequence headers), by their last byte.
    auto pictures = [](const RtmpTestClient &c) {
        std::vector<const RtmpGot *> v;
        for (const RtmpGot *g : c.of_type(RTMP_MSG_VIDEO))
            if (g->body[1] == 1)
                v.push_back(g);
        return v;
    };
    auto a = pictures(*players[0]);
    ASSERT_GE(a.size(), 30u);
    for (size_t n = 1; n < players.size(); n++) {
        const RtmpTestClient &c = *players[n];
        EXPECT_FALSE(c.closed) << n;
        auto v = c.of_type(RTMP_MSG_VIDEO);
        ASSERT_GE(v.size(), 10u) << n;
        EXPECT_EQ(v[0]->body[1], 0) << "player " << n << " starts with the AVC sequence header";
        EXPECT_EQ(v[0]->h.timestamp, 0u) << n;
        auto p = pictures(c);
        EXPECT_EQ(p[0]->body[0], 0x17) << "and a keyframe";
        // Its pictures are the first player's last ones, whole, with the
        // same steps between them.
        size_t at = a.size() - p.size();
        for (size_t i = 0; i < p.size(); i++) {
            EXPECT_EQ(p[i]->body, a[at + i]->body) << "player " << n << " picture " << i;
            if (i > 0) {
                EXPECT_EQ(p[i]->h.timestamp - p[i - 1]->h.timestamp, a[at + i]->h.timestamp - a[at + i - 1]->h.timestamp)
                    << "player " << n << " picture " << i;
            }
        }
    }
    for (size_t n = 0; n < players.size(); n++) {
        auto audio = players[n]->of_type(RTMP_MSG_AUDIO);
        if (n == 2) {
            EXPECT_TRUE(audio.empty()) << "the player without audio";
            continue;
        }
        ASSERT_GE(audio.size(), 10u) << n;
        EXPECT_EQ(audio[0]->body, Bytes({0xAF, 0, 0x11, 0x90})) << n;
        for (size_t i = 1; i < audio.size(); i++) {
            EXPECT_GE(audio[i]->h.timestamp, audio[i - 1]->h.timestamp) << n;
            EXPECT_EQ(audio[i]->body.size(), 6u) << n;
        }
    }
    set_quit_code(QUIT_EXIT);
    for (std::thread &t : servers)
        t.join();
    servers.clear();
    host_options.port_offset = saved_offset;
}

TEST(RtmpDrainThread, RunStateAttachesAndStopsIt)
{
    quit_reset();
    ASSERT_EQ(stream_muxers_register(), 0);
    TestStream video{VIDEO_STREAM1, 1 << 18, 32};
    ParamBlock params = *param_default_block();
    params.Video[0].StreamMode = StreamMode_H264_ES;
    params.RTMP[0].StartMode = 1;
    strcpy(params.RTMP[0].URL, "rtmp://example/live");
    RtmpEnv env{};
    env.name = "rtmpA";
    env.params = &params;
    env.index = 0;
    std::thread t([&] { rtmpThrFxn(&env); });
    auto wait_for = [&](int count) {
        for (int i = 0; i < 200 && stream_attach_count_by_id(VIDEO_STREAM1) != count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return stream_attach_count_by_id(VIDEO_STREAM1);
    };
    EXPECT_EQ(wait_for(1), 1) << "StartMode 1 starts it at boot";
    for (int i = 0; i < 5; i++)
        publish_bytes(video, keyframe(0xA0), get_hw_timestamp());
    stream_set_state_by_id(RTMP_STREAM1, 0);
    EXPECT_EQ(wait_for(0), 0);
    stream_set_state_by_id(RTMP_STREAM1, 1);
    EXPECT_EQ(wait_for(1), 1);
    set_quit_code(QUIT_EXIT);
    t.join();
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
    EXPECT_EQ(log_count("streaming to rtmp://example/live"), 2);
    quit_reset();
}

// The listener caps its connections at the RTMP share of the open-file
// limit, letting a newcomer in in place of the oldest that does not play,
// and ends every connection at quit.
// The listener alone under an open-file limit of 1,024, where its cap is
// the RTMP floor (FD_BUDGET_RTMP_FLOOR connections); everything is put back
// when it goes.
struct CappedListener {
    struct rlimit saved {};
    bool lowered = false;
    int port = 0;
    int saved_offset = host_options.port_offset;
    ParamBlock params = *param_default_block();
    RtmpEnv env{};
    std::thread t;

    // false when the hard limit does not allow it (the test is skipped).
    bool start()
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return false;
        struct rlimit low = saved;
        low.rlim_cur = 1024; // RTSP and web take all but the reserve: RTMP gets its floor
        if (saved.rlim_max < low.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0)
            return false;
        lowered = true;
        quit_reset();
        log_ring_reset();
        port = rtsp_free_port();
        host_options.port_offset = port - RTMP_PORT;
        env.name = "rtmpC";
        env.params = &params;
        env.index = 2;
        t = std::thread([this] { rtmpListenThrFxn(&env); });
        return true;
    }
    void stop()
    {
        set_quit_code(QUIT_EXIT);
        if (t.joinable())
            t.join();
    }
    ~CappedListener()
    {
        stop();
        host_options.port_offset = saved_offset;
        quit_reset();
        if (lowered)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST(RtmpListener, CapsConnectionsAndEndsThemAtQuit)
{
    CappedListener l;
    if (!l.start())
        GTEST_SKIP() << "hard open-file limit too low";
    int port = l.port;
    auto dial = [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 100 && connect(s, (struct sockaddr *)&a, sizeof a) != 0; i++) {
            close(s);
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return s;
    };
    std::vector<std::unique_ptr<RtmpTestClient>> held;
    for (unsigned i = 0; i < FD_BUDGET_RTMP_FLOOR; i++)
        held.push_back(std::make_unique<RtmpTestClient>(dial()));
    for (int i = 0; i < 100 && rtmp_connection_count() < int(FD_BUDGET_RTMP_FLOOR); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rtmp_connection_count(), int(FD_BUDGET_RTMP_FLOOR));
    // One past the cap: the oldest connection that does not play makes room.
    RtmpTestClient extra(dial());
    EXPECT_TRUE(extra.handshake());
    extra.command(3, 0, "sn0", {"connect", 1});
    EXPECT_TRUE(extra.read(3000, [](const RtmpGot &g) { return g.code() == "NetConnection.Connect.Success"; }));
    held[0]->read(500);
    EXPECT_TRUE(held[0]->closed) << "the oldest silent connection was closed";
    EXPECT_FALSE(held[1]->closed);
    EXPECT_EQ(rtmp_connection_count(), int(FD_BUDGET_RTMP_FLOOR));

    auto t0 = std::chrono::steady_clock::now();
    l.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(rtmp_connection_count(), 0);
    held[1]->read(500);
    EXPECT_TRUE(held[1]->closed);
}

// At the cap the address holding the most connections gives way, whatever
// the age of the others': a newcomer from an address with few gets in, and
// one from the address holding the most takes the place of its own.
TEST(RtmpListener, AtTheCapTheAddressHoldingTheMostGivesWay)
{
    ASSERT_EQ(FD_BUDGET_RTMP_FLOOR, 16u);
    CappedListener l;
    if (!l.start())
        GTEST_SKIP() << "hard open-file limit too low";
    int port = l.port;
    // Connections from three hosts of the loopback network.
    std::map<char, std::vector<std::unique_ptr<RtmpTestClient>>> held;
    int opened = 0;
    auto dial = [&](char host) {
        int s = -1;
        for (int i = 0; i < 100; i++) {
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000700u | uint32_t(host - 'A' + 1)); // 127.0.7.x
            to.sin_port = htons(uint16_t(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s, (struct sockaddr *)&from, sizeof from) == 0 &&
                connect(s, (struct sockaddr *)&to, sizeof to) == 0)
                break;
            close(s);
            s = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        held[host].push_back(std::make_unique<RtmpTestClient>(s));
        opened++;
        for (int i = 0; i < 100 && rtmp_connection_count() < std::min(opened, 16); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // How many connections of each host the server closed since the last call.
    std::map<char, size_t> closed_before;
    auto closed = [&] {
        std::string out;
        for (auto &[host, conns] : held) {
            size_t n = 0;
            for (auto &c : conns) {
                if (!c->closed)
                    c->read(30);
                n += c->closed;
            }
            out += std::string(1, host) + std::to_string(n - closed_before[host]) + " ";
            closed_before[host] = n;
        }
        return out;
    };
    // B's four first, so that they are the oldest, then A's twelve: the cap.
    for (int i = 0; i < 4; i++)
        dial('B');
    for (int i = 0; i < 12; i++)
        dial('A');
    EXPECT_EQ(rtmp_connection_count(), 16);
    EXPECT_EQ(closed(), "A0 B0 ");
    struct Step {
        char from;
        const char *closed; // connections each host lost
    } steps[] = {
        {'C', "A1 B0 C0 "}, // A holds 12, not B's older four
        {'B', "A1 B0 C0 "}, // B would hold 5, A 11
        {'A', "A1 B0 C0 "}, // A would hold 11: its own oldest
        {'C', "A1 B0 C0 "}, // C would hold 2, A 10
    };
    for (const Step &k : steps) {
        dial(k.from);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(closed(), k.closed) << "a newcomer from " << k.from;
        EXPECT_EQ(rtmp_connection_count(), 16);
    }
}

} // namespace
