// The web server in process: a daemon on a free port over a fresh settings
// block, a memory flash and a temporary web root, driven with raw HTTP.
// Covers routing (rows, settings by name, files), form posts, the fixed
// handlers, and hostile requests; authentication has its own file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/params.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "tests/web/http_fixture.h"

namespace {

class HttpdTest : public HttpFixture {};

TEST_F(HttpdTest, SettingByNameFollowsTheReadLevel)
{
    block.Video[0].BitRate = 2500000;
    const struct {
        const char *who;
        std::string headers;
        int status;
    } cases[] = {
        {"guest at level 1", "", 200},
        {"basic viewer", "Authorization: " + http_basic("viewer", "view") + "\r\n", 200},
        {"basic admin", "Authorization: " + http_basic("admin", "s3cret") + "\r\n", 200},
        {"wrong password", "Authorization: " + http_basic("admin", "s3cres") + "\r\n", 401},
        {"unknown basic user", "Authorization: " + http_basic("nobody", "x") + "\r\n", 401},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, "/Video[0].BitRate", c.headers);
        EXPECT_EQ(r.status, c.status) << c.who;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "2500000") << c.who;
            EXPECT_EQ(r.header("Content-Type"), "text/plain");
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        }
    }
    block.GuestPermission = 0;
    EXPECT_EQ(http_get(port, "/Video[0].BitRate").status, 401) << "guest below the read level";
    EXPECT_EQ(http_get(port, "/video[0].bitrate",
                       "Authorization: " + http_basic("viewer", "view") + "\r\n")
                  .body,
              "2500000")
        << "names ignore case";
    EXPECT_EQ(http_get(port, "/WIFI.Password").status, 401);
    EXPECT_EQ(http_get(port, "/No.Such.Setting").status, 404);
}

