// The UDP/TCP stream senders: how frames are cut for modes 0, 1 and 2, the
// metadata and averaged-audio datagrams field by field, the time base and
// the resolution codes; then the real sender thread on loopback sockets:
// every mode's datagrams with TTL and DSCP/ECN, the audio of mode 2, the
// destination checks of RetryTimeout, TCP with a peer that stops reading,
// and the status texts.
#include "tests/streaming/source_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "core/env.h"
#include "core/hw.h"
#include "core/params.h"
#include "media/stream.h"
#include "core/quit.h"
#include "core/workers.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "streaming/udp_packet.h"
#include "streaming/udp_sender.h"

namespace {

// Checks the stream sender in two layers. First the pure helpers (udp_frame_datagrams,
// udp_stamp_time, udp_audio_feed, udp_audio_datagram and udp_resolution_code) are called directly,
// and the collect and take_audio sinks gather their output into vectors. Then the fixture runs
// udpThrFxn on its own thread, publishes frames into TestStreams, and UdpReceiver reads the
// datagrams back with their TTL and TOS. Calls must come in a set order: start waits for the
// thread to show "Stopped" and only then sets UDP_STREAM1 to 1, and stop_thread sets a quit code,
// joins the thread and resets quit. le32 decodes the little-endian fields of the datagrams.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One received datagram; ttl and tos stay -1 when recvmsg delivers no IP_TTL or IP_TOS control
// message for it.
struct Datagram {
    Bytes bytes;
    int ttl = -1, tos = -1;
};

// Sink for udp_frame_datagrams: joins each header span and data span into one Bytes, so a datagram
// is checked as it would go out; arg must point to a std::vector<Bytes>, and returning 0 lets the
// cutting go on.
int collect(void *arg, std::span<const uint8_t> header, std::span<const uint8_t> data)
{
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    static_cast<std::vector<Bytes> *>(arg)->push_back(b);
    return 0;
}

// Byte i is seed + 7*i modulo 256, so a shifted, dropped or repeated chunk changes the joined
// bytes; seed 2 gives 2, 9, 16, and so on.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

TEST(UdpDatagrams, FramesAreCutPerMode)
{
    // sizes lists each expected datagram length with its headers included, in sending order.
    struct Case {
        int mode;
        uint32_t payload;
        size_t frame;
        std::vector<size_t> sizes;
    } cases[] = {
        {UDP_MODE_PLAIN, udp_payload_size(1460), 3000, {1432, 1432, 136}},
        {UDP_MODE_COUNTER, udp_payload_size(1460), 3000, {1432, 1432, 2 + 140}},
        {UDP_MODE_PLAIN, udp_payload_size(28), 1400, {1400}}, // nothing left after the headers: 1400
        {UDP_MODE_META, UDP_META_PAYLOAD, 1400, {1460}},      // 1400 + 16 + 44 fits: one datagram
        {UDP_MODE_META, UDP_META_PAYLOAD, 1413, {1472, 17}},  // one byte more than fits
        {UDP_MODE_META, UDP_META_PAYLOAD, 3000, {1472, 1472, 16 + 3000 - 1412 - 1456}},
    };
    // Traced for the 3000-byte frames: plain mode takes 1432 bytes a datagram (1432 + 1432 + 136);
    // counter mode spends 2 of the 1432 on the counter, so 1430 + 1430 + 140; metadata mode puts
    // 16 + 44 bytes of header before the first 1412 frame bytes and 16 before up to 1456 more,
    // leaving 3000 - 1412 - 1456 = 132.
    for (const Case &c : cases) {
        Bytes frame = pattern(c.frame, uint8_t(c.mode));
        // The first field, 0x12345, shows up as the counter in modes 1 and 2; the seconds and the
        // 330000 microseconds reappear in the metadata.
        UdpVideoMeta meta{0x12345, 1700000000, 330000, 0, 30};
        std::vector<Bytes> out;
        // The return value is the number of datagrams handed to the sink.
        ASSERT_EQ(udp_frame_datagrams(c.mode, frame, c.payload, meta, collect, &out), int(c.sizes.size()));
        Bytes joined;
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].size(), c.sizes[i]) << c.mode << " " << c.frame << " #" << i;
            // The header length to strip before rejoining: 2 in counter mode, 60 on the first
            // datagram and 16 on later ones in metadata mode, none in plain mode.
            size_t head = c.mode == UDP_MODE_COUNTER ? 2 : c.mode == UDP_MODE_META ? (i ? 16 : 60) : 0;
            joined.insert(joined.end(), out[i].begin() + long(head), out[i].end());
            if (c.mode == UDP_MODE_COUNTER) {
                // Only the low 16 bits of 0x12345 go into the 2-byte counter, little-endian.
                EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + 2), Bytes({0x45, 0x23}));
            }
            if (c.mode == UDP_MODE_META) {
                const uint8_t *h = out[i].data();
                // Byte 2 is 1 only on the frame's last datagram. Offset 4 numbers the datagrams of
                // a frame from 1, offset 8 holds the frame counter, and offset 12 holds the frame
                // length plus the 44 metadata bytes, the same in every datagram.
                EXPECT_EQ(Bytes(h, h + 4), Bytes({0, 0, uint8_t(i + 1 == out.size()), 0})) << i;
                EXPECT_EQ(le32(h + 4), i + 1);
                EXPECT_EQ(le32(h + 8), 0x12345u);
                EXPECT_EQ(le32(h + 12), c.frame + 44);
            }
        }
        EXPECT_EQ(joined, frame) << c.mode << " " << c.frame;
        if (c.mode == UDP_MODE_META) {
            // The 44-byte video metadata follows the first 16-byte header. Its length field at
            // offset 8 is frame + 32, twelve less than the header's field. The seconds appear at
            // offsets 12 and 28, and the microseconds at 32.
            const uint8_t *v = out[0].data() + 16;
            EXPECT_EQ(Bytes(v, v + 8), Bytes({0x00, 0x00, 0x01, 0xB2, 0x01, 0x00, 0x00, 0x01}));
            EXPECT_EQ(le32(v + 8), c.frame + 32);
            EXPECT_EQ(le32(v + 12), 1700000000u);
            EXPECT_EQ(Bytes(v + 16, v + 20), Bytes({0x0C, 0x01, 0x00, 0x03}));
            EXPECT_EQ(le32(v + 20), 0x12345u);
            EXPECT_EQ(Bytes(v + 24, v + 28), Bytes({0, 9, 0, 30}));
            EXPECT_EQ(le32(v + 28), 1700000000u);
            EXPECT_EQ(le32(v + 32), 330000u);
            EXPECT_EQ(Bytes(v + 36, v + 44), Bytes(8, 0));
        }
    }
    std::vector<Bytes> out;
    // A payload no bigger than the header leaves no room for frame bytes, so 60 in metadata mode
    // or 2 in counter mode makes the call fail with -1.
    EXPECT_EQ(udp_frame_datagrams(UDP_MODE_META, pattern(10, 0), 60, {}, collect, &out), -1);
    EXPECT_EQ(udp_frame_datagrams(UDP_MODE_COUNTER, pattern(10, 0), 2, {}, collect, &out), -1);
}

