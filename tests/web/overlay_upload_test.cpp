// The overlay upload row: who may post, a header split across reads, bodies
// shorter or longer than their header says, oversized payloads, and
// commands without payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/web/http_fixture.h"
#include "video_overlay/overlay.h"

namespace {

std::string header(uint32_t length, uint8_t flags, uint8_t z, int16_t x, int16_t y)
{
    std::string h(10, '\0');
    for (int i = 0; i < 4; i++)
        h[i] = (char)(length >> (8 * i));
    h[4] = (char)flags;
    h[5] = (char)z;
    h[6] = (char)x;
    h[7] = (char)(x >> 8);
    h[8] = (char)y;
    h[9] = (char)(y >> 8);
    return h;
}

// "RLE " image of 4 x 1: one run of value 15.
const std::string kRle = std::string("RLE \x04\x00\x01\x00\x00\x00\xf4", 11);

class OverlayUpload : public HttpFixture {
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        overlay_init(&block);
    }
    void TearDown() override
    {
        overlay_init(nullptr);
        HttpFixture::TearDown();
    }
    std::string as(const char *user, const char *password)
    {
        return "Authorization: " + http_basic(user, password) + "\r\n";
    }
};

TEST_F(OverlayUpload, OnlyConfigAndAdminLevelsMayPost)
{
    std::string body = header((uint32_t)kRle.size(), 0x02, 8, 5, 6) + kRle;
    EXPECT_EQ(http_post(port, "/overlay", body).status, 401) << "guest";
    HttpReply viewer = http_post(port, "/overlay", body, as("viewer", "view"));
    EXPECT_EQ(viewer.status, 403) << "a user who is logged in is told why";
    EXPECT_NE(viewer.body.find("needs the Stream Config level"), std::string::npos) << viewer.body;
    EXPECT_EQ(overlay_get_layer(0, 2).type, 0u);
    HttpReply r = http_post(port, "/overlay", body, as("config", "cfg"));
    EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
    OverlayLayer l = overlay_get_layer(0, 2);
    EXPECT_EQ(l.type, (uint32_t)OVERLAY_LAYER_RLE);
    EXPECT_EQ(l.x, 5);
    EXPECT_EQ(l.y, 6);
    EXPECT_EQ(l.width, 4u);
}

TEST_F(OverlayUpload, HeaderSplitAcrossReadsAndCommands)
{
    std::string admin = as("admin", "s3cret");
    std::string body = header((uint32_t)kRle.size(), 0x13, 4, -7, 300) + kRle;
    HttpReply r = http_post(port, "/overlay", body, admin, 4);
    EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
    OverlayLayer l = overlay_get_layer(1, 3);
    EXPECT_EQ(l.type, (uint32_t)OVERLAY_LAYER_RLE);
    EXPECT_EQ(l.x, -7);
    EXPECT_EQ(l.y, 300);
    // A move (length 3) needs no payload; what follows its header is ignored.
    r = http_post(port, "/overlay", header(3, 0x13, 2, 40, 50) + "junk", admin);
    EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
    l = overlay_get_layer(1, 3);
    EXPECT_EQ(l.x, 40);
    EXPECT_EQ(l.z, 2u);
    EXPECT_EQ(l.type, (uint32_t)OVERLAY_LAYER_RLE);
}

TEST_F(OverlayUpload, BodiesThatDisagreeWithTheirHeaderAreRefused)
{
    std::string admin = as("admin", "s3cret");
    struct Case { const char *what; std::string body; int status; } cases[] = {
        {"short", header(20, 0x02, 8, 0, 0) + kRle, 400},
        {"long", header((uint32_t)kRle.size() - 1, 0x02, 8, 0, 0) + kRle, 400},
        {"header cut", header(20, 0x02, 8, 0, 0).substr(0, 7), 400},
        {"over the cap", header(OVERLAY_UPLOAD_MAX + 1, 0x02, 8, 0, 0) + kRle, 413},
        {"malformed run-length header", header(7, 0x02, 8, 0, 0) + kRle.substr(0, 7), 400},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_post(port, "/overlay", c.body, admin).status, c.status) << c.what;
    EXPECT_EQ(overlay_get_layer(0, 2).type, 0u);
    // The server goes on serving.
    std::string ok = header((uint32_t)kRle.size(), 0x02, 8, 0, 0) + kRle;
    HttpReply r = http_post(port, "/overlay", ok, admin);
    EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
    // A whole body for the display channel goes to the framebuffer's queue,
    // not to the video overlay channels.
    r = http_post(port, "/overlay", header((uint32_t)kRle.size(), 0x22, 9, 0, 0) + kRle, admin);
    EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
    EXPECT_EQ(overlay_get_layer(2, 2).type, 0u);
}

} // namespace
