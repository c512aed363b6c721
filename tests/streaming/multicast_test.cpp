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
#include "media/stream.h"
#include "streaming/udp_sender.h"
#include "core/workers.h"
#include "platform/audio_codec.h"
#include "platform/host.h"
#include "streaming/multicast.h"
#include "streaming/rtp.h"
#include "live/GroupsockHelper.hh"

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
    int saved_offset = host_options.port_offset;
    // Board ports as set, and as --port-offset moves them on the host.
    struct Case {
        uint16_t port;
        int offset;
        bool made;
        int hostPort;
    } cases[] = {{0, 0, false, 0},         {65533, 0, false, 0},   {65535, 0, false, 0}, {5000, 0, true, 5000},
                 {65532, 0, true, 65532}, {5000, 20000, true, 25000}, {0, 20000, false, 0}, {45533, 20000, false, 0}};
    for (const Case &c : cases) {
        host_options.port_offset = c.offset;
        ParamBlock p = defaults();
        set_udp(p, 0, 239, 1, 2, 3, c.port);
        p.Video[0].BitRate = 3500000;
        p.Audio.BitRate = 96000;
        rtp_set_params(&p);
        Multicaster *m = Multicaster::createNew(*loop.env, server, 0);
        EXPECT_EQ(m != nullptr, c.made) << c.port << "+" << c.offset;
        ServerMediaSession *s = server->lookupServerMediaSession("multicastA.h264_aac");
        EXPECT_EQ(s != nullptr, c.made) << c.port;
        if (m && c.port == 5000) {
            EXPECT_EQ(m->basePort(), c.hostPort);
            EXPECT_EQ(s->numSubsessions(), 2u);
            EXPECT_TRUE(s->isSSM());
            char *sdp = s->generateSDPDescription(AF_INET);
            ASSERT_NE(sdp, nullptr);
            std::string text(sdp);
            delete[] sdp;
            std::string v = std::to_string(c.hostPort), a = std::to_string(c.hostPort + 2);
            EXPECT_NE(text.find("m=video " + v + " RTP/AVP 96"), std::string::npos) << text;
            EXPECT_NE(text.find("m=audio " + a + " RTP/AVP 111"), std::string::npos) << text;
            EXPECT_NE(text.find("c=IN IP4 239.1.2.3/255"), std::string::npos) << text;
            // The session's own name, the configured rates, and the address
            // the packets leave from (the routing table's, not the
            // address a client asked the server on).
            EXPECT_NE(text.find("\r\ni=multicastA.h264_aac\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("b=AS:3500\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("b=AS:96\r\n"), std::string::npos) << text;
            struct in_addr group{};
            group.s_addr = htonl(0xEF010203);
            struct in_addr from = live_source_address_toward(group);
            if (from.s_addr != 0) {
                char addr[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from, addr, sizeof addr);
                EXPECT_NE(text.find(std::string("a=source-filter: incl IN IP4 * ") + addr + "\r\n"),
                          std::string::npos)
                    << text;
            }
        }
        Multicaster::destroy(m);
        EXPECT_EQ(server->lookupServerMediaSession("multicastA.h264"), nullptr) << "sessions outlive their sender";
    }
    host_options.port_offset = saved_offset;
    rtp_set_params(nullptr);
    Medium::close(server);
}

