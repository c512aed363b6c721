// The diagnostic and upload rows of the web server: the log pages, the
// mixer page read and set, the access log cleared only on a real
// confirmation, and the upload rows refusing bodies that are not an image or
// a zip with their reason.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/log.h"
#include "media/stream.h"
#include "platform/host.h"
#include "recording/firmware.h"
#include "tests/web/http_fixture.h"

namespace {

// Each credential string is a complete Basic Authorization header line ending in CRLF, so a test
// can append more header lines to it. The server, the port and the user block come from
// HttpFixture.
class AdminRowsTest : public HttpFixture {
protected:
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string config = "Authorization: " + http_basic("config", "cfg") + "\r\n";
    std::string demo = "Authorization: " + http_basic("demo", "demo") + "\r\n";
    // The base SetUp runs first so that the user block and the server exist before slot 4 is
    // filled. The Permission value is written after add_user, so it replaces whatever add_user
    // stored there.
    void SetUp() override
    {
        HttpFixture::SetUp();
        add_user(4, "demo", 5, "demo");
        block.User[4].Permission = 6;
    }
};

// Reads the log ring from its current tail into a buffer the size of the whole ring. The string is
// then cut to the count that log_ring_copy returns, so no unused NUL bytes are left at the end.
std::string log_text()
{
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(log_ring_tail(), text.data(), text.size()));
    return text;
}

TEST_F(AdminRowsTest, LogPagesAreTextForTheAdministrator)
{
    // The marker is logged before the request, so the page must show lines written up to the
    // moment it is served.
    log_printf("a marker line for the log page\n");
    HttpReply r = http_get(port, "/log.txt", admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_NE(r.body.find("a marker line for the log page"), std::string::npos);
    // A NUL in the body would mean the page sent unused ring space along with the text.
    EXPECT_EQ(r.body.find('\0'), std::string::npos);
    // The regex wants a bracketed timestamp, possibly space-padded, with six digits after the
    // point, then the message exactly as injected and a newline.
    host_kmsg("usb 1-1.2: USB disconnect, device number 3");
    r = http_get(port, "/dmesg.txt", admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(\[ *[0-9]+\.[0-9]{6}\] usb 1-1\.2: USB disconnect, device number 3\n)")))
        << r.body;
    // The config user is refused with 401 on all three log pages, while the demo user reads them
    // with 200.
    for (const char *path : {"/log.txt", "/dmesg.txt", "/debuglog.txt"})
        EXPECT_EQ(http_get(port, path, config).status, 401) << path;
    EXPECT_EQ(http_get(port, "/log.txt", demo).status, 200) << "Demo reads like Admin";
}

TEST_F(AdminRowsTest, MixerPageShowsAndSetsControls)
{
    HttpReply r = http_get(port, "/mixer_settings", config);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("action='/mixer_settings'"), std::string::npos) << r.body;
    std::smatch m;
    // The first control whose name ends in _0_vol is taken, along with its current value. The
    // wanted value flips between 0 and 1, so the post always changes something: "0" becomes "1",
    // and any other value becomes "0".
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("name='([^']+_0_vol)' value='([0-9]+)'")))
        << r.body;
    std::string field = m[1], value = m[2];
    std::string wanted = value == "0" ? "1" : "0";
    // The Referer names a page on this host; the answer is a 303 redirect, and a fresh GET must
    // then show the new value.
    r = http_post(port, "/mixer_settings", field + "=" + wanted,
                  config + "Referer: http://127.0.0.1/mixer_settings\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(http_get(port, "/mixer_settings", config)
                  .body.find("name='" + field + "' value='" + wanted + "'"),
              std::string::npos);

    // One unknown control and one non-numeric value in the same post give a 400 whose body names
    // the unknown control as not set.
    r = http_post(port, "/mixer_settings", "no_such_control_0_vol=1&" + field + "=x", config);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("no_such_control_0_vol: not set"), std::string::npos);
    // Without an Authorization header the answer is 401 (log in); the demo user is known but
    // refused with 403.
    EXPECT_EQ(http_post(port, "/mixer_settings", field + "=1").status, 401) << "guest";
    EXPECT_EQ(http_post(port, "/mixer_settings", field + "=1", demo).status, 403);
}

TEST_F(AdminRowsTest, AccessLogIsClearedOnlyWhenConfirmed)
{
    // Each row gives a body, credentials, the expected status, and whether the "Clearing access
    // log!" line must appear. Only the exact values "on" and "CHECKED" confirm; an empty value,
    // another word, the prefix match "onwards" and a missing field all give 400.
    const struct {
        const char *body;
        std::string who;
        int status;
        bool cleared;
    } cases[] = {
        {"confirm=on", admin, 303, true},
        {"confirm=CHECKED", admin, 303, true},
        {"confirm=", admin, 400, false},
        {"confirm=c", admin, 400, false},
        {"confirm=onwards", admin, 400, false},
        {"", admin, 400, false},
        {"confirm=on", config, 403, false}, // logged in: told, not asked again
        {"confirm=on", demo, 403, false},
    };
    for (const auto &c : cases) {
        // The ring is emptied before each row, so a clearing line logged by an earlier row cannot
        // count for this one.
        log_ring_reset();
        HttpReply r = http_post(port, "/clear_log", c.body,
                                c.who + "Referer: http://127.0.0.1/admin_update.htm\r\n");
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(log_text().find("Clearing access log!") != std::string::npos, c.cleared)
            << c.body;
    }
}

