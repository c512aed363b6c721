// Authentication of the web server: digest (with stale and revoked nonces),
// basic, the cookie sessions and their log-in and log-out pages, and user
// creation through a form.  Runs the daemon in process (http_fixture.h).

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "web/http_conn.h"
#include "tests/web/http_fixture.h"

namespace {

// nc is shared by every digest() call in one test, so each header it builds carries a count one
// higher than the last.
class HttpAuthTest : public HttpFixture {
protected:
    int nc = 0;
    // A fresh digest challenge for uri: the library binds a nonce to the
    // method and URI it was given for, so a client asks per page (a nonce
    // it made up is answered with a new one).
    std::string challenge(const std::string &uri)
    {
        HttpReply r = http_get(port, uri,
                               "Authorization: Digest username=\"admin\", realm=\"8126\", "
                               "nonce=\"x\", uri=\"" + uri + "\", response=\"0\"\r\n");
        // The made-up nonce and the response of "0" always fail, so the reply is a 401 carrying a
        // fresh challenge bound to uri.
        EXPECT_EQ(r.status, 401) << uri;
        return r.header("WWW-Authenticate");
    }
    std::string digest(const std::string &chal, const char *user, const char *password,
                       const std::string &uri)
    {
        // Because of the pre-increment the first count used is 1. The method is always GET, which
        // matches http_get.
        return "Authorization: " + http_digest(chal, user, password, "GET", uri, ++nc) + "\r\n";
    }
    std::string cookie_for(const std::string &set_cookie)
    {
        // Keeps the text before the first ';'. For example, "Token=0123456789abcdef; HttpOnly;
        // SameSite=Strict" becomes "Cookie: Token=0123456789abcdef". With no ';', find gives npos
        // and the whole value is kept.
        return "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
    }
};

TEST_F(HttpAuthTest, DigestChallengeAndCheck)
{
    // With guests refused, an answer of 200 can only come from the digest check.
    block.GuestPermission = 0;
    block.Video[0].BitRate = 2000000;
    std::string chal = challenge("/Video[0].BitRate");
    EXPECT_EQ(http_challenge_param(chal, "realm"), "8126");
    EXPECT_EQ(http_challenge_param(chal, "opaque"), "5c1e9a07d3b84f26e0a9c7b153d8f4e2a6b09c3d");

    const std::string uri = "/Video[0].BitRate";
    HttpReply ok = http_get(port, uri, digest(chal, "viewer", "view", uri));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "2000000");

    // A wrong password gives 401 with no stale flag; stale is kept for nonce problems.
    HttpReply bad = http_get(port, uri, digest(chal, "viewer", "wrong", uri));
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(http_challenge_param(bad.header("WWW-Authenticate"), "stale"), "");

    // A nonce the server never gave (an old or forged one) is stale.
    std::string nonce = http_challenge_param(chal, "nonce");
    std::string old = chal;
    std::string forged = nonce;
    // The last character becomes '1' if it was '0' and '0' otherwise, so the forged nonce always
    // differs from the issued one. It is spliced into the challenge text so that http_digest signs
    // with it.
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    old.replace(old.find(nonce), nonce.size(), forged);
    HttpReply stale = http_get(port, uri, digest(old, "viewer", "view", uri));
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(http_challenge_param(stale.header("WWW-Authenticate"), "stale"), "true")
        << stale.header("WWW-Authenticate");
}

TEST_F(HttpAuthTest, BrokenAuthorizationHeadersNeverCrash)
{
    block.GuestPermission = 0;
    // The list covers truncated values, unterminated quotes, a missing comma, empty Basic data,
    // Basic without a colon and an unknown scheme. Each must give 401 or 400.
    const char *headers[] = {
        "Digest",
        "Digest ",
        "Digest username=",
        "Digest username=\"admin",
        "Digest username=\"admin\", nonce=\"",
        "Digest username=\"admin\", realm=\"8126\", nonce=\"abc\", uri=\"/\", response=\"00\"",
        "Digest username=\"admin\" nonce=abc,,,,",
        "Basic",
        "Basic !!!!",
        "Basic YWRtaW4=", // "admin" without a colon
        "Bearer abc",
    };
    for (const char *h : headers) {
        HttpReply r = http_get(port, "/Video[0].BitRate", std::string("Authorization: ") + h + "\r\n");
        EXPECT_TRUE(r.status == 401 || r.status == 400) << h << " -> " << r.status;
    }
    // A 20000-byte nonce must be refused with some status of 400 or more, whichever one.
    std::string huge = "Authorization: Digest username=\"admin\", nonce=\"" +
                       std::string(20000, 'n') + "\"\r\n";
    EXPECT_GE(http_get(port, "/Video[0].BitRate", huge).status, 400);
}

