// The digest code both servers share: the header parser against hostile
// headers (quotes left open, escapes, names given twice, sizes at and past
// their bounds, fields missing), the MD5 responses of the RFC examples and
// the nonces (issue time, binding, key).

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/digest.h"

namespace {

// One parameter as the splitter should return it. The value stays raw, with escapes kept and
// quotes stripped.
struct Expected {
    const char *name;
    std::string value; // raw
    bool quoted;
};

// This builds a header of n parameters; for example, params(2) gives "Digest p0=v, p1=v".
std::string params(int n)
{
    std::string h = "Digest ";
    for (int i = 0; i < n; i++)
        h += (i ? ", p" : "p") + std::to_string(i) + "=v";
    return h;
}

TEST(Digest, SplitsHeadersIntoParameters)
{
    // The prefix up to the opening quote is 10 characters, and the closing quote adds one more. So
    // this header is exactly DIGEST_HEADER_MAX long, and the limit is inclusive: adding a single
    // space gets it refused below.
    const std::string quoted_max = "Digest a=\"" + std::string(DIGEST_HEADER_MAX - 11, 'x') + "\"";
    ASSERT_EQ(quoted_max.size(), (size_t)DIGEST_HEADER_MAX);
    const struct {
        std::string header;
        int result;
        std::vector<Expected> want;
    } cases[] = {
        {"Digest a=1, b=\"two\"", 2, {{"a", "1", false}, {"b", "two", true}}},
        {"  dIGEST\ta = \"x\" ,\tb =2", 2, {{"a", "x", true}, {"b", "2", false}}},
        {"Digest ,, a=1 ,, b=2,", 2, {{"a", "1", false}, {"b", "2", false}}}, // empty list elements
        {"Digest a=\"x\\\"y\", b=1", 2, {{"a", "x\\\"y", true}, {"b", "1", false}}}, // escaped quote
        {"Digest a=\"x\\\\\", b=1", 2, {{"a", "x\\\\", true}, {"b", "1", false}}},   // escaped backslash
        {"Digest a=\"x,y=z\"", 1, {{"a", "x,y=z", true}}},
        {"Digest a=, b=\"\"", 2, {{"a", "", false}, {"b", "", true}}},
        {"Digest a=x\"y", 1, {{"a", "x\"y", false}}}, // a quote inside a token is text
        {std::string("Digest a=\"n\0l\"", 14), 1, {{"a", std::string("n\0l", 3), true}}},
        {"Digest ", 0, {}},
        {params(DIGEST_PARAMS_MAX), DIGEST_PARAMS_MAX, {{"p0", "v", false}}},
        {quoted_max, 1, {{"a", std::string(DIGEST_HEADER_MAX - 11, 'x'), true}}},
    };
    // The scheme name matches in any case. Blanks and tabs around '=' and commas, and empty list
    // elements, are skipped. A NUL inside quotes is kept as part of the value.
    for (const auto &c : cases) {
        DigestParam got[DIGEST_PARAMS_MAX];
        // Only the first c.want.size() entries are compared. For the case at the limit, that is
        // just p0.
        ASSERT_EQ(digest_params_split(c.header, got), c.result) << c.header.substr(0, 80);
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.header;
            EXPECT_EQ(got[i].value, c.want[i].value) << c.header;
            EXPECT_EQ(got[i].quoted, c.want[i].quoted) << c.header;
        }
    }
    const std::string refused[] = {
        // Not a digest header.
        "Digest",
        "Basic YWRtaW46eA==",
        "DigestX a=1",
        "Digest,a=1",
        "",
        // Malformed.
        "Digest a=\"unterminated",
        "Digest a=\"x\\\"", // the escape eats the closing quote
        "Digest a=\"x\\",   // an escape at the very end
        "Digest a=\"x\"y, b=1",
        "Digest a=1 b=2",
        "Digest a",
        "Digest a b=1",
        "Digest =1",
        "Digest a=1, =\"x\"",
        "Digest \"a\"=1",
        "Digest a/b=1",
        std::string("Digest a\0=1", 11),
        // Named twice, in any case: which one counts would be a guess.
        "Digest a=1, a=1",
        "Digest nonce=\"x\", NONCE=\"y\"",
        // Past the bounds.
        params(DIGEST_PARAMS_MAX + 1),
        quoted_max + " ",
        "Digest a=\"" + std::string(100000, 'x') + "\"",
    };
    for (const std::string &header : refused) {
        DigestParam got[DIGEST_PARAMS_MAX];
        EXPECT_EQ(digest_params_split(header, got), -1) << header.substr(0, 80);
    }
    // A caller's array bounds the count as much as the limit does.
    DigestParam two[2];
    // With a two-entry array, a third parameter makes the whole header fail, not just get cut off.
    EXPECT_EQ(digest_params_split("Digest a=1, b=2", two), 2);
    EXPECT_EQ(digest_params_split("Digest a=1, b=2, c=3", two), -1);
}

