// Images sent to the display channel: decoding PNG and BMP files into the
// OSD planes, hostile files, and the layer commands that show, hide and move
// them on the planes.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <vector>

#include "ui/osd.h"
#include "ui/osd_image.h"
#include "video_overlay/overlay.h"

namespace {

// RGBA bytes, straight alpha, to a PNG in memory.
std::vector<uint8_t> make_png(int w, int h, const std::vector<uint8_t> &rgba)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_RGBA;
    // The first write, given no buffer, only reports the size the PNG needs; the second fills a
    // buffer of that size, and the resize trims it to the bytes actually written.
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), w * 4, nullptr));
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), w * 4, nullptr));
    out.resize(size);
    return out;
}

std::vector<uint8_t> solid_png(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; i++)
        px.insert(px.end(), {r, g, b, a});
    return make_png(w, h, px);
}

// A bottom-up 24-bit BMP whose first stored row (the picture's last) is
// blue and every other row red.
std::vector<uint8_t> make_bmp24(int w, int h)
{
    // Each stored row is padded to a multiple of four bytes: a width of 3 gives 9 bytes of pixels,
    // rounded up to 12.
    int stride = (w * 3 + 3) & ~3;
    // The 54 header bytes are the 14-byte file header followed by the 40-byte info header that
    // put32 fills in below.
    std::vector<uint8_t> d(54 + (size_t)stride * h, 0);
    d[0] = 'B', d[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++)
            d[at + k] = (uint8_t)(v >> (8 * k));
    };
    put32(2, (uint32_t)d.size());
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)w);
    // A positive height marks the rows as stored bottom-up; the compression field at offset 30
    // stays zero.
    put32(22, (uint32_t)h);
    d[26] = 1;
    d[28] = 24;
    for (int r = 0; r < h; r++)
        for (int i = 0; i < w; i++) {
            uint8_t *p = &d[54 + (size_t)r * stride + 3 * i];
            // Pixels are stored blue, green, red, so byte 0 makes the first stored row blue and
            // byte 2 makes the others red.
            if (r == 0)
                p[0] = 255; // B G R
            else
                p[2] = 255;
        }
    return d;
}

int level_at(const OsdImage &im, int x, int y)
{
    size_t i = (size_t)y * im.width + x;
    // Two 4-bit levels share a byte, the even pixel in the high nibble: pixel (1,0) of a 2-wide
    // image is index 1, the low nibble of attr[0].
    return (i & 1) ? (im.attr[i / 2] & 0x0F) : (im.attr[i / 2] >> 4);
}

TEST(OsdImageDecode, ColoursAndLevelsFollowTheFile)
{
    // Row-major 2x2 pixels: opaque red, fully transparent black, white at alpha 128, opaque green.
    std::vector<uint8_t> px = {255, 0, 0, 255,   0, 0, 0, 0,   255, 255, 255, 128,   0, 255, 0, 255};
    OsdImage im;
    // Each make_png call builds the same bytes, and both temporaries live until the decode
    // returns.
    ASSERT_EQ(osd_image_decode(make_png(2, 2, px).data(), make_png(2, 2, px).size(), &im), 0);
    ASSERT_EQ(im.width, 2);
    ASSERT_EQ(im.height, 2);
    EXPECT_EQ(im.colour[0], 0xF800);
    EXPECT_EQ(level_at(im, 0, 0), 7);
    EXPECT_EQ(level_at(im, 1, 0), 0);   // transparent
    EXPECT_EQ(level_at(im, 0, 1), 4);   // alpha 128
    EXPECT_GE(im.colour[2] >> 11, 30);  // still white, not darkened by its alpha
    EXPECT_EQ(im.colour[3], 0x07E0);

    // At width 3, colour index 3 is the first pixel of the second, bottom row, which comes from
    // the first stored row.
    std::vector<uint8_t> bmp = make_bmp24(3, 2);
    ASSERT_EQ(osd_image_decode(bmp.data(), bmp.size(), &im), 0);
    EXPECT_EQ(im.colour[0], 0xF800);               // top row: the last stored
    EXPECT_EQ(im.colour[3], 0x001F);               // bottom row: the first stored
    EXPECT_EQ(level_at(im, 2, 1), 7);
}