// A whole image with a sound header whose data fails its CRC: refused
// after the upload, and the streams that ran before run on.
TEST_F(AdminRowsTest, ARefusedImageLeavesTheStreamsRunning)
{
    // The objects are static, so they outlive this test body; stream_register is given their
    // addresses.
    static StreamRunState sender, recorder;
    stream_register(&sender, nullptr, UDP_STREAM1);
    stream_register(&recorder, nullptr, RECORD_STREAM);
    stream_set_state(&sender, 1);
    stream_set_state(&recorder, 1);
    std::string data(100000, 'd');
    std::string image(FW_HEADER_SIZE, '\0');
    // Writes v big-endian at offset at. For example, 0x12345678 at 24 gives the bytes 0x12, 0x34,
    // 0x56, 0x78 at offsets 24 to 27.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[at + i] = (char)(v >> (24 - 8 * i));
    };
    put32(0, FW_MAGIC);
    put32(8, 1700000000u);
    put32(12, (uint32_t)data.size());
    put32(24, 0x12345678u); // not the data's CRC
    // The header CRC is computed last, over the finished header while its own field at offset 4 is
    // still zero. This leaves the wrong data CRC as the header's only fault.
    put32(4, fw_header_crc({reinterpret_cast<const uint8_t *>(image.data()), FW_HEADER_SIZE}));
    HttpReply r = http_post(port, "/firmware", image + data, admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("not a valid firmware file; nothing was changed."), std::string::npos) << r.body;
    // Both streams still report state 1 after the refusal.
    EXPECT_EQ(stream_get_state_by_id(UDP_STREAM1), 1) << "the sender runs on";
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1) << "the recording runs on";
    // The streams are set back to 0 so that the registered states do not carry over into later
    // tests.
    stream_set_state(&sender, 0);
    stream_set_state(&recorder, 0);
}

TEST_F(AdminRowsTest, UploadsThatAreNotImagesOrZipsAreRefusedWithTheirReason)
{
    // 3 << 20 is 3145728 bytes of one repeated byte: big enough to be read in full, but never a
    // valid image.
    std::string image(3 << 20, '\x27');
    HttpReply r = http_post(port, "/firmware", image, admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("not a valid firmware file; nothing was changed."), std::string::npos)
        << r.body;
    r = http_post(port, "/firmware", "", admin);
    EXPECT_EQ(r.status, 400) << "an empty body too";
    EXPECT_NE(r.body.find("Firmware upload failed"), std::string::npos) << r.body;
    // 40 bytes gets its own size message rather than the general invalid-file text.
    r = http_post(port, "/firmware", std::string(40, '\x27'), admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("firmware file too small"), std::string::npos) << r.body;
    // No upload may remain marked active after these refusals.
    EXPECT_EQ(firmware_upload_active(), 0);
    // A body of exactly CUSTOMZIP_UPLOAD_MAX bytes passes the size check, so it is refused on its
    // content with 400, not with 413.
    r = http_post(port, "/customzip", std::string(CUSTOMZIP_UPLOAD_MAX, 'z'), admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("not a zip file; nothing was changed."), std::string::npos) << r.body;
    // A zip over the row's size is answered with the reason, however far
    // beyond it the body goes, and so is a firmware image over the region.
    for (size_t size : {(size_t)200 * 1024, (size_t)CUSTOMZIP_UPLOAD_MAX + HTTP_DRAIN_MAX + 4096}) {
        // 200 * 1024 is 204800 bytes. The second size exceeds the limit plus HTTP_DRAIN_MAX by
        // 4096 bytes, so the 413 must come without the server reading the whole body.
        r = http_post(port, "/customzip", std::string(size, 'z'), admin);
        EXPECT_EQ(r.status, 413) << size;
        EXPECT_NE(r.body.find("The zip is larger than 128 KiB; nothing was changed."),
                  std::string::npos)
            << r.body;
    }
    // One byte over FIRMWARE_UPLOAD_MAX is enough for a 413.
    r = http_post(port, "/firmware", std::string(FIRMWARE_UPLOAD_MAX + 1, 'f'), admin);
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("larger than the firmware region"), std::string::npos) << r.body;
    EXPECT_EQ(firmware_upload_active(), 0);
    // The config user may not send firmware, and the demo user may not send a zip; both get 403.
    EXPECT_EQ(http_post(port, "/firmware", "abc", config).status, 403);
    EXPECT_EQ(http_post(port, "/customzip", "abc", demo).status, 403);
    // The server goes on serving.
    EXPECT_EQ(http_get(port, "/log.txt", admin).status, 200);
}

} // namespace
