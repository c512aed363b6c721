// The "rtp" thread and its sessions: the user database built from the
// settings, the session table with the custom name, and the thread itself
// serving real RTSP clients through a users reload, a rebuild that
// changes users and RTSP settings in one step, a disabled server and quit.
#include "tests/streaming/rtsp_client.h"
#include "tests/streaming/source_fixture.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/env.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "streaming/rtp.h"
#include "streaming/rtp_subsessions.h"

namespace {

void set_user(ParamBlock &p, int i, const char *name, uint32_t level, const char *password)
{
    memset(&p.User[i], 0, sizeof p.User[i]);
    memcpy(p.User[i].Name, name, strnlen(name, sizeof p.User[i].Name));
    p.User[i].Permission = level;
    memcpy(p.User[i].Password, password, strnlen(password, sizeof p.User[i].Password));
}

ParamBlock defaults()
{
    ParamBlock p = *param_default_block();
    for (auto &u : p.User)
        memset(&u, 0, sizeof u);
    return p;
}

TEST(RtpUsers, DatabaseHoldsTheUsersWhoMayStream)
{
    struct Case {
        const char *what;
        uint8_t disableAuth;
        std::vector<std::tuple<const char *, uint32_t, const char *>> users;
        std::vector<std::pair<const char *, const char *>> in; // name, password
        std::vector<const char *> out;
        bool none;
    } cases[] = {
        {"viewer and admin", 0, {{"ann", 1, "a1"}, {"bob", 5, "b2"}}, {{"ann", "a1"}, {"bob", "b2"}}, {}, false},
        {"level 0 is never added", 0, {{"ann", 1, "a1"}, {"nobody", 0, "x"}}, {{"ann", "a1"}}, {"nobody"}, false},
        {"a negative level is below 1", 0, {{"ann", 1, "a1"}, {"neg", 0xFFFFFFFFu, "x"}}, {{"ann", "a1"}}, {"neg"}, false},
        {"an empty name is skipped", 0, {{"", 5, "secret"}, {"ann", 2, "a1"}}, {{"ann", "a1"}}, {""}, false},
        {"no user of level 1: nobody is asked", 0, {{"nobody", 0, "x"}}, {}, {}, true},
        {"authentication off", 1, {{"ann", 1, "a1"}}, {}, {}, true},
        {"names and passwords filling their fields", 0,
         {{"abcdefghijklmnopqrst", 1, "ABCDEFGHIJKLMNOPQRST"}},
         {{"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"}}, {}, false},
    };
    for (const Case &c : cases) {
        ParamBlock p = defaults();
        p.RTSP_DisableAuth = c.disableAuth;
        int i = 0;
        for (auto &[n, l, pw] : c.users)
            set_user(p, i++, n, l, pw);
        UserAuthenticationDatabase *db = createUserDatabase(&p);
        if (c.none) {
            EXPECT_EQ(db, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(db, nullptr) << c.what;
        EXPECT_FALSE(db->passwordsAreMD5()) << c.what;
        for (auto &[n, pw] : c.in) {
            const char *got = db->lookupPassword(n);
            ASSERT_NE(got, nullptr) << c.what << ": " << n;
            EXPECT_STREQ(got, pw) << c.what;
        }
        for (const char *n : c.out)
            EXPECT_EQ(db->lookupPassword(n), nullptr) << c.what << ": " << n;
        delete db;
    }
}

TEST(RtpSessions, FixedSessionsAndTheCustomOne)
{
    LiveLoop loop;
    RTSPServer *server = RTSPServer::createNew(*loop.env, Port(0), NULL);
    ASSERT_NE(server, nullptr);
    ParamBlock p = defaults();
    p.RTSP_CustomStreamMode = 0;
    EXPECT_EQ(rtp_add_sessions(*loop.env, server, &p), 14);
    struct {
        const char *name;
        unsigned tracks;
    } fixed[] = {{"streamA.h264", 1}, {"0", 1}, {"1", 1}, {"streamB.h264", 1}, {"streamC.aac", 1},
                 {"streamC.pcm", 1}, {"streamA.h264_aac", 2}, {"streamB.h264_aac", 2}, {"streamA.h264_pcm", 2},
                 {"streamB.h264_pcm", 2}, {"streamA.ts", 1}, {"streamB.ts", 1}, {"vstreamA.ts", 1},
                 {"vstreamB.ts", 1}};
    for (auto &f : fixed) {
        ServerMediaSession *s = server->lookupServerMediaSession(f.name);
        ASSERT_NE(s, nullptr) << f.name;
        EXPECT_EQ(s->numSubsessions(), f.tracks) << f.name;
    }
    Medium::close(server);

    struct Case {
        uint8_t mode;
        const char *name;
        bool added;
    } custom[] = {{1, "cam", true},  {2, "camB", true}, {1, "", false}, {3, "mc", false},
                  {4, "mc", false},  {0, "x", false},  {5, "x", false},
                  {1, "0123456789abcdef0123456789abcdef", true}}; // 32 characters, no terminator
    for (const Case &c : custom) {
        RTSPServer *sv = RTSPServer::createNew(*loop.env, Port(0), NULL);
        ASSERT_NE(sv, nullptr);
        ParamBlock q = defaults();
        q.RTSP_CustomStreamMode = c.mode;
        memset(q.RTSP_CustomStreamName, 0, sizeof q.RTSP_CustomStreamName);
        memcpy(q.RTSP_CustomStreamName, c.name, strlen(c.name));
        EXPECT_EQ(rtp_add_sessions(*loop.env, sv, &q), c.added ? 15 : 14) << (int)c.mode << " " << c.name;
        if (c.added) {
            EXPECT_NE(sv->lookupServerMediaSession(c.name), nullptr) << c.name;
        }
        Medium::close(sv);
    }
}

// ---- the thread ---------------------------------------------------------------

const Bytes kSPS = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPPS = {0x68, 0xce, 0x38, 0x80};

Bytes keyframe(const Bytes &sps, const Bytes &pps)
{
    Bytes f = {0, 0, 0, 1};
    f.insert(f.end(), sps.begin(), sps.end());
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), pps.begin(), pps.end());
    f.insert(f.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    return f;
}

// Publishes a key frame with SPS and PPS every 30 ms until stopped, stamped
// with the capture clock as a running encoder does.
struct KeyframePublisher {
    TestStream stream;
    std::atomic<bool> stop{false};
    std::thread t;
    explicit KeyframePublisher(int id) : stream(id, 1 << 18, 64)
    {
        t = std::thread([this] {
            while (!stop) {
                publish_bytes(stream, keyframe(kSPS, kPPS), get_hw_timestamp());
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    ~KeyframePublisher()
    {
        stop = true;
        t.join();
    }
};

struct RtpThreadTest : ::testing::Test {
    static constexpr int kBoardPort = 554;
    int port = rtsp_free_port();
    ParamBlock params = defaults();
    RtpEnv env{};
    std::thread thread;
    int saved_offset = 0;
    // Streams the thread's sources read: fixture members, so they outlive
    // the thread, which TearDown ends.
    std::unique_ptr<KeyframePublisher> video;
    std::unique_ptr<TestStream> idle;

    void SetUp() override
    {
        quit_reset();
        log_ring_reset();
        login_throttle_reset();
        saved_offset = host_options.port_offset;
        host_options.port_offset = port - kBoardPort;
        params.RTSP_Port = kBoardPort;
        params.RTSP_DisableAuth = 0;
        params.RTSP_Disable = 0;
        params.RTSP_CustomStreamMode = 0;
        params.UDP[0].Port = 0; // no multicast sessions in these tests
        params.UDP[1].Port = 0;
        env.name = "rtp";
        env.params = &params;
    }
    void start() { thread = std::thread([this] { rtpThrFxn(&env); }); }
    void TearDown() override
    {
        set_quit_code(QUIT_EXIT);
        if (thread.joinable()) {
            auto t0 = std::chrono::steady_clock::now();
            thread.join();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "quit took too long";
        }
        quit_reset();
        host_options.port_offset = saved_offset;
    }
    bool wait_log(const char *text, int count, int ms = 5000)
    {
        for (int i = 0; i < ms / 20; i++) {
            if (log_count(text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(RtpThreadTest, UsersReloadAndRebuildTakeEffectWithoutARestart)
{
    set_user(params, 0, "alice", 1, "wonder");
    set_user(params, 1, "bob", 3, "builder");
    video = std::make_unique<KeyframePublisher>(VIDEO_STREAM1);
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));

    EXPECT_EQ(rtsp_describe(port, "streamA.h264").status, 401);
    EXPECT_EQ(rtsp_describe(port, "streamA.h264", "alice", "wrong").status, 401);
    RtspAnswer ok = rtsp_describe(port, "streamA.h264", "alice", "wonder");
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("sprop-parameter-sets=Z0IAHqs=,aM44gA=="), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("Session streamed by \"Kestavon Model 8126\""), std::string::npos);

    // Users only: reload, sessions kept.
    memset(&params.User[0], 0, sizeof params.User[0]);
    *quit_event_byte() = 1;
    ASSERT_TRUE(wait_log("rtp reload users", 1));
    EXPECT_EQ(rtsp_describe(port, "streamA.h264", "alice", "wonder").status, 401) << "deleted user still plays";
    EXPECT_EQ(rtsp_describe(port, "streamA.h264", "bob", "builder").status, 200);

    // Users and an RTSP setting in one apply (the byte ends at 2): the
    // rebuilt server has the new users and the custom session.
    set_user(params, 1, "bob", 3, "newpass");
    params.RTSP_CustomStreamMode = 1;
    strcpy(params.RTSP_CustomStreamName, "mine");
    *quit_event_byte() = 1;
    *quit_event_byte() = 2;
    ASSERT_TRUE(wait_log("rtp restart", 1));
    ASSERT_TRUE(wait_log("RTSP server created on port", 2));
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    EXPECT_EQ(rtsp_describe(port, "mine", "bob", "builder").status, 401) << "old password after the rebuild";
    RtspAnswer mine = rtsp_describe(port, "mine", "bob", "newpass");
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("H264/90000"), std::string::npos);
}

TEST_F(RtpThreadTest, DescriptionOfAnIdleStreamStartsNothing)
{
    params.RTSP_DisableAuth = 1;
    idle = std::make_unique<TestStream>(VIDEO_STREAM2, 1 << 16, 16); // registered, never fed
    // Every start or stop of the stream's producer is counted here.
    int changes = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(changes, 0);
    idle->rs.event_fd = changes;
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    uint64_t n = 0;
    (void)!read(changes, &n, sizeof n); // what the thread's start did
    uint32_t before = idle->flags();
    EXPECT_FALSE(before & STREAM_RUN_START);
    for (const char *name : {"streamB.h264", "streamB.ts", "streamB.h264_aac"}) {
        RtspAnswer a = rtsp_describe(port, name);
        EXPECT_EQ(a.status, 200) << name;
        EXPECT_EQ(a.body.find("sprop-parameter-sets"), std::string::npos) << name;
        if (strstr(name, "h264"))
            EXPECT_NE(a.body.find("a=fmtp:96 packetization-mode=1\r\n"), std::string::npos) << a.body;
        // Neither started nor stopped: a description attaches to nothing.
        EXPECT_EQ(idle->flags(), before) << name;
        EXPECT_EQ(read(changes, &n, sizeof n), -1) << name << ": started and stopped " << n << " times";
        EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM2), 0) << name;
    }
    idle->rs.event_fd = 0;
    close(changes);
    // The server still answers others afterwards.
    EXPECT_NE(rtsp_describe(port, "streamC.aac").status, 0);
}

// The parameter sets come from the running stream's newest keyframe, are
// held once it stops, and are dropped when the encoder settings change.
TEST_F(RtpThreadTest, DescriptionHoldsTheParameterSetsOfTheLastRunUnderTheSameSettings)
{
    params.RTSP_DisableAuth = 1;
    idle = std::make_unique<TestStream>(VIDEO_STREAM2, 1 << 16, 16);
    int changes = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(changes, 0);
    idle->rs.event_fd = changes;
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    uint64_t n = 0;
    const Bytes sps = {0x67, 0x4d, 0x40, 0x1f, 0x9a};
    const Bytes pps = {0x68, 0xee, 0x3c, 0x80};
    const char *sprop = "profile-level-id=4D401F;sprop-parameter-sets=Z01AH5o=,aO48gA==";

    // Running (a consumer attached): a keyframe of any age in the live run.
    StreamState consumer{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, StreamMode_H264_ES, &consumer), 0);
    publish_bytes(*idle, keyframe(sps, pps), get_hw_timestamp() - 10 * 90000);
    publish_bytes(*idle, {0, 0, 0, 1, 0x41, 0x9a}, get_hw_timestamp(), 0);
    RtspAnswer running = rtsp_describe(port, "streamB.h264");
    EXPECT_NE(running.body.find(sprop), std::string::npos) << running.body;
    stream_state_detach(&consumer);
    (void)!read(changes, &n, sizeof n);

    // Stopped: its keyframe is stale, the held sets describe it, and the
    // description starts nothing.
    RtspAnswer held = rtsp_describe(port, "streamB.h264_aac");
    EXPECT_NE(held.body.find(sprop), std::string::npos) << held.body;
    EXPECT_EQ(read(changes, &n, sizeof n), -1) << "started and stopped";

    // A new profile: the held sets no longer describe what the encoder
    // will make.
    params.Video[1].H264Profile = params.Video[1].H264Profile == 66 ? 100 : 66;
    RtspAnswer changed = rtsp_describe(port, "streamB.h264");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body.find("sprop-parameter-sets"), std::string::npos) << changed.body;
    EXPECT_EQ(read(changes, &n, sizeof n), -1) << "started and stopped";
    idle->rs.event_fd = 0;
    close(changes);
}

int first_packet_after_a_report(int port, const std::string &session, int ms);

// A client's session ends while the stream runs: its parameter sets are
// held, so the next description of the stopped stream carries them.
TEST_F(RtpThreadTest, SessionEndHoldsTheParameterSetsOfItsStream)
{
    params.RTSP_DisableAuth = 1;
    idle = std::make_unique<TestStream>(VIDEO_STREAM2, 1 << 16, 16);
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    const Bytes sps = {0x67, 0x64, 0x00, 0x29, 0xac, 0x2b};
    const Bytes pps = {0x68, 0xee, 0x3c, 0xb0};
    const char *sprop = "profile-level-id=640029;sprop-parameter-sets=Z2QAKawr,aO48sA==";
    // Too old for a description of the idle stream, but the newest
    // keyframe of the run the client's session attaches to.
    publish_bytes(*idle, keyframe(sps, pps), get_hw_timestamp() - 10 * 90000);
    EXPECT_EQ(rtsp_describe(port, "streamB.h264").body.find(sprop), std::string::npos);
    first_packet_after_a_report(port, "streamB.h264", 300); // plays, then closes its connection
    std::string body;
    for (int i = 0; i < 150 && body.find(sprop) == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        body = rtsp_describe(port, "streamB.h264").body;
    }
    EXPECT_NE(body.find(sprop), std::string::npos) << body;
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM2), 0);
}

TEST_F(RtpThreadTest, QuitWhileClientsDescribeEndsTheThreadInTime)
{
    params.RTSP_DisableAuth = 1;
    idle = std::make_unique<TestStream>(VIDEO_STREAM2, 1 << 16, 16);
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    std::atomic<bool> done{false};
    std::thread client([&] {
        while (!done)
            rtsp_describe(port, "streamB.h264", nullptr, nullptr, 2000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_quit_code(QUIT_EXIT); // TearDown checks the thread ends in time
    done = true;
    client.join();
}

// Plays track 1 over the RTSP connection; returns the ms from PLAY to the
// first RTP packet when a sender report came before it (-1: the first
// packet came without one, or none within the time).
int first_packet_after_a_report(int port, const std::string &session, int ms)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(s);
        return -1;
    }
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + session;
    auto ask = [&](const std::string &req) {
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
            head += c;
        std::smatch m;
        if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)"))) {
            std::string body(std::stoul(m[1]), '\0');
            recv(s, body.data(), body.size(), MSG_WAITALL);
        }
        return head;
    };
    ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::string h = ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    std::smatch m;
    if (!std::regex_search(h, m, std::regex("Session: *([^;\r\n]+)"))) {
        close(s);
        return -1;
    }
    ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + m[1].str() + "\r\n\r\n");
    auto played = std::chrono::steady_clock::now();
    auto deadline = played + std::chrono::milliseconds(ms);
    bool report = false;
    int result = -1;
    struct timeval tv = {0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t hdr[4];
        if (recv(s, hdr, 4, MSG_WAITALL) != 4 || hdr[0] != '$')
            break;
        std::vector<uint8_t> pkt((hdr[2] << 8) | hdr[3]);
        if (!pkt.empty() && recv(s, pkt.data(), pkt.size(), MSG_WAITALL) != (ssize_t)pkt.size())
            break;
        auto now = std::chrono::steady_clock::now();
        if (hdr[1] == 1 && pkt.size() >= 28 && pkt[1] == 200)
            report = true;
        if (hdr[1] == 0) {
            if (report)
                result = (int)std::chrono::duration_cast<std::chrono::milliseconds>(now - played).count();
            break;
        }
    }
    close(s);
    return result;
}

