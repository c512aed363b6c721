// Whole-file answers and their validators: the date and entity-tag parsers
// as tables, then files of the web root through the daemon (200 with
// validators, 304 for a copy that is still current, 200 again once the file
// changed) and pages, which never get validators.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/web/http_fixture.h"
#include "web/http_file.h"

namespace {

TEST(HttpValidators, DatesInTheirThreeForms)
{
    const time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char *text;
        time_t want; // -1: not a date
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", t},
        {"Sunday, 06-Nov-94 08:49:37 GMT", t},
        {"Sun Nov  6 08:49:37 1994", t},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 2036 23:59:60 GMT", 2114380799}, // a leap second
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 30 Feb 1994 08:49:37 GMT", -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49", -1},
        {"Sun Nov 6 08:49:37 1994", -1},
        {"", -1},
        {"1994-11-06T08:49:37Z", -1},
    };
    for (const auto &c : cases) {
        time_t got = -1;
        int r = http_parse_date(c.text, &got);
        EXPECT_EQ(r == 0 ? got : -1, c.want) << c.text;
    }
    char text[32];
    http_format_date(t, text);
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpValidators, EntityTagLists)
{
    const std::string tag = "\"1a-2b-3c\"";
    const struct {
        const char *header;
        bool listed;
    } cases[] = {
        {"\"1a-2b-3c\"", true},
        {"W/\"1a-2b-3c\"", true}, // the weak comparison
        {"\"x\", \"1a-2b-3c\"", true},
        {" \"x\" ,W/\"1a-2b-3c\" ", true},
        {"*", true},
        {"\"1a-2b-3d\"", false},
        {"1a-2b-3c", false},
        {"\"x\" \"1a-2b-3c\"", false}, // not a list
        {"\"1a-2b-3c", false},
        {"\"\"", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_etag_listed(c.header, tag), c.listed) << c.header;
    std::string long_list(HTTP_VALIDATOR_MAX, ' ');
    EXPECT_FALSE(http_etag_listed(long_list + tag, tag));

    // If-None-Match decides whenever it is there; a date counts only when it
    // is a date at or after the change and not in the future.
    const time_t modified = 1000, now = 2000;
    EXPECT_TRUE(http_not_modified(tag.c_str(), nullptr, tag, modified, now));
    EXPECT_FALSE(http_not_modified("\"other\"", "Thu, 01 Jan 1970 00:20:00 GMT", tag, modified, now));
    EXPECT_TRUE(http_not_modified(nullptr, "Thu, 01 Jan 1970 00:16:40 GMT", tag, modified, now));
    EXPECT_FALSE(http_not_modified(nullptr, "Thu, 01 Jan 1970 00:16:39 GMT", tag, modified, now));
    EXPECT_FALSE(http_not_modified(nullptr, "Thu, 01 Jan 1970 00:33:21 GMT", tag, modified, now));
    EXPECT_FALSE(http_not_modified(nullptr, "yesterday", tag, modified, now));
    EXPECT_FALSE(http_not_modified(nullptr, nullptr, tag, modified, now));
}

class HttpFileTest : public HttpFixture {};

// A browser that holds a file asks with its validators and gets a 304
// without a body until the file changes.
TEST_F(HttpFileTest, FilesAnswer304WhileTheClientsCopyIsCurrent)
{
    write_file("usr/html/style.css", "body{}");
    HttpReply first = http_get(port, "/style.css");
    ASSERT_EQ(first.status, 200);
    std::string etag = first.header("ETag"), modified = first.header("Last-Modified");
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(first.header("Cache-Control"), "no-cache") << "the browser asks again each time";
    time_t t;
    EXPECT_EQ(http_parse_date(modified, &t), 0) << modified;

    const struct {
        const char *what;
        std::string headers;
        int status;
    } cases[] = {
        {"same tag", "If-None-Match: " + etag + "\r\n", 304},
        {"among others", "If-None-Match: \"old\", W/" + etag + "\r\n", 304},
        {"same date", "If-Modified-Since: " + modified + "\r\n", 304},
        {"other tag, same date", "If-None-Match: \"old\"\r\nIf-Modified-Since: " + modified + "\r\n",
         200},
        {"older date", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
        {"not a date", "If-Modified-Since: soon\r\n", 200},
    };
    for (const auto &c : cases) {
        HttpReply r = http_get(port, "/style.css", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.header("ETag"), etag) << c.what;
        EXPECT_EQ(r.body, c.status == 200 ? "body{}" : "") << c.what;
    }
    HttpReply head = http_raw(port, "HEAD /style.css HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: " + etag +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 304);

    // Changed: the old tag no longer matches.
    write_file("usr/html/style.css", "body{color:red}");
    HttpReply changed = http_get(port, "/style.css", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "body{color:red}");
    EXPECT_NE(changed.header("ETag"), etag);
}

// Whether the process holds the file open (a kept answer).
bool held_open(const std::string &path)
{
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && (target == path || target == path + " (deleted)"))
            return true;
    }
    return false;
}

// A file asked for again is answered from its kept descriptor while it is
// the same file; a file changed in place, replaced or removed is answered
// as it is now, and one removed is no longer held open.  At most
// HTTP_KEPT_FILES are held.
TEST_F(HttpFileTest, KeptAnswersFollowTheirFiles)
{
    const int files = HTTP_KEPT_FILES + 4;
    for (int i = 0; i < files; i++)
        write_file("usr/html/f" + std::to_string(i) + ".js", "var f = " + std::to_string(i) + ";");
    const std::string app = root + "/usr/html/f0.js";
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // older than a clock tick

    HttpReply first = http_get(port, "/f0.js");
    EXPECT_EQ(first.body, "var f = 0;");
    EXPECT_TRUE(held_open(app));
    HttpReply again = http_get(port, "/f0.js", "If-None-Match: " + first.header("ETag") + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(http_get(port, "/f0.js").body, "var f = 0;");

    std::ofstream(app, std::ios::app) << " var g;";
    HttpReply grown = http_get(port, "/f0.js", "If-None-Match: " + first.header("ETag") + "\r\n");
    EXPECT_EQ(grown.status, 200);
    EXPECT_EQ(grown.body, "var f = 0; var g;");

    write_file("usr/html/new.js", "var h;");
    std::filesystem::rename(root + "/usr/html/new.js", app);
    EXPECT_EQ(http_get(port, "/f0.js").body, "var h;");

    std::filesystem::remove(app);
    EXPECT_EQ(http_get(port, "/f0.js").status, 404);
    EXPECT_FALSE(held_open(app)) << "a removed file is let go";

    int held = 0;
    for (int i = 1; i < files; i++) {
        std::string name = "/f" + std::to_string(i) + ".js";
        EXPECT_EQ(http_get(port, name).body, "var f = " + std::to_string(i) + ";");
    }
    for (int i = 1; i < files; i++)
        held += held_open(root + "/usr/html/f" + std::to_string(i) + ".js");
    EXPECT_EQ(held, HTTP_KEPT_FILES);
}

// Pages are filled per request: no validators, and a client's conditions
// never keep it from the page of the moment.
TEST_F(HttpFileTest, PagesHaveNoValidators)
{
    write_file("usr/html/page.htm", "<input type=text name=Video[0].BitRate value=''>");
    HttpReply r = http_get(port, "/page.htm",
                           "If-None-Match: *\r\nIf-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("ETag"), "");
    EXPECT_EQ(r.header("Last-Modified"), "");
    EXPECT_NE(r.body.find("value="), std::string::npos);
}

} // namespace