TEST(Digest, FindsOneParameter)
{
    // The username holds an escaped quote, and the uri holds '=' and '?' inside quotes. Neither
    // may end a value or start a new parameter.
    const std::string good =
        "Digest username=\"ad\\\"min\", realm=\"8126\", nonce=\"abc123\", uri=\"/a?b=c\", "
        "qop=auth, nc=00000001, response=\"ff\"";
    const struct {
        std::string header;
        const char *key;
        int result;
        const char *value;
    } cases[] = {
        {good, "nonce", 0, "abc123"},
        {good, "NONCE", 0, "abc123"},
        {good, "nc", 0, "00000001"},
        {good, "username", 0, "ad\\\"min"}, // raw: the escape is kept
        {good, "uri", 0, "/a?b=c"},
        {good, "cnonce", -1, nullptr},
        {good + ", x=\"open", "nonce", -1, nullptr}, // a header is well-formed as a whole
        {"Basic YWRtaW46eA==", "nonce", -1, nullptr},
        {"Digestnonce=\"a\"", "nonce", -1, nullptr},
        {"Digest nonce=\"unterminated", "nonce", -1, nullptr},
        {"Digest nonce", "nonce", -1, nullptr},
        {"Digest =\"a\"", "nonce", -1, nullptr},
        {"Digest a=1 b=2, nonce=\"x\"", "nonce", -1, nullptr},
        {"Digest nonce=\"\"", "nonce", 0, ""},
        {"Digest nonce=\"" + std::string(DIGEST_HEADER_MAX, 'n') + "\"", "nonce", -1, nullptr},
        {"Digest nonce=\"x\\\"", "nonce", -1, nullptr},
        {"Digest nonce=a, nonce=b", "nonce", -1, nullptr},
    };
    // The key matches in any case. The whole header must be well formed, so a broken parameter
    // after the wanted one fails the lookup. A name given twice fails too.
    for (const auto &c : cases) {
        std::string_view value;
        EXPECT_EQ(digest_param(c.header, c.key, &value), c.result) << c.header.substr(0, 60) << " / " << c.key;
        if (c.value) {
            EXPECT_EQ(value, c.value) << c.header;
        }
    }
}

TEST(Digest, CredentialsNeedTheirFieldsWithinTheBound)
{
    // username, realm, nonce, uri and response are required, and the cases below remove each of
    // them in turn.
    const std::string base = "realm=\"r\", nonce=\"n\", uri=\"/u\", response=\"ff\"";
    const struct {
        std::string header;
        size_t value_max;
        int result;
        const char *username;
        const char *qop;
    } cases[] = {
        {"Digest username=\"a\\\"b\", " + base, 64, 0, "a\"b", ""},
        {"Digest USERNAME=a, " + base + ", qop=auth, nc=00000001, cnonce=\"c\", opaque=\"o\"", 64, 0, "a",
         "auth"},
        {"Digest username=\"\", " + base, 64, 0, "", ""}, // empty is a value; a server may refuse it
        // Each required field missing in turn.
        {"Digest " + base, 64, -1, nullptr, nullptr},
        {"Digest username=a, nonce=\"n\", uri=\"/u\", response=\"ff\"", 64, -1, nullptr, nullptr},
        {"Digest username=a, realm=\"r\", uri=\"/u\", response=\"ff\"", 64, -1, nullptr, nullptr},
        {"Digest username=a, realm=\"r\", nonce=\"n\", response=\"ff\"", 64, -1, nullptr, nullptr},
        {"Digest username=a, realm=\"r\", nonce=\"n\", uri=\"/u\"", 64, -1, nullptr, nullptr},
        {"Digest username=a, username=b, " + base, 64, -1, nullptr, nullptr},
        {"Digest username=\"unterminated, " + base, 64, -1, nullptr, nullptr},
        // The bound counts the value as unescaped, optional fields too.
        {"Digest username=\"" + std::string(8, 'a') + "\", " + base, 8, 0, "aaaaaaaa", ""},
        {"Digest username=\"" + std::string(9, 'a') + "\", " + base, 8, -1, nullptr, nullptr},
        {"Digest username=\"a\\b\\c\\d\\e\", " + base, 5, 0, "abcde", ""},
        {"Digest username=a, " + base + ", cnonce=\"" + std::string(9, 'c') + "\"", 8, -1, nullptr, nullptr},
        {"Digest username=a, " + base + ", ignored=\"" + std::string(9, 'c') + "\"", 8, 0, "a", ""},
    };
    // The username is returned unescaped, so a\"b becomes a"b. value_max bounds each known field
    // after unescaping: a\b\c\d\e is 9 raw characters but only 5 unescaped, so it passes a bound
    // of 5. An unknown parameter is not bounded.
    for (const auto &c : cases) {
        DigestCredentials got;
        got.username = "untouched";
        EXPECT_EQ(digest_credentials_parse(c.header, c.value_max, &got), c.result) << c.header;
        // On failure, the username must keep its preset value, so a refused header leaves the
        // output fields as they were.
        EXPECT_EQ(got.username, c.username ? c.username : "untouched") << c.header;
        if (c.qop) {
            EXPECT_EQ(got.qop, c.qop) << c.header;
            EXPECT_EQ(got.uri, "/u");
        }
    }
}