// A unicast destination's ports are the receiver's: the Multicaster sends
// from ports of its own, so that a player on this host can bind them, and
// its description names the destination without a TTL and the source the
// packets come from.
TEST(Multicaster, UnicastDestinationLeavesItsPortsToTheReceiver)
{
    LiveLoop loop;
    RTSPServer *server = RTSPServer::createNew(*loop.env, Port(0), NULL);
    ASSERT_NE(server, nullptr);
    ParamBlock p = defaults();
    uint16_t base = (uint16_t)test_claim_port(4, 2);
    set_udp(p, 0, 127, 0, 0, 1, base);
    rtp_set_params(&p);
    Multicaster *m = Multicaster::createNew(*loop.env, server, 0);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)(base + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0) << "port " << base + i << " taken";
        close(fd);
    }
    char *sdp = server->lookupServerMediaSession("multicastA.h264_aac")->generateSDPDescription(AF_INET);
    ASSERT_NE(sdp, nullptr);
    std::string text(sdp);
    delete[] sdp;
    EXPECT_NE(text.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=source-filter: incl IN IP4 * 127.0.0.1\r\n"), std::string::npos) << text;
    Multicaster::destroy(m);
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
    std::vector<uint16_t> sources; // the ports the packets came from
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
            struct sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
            if (n >= 12 && (buf[0] >> 6) == 2) {
                pts.push_back(buf[1] & 0x7f);
                sources.push_back(ntohs(from.sin_port));
            }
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
    // Every port of the settings is moved by the offset on the host.
    static constexpr int kOffset = 1000;
    int port = rtsp_free_port();
    uint16_t udp_base = 0; // host port of video RTP; audio RTP on udp_base + 2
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
        host_options.port_offset = kOffset;
        params.RTSP_Port = (uint16_t)(port - kOffset);
        udp_base = (uint16_t)test_claim_port(14, 2); // streams 0 and 1, 10 apart, 4 ports each
        set_udp(params, 0, 127, 0, 0, 1, (uint16_t)(udp_base - kOffset));
        set_udp(params, 1, 127, 0, 0, 1, (uint16_t)(udp_base + 10 - kOffset));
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
    // The real sender thread of output 0 in mode 3, started through its
    // run state.  A start made before the thread registered it is undone
    // by the registration: it is made again until the sender leaves
    // "Stopped".
    std::thread start_sender(UdpEnv &udpEnv)
    {
        params.UDP[0].StreamMode = 3;
        udpEnv.name = "udpA";
        udpEnv.params = &params;
        udpEnv.index = 0;
        std::thread udp([&udpEnv] { udpThrFxn(&udpEnv); });
        for (int i = 0; i < 100; i++) {
            stream_set_state_by_id(UDP_STREAM1, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (std::string(udp_get_status(0)) != "Stopped" && stream_get_state_by_id(UDP_STREAM1) == 1)
                break;
        }
        return udp;
    }
};

TEST_F(MulticastRunTest, SenderStartsStreamsAcrossARebuildAndStops)
{
    pub = std::make_unique<Publishers>();
    rtp = std::thread([this] { rtpThrFxn(&env); });
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    EXPECT_EQ(rtsp_describe(port, "multicastA.h264").status, 200);
    EXPECT_EQ(rtsp_describe(port, "custom_aac").status, 200);
    EXPECT_EQ(rtsp_describe(port, "multicastB.h264").status, 404);
    // The Multicasters are built: the receiver on this host still gets the
    // destination ports, which the senders leave free.
    Receiver video(udp_base), audio((uint16_t)(udp_base + 2));

    // The real sender thread in mode 3, started through its run state.  Its
    // address is no multicast group: reported, and sent to all the same.
    UdpEnv udpEnv{};
    std::thread udp = start_sender(udpEnv);
    std::vector<int> v = video.collect(1500), a = audio.collect(300);
    EXPECT_FALSE(v.empty());
    EXPECT_TRUE(!v.empty() && v.front() == 96);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(!a.empty() && a.front() == 111);
    // From a pair of its own: RTP on an even port.
    ASSERT_FALSE(video.sources.empty());
    EXPECT_EQ(video.sources.front() % 2, 0);
    EXPECT_NE(video.sources.front(), udp_base);

    // An RTSP rebuild stops and deletes the running Multicaster and starts
    // the new one: the stream goes on.
    *quit_event_byte() = 2;
    for (int i = 0; i < 100 && log_count("RTSP server created on port") < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    video.collect(200); // what was in flight
    EXPECT_FALSE(video.collect(1500).empty()) << "multicast lost in the rebuild";

    EXPECT_STREQ(udp_get_status(0), "Streaming Unicast RTP to 127.0.0.1");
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

// A new port for a running sender: the restart that a settings change
// makes moves the stream there, and nothing goes to the old port.
TEST_F(MulticastRunTest, APortChangeMovesARunningSenderToTheNewPorts)
{
    pub = std::make_unique<Publishers>();
    rtp = std::thread([this] { rtpThrFxn(&env); });
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    Receiver before(udp_base);
    UdpEnv udpEnv{};
    std::thread udp = start_sender(udpEnv);
    EXPECT_FALSE(before.collect(1500).empty());

    uint16_t moved = (uint16_t)test_claim_port(4, 2);
    Receiver after(moved);
    params.UDP[0].Port = (uint16_t)(moved - kOffset);
    stream_restart(UDP_STREAM1);
    EXPECT_FALSE(after.collect(2000).empty()) << "nothing on the new port";
    before.collect(200);  // what was in flight
    EXPECT_TRUE(before.collect(500).empty()) << "still sending to the old port";
    RtspAnswer sdp = rtsp_describe(port, "multicastA.h264");
    EXPECT_NE(sdp.body.find("m=video " + std::to_string(moved) + " "), std::string::npos) << sdp.body;
    stream_set_state_by_id(UDP_STREAM1, 0);
    set_quit_code(QUIT_EXIT);
    udp.join();
}

// A group whose ports another program holds: the sender says why it does
// not stream, and streams once the ports are free, at its next retry
// (RetryTimeout 1) or, with RetryTimeout 0, at its next start.
TEST_F(MulticastRunTest, HeldPortsAreNamedAndTriedAgainAtARetryOrAStart)
{
    pub = std::make_unique<Publishers>();
    rtp = std::thread([this] { rtpThrFxn(&env); });
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    auto status_is = [](const std::string &prefix, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            if (std::string(udp_get_status(0)).rfind(prefix, 0) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    struct {
        uint16_t retry;
        bool restart; // stopped and started again once the port is free
    } rows[] = {{1, false}, {0, true}};
    UdpEnv udpEnv{};
    std::thread udp;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.retry);
        uint16_t group_port = (uint16_t)test_claim_port(4, 2);
        set_udp(params, 0, 239, 255, 42, 7, (uint16_t)(group_port - kOffset));
        params.UDP[0].RetryTimeout = r.retry;
        int holder = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)(group_port + 1));
        ASSERT_EQ(bind(holder, (struct sockaddr *)&a, sizeof a), 0);
        if (!udp.joinable())
            udp = start_sender(udpEnv);
        else
            stream_restart(UDP_STREAM1);
        std::string busy = "Multicast RTP not running: ports " + std::to_string(group_port) + ".." +
                           std::to_string(group_port + 3) + ": Address already in use";
        EXPECT_TRUE(status_is(busy, 5000)) << udp_get_status(0);
        close(holder);
        if (r.restart) {
            // Nothing tries again by itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_TRUE(status_is(busy, 10)) << udp_get_status(0);
            stream_set_state_by_id(UDP_STREAM1, 0);
            EXPECT_TRUE(status_is("Stopped", 3000)) << udp_get_status(0);
            stream_set_state_by_id(UDP_STREAM1, 1);
        }
        EXPECT_TRUE(status_is("Streaming Multicast RTP", 5000)) << udp_get_status(0);
        RtspAnswer sdp = rtsp_describe(port, "multicastA.h264");
        EXPECT_NE(sdp.body.find("m=video " + std::to_string(group_port) + " "), std::string::npos) << sdp.body;
    }
    stream_set_state_by_id(UDP_STREAM1, 0);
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
    const char *why = "Multicast RTP not running: no RTSP server";
    for (int i = 0; i < 100 && std::string(udp_get_status(1)) != why; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_STREQ(udp_get_status(1), why);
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
