// Authentication of the web server: digest (with stale and revoked nonces),
// basic, the cookie sessions and their log-in and log-out pages, and user
// creation through a form.  Runs the daemon in process (http_fixture.h).

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "core/params.h"
#include "tests/web/http_fixture.h"

namespace {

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
        EXPECT_EQ(r.status, 401) << uri;
        return r.header("WWW-Authenticate");
    }
    std::string digest(const std::string &chal, const char *user, const char *password,
                       const std::string &uri)
    {
        return "Authorization: " + http_digest(chal, user, password, "GET", uri, ++nc) + "\r\n";
    }
    std::string cookie_for(const std::string &set_cookie)
    {
        return "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
    }
};

TEST_F(HttpAuthTest, DigestChallengeAndCheck)
{
    block.GuestPermission = 0;
    block.Video[0].BitRate = 2000000;
    std::string chal = challenge("/Video[0].BitRate");
    EXPECT_EQ(http_challenge_param(chal, "realm"), "8126");
    EXPECT_EQ(http_challenge_param(chal, "opaque"), "5c1e9a07d3b84f26e0a9c7b153d8f4e2a6b09c3d");

    const std::string uri = "/Video[0].BitRate";
    HttpReply ok = http_get(port, uri, digest(chal, "viewer", "view", uri));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "2000000");

    HttpReply bad = http_get(port, uri, digest(chal, "viewer", "wrong", uri));
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(http_challenge_param(bad.header("WWW-Authenticate"), "stale"), "");

    // A nonce the server never gave (an old or forged one) is stale.
    std::string nonce = http_challenge_param(chal, "nonce");
    std::string old = chal;
    std::string forged = nonce;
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
    EXPECT_TRUE(std::regex_match(set, std::regex("Token=[0-9a-f]{16}; HttpOnly; SameSite=Strict")))
        << set;
    EXPECT_NE(login.body.find("url=/back&lt;&quot;&gt;.htm\""), std::string::npos) << login.body;
    EXPECT_EQ(login.header("Cache-Control"), "no-cache");

    std::string cookie = cookie_for(set);
    std::string token = set.substr(6, 16);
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
    HttpReply out = http_get(port, "/logout.htm?redirect=/bye.htm", cookie);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/bye.htm");
    EXPECT_EQ(http_get(port, "/Video[0].BitRate", cookie).status, 401);
}

TEST_F(HttpAuthTest, LoginPageSteps)
{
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
        {"anonymous, no Referer", "/login.htm", "", 303, "/index.htm"},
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
    EXPECT_EQ(http_session_write_index(), 1) << "only the unknown cookie made a session";
}

TEST_F(HttpAuthTest, SessionSlotsSkipSlotZeroAfterTheFirstRound)
{
    std::string chal = challenge("/login.htm?a=cookie");
    for (int i = 0; i < 11; i++) {
        HttpReply r = http_get(port, "/login.htm?a=cookie",
                               digest(chal, "viewer", "view", "/login.htm?a=cookie"));
        ASSERT_EQ(r.status, 200) << i;
        if (i == 0) {
            EXPECT_EQ(r.header("Set-Cookie").substr(6, 16), http_session_slot(0)->token);
        }
        if (i == 10) {
            EXPECT_EQ(r.header("Set-Cookie").substr(6, 16), http_session_slot(1)->token);
        }
    }
    EXPECT_EQ(http_session_write_index(), 2);
    for (int i = 0; i < HTTP_SESSIONS; i++)
        EXPECT_EQ(std::strlen(http_session_slot(i)->token), 16u) << i;
}

TEST_F(HttpAuthTest, RevokedNonceMakesTheRequestAnonymous)
{
    block.Video[0].BitRate = 2000000;
    const std::string uri = "/Video[0].BitRate";
    std::string chal = challenge("/logout.htm");
    // The log-out revokes the nonce the request carries.
    ASSERT_EQ(http_get(port, "/logout.htm", digest(chal, "viewer", "view", "/logout.htm")).status,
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

TEST_F(HttpAuthTest, RevokedNonceRing)
{
    // Unknown digest users are anonymous, so their log-outs revoke any nonce.
    auto logout_with = [&](const std::string &nonce) {
        return http_get(port, "/logout.htm",
                        "Authorization: Digest username=\"nobody\", realm=\"8126\", nonce=\"" +
                            nonce + "\", uri=\"/logout.htm\", response=\"0\"\r\n");
    };
    std::string long_nonce(300, 'a');
    ASSERT_EQ(logout_with(long_nonce).status, 303);
    EXPECT_EQ(http_revoked_nonce(0), long_nonce) << "stored whole";
    for (int i = 1; i < HTTP_REVOKED_NONCES; i++)
        logout_with("n" + std::to_string(i));
    EXPECT_EQ(http_revoked_write_index(), 0);

    // An anonymous log-in with that nonce takes it out; the index moves back
    // from 0 to the last slot.
    HttpReply r = http_get(port, "/login.htm",
                           "Referer: /p.htm\r\nAuthorization: Digest username=\"admin\", "
                           "realm=\"8126\", nonce=\"n5\", uri=\"/login.htm\", response=\"0\"\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http_revoked_write_index(), HTTP_REVOKED_NONCES - 1);
    EXPECT_EQ(http_revoked_nonce(5), "n6");
    EXPECT_EQ(http_revoked_nonce(HTTP_REVOKED_NONCES - 1), "");
}

TEST_F(HttpAuthTest, FailAnswerEscapesTheReferer)
{
    HttpReply r = http_get(port, "/login.htm", "Referer: /x\"><script>alert(1)</script>\r\n");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("url=/x&quot;&gt;&lt;script&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("<title>Access denied</title>"), std::string::npos);
}

TEST_F(HttpAuthTest, CreateUserOnlyForAdmin)
{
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
        EXPECT_EQ(std::string(block.User[3].Name), c.created ? "newbie" : "") << c.who;
        if (c.created) {
            EXPECT_EQ(r.status, 303);
        }
    }
    EXPECT_EQ(block.User[3].Permission, 3u);
    block.GuestPermission = 0;
    EXPECT_EQ(http_get(port, "/Video[0].BitRate",
                       "Authorization: " + http_basic("newbie", "pw") + "\r\n")
                  .status,
              200);
}

} // namespace
