// The log ring (wrap, whole-line eviction, readers), line stamping and
// truncation, log_error, and the UDP log received by a listener, also while
// it is reconnected under senders.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/gpio.h"
#include "core/log.h"
#include "tests/support/log_count.h"

namespace {

class LogRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_reset();
        log_ring_reset();
    }
};

} // namespace

TEST_F(LogRingTest, AppendAndReaders)
{
    log_it("one\n", 4);
    log_it("two\n", 4);
    log_it("x", 0); // a zero-length append is no error
    EXPECT_EQ(log_ring_head(), 8u);
    EXPECT_EQ(log_ring_tail(), 0u);
    EXPECT_EQ(log_ring_used(), 8u);
    char buf[16];
    EXPECT_EQ(log_ring_copy(4, buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "two\n");

    char out[6];
    EXPECT_EQ(log_ring_consume(out, 6), 6u);
    EXPECT_EQ(std::string(out, 6), "one\ntw");
    EXPECT_EQ(log_ring_used(), 2u);
    char rest[5];
    EXPECT_EQ(log_ring_consume(rest, 5), 2u);
    EXPECT_EQ(std::string(rest, 2), "o\n");
    EXPECT_EQ(rest[2], 0) << "the rest of the buffer is zero-filled";
    EXPECT_EQ(log_ring_used(), 0u);
}

TEST_F(LogRingTest, WrapDropsWholeOldestLinesAndKeepsTheNewest)
{
    // Lines of 100 bytes, numbered, well over the ring's size in total.
    std::string last;
    for (int i = 0; i < 12000; i++) {
        char line[101];
        snprintf(line, sizeof line, "%07d %091d\n", i, 0); // 100 characters
        log_it(line, 100);
        last = line;
        uint32_t tail = log_ring_tail();
        // The tail always stands at the start of a line (or at 0).
        ASSERT_TRUE(tail == 0 || board.log.text[tail - 1] == '\n' || board.log.text[tail - 1] == 0) << i;
        ASSERT_NE(log_ring_head(), tail);
    }
    std::string text = log_ring_text();
    ASSERT_GE(text.size(), 100u);
    EXPECT_EQ(text.substr(text.size() - 100), last) << "the newest line is whole and last";
    EXPECT_EQ(text.size() % 100, 0u) << "only whole lines are held";
    // Lines are consecutive from the oldest held one.
    int first = atoi(text.substr(0, 7).c_str());
    for (size_t off = 0; off < text.size(); off += 100)
        ASSERT_EQ(atoi(text.substr(off, 7).c_str()), first + (int)(off / 100));
    EXPECT_GT(text.size(), LOG_RING_SIZE - 2000);
}

TEST_F(LogRingTest, LineCrossingTheEndGoesToZero)
{
    std::string big(LOG_RING_SIZE - 50, 'a');
    big.back() = '\n';
    log_it(big.data(), big.size());
    log_it("0123456789012345678901234567890123456789012345678901234567890123456789\n", 71);
    EXPECT_EQ(log_ring_head(), 71u);
    // The rest of the buffer after the old head is zero.
    for (uint32_t i = LOG_RING_SIZE - 50; i < LOG_RING_SIZE; i++)
        ASSERT_EQ(board.log.text[i], 0);
    // The old text was overrun from its start: nothing of it is left whole,
    // so the tail wraps to the new line at 0.
    EXPECT_EQ(log_ring_tail(), 0u);
    EXPECT_EQ(log_ring_used(), 71u);
    EXPECT_EQ(log_ring_text().substr(0, 10), "0123456789");
}

TEST_F(LogRingTest, ConsumedRingWrapsWithoutInventingText)
{
    std::string big(LOG_RING_SIZE - 30, 'b');
    big.back() = '\n';
    log_it(big.data(), big.size());
    std::vector<char> sink(big.size());
    log_ring_consume(sink.data(), sink.size()); // reader has taken everything
    EXPECT_EQ(log_ring_used(), 0u);
    log_it("after the wrap\n", 15);
    EXPECT_EQ(log_ring_used(), 15u);
    char out[32];
    EXPECT_EQ(log_ring_consume(out, sizeof out), 15u);
    EXPECT_EQ(std::string(out, 15), "after the wrap\n");
}

TEST_F(LogRingTest, PrintfStampsAndCutsLines)
{
    log_printf("hello %d\n", 42);
    std::string text = log_ring_text();
    ASSERT_GE(text.size(), 16u);
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(6, 1), ".");
    EXPECT_EQ(text.substr(13, 2), "] ");
    EXPECT_EQ(text.substr(15), "hello 42\n");

    log_ring_reset();
    std::string longmsg(1000, 'z');
    log_printf("%s", longmsg.c_str());
    EXPECT_EQ(log_ring_text().size(), 254u);
}

