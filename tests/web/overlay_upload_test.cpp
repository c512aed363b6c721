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
}

// The start of a PNG file whose header says width x height (its pixels are
// not there: only the header is read before the answer).
std::string png_header(uint32_t width, uint32_t height)
{
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height})
        for (int i = 3; i >= 0; i--)
            png += (char)(v >> (8 * i));
    return png + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// Every refusal says why in the answer, naming the picture's own width (not
// the padded line length).  The display channel is held to its picture and
// its budget before the answer, as the video channels are.
TEST_F(OverlayUpload, RefusalsSayWhyAndTheDisplayChannelIsBounded)
{
    overlay_set_frame_format(0, 720, 480, 0, 736); // a line padded to 736 bytes
    std::string admin = as("admin", "s3cret");
    auto post = [&](uint8_t flags, const std::string &payload, size_t declared = 0) {
        return http_post(port, "/overlay",
                         header((uint32_t)(declared ? declared : payload.size()), flags, 8, 0, 0) + payload,
                         admin);
    };
    const struct {
        const char *what;
        uint8_t flags;
        std::string payload;
        size_t declared;
        int status;
        const char *reason;
    } cases[] = {
        {"wider than channel 0's picture", 0x01, png_header(1000, 100), 0, 400,
         "The image is 1000x100 pixels, larger than the 720x480 picture of channel 0."},
        {"4096 x 4096 on the display", 0x20, png_header(4096, 4096), 0, 400,
         "larger than the 720x576 picture of channel 2"},
        {"2048 x 2048 on the display", 0x21, png_header(2048, 2048), 0, 400, "720x576 picture"},
        {"run-length code on the display", 0x22, kRle, 0, 400, "PNG and BMP images only"},
        {"no image on the display", 0x22, "not an image", 0, 400, "no PNG or BMP image"},
        {"the display's whole picture", 0x20, png_header(720, 576), 0, 200, ""},
        {"and again in another slot", 0x21, png_header(720, 576), 0, 200, ""},
        {"a third image for the display", 0x22, png_header(16, 16), 0, 400,
         "more than 2 pictures (829440)"},
        {"a cut body", 0x01, kRle, 40, 400, "The body ended after 11 of the 40 bytes"},
        {"layer 5 holds no image", 0x05 | 0x10, "", 0, 400, "Layer 5 of channel 1 holds no image"},
    };
    for (const auto &c : cases) {
        HttpReply r = c.payload.empty() ? http_post(port, "/overlay", header(1, c.flags, 8, 0, 0), admin)
                                        : post(c.flags, c.payload, c.declared);
        EXPECT_EQ(r.status == 303 ? 200 : r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
        EXPECT_EQ(r.body.find("736"), std::string::npos) << c.what << ": " << r.body;
    }
}

} // namespace