TEST(OsdImageDecode, HostileFilesAreRefused)
{
    OsdImage im;
    std::vector<uint8_t> png = solid_png(8, 8, 1, 2, 3, 255);
    // Cuts from the end down to 8 bytes (the signature alone) and 0 bytes must all fail.
    for (size_t cut : {png.size() - 20, png.size() - 30, (size_t)40, (size_t)8, (size_t)0})
        EXPECT_EQ(osd_image_decode(png.data(), cut, &im), -1) << cut;
    std::vector<uint8_t> bmp = make_bmp24(4, 4);
    struct Case {
        size_t at;
        uint32_t value;
    } cases[] = {
        {18, 5000},        // wider than taken
        {22, 0x80000000},  // height that turns negative past the limit
        {10, 0xFFFFFFF0},  // pixel data beyond the file
        {28, 8},           // palette image
        {30, 1},           // compressed
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> b = bmp;
        // Each case patches a fresh copy, and writes stop before offset 34, so only header fields
        // change; the case at 30 still gets all four bytes.
        for (int k = 0; k < 4 && c.at + k < 34; k++)
            b[c.at + k] = (uint8_t)(c.value >> (8 * k));
        EXPECT_EQ(osd_image_decode(b.data(), b.size(), &im), -1) << c.at;
    }
    // A 4x4 image needs 48 bytes of rows; dropping 20 leaves the file shorter than its header
    // claims.
    bmp.resize(bmp.size() - 20);
    EXPECT_EQ(osd_image_decode(bmp.data(), bmp.size(), &im), -1);
    // A fixed seed repeats the same noise on every run; odd rounds keep the first 33 bytes, the
    // PNG signature and its IHDR chunk.
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(512);
    for (int n = 0; n < 200; n++) {
        for (uint8_t &b : noise)
            b = (uint8_t)rng();
        if (n % 2)
            memcpy(noise.data(), png.data(), 33); // a real header, garbage after it
        EXPECT_EQ(osd_image_decode(noise.data(), noise.size(), &im), -1);
    }
}

class OsdImageLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(osd_init(5), 0);
        // Both ends reset the image slots so no layer from another test shows through.
        osd_image_reset();
    }
    void TearDown() override
    {
        osd_image_reset();
        osd_shutdown();
    }
    static OverlayMessage message(int layer, int x, int y, const std::vector<uint8_t> &payload)
    {
        OverlayMessage m{};
        m.flags = (uint32_t)layer | 0x20;
        m.x = x;
        m.y = y;
        m.length = (uint32_t)payload.size();
        // With no payload, data stays null; in these tests the length alone then selects the
        // command: 0 hides the layer, 1 shows it again, 3 moves it to x and y.
        if (!payload.empty()) {
            m.data.reset(new uint8_t[payload.size()]);
            memcpy(m.data.get(), payload.data(), payload.size());
        }
        return m;
    }
    static int level(int x, int y)
    {
        uint16_t c;
        // Returns -1 unless osd_back_pixel writes a level.
        int l = -1;
        osd_back_pixel(x, y, &c, &l);
        return l;
    }
    static uint16_t colour(int x, int y)
    {
        uint16_t c = 0;
        int l;
        osd_back_pixel(x, y, &c, &l);
        return c;
    }
};

