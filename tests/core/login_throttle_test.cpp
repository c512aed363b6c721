// Log-in throttling: a guessing host is slowed and locked out, a spread
// attack slows the account but not a host that logged in before, and a flood
// of refused attempts leaves a bounded number of log lines.
#include "core/log.h"
#include "core/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Throttle : ::testing::Test {
    void SetUp() override
    {
        login_throttle_reset();
        log_ring_reset();
    }
    static int log_lines()
    {
        static char text[LOG_RING_SIZE];
        size_t n = log_ring_copy(log_ring_tail(), text, sizeof text - 1);
        int lines = 0;
        for (size_t i = 0; i < n; i++)
            lines += text[i] == '\n';
        return lines;
    }
};

TEST_F(Throttle, OneHostIsSlowedThenLockedAndASuccessClearsIt)
{
    uint64_t t = 1000000;
    for (int i = 0; i < LOGIN_THROTTLE_FREE_FAILURES - 1; i++) {
        ASSERT_EQ(login_throttle_check("10.0.0.9", "admin", t), 0u) << i;
        login_throttle_failed("HTTP", "10.0.0.9", "admin", t);
    }
    ASSERT_EQ(login_throttle_check("10.0.0.9", "admin", t), 0u);
    login_throttle_failed("HTTP", "10.0.0.9", "admin", t);
    // The windows double: 1 s, 2 s, 4 s ... up to the lock-out cap.
    uint32_t expected = 1000;
    for (int i = 0; i < 12; i++) {
        uint32_t wait = login_throttle_check("10.0.0.9", "admin", t);
        EXPECT_EQ(wait, expected) << i;
        EXPECT_GT(login_throttle_check("10.0.0.9", "other", t + wait - 1), 0u) << "any account, same host";
        t += wait;
        ASSERT_EQ(login_throttle_check("10.0.0.9", "admin", t), 0u);
        login_throttle_failed("HTTP", "10.0.0.9", "admin", t);
        expected = std::min<uint32_t>(expected * 2, LOGIN_THROTTLE_ADDR_MAX_MS);
    }
    // Another host is not held up by this one's failures.
    EXPECT_EQ(login_throttle_check("10.0.0.10", "viewer", t), 0u);
    t += LOGIN_THROTTLE_ADDR_MAX_MS;
    login_throttle_succeeded("10.0.0.9", "admin", t);
    EXPECT_EQ(login_throttle_check("10.0.0.9", "admin", t), 0u);
    login_throttle_failed("HTTP", "10.0.0.9", "admin", t);
    EXPECT_EQ(login_throttle_check("10.0.0.9", "admin", t), 0u) << "count starts again after a success";
}

TEST_F(Throttle, SpreadAttackSlowsTheAccountButNotItsKnownHost)
{
    uint64_t t = 5000;
    login_throttle_succeeded("192.168.1.5", "admin", t); // the real user, earlier
    for (int i = 0; i < 200; i++) {
        std::string host = "172.16.0." + std::to_string(i);
        if (login_throttle_check(host.c_str(), "admin", t) == 0)
            login_throttle_failed("RTSP", host.c_str(), "admin", t);
        t += 10;
    }
    uint32_t stranger = login_throttle_check("172.16.9.9", "admin", t);
    EXPECT_GT(stranger, 0u);
    EXPECT_LE(stranger, LOGIN_THROTTLE_ACCOUNT_MAX_MS);
    EXPECT_EQ(login_throttle_check("192.168.1.5", "admin", t), 0u);
    // Even a host never seen before waits at most the account cap.
    EXPECT_EQ(login_throttle_check("172.16.9.9", "admin", t + LOGIN_THROTTLE_ACCOUNT_MAX_MS), 0u);
}

TEST_F(Throttle, FloodOfGuessesLeavesFewLogLines)
{
    uint64_t t = 1;
    int checked = 0;
    for (int i = 0; i < 100000; i++) {
        if (login_throttle_check("10.1.1.1", "admin", t) == 0) {
            login_throttle_failed("HTTP", "10.1.1.1", "admin", t);
            checked++;
        }
        t += 3; // 100000 guesses over 300 s
    }
    EXPECT_LT(checked, 20);
    EXPECT_GT(log_lines(), 0);
    EXPECT_LT(log_lines(), 40);
}

TEST_F(Throttle, TablesStayBoundedUnderManyAddressesAndNames)
{
    uint64_t t = 1;
    for (int i = 0; i < 5000; i++) {
        std::string host = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        std::string user = "u" + std::to_string(i);
        login_throttle_check(host.c_str(), user.c_str(), t);
        login_throttle_failed("HTTP", host.c_str(), user.c_str(), t);
        t++;
    }
    EXPECT_LT(log_lines(), 100) << "one failure each from thousands of hosts";
    for (int i = 0; i < LOGIN_THROTTLE_FREE_FAILURES + 2; i++)
        login_throttle_failed("HTTP", "10.9.9.9", "admin", t);
    EXPECT_GT(login_throttle_check("10.9.9.9", "admin", t), 0u) << "the newest entries are kept";
}

} // namespace
