// The pure parsers of request headers: session cookie, Origin against Host,
// path and header-value checks, HTML escaping, the constant-time compare,
// and the content types of the file server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http_parse.h"
#include "web/httpd.h"

namespace {

TEST(HttpParse, CookieToken)
{
    const struct {
        std::string header;
        int result;
    } cases[] = {
        {"Token=0123456789abcdef", 0},
        {"Token=0123456789ABCDEF", 0}, // parses; the exact compare then fails
        {"Token=0123456789abcdef; lang=en", -1},
        {"Token=0123456789abcdef ", -1},
        {"lang=en; Token=0123456789abcdef", -1},
        {"Token=0123456789abcde", -1},
        {"Token=0123456789abcdeg", -1},
        {"token=0123456789abcdef", -1},
        {"Token= 123456789abcdef", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        std::string_view token;
        EXPECT_EQ(http_cookie_token(c.header, &token), c.result) << c.header;
        if (c.result == 0) {
            EXPECT_EQ(token, c.header.substr(6));
        }
    }
}

TEST(HttpParse, OriginAgainstHost)
{
    const struct {
        const char *origin;
        const char *host;
        bool same;
    } cases[] = {
        {"http://10.0.0.5", "10.0.0.5", true},
        {"http://10.0.0.5:8080", "10.0.0.5:8080", true},
        {"http://Camera.Local", "camera.local", true},
        {"http://10.0.0.5:80", "10.0.0.5", true},
        {"https://cam:443", "cam", true},
        {"http://10.0.0.5:8080", "10.0.0.5", false},
        {"http://evil.example", "10.0.0.5", false},
        {"http://10.0.0.5.evil.example", "10.0.0.5", false},
        {"null", "10.0.0.5", false},
        {"http://10.0.0.5/path", "10.0.0.5", false},
        {"10.0.0.5", "10.0.0.5", false},
        {"http://", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_origin_matches(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

// A state-changing request is only made from this host's pages: what the
// browser says about where the request comes from, in the order it counts.
TEST(HttpParse, WhereARequestComesFrom)
{
    const char *host = "10.0.0.5:8080";
    const struct {
        const char *origin, *fetch_site, *referer;
        int state;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0}, // a script or curl
        {"http://10.0.0.5:8080", nullptr, nullptr, 1},
        {"http://evil.example", "same-origin", "http://10.0.0.5:8080/", -1}, // Origin decides
        {"null", nullptr, nullptr, -1},
        {nullptr, "same-origin", nullptr, 1},
        {nullptr, "none", nullptr, 1}, // address bar, bookmark
        {nullptr, "cross-site", "http://10.0.0.5:8080/index.htm", -1},
        {nullptr, "same-site", nullptr, -1}, // another port or sub-domain
        {nullptr, nullptr, "http://10.0.0.5:8080/index.htm?a=b", 1},
        {nullptr, nullptr, "http://10.0.0.5:8080", 1},
        {nullptr, nullptr, "http://10.0.0.5:8080.evil.example/", -1},
        {nullptr, nullptr, "http://10.0.0.5/index.htm", -1},
        {nullptr, nullptr, "http://evil.example/?http://10.0.0.5:8080/", -1},
        {nullptr, nullptr, "/index.htm", -1},
        {nullptr, nullptr, "", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_request_origin_state(c.origin, c.fetch_site, c.referer, host), c.state)
            << (c.origin ? c.origin : "-") << " " << (c.fetch_site ? c.fetch_site : "-") << " "
            << (c.referer ? c.referer : "-");
    EXPECT_EQ(http_request_origin_state(nullptr, nullptr, "http://a/", nullptr), -1) << "no Host";
}

// A Host names this device only by one of its own names; a name another
// site's DNS points at the device (rebinding) is not one of them.
TEST(HttpParse, HostNamesTheDevice)
{
    const std::string_view names[] = {"10.0.0.5", "", "cam", "cam.local", "localhost"};
    const struct {
        const char *host;
        bool device;
    } cases[] = {
        {"10.0.0.5", true},
        {"10.0.0.5:8080", true},
        {"CAM", true},
        {"cam.local:80", true},
        {"localhost.", true},
        {"LocalHost:15080", true},
        {"evil.example", false},
        {"evil.example:80", false},
        {"10.0.0.5.evil.example", false},
        {"cam.evil.example", false},
        {"10.0.0.50", false},
        {"", false},
        {":80", false},
        {"10.0.0.5:", false},
        {"10.0.0.5:80x", false},
        {"10.0.0.5:123456", false},
        {"10.0.0.5:80:80", false},
        {"user@10.0.0.5", false},
        {"10.0.0.5/x", false},
        {"10.0.0.5 ", false},
        {"[10.0.0.5]", true},
        {"[10.0.0.5", false},
        {"[10.0.0.5]x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_host_is_device(c.host, names, std::size(names)), c.device) << c.host;
    EXPECT_FALSE(http_host_is_device("anything", names, 0));
    EXPECT_EQ(http_host_name("[fe80::1]:80"), "fe80::1");
    EXPECT_EQ(http_host_name("fe80::1"), "") << "a bare IPv6 address needs its brackets";
}

TEST(HttpParse, RefererTargetsThatStayHome)
{
    const char *host = "10.0.0.5:8080";
    const struct {
        const char *referer;
        bool home;
    } cases[] = {
        {"http://10.0.0.5:8080/setup_video.htm", true},
        {"http://10.0.0.5:8080", true},
        {"/index.htm", true},
        {"http://evil.example/phish", false},
        {"http://10.0.0.5:8080.evil.example/", false},
        {"http://10.0.0.5/index.htm", false},
        {"//evil.example/", false},
        {"http://10.0.0.5:8080/a\r\nSet-Cookie: x=y", false},
        {"http://10.0.0.5:8080\\@evil.example/", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_referer_stays_home(c.referer, host), c.home) << c.referer;
}

TEST(HttpParse, LocalRedirectTargets)
{
    const struct {
        std::string target;
        bool local;
    } cases[] = {
        {"/index.htm", true},
        {"setup_streama.htm", true},
        {"/login.htm?a=verify&b=http://x", true},
        {"/a:b", true},
        {"", false},
        {"http://evil.example/", false},
        {"HTTPS:evil.example", false},
        {"//evil.example/x", false},
        {"/\\evil.example", false},
        {"\\\\evil.example", false},
        {"/\t/evil.example", false},
        {" //evil.example", false},
        {"javascript:alert(1)", false},
        {"/index.htm\r\nSet-Cookie: x=y", false},
        {"/" + std::string(600, 'a'), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_local_target(c.target), c.local) << c.target;
}

TEST(HttpParse, PathsHeaderValuesAndEscaping)
{
    EXPECT_TRUE(http_path_allowed("/index.htm"));
    EXPECT_TRUE(http_path_allowed("/" + std::string(69, 'a')));
    EXPECT_FALSE(http_path_allowed("/" + std::string(70, 'a')));
    EXPECT_FALSE(http_path_allowed("/../etc/passwd"));
    EXPECT_FALSE(http_path_allowed("/a/..b"));
    EXPECT_FALSE(http_path_allowed(std::string("/a\0b", 4)));

    EXPECT_TRUE(http_header_value_safe("/setup.htm?a=1"));
    EXPECT_FALSE(http_header_value_safe("/x\r\nSet-Cookie: a=b"));
    EXPECT_FALSE(http_header_value_safe("/x\n"));
    EXPECT_FALSE(http_header_value_safe(""));

    EXPECT_EQ(html_escape("<a href='x'>\"&amp;\"</a>"),
              "&lt;a href=&#39;x&#39;&gt;&quot;&amp;amp;&quot;&lt;/a&gt;");
    EXPECT_EQ(html_escape("plain text 123"), "plain text 123");
}

TEST(HttpParse, ConstantTimeCompare)
{
    const struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"secret", "secret", true}, {"secret", "secreT", false}, {"secret", "secret1", false},
        {"", "", true},             {"", "x", false},            {"x", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_equal_ct(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(HttpParse, MimeTypes)
{
    const struct {
        const char *name;
        const char *type;
    } cases[] = {
        {"/a.css", "text/css"},          {"/A.CSS", "text/css"},
        {"/a.js", "text/javascript"},    {"/f.ico", "image/vnd.microsoft.icon"},
        {"/p.jpeg", "image/jpeg"},       {"/p.JPG", "image/jpeg"},
        {"/l.m3u8", "application/x-mpegURL"}, {"/l.m3u", "application/x-mpegURL"},
        {"/v.ts", "video/MP2T"},         {"/v.mp4", "video/mp4"},
        {"/x.swf", "application/x-shockwave-flash"}, {"/t.txt", "text/plain"},
        {"/g.gif", "image/gif"},         {"/p.png", "image/png"},
        {"/data.bin", nullptr},          {"/css", nullptr},
    };
    for (const auto &c : cases) {
        const char *type = get_mime_type(c.name);
        EXPECT_STREQ(type, c.type) << c.name;
    }
}

TEST(HttpParse, FramingThatCanBeReadOneWayOnly)
{
    const struct {
        std::vector<HttpField> fields;
        bool http11;
        unsigned status;
    } cases[] = {
        {{{"Host", "a"}}, true, 0},
        {{{"host", "a"}, {"content-length", "12"}}, true, 0},
        {{{"Host", "a"}, {"Transfer-Encoding", "Chunked"}}, true, 0},
        {{{"Host", "a"}, {"Transfer-Encoding", " chunked "}}, true, 0},
        {{}, false, 0},
        {{{"Content-Length", "0"}}, false, 0},
        {{}, true, 400},
        {{{"Host", "a"}, {"HOST", "a"}}, true, 400},
        {{{"Host", "a"}, {"Host", "b"}}, false, 400},
        {{{"Host", "a"}, {"Content-Length", "0"}, {"Content-Length", "45"}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "5"}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", "5, 5"}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", "-1"}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", ""}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", "99999999999999999999"}}, true, 400},
        {{{"Host", "a"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, true, 400},
        {{{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, true, 400},
        {{{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true, 400},
        {{{"Transfer-Encoding", "chunked"}}, false, 400},
        {{{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, true, 400},
        {{{"Host", "a"}, {"Transfer-Encoding", "chunked, gzip"}}, true, 400},
        {{{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, true, 501},
        {{{"Host", "a"}, {"Transfer-Encoding", ""}}, true, 400},
    };
    int row = 0;
    for (const auto &c : cases) {
        const char *why = nullptr;
        EXPECT_EQ(http_framing_check(c.fields, c.http11, &why), c.status) << "row " << row;
        if (c.status) {
            EXPECT_TRUE(why && *why) << "row " << row;
        }
        row++;
    }
}

TEST(HttpUrlTable, RowsAndLookup)
{
    EXPECT_EQ(find_url_entry("/"), &url_table[0]);
    EXPECT_EQ(find_url_entry("/controls")->post, post_processor_func);
    EXPECT_STREQ(find_url_entry("/streamA_controls")->text, "Video[0].");
    EXPECT_STREQ(find_url_entry("udpB_controls")->text, "UDP[1].");
    EXPECT_EQ(find_url_entry("/streamB.flv")->number, 0x20F);
    EXPECT_EQ(find_url_entry("/CONTROLS"), nullptr) << "row names are exact";
    EXPECT_EQ(find_url_entry("//controls"), nullptr) << "one leading slash only";
    EXPECT_STREQ(url_table[URL_TABLE_ROWS - 1].name, "overlay");
    EXPECT_EQ(find_url_entry("/streamB9.ts") - url_table, URL_TABLE_ROWS - 2);
    EXPECT_EQ(std::string(find_url_entry("/unauthorized.htm")->text)
                  .rfind("<include src='header.htm' title='Unauthorized'>", 0),
              0u);
}

} // namespace