TEST_F(OsdImageLayers, ShowHideShowAgainAndMove)
{
    // A 20x10 blue image at (100,50) spans x 100..119 and y 50..59, so (125,55) lies just to its
    // right.
    OverlayMessage m = message(3, 100, 50, solid_png(20, 10, 0, 0, 255, 255));
    ASSERT_EQ(osd_image_message(&m), 0);
    EXPECT_EQ(level(105, 55), 7);
    EXPECT_EQ(colour(105, 55), 0x001F);
    EXPECT_EQ(level(125, 55), 0);

    OverlayMessage hide = message(3, 0, 0, {});
    ASSERT_EQ(osd_image_message(&hide), 0);
    EXPECT_EQ(level(105, 55), 0);
    OverlayMessage show = message(3, 0, 0, {});
    show.length = 1;
    ASSERT_EQ(osd_image_message(&show), 0);
    EXPECT_EQ(level(105, 55), 7);

    OverlayMessage move = message(3, 300, 200, {});
    move.length = 3;
    ASSERT_EQ(osd_image_message(&move), 0);
    EXPECT_EQ(level(105, 55), 0);
    EXPECT_EQ(level(305, 205), 7);

    // Showing a slot that never held an image changes nothing.
    OverlayMessage empty = message(4, 0, 0, {});
    empty.length = 1;
    EXPECT_EQ(osd_image_message(&empty), -1);
}

TEST_F(OsdImageLayers, AMenuErasedOverAnImageUncoversIt)
{
    OverlayMessage m = message(0, 100, 100, solid_png(100, 50, 255, 0, 0, 255));
    ASSERT_EQ(osd_image_message(&m), 0);
    // The box spans x 80..279 and y 90..129: it covers (120,110) inside the image and (85,95) left
    // of it.
    OsdRect box{80, 90, 200, 40};
    fillSquare(&box, 0xFF, 7);               // a menu box over part of it
    EXPECT_EQ(colour(120, 110), 0xFFFF);
    fillSquare(&box, 0, 0);                  // the menu closes
    EXPECT_EQ(colour(120, 110), 0xF800);
    EXPECT_EQ(level(120, 110), 7);
    EXPECT_EQ(level(85, 95), 0);             // outside the image: transparent
    // Hidden, the image no longer comes back under an erase.
    OverlayMessage hide = message(0, 0, 0, {});
    ASSERT_EQ(osd_image_message(&hide), 0);
    fillSquare(&box, 0xFF, 7);
    fillSquare(&box, 0, 0);
    EXPECT_EQ(level(120, 110), 0);
}

TEST_F(OsdImageLayers, ImagesPastTheEdgesAreClippedAndBadPayloadsLeaveTheScreen)
{
    // Only a 20x10 corner of the 64x64 image fits below and right of (700,470), reaching the
    // plane's last pixel.
    OverlayMessage corner = message(0, 700, 470, solid_png(64, 64, 255, 255, 255, 255));
    ASSERT_EQ(osd_image_message(&corner), 0);
    EXPECT_EQ(level(719, 479), 7);
    // Placed at (-30,-30), only x 0..9 and y 0..9 of the 40x40 image land on the plane, so (10,10)
    // stays empty.
    OverlayMessage above = message(1, -30, -30, solid_png(40, 40, 255, 0, 0, 255));
    ASSERT_EQ(osd_image_message(&above), 0);
    EXPECT_EQ(colour(0, 0), 0xF800);
    EXPECT_EQ(colour(9, 9), 0xF800);
    EXPECT_EQ(level(10, 10), 0);

    std::vector<uint8_t> rle = {'R', 'L', 'E', ' ', 4, 0, 4, 0, 0, 0, 0x8F, 0, 0};
    OverlayMessage tagged = message(0, 0, 0, rle);
    // A payload tagged as run-length data is refused here, as is unreadable data, and neither
    // refusal clears the picture layer 0 already holds.
    EXPECT_EQ(osd_image_message(&tagged), -1);
    std::vector<uint8_t> junk(64, 0x5A);
    OverlayMessage bad = message(0, 0, 0, junk);
    EXPECT_EQ(osd_image_message(&bad), -1);
    EXPECT_EQ(level(719, 479), 7); // the old image stays
}

} // namespace