TEST_F(HttpAuthTest, CookieSessionIsBoundToClientAndExactHeader)
{
    block.GuestPermission = 0;
    std::string chal = challenge("/login.htm?a=cookie");
    HttpReply login = http_get(port, "/login.htm?a=cookie",
                               digest(chal, "config", "cfg", "/login.htm?a=cookie") +
                                   "Referer: /back<\">.htm\r\n");
    ASSERT_EQ(login.status, 200);
    std::string set = login.header("Set-Cookie");
    // The token is exactly 16 lowercase hex digits, followed by HttpOnly and SameSite=Strict.
    EXPECT_TRUE(std::regex_match(set, std::regex("Token=[0-9a-f]{16}; HttpOnly; SameSite=Strict")))
        << set;
    // The Referer's <, " and > come back as entities in the refresh URL.
    EXPECT_NE(login.body.find("url=/back&lt;&quot;&gt;.htm\""), std::string::npos) << login.body;
    EXPECT_EQ(login.header("Cache-Control"), "no-cache");

    std::string cookie = cookie_for(set);
    // Offset 6 skips "Token=", leaving the 16 token characters.
    std::string token = set.substr(6, 16);
    // The session holds only for the address that logged in, and only when the Cookie header is
    // exactly the one token. A cookie after it, upper-case hex, or 15 digits are all refused.
    const struct {
        const char *what;
        std::string headers;
        const char *from;
        int status;
    } cases[] = {
        {"same client", cookie, "127.0.0.1", 200},
        {"other client", cookie, "127.0.0.2", 401},
        {"another cookie after it", "Cookie: Token=" + token + "; lang=en\r\n", "127.0.0.1", 401},
        {"upper-case token", "Cookie: Token=" + std::string(16, 'F') + "\r\n", "127.0.0.1", 401},
        {"short token", "Cookie: Token=" + token.substr(0, 15) + "\r\n", "127.0.0.1", 401},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_get(port, "/Video[0].BitRate", c.headers, c.from).status, c.status) << c.what;

    // Log-out ends the session; the cookie no longer counts.
    HttpReply out = http_get(port, "/logout.htm?redirect=/bye.htm",
                             cookie + "Referer: http://127.0.0.1/index.htm\r\n");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/bye.htm");
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401);
}

TEST_F(HttpAuthTest, LoginPageSteps)
{
    // Each URI gets its own challenge, because a nonce is bound to the URI it was issued for.
    auto as_admin = [&](const std::string &uri) {
        return digest(challenge(uri), "admin", "s3cret", uri);
    };
    const struct {
        const char *what;
        std::string uri;
        std::string headers;
        int status;
        const char *location;
    } cases[] = {
        {"anonymous, typed address", "/login.htm", "", 401, nullptr},
        {"anonymous, typed in a browser", "/login.htm", "Sec-Fetch-Site: none\r\n", 401, nullptr},
        {"anonymous after log-out", "/login.htm", "Referer: http://h/logout.htm\r\n", 303,
         "/index.htm"},
        {"anonymous with Referer", "/login.htm", "Referer: http://h/page.htm\r\n", 401, nullptr},
        {"verify, anonymous", "/login.htm?a=verify", "", 303, "/login.htm?a=cookie"},
        {"cookie, anonymous", "/login.htm?a=cookie", "", 401, nullptr},
        {"other step", "/login.htm?a=zzz", "Referer: /p.htm\r\n", 303, "/p.htm"},
        {"user without cookie", "/login.htm", as_admin("/login.htm"), 303, "/login.htm?a=verify"},
        {"verify, user", "/login.htm?a=verify", as_admin("/login.htm?a=verify") + "Referer: /t.htm\r\n",
         303, "/t.htm"},
        {"user with unknown cookie", "/login.htm",
         as_admin("/login.htm") + "Cookie: Token=0123456789abcdef\r\n", 200, nullptr},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, c.uri, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.location) {
            EXPECT_EQ(r.header("Location"), c.location) << c.what;
        }
    }
    // Digest alone on /login.htm only redirects to verify; an unknown cookie together with valid
    // credentials is answered with a new session.
    EXPECT_EQ(http_sessions_in_use(), 1) << "only the unknown cookie made a session";
}

