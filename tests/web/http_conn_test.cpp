// The web server's connection layer against misbehaving peers, in process:
// one address holding many connections, headers or a form body trickled
// slowly, the connection cap full of idle connections or of busy ones, and
// the process out of descriptors.  In each case a normal client from
// elsewhere is still answered.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "tests/web/http_fixture.h"
#include "web/http_conn.h"

namespace {

using namespace std::chrono_literals;

// One raw connection from a chosen local address (connected at once, or
// later by connect_now: its socket exists before).
class Peer {
public:
    Peer(int port, const char *from, bool now = true) : port_(port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd_, (sockaddr *)&local, sizeof local);
        if (now)
            connect_now();
    }
    bool connect_now()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, (sockaddr *)&to, sizeof to) == 0;
        return connected_;
    }
    ~Peer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    // Waits up to ms for the server to end the connection; what it sent
    // before that goes to *got.
    bool closed_within(int ms, std::string *got = nullptr)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[4096];
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            if (got)
                got->append(buffer, (size_t)n);
        }
    }

private:
    int port_;
    int fd_ = -1;
    bool connected_ = false;
};

class HttpConnTest : public HttpFixture {
protected:
    void restart(HttpLimits limits)
    {
        httpd_stop();
        httpd_set_limits(&limits);
        ASSERT_EQ(httpd_start(0), 0);
        port = httpd_port();
    }
    void TearDown() override
    {
        HttpFixture::TearDown();
        httpd_set_limits(nullptr);
    }
    int normal_get(const char *from = "127.0.0.9")
    {
        return http_get(port, "/Video[0].BitRate", "", from).status;
    }
};

TEST_F(HttpConnTest, OneAddressGetsOnlyItsShare)
{
    restart({64, 4, 10000, 30000});
    std::vector<std::unique_ptr<Peer>> hog;
    for (int i = 0; i < 10; i++)
        hog.push_back(std::make_unique<Peer>(port, "127.0.0.5"));
    int closed = 0;
    for (auto &p : hog)
        closed += p->closed_within(300);
    EXPECT_EQ(closed, 6) << "connections past the fourth are refused at once";
    EXPECT_EQ(http_conn_stats().refused_address, 6u);
    EXPECT_EQ(normal_get(), 200) << "another address is served";
    EXPECT_EQ(normal_get("127.0.0.5"), 0) << "the full address is not";
    hog.erase(hog.begin()); // one of the four goes: its place frees up
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(normal_get("127.0.0.5"), 200);
}

TEST_F(HttpConnTest, HeadersMustArriveWithinTheDeadline)
{
    restart({64, 32, 600, 30000});
    // A header line every 150 ms keeps the connection busy but never ends
    // the request.
    Peer slow(port, "127.0.0.5");
    ASSERT_TRUE(slow.send("GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\n"));
    std::string got;
    bool closed = false;
    for (int i = 0; i < 40 && !closed; i++) {
        slow.send("X-Line-" + std::to_string(i) + ": x\r\n");
        closed = slow.closed_within(150, &got);
    }
    EXPECT_TRUE(closed) << "a request whose headers never end is cut off";
    EXPECT_EQ(got, "") << "and never answered";
    EXPECT_GE(http_conn_stats().deadline_closed, 1u);

    // A keep-alive connection gets the same span again after each answer.
    Peer keep(port, "127.0.0.6");
    const std::string get = "GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(keep.send(get));
        std::string answer;
        EXPECT_FALSE(keep.closed_within(300, &answer)) << i;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i;
    }
    EXPECT_TRUE(keep.closed_within(5000)) << "idle past the deadline";
    EXPECT_EQ(normal_get(), 200);
}