TEST(UdpDatagrams, StampsFollowTheTimeBaseInWholeSeconds)
{
    struct Case {
        uint32_t ticks;
        uint32_t seconds, usec, base_ticks;
    } cases[] = {
        {1000, 100, 0, 1000},
        {1000 + 89999, 100, 990000, 1000},
        {1000 + 90000, 101, 0, 91000},
        {1000 + 90000 + 45000, 101, 500000, 91000},
        {1000 - 1, 99, 990000, 1000u - 90000u}, // before the base: it steps back
        {1000 + 5 * 90000 + 900, 105, 10000, 1000 + 5 * 90000},
    };
    for (const Case &c : cases) {
        // Each case starts from 100 seconds at tick 1000 on the 90000-ticks-a-second clock. For
        // example, 1000 + 135000 is 1.5 s later, so the stamp is 101 s and 500000 us, and the base
        // moves to the last whole second at tick 91000.
        UdpTimeBase base{100, 1000};
        uint32_t s, us;
        udp_stamp_time(&base, c.ticks, &s, &us);
        EXPECT_EQ(s, c.seconds) << c.ticks;
        // Microseconds come in 10 ms steps: 89999 ticks, just under a second, give 990000, and 900
        // ticks give 10000.
        EXPECT_EQ(us, c.usec) << c.ticks;
        EXPECT_EQ(base.ticks, c.base_ticks) << c.ticks;
    }
    // Across the 32-bit wrap of the counter.
    UdpTimeBase base{7, 0xFFFFFFF0u};
    uint32_t s, us;
    // The difference is taken modulo 2^32: from 0xFFFFFFF0 to 0x10 is 32 ticks, and adding 90000
    // gives one second more, so 8 s. The 32 ticks are under 10 ms, so the microseconds are 0.
    udp_stamp_time(&base, 0x10u + 90000, &s, &us);
    EXPECT_EQ(s, 8u);
    EXPECT_EQ(us, 0u);
}