// A user logging in again and again, from any number of hosts, replaces
// only its own oldest session: the administrator's stays.  Only when every
// slot is another user's live session does a newcomer take the oldest of
// the user holding the most.
TEST_F(HttpAuthTest, SessionsReplaceOnlyTheirOwnUsersOldest)
{
    block.GuestPermission = 0;
    // Each log-in takes a fresh challenge for the cookie step at the given address and returns the
    // Cookie line of the new session.
    auto login = [&](const char *user, const char *password, const char *from) {
        const std::string uri = "/login.htm?a=cookie";
        HttpReply r = http_get(port, uri, digest(challenge(uri), user, password, uri), from);
        EXPECT_EQ(r.status, 200) << user << " from " << from;
        return cookie_for(r.header("Set-Cookie"));
    };
    // Returns 5 if the cookie may read WIFI.Password, 1 if it may read only the bit rate, and 0 if
    // neither.
    auto level_of = [&](const std::string &cookie, const char *from) {
        if (http_get(port, "/WIFI.Password", cookie, from).status == 200)
            return 5;
        return http_get(port, "/Video[0].BitRate", cookie, from).status == 200 ? 1 : 0;
    };
    login("viewer", "view", "127.0.1.100"); // the run's first session
    std::string admin = login("admin", "s3cret", "127.0.0.1");
    std::vector<std::string> viewer;
    for (int i = 0; i < 20; i++) {
        std::string from = "127.0.1." + std::to_string(1 + i);
        viewer.push_back(login("viewer", "view", from.c_str()));
    }
    EXPECT_EQ(level_of(admin, "127.0.0.1"), 5) << "the administrator is still logged in";
    auto viewers_in = [&] {
        int n = 0;
        for (int i = 0; i < 20; i++)
            n += level_of(viewer[i], ("127.0.1." + std::to_string(1 + i)).c_str()) == 1;
        return n;
    };
    EXPECT_EQ(level_of(viewer[10], "127.0.1.11"), 0) << "the viewer's older sessions went";
    EXPECT_EQ(level_of(viewer[11], "127.0.1.12"), 1) << "its 9 newest stay";
    EXPECT_EQ(viewers_in(), 9);
    EXPECT_EQ(http_sessions_in_use(), HTTP_SESSIONS);

    // A third user takes one of the viewer's, never the administrator's.
    std::string config = login("config", "cfg", "127.0.2.1");
    EXPECT_EQ(level_of(config, "127.0.2.1"), 1);
    EXPECT_EQ(level_of(admin, "127.0.0.1"), 5);
    EXPECT_EQ(viewers_in(), 8);

    // A session logged out frees its slot for anyone.
    ASSERT_EQ(http_get(port, "/logout.htm", admin + "Sec-Fetch-Site: same-origin\r\n", "127.0.0.1").status, 303);
    // The slot freed by the administrator's log-out is used, so none of the eight remaining viewer
    // cookies is replaced. viewers_in counts only the twenty cookies in the vector, not this new
    // one.
    std::string again = login("viewer", "view", "127.0.1.99");
    EXPECT_EQ(level_of(again, "127.0.1.99"), 1);
    EXPECT_EQ(viewers_in(), 8) << "the logged-out slot was taken";
    EXPECT_EQ(level_of(config, "127.0.2.1"), 1);
}

TEST_F(HttpAuthTest, RevokedNonceMakesTheRequestAnonymous)
{
    block.Video[0].BitRate = 2000000;
    const std::string uri = "/Video[0].BitRate";
    // The challenge is asked for /logout.htm, so its nonce is valid for the log-out request that
    // proves the viewer.
    std::string chal = challenge("/logout.htm");
    // The log-out revokes the nonce the request carries.
    ASSERT_EQ(http_get(port, "/logout.htm",
                       digest(chal, "viewer", "view", "/logout.htm") + "Sec-Fetch-Site: same-origin\r\n")
                  .status,
              303);
    EXPECT_EQ(http_revoked_nonce(0), http_challenge_param(chal, "nonce"));

    // Anonymous now: allowed while the guest may read, refused (without the
    // stale flag) when it may not.
    EXPECT_EQ(http_get(port, uri, digest(chal, "viewer", "view", uri)).status, 200);
    block.GuestPermission = 0;
    HttpReply r = http_get(port, uri, digest(chal, "viewer", "view", uri));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http_challenge_param(r.header("WWW-Authenticate"), "stale"), "");
}