TEST_F(HttpConnTest, FormBodyMustArriveWithinTheDeadline)
{
    restart({64, 32, 10000, 500});
    block.Video[0].BitRate = 1000000;
    std::string body = "Video[0].BitRate=2000000";
    Peer slow(port, "127.0.0.5");
    ASSERT_TRUE(slow.send("POST /controls HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
    bool closed = false;
    for (size_t i = 0; i < body.size() && !closed; i++) {
        slow.send(body.substr(i, 1));
        closed = slow.closed_within(100);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(block.Video[0].BitRate, 1000000u) << "a post cut off sets nothing";
    EXPECT_EQ(normal_get(), 200);
}

TEST_F(HttpConnTest, FullCapClosesIdleConnectionsFirst)
{
    restart({6, 32, 10000, 30000});
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 6; i++)
        idle.push_back(std::make_unique<Peer>(port, "127.0.0.5"));
    std::this_thread::sleep_for(100ms);
    http_clock_advance(HTTP_NEW_GRACE_MS); // past the grace of a new connection
    EXPECT_EQ(normal_get(), 200) << "an idle connection made room";
    EXPECT_GE(http_conn_stats().evicted, 1u);
    EXPECT_TRUE(idle.front()->closed_within(1000)) << "the oldest idle one went";

    // With none idle, the request body that came slowest makes room: posts
    // that stall cannot keep the server from everyone else.
    idle.clear();
    std::this_thread::sleep_for(100ms);
    std::vector<std::unique_ptr<Peer>> busy;
    const std::string head = "POST /controls HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\n";
    for (int i = 0; i < 6; i++) {
        busy.push_back(std::make_unique<Peer>(port, "127.0.0.6"));
        ASSERT_TRUE(busy.back()->send(head + (i == 3 ? "" : "redirect=")));
    }
    std::this_thread::sleep_for(200ms);
    uint64_t evicted = http_conn_stats().evicted_bodies;
    auto waiting = std::async(std::launch::async, [&] { return normal_get(); });
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "a new client waits for no post";
    EXPECT_EQ(waiting.get(), 200);
    EXPECT_EQ(http_conn_stats().evicted_bodies, evicted + 1);
    EXPECT_TRUE(busy[3]->closed_within(1000)) << "the one that sent nothing of its body went";
    EXPECT_FALSE(busy[0]->closed_within(100)) << "the others stay";
}

// At the cap the connection closed is one of the address holding the most:
// an attacker's reconnect never takes the place of another client's new
// connection that has not sent its request yet, nor of a client under its
// fair share, and a newcomer from the address holding the most makes room
// from its own connections.
TEST_F(HttpConnTest, FullCapClosesByFairShare)
{
    restart({8, 32, 10000, 30000});
    const std::string head = "POST /controls HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 200\r\n\r\n";
    auto posting = [&](const char *from, const char *body) {
        auto p = std::make_unique<Peer>(port, from);
        EXPECT_TRUE(p->send(head + body));
        return p;
    };
    // Two waiting connections of other clients, the older one idle past its
    // grace, then an attacker's slow bodies up to the cap.
    Peer other(port, "127.0.0.7");
    std::this_thread::sleep_for(50ms);
    http_clock_advance(HTTP_NEW_GRACE_MS);
    std::vector<std::unique_ptr<Peer>> attacker;
    for (int i = 0; i < 5; i++)
        attacker.push_back(posting("127.0.0.5", i == 2 ? "" : "redirect=/a"));
    Peer fresh(port, "127.0.0.8"); // connected, request not sent yet
    Peer third(port, "127.0.0.6");
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(http_conn_stats().open, 8u);

    // The attacker comes back: its own slowest body makes room.
    attacker.push_back(posting("127.0.0.5", "redirect=/b"));
    EXPECT_TRUE(attacker[2]->closed_within(1000)) << "the attacker's slowest body went";
    EXPECT_FALSE(fresh.closed_within(100)) << "a new connection in its grace stays";
    EXPECT_FALSE(other.closed_within(50)) << "a client under its share stays, waiting or not";
    EXPECT_FALSE(third.closed_within(50));
    EXPECT_EQ(http_conn_stats().evicted_bodies, 1u);

    // A normal client from a new address gets in, again at the attacker's
    // cost, and so does the one whose request came late.
    EXPECT_EQ(normal_get("127.0.0.9"), 200);
    EXPECT_FALSE(other.closed_within(50));
    ASSERT_TRUE(fresh.send("GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(fresh.closed_within(2000, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(http_conn_stats().refused_cap, 0u);
}

// A body other than a form's must keep up the least rate after its grace;
// one that does is never cut, however long it takes.
TEST_F(HttpConnTest, UploadBodyMustKeepTheLeastRate)
{
    restart({64, 32, 10000, 30000});
    const std::string head = "POST /customzip HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                             http_basic("admin", "s3cret") + "\r\nContent-Length: 100000\r\n\r\n";
    Peer slow(port, "127.0.0.5"), steady(port, "127.0.0.7");
    ASSERT_TRUE(slow.send(head + "PK"));
    ASSERT_TRUE(steady.send(head + "PK"));
    std::this_thread::sleep_for(200ms);
    uint64_t closed = http_conn_stats().deadline_closed;
    // Twenty seconds pass: the steady client sends at twice the least rate.
    for (int i = 0; i < 20; i++) {
        http_clock_advance(1000);
        ASSERT_TRUE(steady.send(std::string(2 * HTTP_BODY_MIN_RATE, 'z')));
        std::this_thread::sleep_for(120ms);
    }
    EXPECT_TRUE(slow.closed_within(1000)) << "behind the rate after its grace";
    EXPECT_FALSE(steady.closed_within(100)) << "a body at the rate goes on";
    EXPECT_EQ(http_conn_stats().deadline_closed, closed + 1);
    EXPECT_EQ(normal_get(), 200);
}

// Sets the soft open-file limit for one test and puts the old one back.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit rl = old_;
        rl.rlim_cur = std::min(soft, old_.rlim_max);
        ok_ = setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur == soft;
    }
    ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    rlimit old_;
    bool ok_ = false;
};

// With every descriptor taken the listener stays readable: the daemon must
// rest instead of spinning on accept(), say so once, and serve the waiting
// clients when descriptors are free again.
TEST_F(HttpConnTest, RunningOutOfDescriptorsPausesAccepting)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open pipes to check memory before they report;
    // with every descriptor taken they report objects as unreadable.
    GTEST_SKIP() << "needs every file descriptor, which the sanitizer runtime uses too";
#endif
    std::vector<std::unique_ptr<Peer>> waiting;
    for (int i = 0; i < 3; i++)
        waiting.push_back(std::make_unique<Peer>(port, "127.0.0.5", false));
    log_ring_reset();
    std::vector<int> hogs;
    {
        SoftFileLimit limit(256);
        ASSERT_TRUE(limit.ok());
        for (int fd; (fd = dup(0)) >= 0;)
            hogs.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        for (auto &w : waiting)
            EXPECT_TRUE(w->connect_now()) << "the kernel takes the connection";
        for (auto &w : waiting)
            w->send("GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        rusage r0, r1;
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(600ms);
        getrusage(RUSAGE_SELF, &r1);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto secs = [](const timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; };
        double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
        EXPECT_LT(cpu, wall / 2) << "the daemon spins on the listening socket";
        for (int fd : hogs)
            close(fd);
    }
    for (auto &w : waiting) {
        std::string answer;
        EXPECT_TRUE(w->closed_within(3000, &answer));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(0, text.data(), text.size()));
    auto count = [&](const char *needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("accepting paused"), 1) << text;
    EXPECT_EQ(count("accepting again"), 1) << text;
    EXPECT_EQ(http_conn_stats().accept_pauses, 1u);
}

} // namespace
