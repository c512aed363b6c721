// The web server's own digest authentication without a daemon: header
// parsing, the nonces (forged, altered, expired) and the record of nonce
// counts that stops replays, with its bound.

#include <gtest/gtest.h>

#include <string>

#include "web/http_conn.h"
#include "web/http_digest.h"
#include "web/httpd.h"

namespace {

TEST(HttpDigest, ParseNeedsTheFieldsOfItsKind)
{
    const struct {
        std::string header;
        int result;
        const char *username;
    } cases[] = {
        {"Digest username=\"ad\\\"min\", realm=\"8126\", nonce=\"n\", uri=\"/a?b\", qop=auth, "
         "nc=00000001, cnonce=\"c\", response=\"ff\"",
         0, "ad\"min"},
        {"Digest username=\"a\", realm=\"8126\", nonce=\"n\", uri=\"/\", response=\"ff\"", 0, "a"},
        {"Digest username=\"a\", realm=\"8126\", nonce=\"n\", uri=\"/\", qop=auth, response=\"ff\"",
         -1, nullptr}, // qop without nc and cnonce
        {"Digest username=\"\", realm=\"8126\", nonce=\"n\", uri=\"/\", response=\"ff\"", -1, nullptr},
        {"Digest realm=\"8126\", nonce=\"n\", uri=\"/\", response=\"ff\"", -1, nullptr},
        {"Basic YTpi", -1, nullptr},
        {"Digest username=\"a\", nonce=\"" + std::string(5000, 'n') + "\"", -1, nullptr},
    };
    for (const auto &c : cases) {
        HttpDigestCredentials got;
        EXPECT_EQ(http_digest_parse(c.header, &got), c.result) << c.header.substr(0, 80);
        if (c.username) {
            EXPECT_EQ(got.username, c.username);
        }
    }
}

TEST(HttpDigest, OnlyOwnNoncesLiveAndOnlyForTheirTime)
{
    ASSERT_EQ(http_digest_init(), 0);
    std::string nonce = http_digest_new_nonce();
    ASSERT_EQ(nonce.size(), (size_t)HTTP_DIGEST_NONCE_LENGTH);
    EXPECT_NE(nonce, http_digest_new_nonce()) << "two nonces of the same second differ";
    EXPECT_EQ(http_digest_nonce_live(nonce), 1);

    const size_t last = HTTP_DIGEST_NONCE_LENGTH - 1;
    std::string later_time = nonce, other_mac = nonce;
    later_time[7] = later_time[7] == '0' ? '1' : '0'; // claims another issue time
    other_mac[last] = other_mac[last] == '0' ? '1' : '0';
    const std::string cases[] = {later_time, other_mac, nonce.substr(0, last), nonce + "0", "",
                                 std::string(HTTP_DIGEST_NONCE_LENGTH, 'z')};
    for (const auto &c : cases)
        EXPECT_EQ(http_digest_nonce_live(c), -1) << c;

    http_clock_advance((HTTP_NONCE_TIMEOUT - 1) * 1000ull);
    EXPECT_EQ(http_digest_nonce_live(nonce), 1);
    http_clock_advance(2000);
    EXPECT_EQ(http_digest_nonce_live(nonce), -1) << "a fixed lifetime from issue";
}

TEST(HttpDigest, EachCountOfANonceIsTakenOnce)
{
    http_digest_reset();
    const struct {
        uint32_t count;
        int result;
    } steps[] = {
        {1, 1}, {1, 0},   // replay
        {3, 1}, {2, 1},   // parallel requests arriving out of order
        {2, 0}, {3, 0},
        {100, 1}, {36, 1}, // 64 below the highest are still taken
        {35, 0},           // older ones are not
        {100, 0},
    };
    for (const auto &s : steps)
        EXPECT_EQ(http_digest_count_use("nonce-a", 100, s.count, 100), s.result) << s.count;
    EXPECT_EQ(http_digest_count_use("nonce-b", 100, 1, 100), 1) << "another nonce counts apart";
}

TEST(HttpDigest, DroppedRecordsLeaveTheirNoncesStale)
{
    http_digest_reset();
    // Two live nonces a second, all within their lifetime at `now`.
    const uint32_t now = 1000 + HTTP_DIGEST_SEEN_MAX / 2;
    for (uint32_t i = 0; i < HTTP_DIGEST_SEEN_MAX; i++)
        ASSERT_EQ(http_digest_count_use("n" + std::to_string(i), 1000 + i / 2, 1, now), 1) << i;
    // The table is full of live nonces: a new one pushes out the oldest.
    EXPECT_EQ(http_digest_count_use("new", now, 1, now), 1);
    EXPECT_EQ(http_digest_count_use("n0", 1000, 2, now), -1) << "its record is gone: stale";
    EXPECT_EQ(http_digest_count_use("older", 999, 1, now), -1) << "never recorded, as old";
    EXPECT_EQ(http_digest_count_use("n2", 1001, 2, now), 1) << "the others keep theirs";
    // Records of expired nonces make room without dropping live ones.
    uint32_t later = 1001 + HTTP_NONCE_TIMEOUT + 1;
    EXPECT_EQ(http_digest_count_use("fresh", later, 1, later), 1);
    EXPECT_EQ(http_digest_count_use("also1001", 1001, 1, later), 1)
        << "nothing newer than the first dropped record was dropped";
}

} // namespace