TEST(Digest, ResponsesOfTheRfcExamples)
{
    // These are the HA1 and the responses from the published RFC examples. The response without
    // qop follows RFC 2069, and the one with qop=auth follows RFC 2617.
    std::string ha1 = digest_ha1("Mufasa", "testrealm@host.com", "Circle Of Life");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    const char *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    // RFC 2069 (no qop) and RFC 2617 (qop auth).
    EXPECT_EQ(digest_response(ha1, nonce, "", "", "", "GET", "/dir/index.html"),
              "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(digest_response(ha1, nonce, "00000001", "0a4f113b", "auth", "GET", "/dir/index.html"),
              "6629fae49393a05397450978507c4ef1");

    const char *right = "6629fae49393a05397450978507c4ef1";
    // Hex digits compare in any case. A missing digit, an extra digit, a different last digit or
    // an empty string all fail.
    for (const char *same : {right, "6629FAE49393A05397450978507C4EF1"})
        EXPECT_TRUE(digest_response_equal(right, same)) << same;
    for (const char *other : {"6629fae49393a05397450978507c4ef", "6629fae49393a05397450978507c4ef10",
                              "6629fae49393a05397450978507c4ef0", ""})
        EXPECT_FALSE(digest_response_equal(right, other)) << other;
}

TEST(Digest, NonceCounts)
{
    const struct {
        const char *nc;
        int result;
        uint32_t count;
    } cases[] = {
        {"00000001", 0, 1}, {"0000000A", 0, 10}, {"ffffffff", 0, 0xffffffffu}, {"1", 0, 1},
        {"", -1, 0},        {"000000001", -1, 0}, {"0000000g", -1, 0},          {"-1", -1, 0},
        {" 1", -1, 0},
    };
    for (const auto &c : cases) {
        uint32_t count = 0;
        EXPECT_EQ(digest_nc_parse(c.nc, &count), c.result) << c.nc;
        if (c.result == 0) {
            EXPECT_EQ(count, c.count) << c.nc;
        }
    }
}

TEST(Digest, NoncesCarryTheirTimeAndCheckOnlyUnderTheirKeyAndBinding)
{
    DigestNonceKey key, other;
    ASSERT_EQ(digest_nonce_key_init(&key), 0);
    ASSERT_EQ(digest_nonce_key_init(&other), 0);
    const uint64_t t = 0x123456789abull;
    // Two nonces issued under the same key, time and binding must differ. Checking one of them
    // returns its issue time.
    std::string a = digest_nonce_issue(key, t, 7), b = digest_nonce_issue(key, t, 7);
    ASSERT_EQ(a.size(), (size_t)DIGEST_NONCE_LENGTH);
    EXPECT_NE(a, b) << "two nonces of the same moment differ";
    uint64_t issued = 0;
    EXPECT_EQ(digest_nonce_check(key, a, 7, &issued), 0);
    EXPECT_EQ(issued, t);
    EXPECT_EQ(digest_nonce_check(key, a, 8, nullptr), -1) << "another binding";
    EXPECT_EQ(digest_nonce_check(other, a, 7, nullptr), -1) << "another key";
    std::string upper = a;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // The check refuses empty, shortened, lengthened and uppercased nonces, as well as an all-zero
    // string of the right length.
    for (const std::string &bad : {std::string(), a.substr(1), a + "0", upper, std::string(DIGEST_NONCE_LENGTH, '0')})
        EXPECT_EQ(digest_nonce_check(key, bad, 7, nullptr), -1) << bad;
    // Every single-character change is refused, in each position of the nonce.
    for (size_t i = 0; i < a.size(); i++) {
        std::string bad = a;
        bad[i] = bad[i] == '0' ? '1' : '0';
        EXPECT_EQ(digest_nonce_check(key, bad, 7, nullptr), -1) << i;
    }
    // Once the key is cleared, issuing returns an empty string.
    digest_nonce_key_clear(&key);
    EXPECT_EQ(digest_nonce_issue(key, t, 7), "");
    EXPECT_EQ(digest_nonce_check(key, a, 7, nullptr), -1) << "a wiped key checks nothing";
}

} // namespace
