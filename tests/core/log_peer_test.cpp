// Peer-caused log lines: a flood of them leaves older lines in the ring,
// one kind cannot keep another out, and what was not logged comes back as
// summary counts naming the addresses.  Time is passed in, so a flood of
// ten minutes runs in a moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "tests/support/log_count.h"
#include "core/log_peer.h"

namespace {

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class LogPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_reset();
        log_ring_reset();
        log_peer_reset();
    }
};

const uint64_t t0 = 1000000;

} // namespace

// A flood of one kind: a burst is logged, the rest counted, and the summary
// after the period gives the count, the line's start and the addresses.
TEST_F(LogPeerTest, FloodIsLoggedAsABurstAndASummary)
{
    struct Case {
        const char *what;
        int addresses; // 0: lines without an address
        const char *from;
    } cases[] = {
        {"one address", 1, " from 10.0.0.1 in 10 s"},
        {"forty addresses", 40, " and 39 other addresses in 10 s"},
        {"more than the table holds", 200, " and more than 63 other addresses in 10 s"},
        {"no address", 0, "\" in 10 s"},
    };
    for (const Case &c : cases) {
        SetUp();
        const int lines = 5000;
        for (int i = 0; i < lines; i++) {
            std::string a = "10.0.0." + std::to_string(1 + (c.addresses ? i % c.addresses : 0));
            // Over 5 s, then the period ends.
            log_peer_at(t0 + uint64_t(i), c.addresses ? a.c_str() : nullptr, "/controls: body of %d bytes refused\n",
                        9000000);
        }
        // The first line counted came after the burst.
        log_peer_tick_at(t0 + LOG_PEER_KIND_BURST + LOG_PEER_SUMMARY_MS);
        std::string text = log_ring_text();
        int logged = count_of(text, "] /controls: body of 9000000 bytes refused\n");
        EXPECT_GE(logged, LOG_PEER_KIND_BURST) << c.what;
        EXPECT_LE(logged, LOG_PEER_KIND_BURST + 3) << c.what; // and one every 2 s
        std::string summary = "log: " + std::to_string(lines - logged) +
                              " more like \"/controls: body of 9000000 bytes refused\"";
        EXPECT_EQ(count_of(text, summary), 1) << c.what << "\n" << text.substr(text.size() - 300);
        EXPECT_NE(text.find(c.from), std::string::npos) << c.what << "\n" << text.substr(text.size() - 300);
    }
}

// The evidence of an attack stays: a line logged before ten minutes of
// floods of three kinds from a thousand addresses (a million lines) is
// still in the ring, and a line of another kind during the flood is logged.
TEST_F(LogPeerTest, TenMinutesOfFloodsLeaveTheRingItsOlderLines)
{
    log_printf("login_throttle: HTTP log-in failed for \"admin\" from 10.9.9.9\n");
    int other_logged = 0;
    for (uint64_t ms = 0; ms < 600000; ms++) {
        std::string a = "10.0." + std::to_string(ms % 1000 / 250) + "." + std::to_string(ms % 250);
        log_peer_at(t0 + ms, a.c_str(), "/controls: body of %d bytes refused\n", 9000000);
        log_peer_at(t0 + ms, a.c_str(), "RTMP accepted connection from %s:%d\n", a.c_str(), int(ms % 60000));
        log_peer_at(t0 + ms, nullptr, "resource %s not found\n", "/x");
        if (ms % 60000 == 30000) {
            size_t before = log_ring_text().size();
            log_peer_at(t0 + ms, "10.1.1.1", "RTMP %s: closed\n", "10.1.1.1:5000");
            other_logged += log_ring_text().size() > before;
        }
        if (ms % 1000 == 0)
            log_peer_tick_at(t0 + ms);
    }
    std::string text = log_ring_text();
    EXPECT_NE(text.find("log-in failed for \"admin\" from 10.9.9.9"), std::string::npos);
    EXPECT_EQ(other_logged, 10) << "a line of another kind is logged while the floods go on";
    // About LOG_PEER_RATE lines a second at most, summaries included.
    int lines = count_of(text, "\n");
    EXPECT_LE(lines, 64 + 600 * LOG_PEER_RATE) << text.substr(text.size() - 500);
    // The summary periods grew while the floods went on: few summaries.
    int summaries = count_of(text, "] log: ");
    EXPECT_GE(summaries, 3 * 5);
    EXPECT_LE(summaries, 3 * 8);
}

// A quiet stretch brings the summary period back to its first length.
TEST_F(LogPeerTest, QuietPeriodResetsTheSummaryPeriod)
{
    auto flood = [](uint64_t from, uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 10)
            log_peer_at(from + t, "10.0.0.1", "RTMP accepted connection from %s\n", "10.0.0.1");
    };
    flood(t0, 40000); // summaries after 10 s and 20 s more (the period doubled)
    log_peer_tick_at(t0 + 40000);
    EXPECT_EQ(count_of(log_ring_text(), "] log: "), 2);
    uint64_t later = t0 + 200000; // what was counted since is summed up
    log_peer_tick_at(later);
    EXPECT_EQ(count_of(log_ring_text(), "] log: "), 3);
    flood(later, 20000);          // and a new flood's first summary comes after 10 s again
    log_peer_tick_at(later + 20000);
    std::string text = log_ring_text();
    EXPECT_EQ(count_of(text, "] log: "), 4) << text.substr(text.size() - 400);
    EXPECT_NE(text.rfind("from 10.0.0.1 in 10 s\n"), std::string::npos);
}