// Audio sink for udp_audio_feed: copies the UDP_AUDIO_SAMPLES averages ready in avg together with
// the tick stamp it is handed; arg must be the vector of pairs.
int take_audio(void *arg, const UdpAudioAverager &avg, uint32_t ticks)
{
    auto *out = static_cast<std::vector<std::pair<std::vector<int16_t>, uint32_t>> *>(arg);
    out->push_back({std::vector<int16_t>(avg.samples, avg.samples + UDP_AUDIO_SAMPLES), ticks});
    return 0;
}

TEST(UdpAudio, TwelveSamplesMakeOneAndFiveHundredTwelveADatagram)
{
    // Sample k of the stream: 100 for the first 11 of every 12 and -1300 for
    // the twelfth, so every average is (1100 - 1300) / 12 = -16 (truncated
    // toward zero from -16.67).
    std::vector<std::pair<std::vector<int16_t>, uint32_t>> got;
    UdpAudioAverager avg;
    size_t k = 0;
    for (int b = 0; b < 3; b++) {
        Bytes block(UDP_PCM_BLOCK);
        for (size_t i = 0; i < UDP_PCM_BLOCK / 2; i++, k++) {
            int16_t v = k % 12 == 11 ? -1300 : 100;
            block[2 * i] = uint8_t(uint16_t(v));
            block[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
        }
        // The blocks are stamped 1920 ticks apart, and each holds UDP_PCM_BLOCK / 2 little-endian
        // samples.
        ASSERT_EQ(udp_audio_feed(&avg, block, 1000000u + 1920u * b, take_audio, &got), 0);
    }
    // 6144 samples make exactly 512 averages: the last pair of the third block.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, std::vector<int16_t>(512, -16));
    // The expected stamp in numbers: 1003840 - 5760 + 1918 (1023 * 90000 / 48000 in integer
    // arithmetic) = 999998.
    EXPECT_EQ(got[0].second, 1000000u + 3840u - 5760u + 1023u * 90000u / 48000u);
    // filled is back to 0, so no partial average is held over after the datagram.
    EXPECT_EQ(avg.filled, 0);
    EXPECT_EQ(udp_audio_feed(&avg, Bytes(4000, 0), 0, take_audio, &got), -1) << "not a PCM block";

    // A ramp from -16000 in steps of 64, so every sample differs and any slip in byte order or
    // offset shows.
    UdpAudioAverager one;
    for (int i = 0; i < UDP_AUDIO_SAMPLES; i++)
        one.samples[i] = int16_t(i * 64 - 16000);
    uint8_t d[UDP_AUDIO_DATAGRAM];
    // The arguments after the averager are the audio counter 7, the seconds and the microseconds.
    udp_audio_datagram(d, one, 7, 1700000001, 250000);
    // Byte 1 is 1 for audio where video has 0. The 1052 at offset 12 is the 1024 sample bytes plus
    // 28, and the inner length at offset 24 is 1040, again twelve less.
    EXPECT_EQ(Bytes(d, d + 4), Bytes({0, 1, 1, 0}));
    EXPECT_EQ(le32(d + 4), 1u);
    EXPECT_EQ(le32(d + 8), 7u);
    EXPECT_EQ(le32(d + 12), 1052u);
    EXPECT_EQ(Bytes(d + 16, d + 24), Bytes({0x00, 0x00, 0x01, 0xB2, 0x02, 0x00, 0x00, 0x01}));
    EXPECT_EQ(le32(d + 24), 1040u);
    EXPECT_EQ(le32(d + 28), 1700000001u);
    EXPECT_EQ(le32(d + 32), 250000u);
    EXPECT_EQ(Bytes(d + 36, d + 44), Bytes(8, 0));
    // The 512 samples follow the 44-byte head as little-endian int16 values.
    for (int i = 0; i < UDP_AUDIO_SAMPLES; i++)
        ASSERT_EQ(int16_t(d[44 + 2 * i] | d[45 + 2 * i] << 8), one.samples[i]) << i;
}

TEST(UdpResolution, CodesByPictureSize)
{
    struct Case {
        int w, h, standard;
        uint8_t code;
    } cases[] = {
        {720, 480, 0, 0},   {352, 240, 0, 1},     {160, 112, 0, 2},      {720, 576, 6, 3},  {352, 288, 6, 4},
        {176, 144, 0, 5},   {176, 120, 0, 6},     {640, 480, 6, 192},    {640, 480, 0, 64}, {1280, 720, 0, 65},
        {1280, 900, 0, 66}, {1280, 1024, 0, 67},  {1920, 1080, 0, 68},   {320, 240, 0, 70}, {160, 120, 0, 71},
        {704, 480, 0, 255}, {0, 0, 0, 255},
    };
    // 640x480 is the one size here whose code depends on the standard argument: 6 gives 192 and 0
    // gives 64. Sizes outside the table, and 0x0, give 255.
    for (const Case &c : cases)
        EXPECT_EQ(udp_resolution_code(c.w, c.h, c.standard), c.code) << c.w << "x" << c.h;
}

// ---- the sender thread on loopback ---------------------------------------------

struct UdpReceiver {
    int fd;
    uint16_t port;
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back.
    // IP_RECVTTL and IP_RECVTOS make recvmsg report each datagram's TTL and TOS. The 4 MiB receive
    // buffer keeps a burst from a big frame from being dropped before read runs.
    UdpReceiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~UdpReceiver() { close(fd); }
    // Non-empty datagrams (the destination probes are empty) until `until`
    // holds or ms pass.
    std::vector<Datagram> read(int ms, const std::function<bool(const std::vector<Datagram> &)> &until = nullptr)
    {
        std::vector<Datagram> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The 20 ms poll keeps the deadline and the until predicate checked even while nothing
        // arrives; until sees the datagrams gathered so far.
        while (std::chrono::steady_clock::now() < deadline && !(until && until(got))) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[2048];
            uint8_t control[256];
            struct iovec iov = {buf, sizeof buf};
            struct msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &m, 0);
            // Zero-length datagrams are skipped here, so they never count toward until.
            if (n <= 0)
                continue;
            Datagram d{Bytes(buf, buf + n)};
            // The TTL control message carries an int and the TOS one a single byte.
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    d.ttl = *(int *)CMSG_DATA(c);
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    d.tos = *CMSG_DATA(c);
            }
            got.push_back(d);
        }
        return got;
    }
};

