// Log-in throttling: a guessing host is slowed and locked out, a spread
// attack slows the account but not a host that logged in before, and a flood
// of refused attempts leaves a bounded number of log lines.
#include "core/log.h"
#include "core/login_throttle.h"
#include "core/params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The appliance's users "admin" and "viewer"; the other records empty.
struct Throttle : ::testing::Test {
    ParamBlock saved;
    void SetUp() override
    {
        login_throttle_reset();
        log_ring_reset();
        saved = *get_params();
        for (UserRecord &u : get_params()->User)
            u.Name[0] = 0;
        std::snprintf(get_params()->User[0].Name, sizeof get_params()->User[0].Name, "admin");
        std::snprintf(get_params()->User[3].Name, sizeof get_params()->User[3].Name, "viewer");
    }
    void TearDown() override { *get_params() = saved; }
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

// The spread attack that pushed the counts out of their tables: 400
// addresses guess the admin password 4 times each, with 64 made-up names
// tried after every 20 guesses, as fast as the server answers.  The
// guesses actually checked stay far below 10 a second, counted over the
// real account and the made-up names together.
TEST_F(Throttle, SpreadAttackWithMadeUpNamesIsHeldToAFewChecksASecond)
{
    uint64_t t = 1000000;
    const uint64_t start = t;
    int checked = 0, guesses = 0;
    auto attempt = [&](const std::string &host, const std::string &user) {
        if (login_throttle_check(host.c_str(), user.c_str(), t) == 0) {
            login_throttle_failed("HTTP", host.c_str(), user.c_str(), t);
            checked++;
        }
        t += 1; // a thousand answers a second
    };
    for (int round = 0; round < 4; round++) {
        for (int h = 0; h < 400; h++) {
            attempt("10.3." + std::to_string(h / 200) + "." + std::to_string(h % 200), "admin");
            if (++guesses % 20 == 0)
                for (int n = 0; n < 64; n++)
                    attempt("10.4.0." + std::to_string(n), "made-up-" + std::to_string(guesses + n));
        }
    }
    double seconds = (double)(t - start) / 1000.0;
    EXPECT_LT(checked / seconds, 10.0) << checked << " checked in " << seconds << " s";
    // A later wave from the same addresses gains nothing from the pause.
    int before = checked;
    for (int h = 0; h < 400; h++)
        attempt("10.3." + std::to_string(h / 200) + "." + std::to_string(h % 200), "admin");
    EXPECT_LE(checked - before, 2);
}

// While the account's window holds, an address that never failed gets its
// attempt checked at the shared rate; one that failed does not, and the
// known host of the user is never held back by the account.
TEST_F(Throttle, CleanAddressesShareARateWhileTheAccountIsHeld)
{
    uint64_t t = 2000000;
    login_throttle_succeeded("192.168.1.5", "admin", t - 1);
    for (int i = 0; i < 200; i++) {
        std::string host = "172.16.1." + std::to_string(i);
        login_throttle_failed("HTTP", host.c_str(), "admin", t);
        t += 10;
    }
    const struct {
        const char *address;
        uint64_t after_ms;
        bool checked;
    } cases[] = {
        {"192.168.7.1", 0, true},                            // a clean host: the rate lets it
        {"192.168.7.2", 0, false},                           // and no second one at once
        {"172.16.1.3", LOGIN_THROTTLE_LANE_MS, false},       // a guessing host never
        {"192.168.7.2", LOGIN_THROTTLE_LANE_MS, true},       // the next clean host in turn
        {"192.168.1.5", 0, true},                            // the user's own host always
    };
    for (const auto &c : cases) {
        t += c.after_ms;
        EXPECT_EQ(login_throttle_check(c.address, "admin", t) == 0, c.checked) << c.address;
    }
    login_throttle_succeeded("192.168.7.2", "admin", t);
    EXPECT_EQ(login_throttle_check("192.168.7.2", "admin", t), 0u) << "it logged in: known from now on";
    EXPECT_EQ(login_throttle_check("192.168.7.9", "viewer", t), 0u) << "other accounts are not held";
}

// Names that are no user share one count: guessing them from many hosts
// holds them all back, never a real account.
TEST_F(Throttle, MadeUpNamesShareOneCount)
{
    uint64_t t = 3000000;
    for (int i = 0; i < 200; i++) {
        std::string host = "10.5.0." + std::to_string(i), user = "nobody" + std::to_string(i);
        if (login_throttle_check(host.c_str(), user.c_str(), t) == 0)
            login_throttle_failed("HTTP", host.c_str(), user.c_str(), t);
        t += 5;
    }
    EXPECT_GT(login_throttle_check("10.6.0.1", "another-made-up-name", t), 0u);
    EXPECT_EQ(login_throttle_check("10.6.0.1", "admin", t), 0u);
    EXPECT_EQ(login_throttle_check("10.6.0.1", "viewer", t), 0u);
}

} // namespace