TEST_F(RtpThreadTest, SenderReportComesBeforeTheFirstPacket)
{
    // Players line tracks up only from a sender report; the regular
    // schedule would send the first one seconds into the stream.
    params.RTSP_DisableAuth = 1;
    video = std::make_unique<KeyframePublisher>(VIDEO_STREAM1);
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    EXPECT_GE(first_packet_after_a_report(port, "streamA.h264", 2000), 0) << "first packet without a sender report";
}

// Every checked log-in goes through the shared throttle: failures are
// logged with the address, and a host that keeps guessing is refused
// without its guesses being checked, the right password included, while
// the user from her own address gets in.
TEST_F(RtpThreadTest, FailedLogInsAreLoggedAndSlowedPerAddress)
{
    set_user(params, 0, "alice", 1, "wonder");
    // The throttle knows the accounts from the live settings, which in the
    // appliance are the block the RTSP server reads too.
    ParamBlock live = *get_params();
    set_user(*get_params(), 0, "alice", 1, "wonder");
    struct Restore {
        ParamBlock &live;
        ~Restore() { *get_params() = live; }
    } restore{live};
    video = std::make_unique<KeyframePublisher>(VIDEO_STREAM1);
    start();
    ASSERT_TRUE(rtsp_wait_listening(port, 5000));
    for (int i = 0; i < LOGIN_THROTTLE_FREE_FAILURES; i++)
        EXPECT_EQ(rtsp_describe(port, "streamA.h264", "alice", "guess", 8000, "127.0.0.2").status, 401) << i;
    EXPECT_TRUE(wait_log("RTSP log-in failed for \"alice\" from 127.0.0.2", 1));
    RtspAnswer refused = rtsp_describe(port, "streamA.h264", "alice", "wonder", 8000, "127.0.0.2");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.head.find("Retry-After: "), std::string::npos) << refused.head;
    EXPECT_EQ(rtsp_describe(port, "streamA.h264", "alice", "wonder", 8000, "127.0.0.3").status, 200);
}

TEST_F(RtpThreadTest, DisabledServerListensNowhereAndStillQuits)
{
    params.RTSP_Disable = 1;
    start();
    EXPECT_FALSE(rtsp_wait_listening(port, 1800));
}

} // namespace