// Only a log-out that proved its user revokes its nonce, so nobody can push
// the revocations of others out of the ring with made-up ones.
TEST_F(HttpAuthTest, RevokedNonceRing)
{
    const std::string from_page = "Referer: http://127.0.0.1/index.htm\r\n";
    auto logout_with = [&](const std::string &authorization) {
        return http_get(port, "/logout.htm", "Authorization: " + authorization + "\r\n" + from_page);
    };
    std::string chal = challenge("/logout.htm");
    std::string nonce = http_challenge_param(chal, "nonce");
    // Three log-outs that do not prove a user: an unknown user, a wrong password, and a nonce
    // never issued. None of them may write to the ring.
    const std::string unproved[] = {
        // unknown user, wrong password, a nonce never given
        "Digest username=\"nobody\", realm=\"8126\", nonce=\"" + nonce +
            "\", uri=\"/logout.htm\", response=\"0\"",
        http_digest(chal, "viewer", "wrong", "GET", "/logout.htm", 1),
        "Digest username=\"viewer\", realm=\"8126\", nonce=\"made-up\", uri=\"/logout.htm\", "
        "qop=auth, nc=00000001, cnonce=\"c\", response=\"0\"",
    };
    for (const auto &a : unproved)
        logout_with(a);
    EXPECT_EQ(http_revoked_write_index(), 0);
    EXPECT_EQ(http_revoked_nonce(0), "");

    std::vector<std::string> revoked;
    // HTTP_REVOKED_NONCES proven log-outs fill every slot in order, and the write index wraps back
    // to 0.
    for (int i = 0; i < HTTP_REVOKED_NONCES; i++) {
        std::string c = challenge("/logout.htm");
        ASSERT_EQ(logout_with(http_digest(c, "viewer", "view", "GET", "/logout.htm", 1)).status, 303);
        revoked.push_back(http_challenge_param(c, "nonce"));
        EXPECT_EQ(http_revoked_nonce(i), revoked.back()) << i;
    }
    EXPECT_EQ(http_revoked_write_index(), 0);

    // An anonymous log-in from this host's page with such a nonce takes it
    // out; the index moves back from 0 to the last slot.  From another site
    // it does not.
    std::string anonymous = "Authorization: Digest username=\"admin\", realm=\"8126\", nonce=\"" +
                            revoked[5] + "\", uri=\"/login.htm\", response=\"0\"\r\n";
    // A Referer from another site leaves the ring untouched.
    HttpReply r = http_get(port, "/login.htm", anonymous + "Referer: http://evil.example/p.htm\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http_revoked_nonce(5), revoked[5]);
    // From this host's page the entry at slot 5 is removed. Later entries move down one place, so
    // revoked[6] is now at 5, the last slot is empty, and the write index points there.
    r = http_get(port, "/login.htm", anonymous + "Referer: http://127.0.0.1/p.htm\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http_revoked_write_index(), HTTP_REVOKED_NONCES - 1);
    EXPECT_EQ(http_revoked_nonce(5), revoked[6]);
    EXPECT_EQ(http_revoked_nonce(HTTP_REVOKED_NONCES - 1), "");
}

// A captured digest header gives nothing: the same count again, or the
// same header for another page, is refused; the browser's own next counts
// go on working.
TEST_F(HttpAuthTest, DigestHeadersCannotBeReplayed)
{
    block.GuestPermission = 0;
    const std::string uri = "/Video[0].BitRate";
    std::string chal = challenge(uri);
    // The captured header uses count 1 against the challenge for uri.
    std::string captured = "Authorization: " + http_digest(chal, "viewer", "view", "GET", uri, 1) + "\r\n";
    const struct {
        const char *what;
        std::string path;
        std::string headers;
        int status;
        const char *stale;
    } steps[] = {
        {"first use", uri, captured, 200, nullptr},
        {"replayed", uri, captured, 401, "true"},
        {"replayed from elsewhere", uri, captured, 401, "true"},
        {"replayed on another page", "/GuestPermission", captured, 401, ""},
        {"the client's next count", uri,
         "Authorization: " + http_digest(chal, "viewer", "view", "GET", uri, 3) + "\r\n", 200, nullptr},
        {"an earlier count not yet used", uri,
         "Authorization: " + http_digest(chal, "viewer", "view", "GET", uri, 2) + "\r\n", 200, nullptr},
        {"HEAD answer of a GET", uri,
         "Authorization: " + http_digest(chal, "viewer", "view", "HEAD", uri, 4) + "\r\n", 401, ""},
    };
    for (const auto &s : steps) {
        HttpReply r = http_get(port, s.path, s.headers,
                               std::string(s.what) == "replayed from elsewhere" ? "127.0.0.3" : nullptr);
        EXPECT_EQ(r.status, s.status) << s.what;
        if (s.stale) {
            EXPECT_EQ(http_challenge_param(r.header("WWW-Authenticate"), "stale"), s.stale) << s.what;
        }
    }
}

// A nonce lives a fixed time from its issue, however often it is used.
TEST_F(HttpAuthTest, NonceLifetimeIsNotRefreshedByUse)
{
    block.GuestPermission = 0;
    const std::string uri = "/Video[0].BitRate";
    std::string chal = challenge(uri);
    int count = 0;
    // Each call signs with the next count, so only the nonce's age can make it fail.
    auto use = [&] {
        return http_get(port, uri,
                        "Authorization: " + http_digest(chal, "viewer", "view", "GET", uri, ++count) +
                            "\r\n");
    };
    // Used at 0, 100, 200 and 299 s after its issue: still the same nonce.
    for (uint64_t advance : {0, 100, 100, 99}) {
        http_clock_advance(advance * 1000);
        EXPECT_EQ(use().status, 200) << advance;
    }
    http_clock_advance(2000);
    HttpReply r = use();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http_challenge_param(r.header("WWW-Authenticate"), "stale"), "true");
    // The stale reply carries a new challenge, which starts again at count 1.
    std::string fresh = r.header("WWW-Authenticate");
    EXPECT_EQ(http_get(port, uri,
                       "Authorization: " + http_digest(fresh, "viewer", "view", "GET", uri, 1) + "\r\n")
                  .status,
              200)
        << "the fresh nonce of the stale answer works";
}

// Guessing passwords from one host: failures are logged with the address,
// the host is soon refused without its guesses being checked (the right
// password included), while the user logs in from their own host.
TEST_F(HttpAuthTest, BruteForceIsSlowedAndLogged)
{
    block.GuestPermission = 0;
    const std::string uri = "/Video[0].BitRate";
    const char *attacker = "127.0.0.7", *owner = "127.0.0.8";
    auto basic = [&](const char *password, const char *from) {
        return http_get(port, uri, "Authorization: " + http_basic("admin", password) + "\r\n", from)
            .status;
    };
    // The owner's address succeeds before any failures are recorded.
    ASSERT_EQ(basic("s3cret", owner), 200) << "the owner logged in before";
    // The ring is emptied so the log check below counts only this test's failures.
    log_ring_reset();
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(basic(("guess" + std::to_string(i)).c_str(), attacker), 401);
    // Digest guesses count the same way.
    for (int i = 0; i < 3; i++) {
        std::string chal = challenge(uri);
        EXPECT_EQ(http_get(port, uri, digest(chal, "admin", "wrong", uri), attacker).status, 401);
    }
    EXPECT_EQ(basic("s3cret", attacker), 401) << "held back: not even the right password is checked";
    EXPECT_EQ(basic("s3cret", owner), 200) << "the owner is not locked out";
    EXPECT_EQ(http_get(port, uri, "Authorization: " + http_basic("viewer", "view") + "\r\n",
                       "127.0.0.9")
                  .status,
              200)
        << "nor other users of other hosts";

    std::string log(LOG_RING_SIZE, '\0');
    // This copies from position 0 rather than from the tail as log_text does, so the whole ring
    // since the reset is searched.
    log.resize(log_ring_copy(0, log.data(), log.size()));
    EXPECT_NE(log.find("HTTP log-in failed for \"admin\" from 127.0.0.7"), std::string::npos) << log;
    int lines = 0;
    // Counts every "log-in failed" line; of the 43 failures, fewer than 20 may be logged.
    for (size_t at = log.find("log-in failed"); at != std::string::npos; at = log.find("log-in failed", at + 1))
        lines++;
    EXPECT_LT(lines, 20) << "a flood of guesses does not flood the log";

    http_clock_advance(LOGIN_THROTTLE_ADDR_MAX_MS + 1000);
    EXPECT_EQ(basic("s3cret", attacker), 200) << "the window ends";
}

TEST_F(HttpAuthTest, CookieSessionEndsWhenUnused)
{
    block.GuestPermission = 0;
    std::string chal = challenge("/login.htm?a=cookie");
    HttpReply login = http_get(port, "/login.htm?a=cookie",
                               digest(chal, "config", "cfg", "/login.htm?a=cookie"));
    ASSERT_EQ(login.status, 200);
    std::string cookie = cookie_for(login.header("Set-Cookie"));
    // almost is one minute short of the idle limit. Three such advances add up to more than one
    // idle period, but each use restarts the clock. A gap of the full limit plus a second then
    // ends the session for good.
    const uint64_t almost = HTTP_SESSION_IDLE_MS - 60000;
    for (int i = 0; i < 3; i++) {
        http_clock_advance(almost);
        EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 200) << "each use restarts it " << i;
    }
    http_clock_advance(HTTP_SESSION_IDLE_MS + 1000);
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401);
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401) << "and stays ended";
}