TEST_F(LogRingTest, ErrorKeepsTextFormattedOnceWithBreadcrumb)
{
    set_breadcrumb(" at %s", "step 3");
    gpio_set_output(GPIO_PIN_ERROR_LED, 0);
    // The argument holds '%' signs: formatting it twice would read junk.
    log_error("%s failed\n", "GET /a%20b%s%n");
    EXPECT_STREQ(get_error_message(), "GET /a%20b%s%n failed\n at step 3");
    EXPECT_EQ(gpio_get_output(GPIO_PIN_ERROR_LED), 1);
    EXPECT_NE(log_ring_text().find("GET /a%20b%s%n failed"), std::string::npos);
    set_error_message(0, "ignored");
    EXPECT_STREQ(get_error_message(), "GET /a%20b%s%n failed\n at step 3");
    std::string longtext(400, 'q');
    set_error_message(1, "%s", longtext.c_str());
    EXPECT_EQ(strlen(get_error_message()), 159u);
}

namespace {

struct UdpListener {
    int fd;
    uint16_t port;
    UdpListener()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
        // Room for the whole backlog burst (forced when running as root).
        int size = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~UdpListener() { close(fd); }
    std::vector<std::string> drain(int wait_ms = 300)
    {
        std::vector<std::string> got;
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0)
                break;
            got.emplace_back(buf, (size_t)n);
            wait_ms = 100;
        }
        return got;
    }
};

} // namespace

TEST_F(LogRingTest, UdpLogSendsBacklogOldestFirstThenOneDatagramPerLine)
{
    // A backlog larger than one datagram, wrapped once.
    for (int i = 0; i < 7000; i++) {
        char line[100];
        int n = snprintf(line, sizeof line, "backlog %06d ........................................................................\n", i);
        log_it(line, (size_t)n);
    }
    UdpListener l;
    ASSERT_EQ(log_udp_connect(htonl(INADDR_LOOPBACK), l.port), 0);
    log_printf("live line %d\n", 1);
    log_printf("live line %d\n", 2);
    std::vector<std::string> got = l.drain();
    log_udp_close();
    ASSERT_GE(got.size(), 3u);
    std::string backlog;
    int previous = -1;
    size_t i = 0;
    for (; i < got.size() && got[i].find("live line") == std::string::npos; i++) {
        EXPECT_LE(got[i].size(), 1400u);
        EXPECT_EQ(got[i].back(), '\n') << "datagrams end at line ends";
        backlog += got[i];
    }
    // Oldest first and in order.
    for (size_t pos = 0; (pos = backlog.find("backlog ", pos)) != std::string::npos; pos += 8) {
        int n = atoi(backlog.c_str() + pos + 8);
        ASSERT_EQ(n, previous < 0 ? n : previous + 1);
        previous = n;
    }
    EXPECT_EQ(previous, 6999);
    ASSERT_EQ(got.size() - i, 2u) << "one datagram per live line";
    EXPECT_NE(got[i].find("live line 1\n"), std::string::npos);
    EXPECT_NE(got[i + 1].find("live line 2\n"), std::string::npos);
    EXPECT_EQ(got[i][0], '[');
}

TEST_F(LogRingTest, NoSocketWithoutAddressAndBacklogOnlyOnce)
{
    UdpListener l;
    log_printf("before\n");
    EXPECT_TRUE(l.drain(100).empty());
    ASSERT_EQ(log_udp_connect(htonl(INADDR_LOOPBACK), l.port), 0);
    l.drain();
    // A reconnect does not send the backlog again.
    ASSERT_EQ(log_udp_connect(htonl(INADDR_LOOPBACK), l.port), 0);
    std::vector<std::string> got = l.drain();
    for (const auto &g : got)
        EXPECT_EQ(g.find("before"), std::string::npos);
    log_udp_close();
    log_printf("after close\n");
    EXPECT_TRUE(l.drain(100).empty());
}

// Senders and a reconnecting thread at once, while another thread opens and
// connects sockets of its own (they take whatever descriptor number a
// reconnect frees): a log datagram never lands on a socket that is not the
// log's.
TEST_F(LogRingTest, UdpLogNeverSendsOnAReplacedSocket)
{
    UdpListener logs, foreign;
    ASSERT_EQ(log_udp_connect(htonl(INADDR_LOOPBACK), logs.port), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            while (!stop) {
                log_udp("udp race line\n");
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    threads.emplace_back([&] { // keeps the log listener from filling up
        char buf[2048];
        while (!stop)
            if (recv(logs.fd, buf, sizeof buf, MSG_DONTWAIT) < 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    threads.emplace_back([&] {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(foreign.port);
        while (!stop) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            connect(fd, (sockaddr *)&sa, sizeof sa);
            close(fd);
        }
    });
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(log_udp_connect(htonl(INADDR_LOOPBACK), logs.port), 0);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    log_udp_close();
    std::vector<std::string> strays = foreign.drain(100);
    EXPECT_TRUE(strays.empty()) << strays.size() << " log datagrams went to another socket";
}