TEST_F(HttpdTest, FormPostsSetSettingsByPrefixAndLevel)
{
    block.Video[0].BitRate = 1000000;
    block.Video[1].BitRate = 1000000;
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string config = "Authorization: " + http_basic("config", "cfg") + "\r\n";

    HttpReply r = http_post(port, "/controls", "Video[0].BitRate=3000000&redirect=/done.htm", admin);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/done.htm");
    EXPECT_EQ(block.Video[0].BitRate, 3000000u);

    r = http_post(port, "/streamB_controls", "BitRate=4000000&redirect=/b.htm", config);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/b.htm");
    EXPECT_EQ(block.Video[1].BitRate, 4000000u);

    // The guest (level 1) may read the bit rate but not write it.
    r = http_post(port, "/controls", "Video[0].BitRate=5000000", "Referer: http://127.0.0.1/page.htm\r\n");
    EXPECT_EQ(r.status, 401) << "a refused write asks for a log-in";
    EXPECT_EQ(block.Video[0].BitRate, 3000000u);
    r = http_post(port, "/controls", "redirect=/r.htm", admin + "Referer: http://127.0.0.1/page.htm\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/r.htm");
    r = http_post(port, "/controls", "x=1", admin + "Referer: http://127.0.0.1/page.htm\r\n");
    EXPECT_EQ(r.status, 303) << "the Referer answers for a missing redirect";
    EXPECT_EQ(r.header("Location"), "http://127.0.0.1/page.htm");
    // A guest's form that changes nothing, whatever it holds (an empty body
    // first, as curl --digest sends it), is challenged: the client then
    // sends its credentials with the form, which is saved.
    for (const char *body : {"", "redirect=/r.htm", "x=1"}) {
        r = http_post(port, "/controls", body, "Referer: http://127.0.0.1/page.htm\r\n");
        EXPECT_EQ(r.status, 401) << body;
        EXPECT_NE(r.header("WWW-Authenticate").find("Digest"), std::string::npos) << body;
    }
    std::string chal = r.header("WWW-Authenticate");
    r = http_post(port, "/controls", "Video[0].BitRate=5000000",
                  "Authorization: " + http_digest(chal, "admin", "s3cret", "POST", "/controls") + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(block.Video[0].BitRate, 5000000u);

    // No redirect and no Referer: 200 with an empty body.
    r = http_post(port, "/controls", "Video[0].BitRate=6000000", admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(block.Video[0].BitRate, 6000000u);
    EXPECT_GT(flash_writes, 0) << "a post that set settings commits them";

    // A change that moved the device sends the browser to the new address,
    // once.
    httpd_set_network_change_host("10.1.2.3");
    r = http_post(port, "/controls", "redirect=/index.htm", admin);
    EXPECT_EQ(r.header("Location"), "http://10.1.2.3/admin_network.htm");
    r = http_post(port, "/controls", "redirect=/index.htm", admin);
    EXPECT_EQ(r.header("Location"), "/index.htm");
}

TEST_F(HttpdTest, FormKeysMayRunOnlyTheSmallRows)
{
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    const struct {
        const char *body;
        const char *location;
    } cases[] = {
        {"x=10&y=20&redirect=/ok.htm", "/ok.htm"},
    };
    for (const auto &c : cases) {
        HttpReply r = http_post(port, "/controls", c.body, admin);
        EXPECT_EQ(r.status, 303) << c.body;
        EXPECT_EQ(r.header("Location"), c.location) << c.body;
    }
    // "firmware" and "controls" are not run from inside a form: they are
    // taken as setting names, which do not exist.
    HttpReply refused = http_post(
        port, "/controls", "firmware=abc&controls=Video[0].BitRate%3D1&redirect=/ok2.htm", admin);
    EXPECT_EQ(refused.status, 404);
    EXPECT_NE(refused.body.find("No setting firmware"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("No setting controls"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("<a href=\"/ok2.htm\">Back</a>"), std::string::npos);
    // In a prefixed row the redirect key sets the Location, never
    // "Video[0].redirect".
    HttpReply r = http_post(port, "/streamA_controls", "redirect=/a.htm", admin);
    EXPECT_EQ(r.header("Location"), "/a.htm");
}

TEST_F(HttpdTest, LongValueSplitByTheTransportIsSetWhole)
{
    std::string text(150, 'm');
    text[0] = 'A';
    text[149] = 'Z';
    std::string body = "Video[0].OSD.Message=" + text + "&redirect=/x";
    http_post(port, "/controls", body, "Authorization: " + http_basic("admin", "s3cret") + "\r\n",
              40);
    EXPECT_EQ(std::string(block.Video[0].OSD.Message), text);
}

TEST_F(HttpdTest, PostRoutingRefusals)
{
    // No POST handler: the connection closes without an answer.
    EXPECT_EQ(http_post(port, "/config.txt", "a=b").status, 0);
    EXPECT_EQ(http_post(port, "/nothing_here", "a=b").status, 0);
    // A page of another site may not post; the same host and no Origin may.
    block.Video[0].BitRate = 1000000;
    const struct {
        const char *origin;
        int status;
    } cases[] = {
        {"Origin: http://evil.example\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Origin: http://127.0.0.1\r\n", 303},
        {"", 303},
    };
    for (const auto &c : cases) {
        HttpReply r = http_post(port, "/controls", "redirect=/r.htm&Video[0].BitRate=2000000",
                                std::string(c.origin) + "Authorization: " +
                                    http_basic("admin", "s3cret") + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(block.Video[0].BitRate, 1000000u) << c.origin;
        }
    }
    EXPECT_EQ(block.Video[0].BitRate, 2000000u);
    // An upload row needs its level before anything is taken.
    EXPECT_EQ(http_post(port, "/firmware", "abc").status, 401);
}

TEST_F(HttpdTest, EndlessBodyIsCutOff)
{
    std::string head = "POST /controls HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    std::string chunk(8192, 'a');
    std::string raw = head;
    for (int i = 0; i < 64; i++) // 512 KiB, twice the limit, never terminated
        raw += "2000\r\n" + chunk + "\r\n";
    HttpReply r = http_raw(port, raw, nullptr, 3000);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(http_get(port, "/Video[0].BitRate").status, 200) << "server still answers";
}

TEST_F(HttpdTest, FilesOfTheWebRoot)
{
    write_file("usr/html/style.css", "body{}");
    write_file("usr/html/pic.PNG", "png");
    write_file("usr/html/data.bin", "bin");
    write_file("usr/html/page.htm", "<p>page</p>");
    std::filesystem::create_directories(root + "/usr/html/dir.css");
    write_file("etc/passwd", "root:x:0:0");
    const struct {
        const char *path;
        int status;
        const char *type;
    } cases[] = {
        {"/style.css", 200, "text/css"},
        {"/pic.PNG", 200, "image/png"},
        {"/data.bin", 200, ""},
        {"/page.htm", 200, "text/html"},
        {"/dir.css", 404, nullptr},
        {"/missing.css", 404, nullptr},
        {"/%2e%2e/etc/passwd", 404, nullptr},
        {"/../etc/passwd", 404, nullptr},
        {"/..%2fetc/passwd", 404, nullptr},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.type) {
            EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        }
        EXPECT_EQ(r.body.find("root:x"), std::string::npos) << c.path;
    }
    std::string name70(69, 'a'), name71(70, 'a');
    write_file("usr/html/" + name70 + ".", "x"); // 71 characters with '/'
    write_file("usr/html/" + name70, "x");        // 70 characters
    EXPECT_EQ(http_get(port, "/" + name70).status, 200);
    EXPECT_EQ(http_get(port, "/" + name70 + ".").status, 404);
    HttpReply nf = http_get(port, "/missing.css");
    EXPECT_NE(nf.body.find("The requested resource could not be found."), std::string::npos);
}

TEST_F(HttpdTest, HostileRequestsAreRefused)
{
    const struct {
        const char *what;
        std::string raw;
    } cases[] = {
        {"PUT", "PUT /index.htm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"},
        {"DELETE", "DELETE /config.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"huge header", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(200000, 'b') +
                            "\r\n\r\n"},
        {"no version", "GET /\r\n\r\n"},
        {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
    };
    for (const auto &c : cases) {
        HttpReply r = http_raw(port, c.raw, nullptr, 3000);
        EXPECT_TRUE(r.status == 0 || r.status >= 400) << c.what << " " << r.status;
    }
    EXPECT_EQ(http_get(port, "/Video[0].BitRate").status, 200) << "server still answers";
}

// A request whose body a proxy in front could frame otherwise (RFC 9112
// section 6.3) is answered 400 with the reason and closed: what follows it
// on the connection never runs as a request of its own, and the body does
// not set anything.
TEST_F(HttpdTest, AmbiguousFramingIsRefusedAndClosed)
{
    block.Video[0].BitRate = 1000000;
    const std::string next = "GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string form = "Video[0].BitRate=2000000&x=" + std::string(10, '1');
    const std::string post = "POST /controls HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        const char *what;
        std::string raw;
        int status;
        const char *reason;
    } cases[] = {
        {"two different lengths", post + "Content-Length: 0\r\nContent-Length: 37\r\n\r\n" + form + next,
         400, "more than one Content-Length"},
        {"a length and chunked",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n25\r\n" + form + "\r\n0\r\n\r\n" + next,
         400, "both Content-Length and Transfer-Encoding"},
        {"HTTP/1.1 without Host", "GET /Video[0].BitRate HTTP/1.1\r\n\r\n" + next, 400, "without a Host"},
        {"two Host headers", "GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n" + next,
         400, "more than one Host"},
        {"a coding before chunked",
         post + "Transfer-Encoding: gzip, chunked\r\n\r\n25\r\n" + form + "\r\n0\r\n\r\n" + next, 501,
         "other than chunked"},
    };
    for (const auto &c : cases) {
        HttpReply r = http_raw(port, c.raw, nullptr, 3000);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
        EXPECT_EQ(r.body.find("HTTP/1.1 2"), std::string::npos) << c.what << ": a second answer";
        EXPECT_EQ(r.header("Connection"), "close") << c.what;
    }
    EXPECT_EQ(block.Video[0].BitRate, 1000000u);
    // HTTP/1.0 needs no Host, and chunked alone is read as such.
    EXPECT_EQ(http_raw(port, "GET /Video[0].BitRate HTTP/1.0\r\n\r\n").status, 200);
    HttpReply chunked = http_raw(port, post + "Authorization: " + http_basic("admin", "s3cret") +
                                           "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n25\r\n" +
                                           form + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200) << chunked.body;
    EXPECT_EQ(block.Video[0].BitRate, 2000000u);
}

// Only the device's own names are answered: a page of another site whose
// DNS name was pointed at the device (rebinding) reads and writes nothing.
TEST_F(HttpdTest, RequestsForAnotherNameAreRefused)
{
    block.Video[0].BitRate = 1000000;
    std::snprintf(block.NetworkHostname, sizeof block.NetworkHostname, "encoder");
    const std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    const std::string body = "Video[0].BitRate=2000000";
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"evil.example", 421},
        {"evil.example:" + std::to_string(port), 421},
        {"127.0.0.1.evil.example", 421},
        {"encoder.evil.example", 421},
        {"localhost:" + std::to_string(port), 200},
        {"127.0.0.1", 200},
        {"ENCODER", 200},
        {"encoder.local:80", 200},
    };
    for (const auto &c : cases) {
        HttpReply get = http_raw(port, "GET /Video[0].BitRate HTTP/1.1\r\nHost: " + c.host +
                                           "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(get.status, c.status) << c.host;
        HttpReply post = http_raw(port, "POST /controls HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: http://" +
                                            c.host + "\r\n" + admin +
                                            "Content-Type: application/x-www-form-urlencoded\r\n"
                                            "Connection: close\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(post.status == 421, c.status == 421) << c.host << " " << post.status;
        EXPECT_EQ(block.Video[0].BitRate, c.status == 421 ? 1000000u : 2000000u) << c.host;
        block.Video[0].BitRate = 1000000;
    }
}

TEST_F(HttpdTest, FixedRedirects)
{
    block.Video[0].StreamMode = 0; // H.264 in TS
    block.Video[1].StreamMode = 3; // JPEG
    const struct {
        const char *path;
        const char *location;
    } cases[] = {
        {"/", "/index.htm"},
        {"/streamA_controls", "setup_streama.htm"},
        {"/udpB_controls", "control_streamb.htm"},
        {"/delete_files_mmc", "download.htm"},
        {"/view_streama.htm", "rtmp_streama.htm"},
        {"/view_streamb.htm", "jpeg_streamb.htm"},
        {"/admin_update_status.htm", "admin_update.htm"},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, c.path);
        EXPECT_EQ(r.status, 303) << c.path;
        EXPECT_EQ(r.header("Location"), c.location) << c.path;
    }
    block.Video[0].StreamMode = StreamMode_Audio_AAC;
    EXPECT_EQ(http_get(port, "/view_streama.htm").header("Location"), "invalid_stream.htm");
    EXPECT_EQ(http_get(port, "/streamA.jpg").status, 404) << "rows of later pages";
    HttpReply head = http_raw(port, "HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 303);
    EXPECT_EQ(head.header("Location"), "/index.htm");
}

TEST_F(HttpdTest, ConfigTextListsOnlyReadableSettings)
{
    const struct {
        const char *who;
        std::string headers;
        bool secrets;
    } cases[] = {
        {"guest", "", false},
        {"viewer", "Authorization: " + http_basic("viewer", "view") + "\r\n", false},
        {"admin", "Authorization: " + http_basic("admin", "s3cret") + "\r\n", true},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, "/config.txt", c.headers);
        ASSERT_EQ(r.status, 200) << c.who;
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_NE(r.body.find("Video[0].BitRate = "), std::string::npos) << c.who;
        EXPECT_EQ(r.body.find("WIFI.Password = ") != std::string::npos, c.secrets) << c.who;
        EXPECT_EQ(r.body.find("User[0].Name = admin") != std::string::npos, c.secrets) << c.who;
    }
}

TEST_F(HttpdTest, DebugPageNeedsAdminAndEscapes)
{
    EXPECT_EQ(http_get(port, "/debug.htm?user=x").status, 401);
    HttpReply r = http_get(port, "/debug.htm?user=%3Cscript%3E&q='a'",
                           "Authorization: " + http_basic("admin", "s3cret") +
                               "\r\nX-Test: <b>\"&</b>\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("User: &lt;script&gt; ("), std::string::npos);
    EXPECT_NE(r.body.find("&lt;b&gt;&quot;&amp;&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("req-&gt;username: admin"), std::string::npos);
    EXPECT_NE(r.body.find("&#39;a&#39;"), std::string::npos);
}

// Writes the post cannot make are not answered as if they were made: the
// first refusal gives the status, every refusal is listed, the writes that
// could be made are.
TEST_F(HttpdTest, RefusedWritesAnswerAnErrorStatus)
{
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string viewer = "Authorization: " + http_basic("viewer", "view") + "\r\n";
    std::string config = "Authorization: " + http_basic("config", "cfg") + "\r\n";
    const struct {
        std::string body;
        const std::string &who;
        int status;
        const char *listed;
        uint32_t rate_after;
    } cases[] = {
        {"Video[0].BitRate=999999999&redirect=/a.htm", admin, 400,
         "Video[0].BitRate: Value out of range", 1000000},
        {"Video[0].BitRate=12abc", admin, 400, "Video[0].BitRate: Invalid number", 1000000},
        {"Video[0].BitRate=", admin, 400, "Video[0].BitRate: Invalid number", 1000000},
        {"Video[0].OSD.Message=a%0D%0AUser[0].Password+%3D+x", admin, 400,
         "Video[0].OSD.Message: Invalid character", 1000000},
        // A form is applied whole or not at all: the good value beside a
        // refused one is not set either.
        {"Video[0].BitRate=2000000&Video[0].Nonsense=1&redirect=/a.htm", admin, 404,
         "No setting Video[0].Nonsense", 1000000},
        {"Video[0].BitRate=2000000&UDP[0].Addr=no.address", admin, 400,
         "UDP[0].Addr: ", 1000000},
        {"UDP[0].Addr=no.address&Video[0].BitRate=2000000", admin, 400,
         "UDP[0].Addr: ", 1000000},
        // A user who is logged in is told why, not asked to log in again.
        {"Video[0].BitRate=2000000&GuestPermission=5", config, 403,
         "Not allowed to change GuestPermission", 1000000},
        {"Video[0].BitRate=3000000", viewer, 403, "Not allowed to change Video[0].BitRate", 1000000},
        {"Video[0].OSD.Message=" + std::string(300, 'A'),
         admin, 400, "Video[0].OSD.Message: Value too long", 1000000},
        {"create_user_name=x&create_user_pass=y", viewer, 403, "Only an administrator may create users",
         1000000},
        // A body the form reader cannot take: nothing of it is saved.
        {"Video[0].BitRate=2000000=5", admin, 400, "the form does not parse", 1000000},
        {"Video[0].BitRate=2000000&Video[0].FrameRate=1=2&redirect=/a.htm", admin, 400,
         "the form does not parse", 1000000},
    };
    block.Video[0].BitRate = 1000000;
    for (const auto &c : cases) {
        HttpReply r = http_post(port, "/controls", c.body, c.who);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.header("Location"), "") << c.body;
        if (c.listed) {
            EXPECT_NE(r.body.find(c.listed), std::string::npos) << r.body;
        }
        EXPECT_EQ(block.Video[0].BitRate, c.rate_after) << c.body;
    }
    // Every user slot taken: the new user is refused, not silently dropped.
    for (int i = 3; i < 10; i++)
        add_user(i, ("u" + std::to_string(i)).c_str(), 1, "p");
    HttpReply full = http_post(port, "/controls", "create_user_name=late&redirect=/u.htm", admin);
    EXPECT_EQ(full.status, 400);
    EXPECT_NE(full.body.find("No free user slot"), std::string::npos);
}

// A person's browser is sent back to the form's page, which says what came
// of the form: saved, or nothing saved and why (also when the user may not
// make the change).  The message is held by the server: the address only
// names it.
TEST_F(HttpdTest, BrowserFormsGoBackToTheirPageWithTheResult)
{
    std::ofstream(root + "/usr/html/header.htm") << "<include src=\"page_notices\">";
    std::ofstream(root + "/usr/html/form.htm") << "<include src='header.htm'><form></form>";
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string viewer = "Authorization: " + http_basic("viewer", "view") + "\r\n";
    std::string browser = "Sec-Fetch-Dest: document\r\nSec-Fetch-Site: same-origin\r\n"
                          "Referer: http://127.0.0.1/form.htm?x=1&result=stale\r\n";
    block.Video[0].BitRate = 1000000;
    const struct {
        std::string body;
        const std::string &who;
        const char *shown;
        const char *box;
        uint32_t rate_after;
    } cases[] = {
        {"Video[0].BitRate=2000000", admin, "Saved.", "notice ok", 2000000},
        {"Video[0].BitRate=3000000&UDP[0].Addr=no.address", admin,
         "Nothing was saved: UDP[0].Addr: ", "notice error", 2000000},
        {"Video[0].BitRate=3000000", viewer, "Your user may not make this change",
         "notice error", 2000000},
    };
    for (const auto &c : cases) {
        HttpReply r = http_post(port, "/controls", c.body, c.who + browser);
        ASSERT_EQ(r.status, 303) << c.body << r.body;
        std::string location = r.header("Location");
        ASSERT_EQ(location.rfind("http://127.0.0.1/form.htm?x=1&result=", 0), 0u) << location;
        EXPECT_EQ(location.find("stale"), std::string::npos) << location;
        std::string page = http_get(port, location.substr(16), c.who).body;
        EXPECT_NE(page.find(c.shown), std::string::npos) << page;
        EXPECT_NE(page.find(c.box), std::string::npos) << page;
        EXPECT_EQ(block.Video[0].BitRate, c.rate_after) << c.body;
    }
    EXPECT_EQ(http_get(port, "/form.htm?result=0123456789abcdef", admin).body.find("notice"),
              std::string::npos)
        << "a token the server never gave shows nothing";
}

TEST_F(HttpdTest, RedirectTargetsStayOnThisHost)
{
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    const struct {
        const char *value;
        const char *location;
    } cases[] = {
        {"%2Fsetup.htm", "/setup.htm"},
        {"setup.htm", "setup.htm"},
        {"http%3A%2F%2Felsewhere.example%2F", "http://127.0.0.1/back.htm"},
        {"%2F%2Felsewhere.example", "http://127.0.0.1/back.htm"},
        {"%2F%5Celsewhere.example", "http://127.0.0.1/back.htm"},
        {"%2F%09%2Felsewhere.example", "http://127.0.0.1/back.htm"},
    };
    for (const auto &c : cases) {
        for (const char *row : {"/controls", "/streamA_controls"}) {
            HttpReply r = http_post(port, row, std::string("redirect=") + c.value,
                                    admin + "Referer: http://127.0.0.1/back.htm\r\n");
            EXPECT_EQ(r.status, 303) << row << " " << c.value;
            EXPECT_EQ(r.header("Location"), c.location) << row << " " << c.value;
        }
    }
}

// The defaults reset needs exactly Admin and a request from this host's own
// pages: a link, an image or a form on another site, sent with the
// browser's cached credentials, must change nothing.
TEST_F(HttpdTest, LoadDefaultsOnlyForAdminFromThisHost)
{
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string config = "Authorization: " + http_basic("config", "cfg") + "\r\n";
    const uint32_t kept = 1234000, reset = param_default_block()->Video[0].BitRate;
    const struct {
        const char *what;
        bool post;
        std::string headers;
        int status;
        uint32_t after;
        const char *location;
    } cases[] = {
        {"config user", false, config + "Referer: http://127.0.0.1/a.htm\r\n", 401, kept, nullptr},
        {"no sign of a page", false, admin, 403, kept, nullptr},
        {"link on another site", false,
         admin + "Referer: http://evil.example/\r\nSec-Fetch-Site: cross-site\r\n", 403, kept,
         nullptr},
        {"image with no Referer", false, admin + "Sec-Fetch-Site: cross-site\r\n", 403, kept, nullptr},
        {"form on another site", true, admin + "Origin: http://evil.example\r\n", 403, kept, nullptr},
        {"link of this host", false, admin + "Referer: http://127.0.0.1/back.htm\r\n", 303, reset,
         "http://127.0.0.1/back.htm"},
        {"address bar", false, admin + "Sec-Fetch-Site: none\r\n", 303, reset, "/index.htm"},
        {"form of this host", true, admin + "Origin: http://127.0.0.1\r\n", 303, reset, "/done.htm"},
        {"script", true, admin, 303, reset, "/done.htm"},
    };
    for (const auto &c : cases) {
        block.Video[0].BitRate = kept;
        HttpReply r = c.post ? http_post(port, "/load_default_params", "redirect=/done.htm", c.headers)
                             : http_get(port, "/load_default_params", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(block.Video[0].BitRate, c.after) << c.what;
        if (c.location) {
            // Back to the page, which says what became of the users.
            std::string location = r.header("Location"), back = c.location;
            EXPECT_EQ(location.substr(0, back.size() + 8), back + "?result=") << c.what;
            bool ok = false;
            std::string text;
            EXPECT_TRUE(post_result_find(location.substr(std::min(location.size(), back.size() + 8)).c_str(), &ok,
                                         &text))
                << c.what;
            EXPECT_TRUE(ok && text.find("every user and password is removed") != std::string::npos)
                << c.what << ": " << text;
        }
        if (c.status == 403 && !c.post) {
            EXPECT_NE(r.body.find("<form method=\"post\" action=\"/load_default_params\">"),
                      std::string::npos)
                << c.what << ": the refusal offers the form that does it";
        }
        add_user(0, "admin", 5, "s3cret"); // the defaults have no users
        add_user(1, "config", 4, "cfg");
    }
}

// A connection to the daemon on 127.0.0.1; -1 when it cannot be made.
int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One answer read off a connection that stays open: the head, then as many
// body bytes as Content-Length says (none for HEAD).  "" when the server
// closed or went quiet first.
std::string read_answer(int fd, bool head_only)
{
    std::string in;
    size_t want = std::string::npos;
    char buffer[65536];
    while (want == std::string::npos || in.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return "";
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        in.append(buffer, (size_t)n);
        size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            size_t at = in.find("Content-Length: ");
            size_t length = head_only || at == std::string::npos || at > end
                                ? 0
                                : std::stoul(in.substr(at + 16));
            want = end + 4 + length;
        }
    }
    return in;
}

// Browsers and load tools send request after request on one connection:
// a GET is answered without closing it and the next request on it is
// answered too.  A GET that announces a body is answered and the connection
// closed, so the body is never read.
TEST_F(HttpdTest, GetAnswersKeepTheConnectionOpen)
{
    write_file("usr/html/style.css", "body{}");
    const struct {
        const char *what;
        std::string first;
        bool kept;
    } cases[] = {
        {"file", "GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
        {"setting", "GET /Video[0].BitRate HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
        {"HEAD", "HEAD /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
        {"not found", "GET /missing.css HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
        {"GET with a body",
         "GET /style.css HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", false},
        {"GET with a chunked body",
         "GET /style.css HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         false},
    };
    const std::string second = "GET /style.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (const auto &c : cases) {
        int fd = connect_local(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), (ssize_t)c.first.size());
        std::string first = read_answer(fd, c.first.rfind("HEAD", 0) == 0);
        EXPECT_EQ(first.rfind("HTTP/1.1 ", 0), 0u) << c.what << ": no answer";
        EXPECT_EQ(first.find("Connection: close") == std::string::npos, c.kept) << c.what;
        send(fd, second.data(), second.size(), MSG_NOSIGNAL);
        std::string next = read_answer(fd, false);
        EXPECT_EQ(next.rfind("HTTP/1.1 200", 0) == 0, c.kept) << c.what << ": " << next;
        if (c.kept) {
            EXPECT_EQ(next.substr(next.size() - 6), "body{}") << c.what;
        }
        close(fd);
    }
}

// A GET of path whose client reads about `take` bytes of the answer as fast
// as they come and then closes with the rest unread, so its kernel resets
// the connection while the server is most likely inside a send.
void leave_mid_answer(int port, const std::string &path, size_t take)
{
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    std::string get = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
    char buffer[65536];
    size_t got = 0;
    while (got < take) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
}

} // namespace

// Files go from the page cache to the socket (sendfile), not through the
// process in 4 KiB reads.  Clients that leave in the middle of one do not end
// the process: a reset that comes during a sendfile() leaves the next one an
// EPIPE, which sendfile() cannot be told not to signal.
TEST_F(HttpdTest, LargeFilesAreSentByTheKernelAndClientsMayLeave)
{
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + (i >> 12));
    write_file("usr/html/big.mp4", big);
    ASSERT_EQ(http_get(port, "/big.mp4").body.size(), big.size()) << "warm";

    long before = other_threads_reads();
    HttpReply r = http_get(port, "/big.mp4");
    long reads = other_threads_reads() - before;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << "the file as stored";
    EXPECT_LT(reads, 200) << "8 MiB read into the process: " << reads << " read calls";

    for (int i = 0; i < 400; i++)
        leave_mid_answer(port, "/big.mp4", (size_t)(i % 50) * 37000);
    HttpReply after = http_get(port, "/big.mp4");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body.size(), big.size());
}
