// Multicast sessions: names, ports and their refusal, the sessions a
// Multicaster announces, and multicast_run driven from a sender thread:
// RTP flows to the configured destination, keeps flowing across a server
// rebuild, and the sender can always stop, even with RTSP disabled.
#include "tests/streaming/rtsp_client.h"
#include "tests/streaming/source_fixture.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/param_links.h"
#include "core/workers.h"
#include "platform/audio_codec.h"
#include "platform/host.h"
#include "streaming/multicast.h"
#include "streaming/rtp.h"

namespace {

ParamBlock defaults()
{
    ParamBlock p = *param_default_block();
    for (auto &u : p.User)
        memset(&u, 0, sizeof u);
    p.RTSP_DisableAuth = 1;
    return p;
}

void set_udp(ParamBlock &p, int n, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    p.UDP[n].Addr[0] = a;
    p.UDP[n].Addr[1] = b;
    p.UDP[n].Addr[2] = c;
    p.UDP[n].Addr[3] = d;
    p.UDP[n].Port = port;
}

TEST(MulticastNames, CustomNameReplacesOnlyItsOutput)
{
    struct Case {
        uint8_t mode;
        const char *custom;
        const char *a, *b;
    } cases[] = {
        {0, "x", "multicastA.h264", "multicastB.h264"},
        {3, "cam", "cam", "multicastB.h264"},
        {4, "cam", "multicastA.h264", "cam"},
        {4, "", "multicastA.h264", "multicastB.h264"},
        {1, "cam", "multicastA.h264", "multicastB.h264"},
        {4, "0123456789abcdef0123456789abcdef", "multicastA.h264", "0123456789abcdef0123456789abcdef"},
    };
    for (const Case &c : cases) {
        ParamBlock p = defaults();
        p.RTSP_CustomStreamMode = c.mode;
        memset(p.RTSP_CustomStreamName, 0, sizeof p.RTSP_CustomStreamName);
        memcpy(p.RTSP_CustomStreamName, c.custom, strlen(c.custom)); // 32 fills the field unterminated
        EXPECT_EQ(multicast_session_name(&p, 0), c.a) << (int)c.mode << c.custom;
        EXPECT_EQ(multicast_session_name(&p, 1), c.b) << (int)c.mode << c.custom;
    }
}

TEST(Multicaster, PortsAndAnnouncedSessions)
{
    LiveLoop loop;
    RTSPServer *server = RTSPServer::createNew(*loop.env, Port(0), NULL);
    ASSERT_NE(server, nullptr);
    struct Case {
        uint16_t port;
        bool made;
    } cases[] = {{0, false}, {65533, false}, {65535, false}, {5000, true}, {65532, true}};
    for (const Case &c : cases) {
        ParamBlock p = defaults();
        set_udp(p, 0, 239, 1, 2, 3, c.port);
        rtp_set_params(&p);
        Multicaster *m = Multicaster::createNew(*loop.env, server, 0);
        EXPECT_EQ(m != nullptr, c.made) << c.port;
        ServerMediaSession *s = server->lookupServerMediaSession("multicastA.h264_aac");
        EXPECT_EQ(s != nullptr, c.made) << c.port;
        if (m && c.port == 5000) {
            EXPECT_EQ(s->numSubsessions(), 2u);
            EXPECT_TRUE(s->isSSM());
            char *sdp = s->generateSDPDescription(AF_INET);
            ASSERT_NE(sdp, nullptr);
            std::string text(sdp);
            delete[] sdp;
            EXPECT_NE(text.find("m=video 5000 RTP/AVP 96"), std::string::npos) << text;
            EXPECT_NE(text.find("m=audio 5002 RTP/AVP 111"), std::string::npos) << text;
            EXPECT_NE(text.find("c=IN IP4 239.1.2.3/255"), std::string::npos) << text;
        }
        Multicaster::destroy(m);
        EXPECT_EQ(server->lookupServerMediaSession("multicastA.h264"), nullptr) << "sessions outlive their sender";
    }
    rtp_set_params(nullptr);
    Medium::close(server);
}

// ---- multicast_run against the running thread ---------------------------------

struct Receiver {
    int fd = -1;
    explicit Receiver(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0) << port;
    }
    ~Receiver() { close(fd); }
    // Payload types of the RTP packets that arrive within ms.
    std::vector<int> collect(int ms)
    {
        std::vector<int> pts;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 12 && (buf[0] >> 6) == 2)
                pts.push_back(buf[1] & 0x7f);
        }
        return pts;
    }
};