// Log-out changes state only for a request from this host's pages; a link
// or an image elsewhere gets a page with the button that does it.
TEST_F(HttpAuthTest, LogoutOnlyFromThisHost)
{
    block.GuestPermission = 0;
    std::string chal = challenge("/login.htm?a=cookie");
    HttpReply login = http_get(port, "/login.htm?a=cookie",
                               digest(chal, "config", "cfg", "/login.htm?a=cookie"));
    ASSERT_EQ(login.status, 200);
    std::string cookie = cookie_for(login.header("Set-Cookie"));
    const struct {
        const char *what;
        bool post;
        std::string headers;
        int status;
        const char *location;
    } cases[] = {
        {"no sign of a page", false, "", 403, nullptr},
        {"link on another site", false, "Referer: http://evil.example/x.htm\r\n", 403, nullptr},
        {"image elsewhere", false, "Sec-Fetch-Site: cross-site\r\n", 403, nullptr},
        {"form on another site", true, "Origin: http://evil.example\r\n", 403, nullptr},
        {"redirect off this host", false,
         "Referer: http://127.0.0.1/index.htm\r\n", 303, "http://127.0.0.1/index.htm"},
    };
    for (const auto &c : cases) {
        HttpReply r = c.post ? http_post(port, "/logout.htm?redirect=//evil.example", "", cookie + c.headers)
                             : http_get(port, "/logout.htm?redirect=//evil.example", cookie + c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.location) {
            EXPECT_EQ(r.header("Location"), c.location) << c.what;
            break;
        }
        if (!c.post) {
            EXPECT_NE(r.body.find("<form method=\"post\" action=\"/logout.htm\">"), std::string::npos)
                << c.what;
        }
        EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 200) << c.what << ": still logged in";
    }
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401) << "logged out";

    // The form of the refusal page posts from this host.
    login = http_get(port, "/login.htm?a=cookie", digest(chal, "config", "cfg", "/login.htm?a=cookie"));
    cookie = cookie_for(login.header("Set-Cookie"));
    // An Origin of this host makes the POST count. The redirect taken from the form body gives the
    // Location.
    HttpReply r = http_post(port, "/logout.htm", "redirect=%2Fbye.htm",
                            cookie + "Origin: http://127.0.0.1\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/bye.htm");
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401);
}