struct UdpSenderTest : ::testing::Test {
    // The video source the sender attaches to; the PCM source is read as well in metadata mode.
    TestStream video1{VIDEO_STREAM1, 1 << 20, 64};
    TestStream pcm{PCM_STREAM, 65536, 16};
    // A copy of the defaults, so changes made here stay within this test.
    ParamBlock params = *param_default_block();
    UdpEnv env{};
    std::thread thread;

    // quit and the log ring are reset so that quit codes and log_count results from an earlier
    // test do not carry over. 720x480 gives resolution code 0, and RetryTimeout 0 leaves
    // destination checks off unless a test sets them.
    void SetUp() override
    {
        quit_reset();
        log_ring_reset();
        params.Video[0].StreamMode = StreamMode_H264_ES;
        params.UDP[0].StreamID = VIDEO_STREAM1;
        const uint8_t loopback[4] = {127, 0, 0, 1};
        memcpy(params.UDP[0].Addr, loopback, 4);
        params.UDP[0].RetryTimeout = 0;
        params.UDPPacketSize = 1460;
        params.Video[0].Width = 720;
        params.Video[0].Height = 480;
        env.name = "udpA";
        env.params = &params;
        env.index = 0;
    }
    void TearDown() override
    {
        stop_thread();
        host_set_arp_hook(nullptr);
        quit_reset();
    }
    // The status is cleared first so that status_is("Stopped") can only match what the new thread
    // writes; the thread waits in Stopped until UDP_STREAM1's state becomes 1.
    void start(int mode, uint16_t port)
    {
        params.UDP[0].StreamMode = uint8_t(mode);
        params.UDP[0].Port = port;
        udp_set_status(&env, "%s", "");
        thread = std::thread([this] { udpThrFxn(&env); });
        ASSERT_TRUE(status_is("Stopped")) << "the thread waits for its start";
        stream_set_state_by_id(UDP_STREAM1, 1);
    }
    // Joins the thread after setting a quit code, then resets quit so the next thread does not
    // quit at once. It does nothing when no thread runs, so TearDown can call it after a test has
    // stopped its own.
    void stop_thread()
    {
        if (!thread.joinable())
            return;
        set_quit_code(QUIT_EXIT);
        thread.join();
        quit_reset();
    }
    // Waits up to 2 s for the sender to attach to VIDEO_STREAM1; frames published before that
    // would not reach it.
    bool attached()
    {
        for (int i = 0; i < 200 && stream_attach_count_by_id(VIDEO_STREAM1) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return stream_attach_count_by_id(VIDEO_STREAM1) > 0;
    }
    std::string status() { return udp_get_status(0) ? udp_get_status(0) : ""; }
    // Matches the status as a prefix (rfind at 0), polled every 10 ms for up to ms milliseconds.
    bool status_is(const std::string &prefix, int ms = 3000)
    {
        for (int i = 0; i < ms / 10 && status().rfind(prefix, 0) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status().rfind(prefix, 0) == 0;
    }
};

TEST_F(UdpSenderTest, ModesCarryTheFramesWithTtlAndDscp)
{
    // Frames of 100, 3000 and 1413 bytes: one that fits, one that takes several datagrams, and one
    // a byte over metadata mode's 1412 bytes for a first datagram.
    std::vector<Bytes> frames = {pattern(100, 1), pattern(3000, 2), pattern(1413, 3)};
    for (int mode : {UDP_MODE_PLAIN, UDP_MODE_COUNTER, UDP_MODE_META}) {
        params.UDP_TTL = 33;
        params.UDP_DSCP_ECN = 0xB8;
        UdpReceiver rx;
        start(mode, rx.port);
        ASSERT_TRUE(attached()) << mode;
        for (const Bytes &f : frames)
            publish_bytes(video1, f, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
        // A still picture is no part of the stream.
        publish_bytes(video1, {0xFF, 0xD8, 0xFF}, get_hw_timestamp(), STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL);
        // Plain mode gives 1 + 3 (1432, 1432, 136) + 1. Counter mode gives 1 + 3 + 1, since 1413
        // fits in 1430. Metadata mode gives 1 + 3 + 2, since 1413 exceeds 1412 by one.
        size_t want = mode == UDP_MODE_PLAIN ? 1 + 3 + 1 : mode == UDP_MODE_COUNTER ? 1 + 3 + 1 : 1 + 3 + 2;
        std::vector<Datagram> got = rx.read(2000, [&](const auto &g) { return g.size() >= want; });
        // Waits 100 ms more before comparing; anything read in that time is dropped.
        rx.read(100);
        ASSERT_EQ(got.size(), want) << "mode " << mode;
        Bytes joined, expect;
        for (const Bytes &f : frames)
            expect.insert(expect.end(), f.begin(), f.end());
        uint32_t counter = 0;
        for (const Datagram &d : got) {
            EXPECT_EQ(d.ttl, 33);
            EXPECT_EQ(d.tos, 0xB8);
            EXPECT_LE(d.bytes.size(), mode == UDP_MODE_META ? 1472u : 1432u);
            size_t head = 0;
            if (mode == UDP_MODE_COUNTER) {
                head = 2;
                uint32_t c = d.bytes[0] | d.bytes[1] << 8;
                // The datagrams of one frame share its counter, so each value either repeats or
                // grows by one.
                EXPECT_TRUE(c == counter || c == counter + 1);
                counter = c;
            } else if (mode == UDP_MODE_META) {
                // Datagram number 1 is the first of a frame and carries the 60-byte head.
                head = le32(d.bytes.data() + 4) == 1 ? 60 : 16;
                counter = le32(d.bytes.data() + 8);
                if (head == 60) {
                    EXPECT_EQ(d.bytes[40], 0) << "720x480 is resolution code 0";
                }
            }
            joined.insert(joined.end(), d.bytes.begin() + long(head), d.bytes.end());
        }
        if (mode != UDP_MODE_PLAIN) {
            EXPECT_EQ(counter, 3u) << "frames counted from 1";
        }
        EXPECT_EQ(joined, expect) << "mode " << mode;
        // 4513 is 100 + 3000 + 1413: only frame bytes count, not the headers or the still picture.
        EXPECT_TRUE(status_is("Streaming UDP 4513 bytes sent")) << status();
        stop_thread();
    }
}

TEST_F(UdpSenderTest, MetadataModeSendsAveragedPcmFromThePcmStream)
{
    UdpReceiver rx;
    start(UDP_MODE_META, rx.port);
    ASSERT_TRUE(attached());
    // The PCM attachment can come later than the video one, so it is awaited on its own.
    for (int i = 0; i < 200 && stream_attach_count_by_id(PCM_STREAM) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stream_attach_count_by_id(PCM_STREAM), 1) << "the audio has an attachment of its own";
    uint32_t t = get_hw_timestamp();
    // Six blocks 1920 ticks apart fill two datagrams of 512 averages. Equal samples average to
    // themselves, so the first sample of each datagram is 0x1010 or -1.
    for (int b = 0; b < 6; b++)
        publish_bytes(pcm, Bytes(UDP_PCM_BLOCK, b < 3 ? 0x10 : 0xFF), t + 1920u * b); // 0x1010, then -1
    publish_bytes(video1, pattern(500, 9), t + 12000, STREAM_FLAG_KEYFRAME);
    // Expects one video datagram, then two audio datagrams, in that order.
    std::vector<Datagram> got = rx.read(2000, [](const auto &g) { return g.size() >= 3; });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes[1], 0) << "the video first";
    uint32_t prev_seconds = 0;
    for (int k = 0; k < 2; k++) {
        const Bytes &a = got[1 + k].bytes;
        ASSERT_EQ(a.size(), size_t(UDP_AUDIO_DATAGRAM));
        EXPECT_EQ(a[1], 1);
        // Audio datagrams count from 0, while video frames count from 1.
        EXPECT_EQ(le32(a.data() + 8), uint32_t(k)) << "audio counter from 0";
        int16_t s = int16_t(a[44] | a[45] << 8);
        EXPECT_EQ(s, k == 0 ? 0x1010 : -1);
        EXPECT_GE(le32(a.data() + 28), prev_seconds);
        prev_seconds = le32(a.data() + 28);
        // The microseconds of the audio stamp come in 10 ms steps.
        EXPECT_EQ(le32(a.data() + 32) % 10000, 0u);
    }
}

// Counts calls to the ARP hook of the host-timeout case; a lambda used as a host_arp_fn has no
// captures, so it can only reach a global.
uint32_t g_arp_calls = 0;

TEST_F(UdpSenderTest, RetryTimeoutChecksTheDestination)
{
    // status is the expected prefix, and stays_started says whether UDP_STREAM1 is still 1 at the
    // end.
    struct Case {
        uint16_t retry;
        host_arp_fn arp;
        bool listener;
        const char *status;
        bool stays_started;
    } cases[] = {
        {2, nullptr, false, "Destination port timeout", false},
        {2, [](uint32_t, uint8_t *) { g_arp_calls++; return 0; }, true, "Destination host timeout", false},
        {2, [](uint32_t, uint8_t *) { errno = EINVAL; return -1; }, true, "Network error", false},
        {2, nullptr, true, "Streaming UDP", true},
        {0, nullptr, false, "Streaming UDP", true}, // refused datagrams are ignored without a timeout
    };
    // With RetryTimeout 2, no listener gives a port timeout, an ARP hook returning 0 gives a host
    // timeout after 2 calls, a hook failing with EINVAL gives Network error, and a listener with
    // no hook keeps streaming. With RetryTimeout 0 the sender streams even with no listener.
    for (const Case &c : cases) {
        params.UDP[0].RetryTimeout = c.retry;
        host_set_arp_hook(c.arp);
        g_arp_calls = 0;
        uint16_t port;
        std::unique_ptr<UdpReceiver> rx;
        if (c.listener) {
            rx = std::make_unique<UdpReceiver>();
            port = rx->port;
        } else {
            UdpReceiver gone;
            port = gone.port; // closed again: nobody listens there
        }
        start(UDP_MODE_PLAIN, port);
        // Only the senders expected to keep running get frames: five, 50 ms apart, so that
        // refusals or timeouts have time to show.
        if (c.stays_started) {
            ASSERT_TRUE(attached()) << c.status;
            for (int i = 0; i < 5; i++) {
                publish_bytes(video1, pattern(200, 1), get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_TRUE(status_is(c.status, 5000)) << c.retry << " " << c.status << ": " << status();
        if (!c.stays_started) {
            // A sender that gave up sets its own stream state to 0; up to 1 s is allowed for that.
            for (int i = 0; i < 100 && stream_get_state_by_id(UDP_STREAM1) != 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(stream_get_state_by_id(UDP_STREAM1), c.stays_started ? 1 : 0) << c.status;
        // The setting shows why a sender stopped itself.
        char shown[128] = "";
        param_get("UDP[0].Status", shown, sizeof shown);
        EXPECT_EQ(std::string(shown).rfind(c.status, 0), 0u) << shown;
        if (c.arp && std::string(c.status) == "Destination host timeout") {
            EXPECT_EQ(g_arp_calls, 2u) << "one look-up a second for RetryTimeout seconds";
        }
        stop_thread();
    }
    // The countdown line must show in the log at least once across the cases.
    EXPECT_GE(log_count("UDP: waitConnection: 2 seconds left"), 1);
}

TEST_F(UdpSenderTest, TcpContinuesShortWritesAndStopsDespiteAPeerThatStopsReading)
{
    // Listener on a kernel-chosen loopback port, set up before start so the sender's connect can
    // succeed.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(l, (struct sockaddr *)&a, &len);
    listen(l, 1);
    start(UDP_MODE_TCP, ntohs(a.sin_port));
    // start returns once the thread waits in Stopped, and state 1 then makes it connect; accept
    // blocks until that happens.
    int peer = accept(l, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(attached());
    // A frame several times what the sockets hold goes through whole.
    Bytes big = pattern(600000, 5);
    publish_bytes(video1, big, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
    Bytes got;
    // Reads until the whole frame is in, or until 3 s pass with nothing to read.
    while (got.size() < big.size()) {
        struct pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        uint8_t buf[65536];
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, big);
    // The TCP status counts payload bytes, the same 600000.
    EXPECT_TRUE(status_is("Streaming TCP 600000 bytes sent"));
    // The peer stops reading; frames pile up until the writes wait.
    for (int i = 0; i < 20; i++)
        publish_bytes(video1, big, get_hw_timestamp(), STREAM_FLAG_KEYFRAME);
    // Twenty frames of 600000 bytes are far more than the socket buffers hold while the peer does
    // not read, so the sender is left waiting in a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    // Stopping through the stream state must still detach within 2 s while that write cannot
    // finish.
    stream_set_state_by_id(UDP_STREAM1, 0);
    for (int i = 0; i < 300 && stream_attach_count_by_id(VIDEO_STREAM1) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(status_is("Stopped"));
    close(peer);
    // Started again with nobody listening: the connect error is shown and
    // tried again every second while the sender stays started.
    close(l);
    stream_set_state_by_id(UDP_STREAM1, 1);
    // The sender keeps state 1 and logs "UDP 0 not stopped" on each try; two tries within 3 s are
    // expected.
    EXPECT_TRUE(status_is("Connection refused (connect)"));
    for (int i = 0; i < 300 && log_count("UDP 0 not stopped") < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(log_count("UDP 0 not stopped"), 2);
    EXPECT_EQ(stream_get_state_by_id(UDP_STREAM1), 1);
}

} // namespace