struct Publishers {
    TestStream video{VIDEO_STREAM1, 1 << 18, 64};
    TestStream aac{AAC_STREAM, 1 << 16, 64};
    std::atomic<bool> stop{false};
    std::thread t;
    Publishers()
    {
        t = std::thread([this] {
            uint32_t ts = 1000;
            uint8_t hdr[ADTS_HEADER_SIZE];
            adts_write_header(hdr, aac_sf_index(48000), 2, 4);
            Bytes adts(hdr, hdr + ADTS_HEADER_SIZE);
            adts.insert(adts.end(), {0x21, 0x10, 0x05, 0x00});
            while (!stop) {
                publish_bytes(video, {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 0,
                                      1, 0x65, 0x88, 0x84},
                              ts += 3003);
                publish_bytes(aac, adts, ts);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    ~Publishers()
    {
        stop = true;
        t.join();
    }
};

struct MulticastRunTest : ::testing::Test {
    int port = rtsp_free_port();
    uint16_t udp_base = 0; // video RTP; audio RTP on udp_base + 2
    ParamBlock params = defaults();
    RtpEnv env{};
    std::thread rtp;
    int saved_offset = 0;
    std::unique_ptr<Publishers> pub; // outlives the thread that reads it
    void SetUp() override
    {
        quit_reset();
        log_ring_reset();
        saved_offset = host_options.port_offset;
        host_options.port_offset = port - 554;
        params.RTSP_Port = 554;
        udp_base = (uint16_t)(rtsp_free_port() & ~1);
        set_udp(params, 0, 127, 0, 0, 1, udp_base);
        set_udp(params, 1, 127, 0, 0, 1, (uint16_t)(udp_base + 10));
        params.RTSP_CustomStreamMode = 4;
        strcpy(params.RTSP_CustomStreamName, "custom");
        env.name = "rtp";
        env.params = &params;
    }
    void TearDown() override
    {
        set_quit_code(QUIT_EXIT);
        if (rtp.joinable())
            rtp.join();
        quit_reset();
        host_options.port_offset = saved_offset;
        rtp_set_params(nullptr);
    }
};

TEST_F(MulticastRunTest, SenderStartsStreamsAcrossARebuildAndStops)
{
    Receiver video(udp_base), audio((uint16_t)(udp_base + 2)); // the Multicaster sends from other ports then
    pub = std::make_unique<Publishers>();
    rtp = std::thread([this] { rtpThrFxn(&env); });
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    EXPECT_EQ(rtsp_describe(port, "multicastA.h264").status, 200);
    EXPECT_EQ(rtsp_describe(port, "custom_aac").status, 200);
    EXPECT_EQ(rtsp_describe(port, "multicastB.h264").status, 404);

    // The real sender thread in mode 3, started through its run state.  Its
    // address is no multicast group: reported, and sent to all the same.
    params.UDP[0].StreamMode = 3;
    UdpEnv udpEnv{};
    udpEnv.name = "udpA";
    udpEnv.params = &params;
    udpEnv.index = 0;
    std::thread udp([&] { udpThrFxn(&udpEnv); });
    for (int i = 0; i < 300 && std::string(udp_get_status(0)) != "Stopped"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // registered and waiting
    stream_set_state_by_id(UDP_STREAM1, 1);
    std::vector<int> v = video.collect(1500), a = audio.collect(300);
    EXPECT_FALSE(v.empty());
    EXPECT_TRUE(!v.empty() && v.front() == 96);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(!a.empty() && a.front() == 111);

    // An RTSP rebuild stops and deletes the running Multicaster and starts
    // the new one: the stream goes on.
    *quit_event_byte() = 2;
    for (int i = 0; i < 100 && log_count("RTSP server created on port") < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    video.collect(200); // what was in flight
    EXPECT_FALSE(video.collect(1500).empty()) << "multicast lost in the rebuild";

    EXPECT_STREQ(udp_get_status(0), "Invalid Multicast Address 127.0.0.1");
    stream_set_state_by_id(UDP_STREAM1, 0);
    for (int i = 0; i < 300 && log_count("multicast rstp streaming 0 finished") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log_count("multicast rstp streaming 0 finished"), 1);
    video.collect(200);
    EXPECT_TRUE(video.collect(500).empty()) << "still sending after the stop";
    EXPECT_EQ(stream_get_state_by_id(UDP_STREAM1), 0);
    set_quit_code(QUIT_EXIT);
    udp.join();
}

TEST_F(MulticastRunTest, SenderStopsWhileRtspIsDisabled)
{
    params.RTSP_Disable = 1;
    params.UDP[1].StreamMode = 3;
    params.UDP[1].Addr[0] = 239;
    rtp = std::thread([this] { rtpThrFxn(&env); });
    UdpEnv udpEnv{};
    udpEnv.name = "udpB";
    udpEnv.params = &params;
    udpEnv.index = 1;
    std::thread udp([&] { udpThrFxn(&udpEnv); });
    for (int i = 0; i < 300 && std::string(udp_get_status(1)) != "Stopped"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream_set_state_by_id(UDP_STREAM2, 1);
    for (int i = 0; i < 100 && std::string(udp_get_status(1)) != "Streaming Multicast RTP"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_STREQ(udp_get_status(1), "Streaming Multicast RTP");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log_count("multicast rstp streaming 1 finished"), 0);
    auto t0 = std::chrono::steady_clock::now();
    stream_set_state_by_id(UDP_STREAM2, 0);
    for (int i = 0; i < 300 && log_count("multicast rstp streaming 1 finished") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(log_count("multicast rstp streaming 1 finished"), 1);
    set_quit_code(QUIT_EXIT);
    udp.join();
    TestRunState other(UDP_STREAM1);
    EXPECT_EQ(multicast_run(2, &params, &other.rs), -1);
}

} // namespace