TEST_F(HttpAuthTest, FailAnswerEscapesTheReferer)
{
    // The script in the Referer comes back only as entities in the refresh URL of the 401 page.
    HttpReply r = http_get(port, "/login.htm", "Referer: /x\"><script>alert(1)</script>\r\n");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("url=/x&quot;&gt;&lt;script&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("<title>Access denied</title>"), std::string::npos);
}

TEST_F(HttpAuthTest, CreateUserOnlyForAdmin)
{
    // Only the administrator's post creates the user; the config user's post leaves slot 3 empty.
    const struct {
        const char *who;
        std::string auth;
        bool created;
    } cases[] = {
        {"config", "Authorization: " + http_basic("config", "cfg") + "\r\n", false},
        {"admin", "Authorization: " + http_basic("admin", "s3cret") + "\r\n", true},
    };
    for (const auto &c : cases) {
        HttpReply r = http_post(port, "/controls",
                                "create_user_name=newbie&create_user_perm=3&create_user_pass=pw"
                                "&redirect=/admin_users.htm",
                                c.auth);
        // The new user lands in slot 3, with the name from the form.
        EXPECT_EQ(std::string(block.User[3].Name), c.created ? "newbie" : "") << c.who;
        if (c.created) {
            EXPECT_EQ(r.status, 303);
        }
    }
    EXPECT_EQ(block.User[3].Permission, 3u);
    // With guests refused, the 200 shows that the new name and password are accepted.
    block.GuestPermission = 0;
    EXPECT_EQ(http_get(port, "/Video[0].BitRate",
                       "Authorization: " + http_basic("newbie", "pw") + "\r\n")
                  .status,
              200);
}

} // namespace
