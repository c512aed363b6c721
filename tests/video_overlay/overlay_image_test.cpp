// Overlay image files: what the PNG and BMP decoders accept and refuse, the
// run-length code they give, and the loader thread that puts the result
// into a layer (or switches the layer off for a damaged file).
#include <gtest/gtest.h>

#include <vector>

#include "core/param_block.h"
#include "tests/support/threads.h"
#include "tests/video_overlay/overlay_fixture.h"
#include "video_overlay/overlay_internal.h"

using overlay_fixture::make_bmp;
using overlay_fixture::make_png;

namespace {

// Decodes and paints an image onto a grey frame of its own size: the luma
// each pixel ends up with (RLEA at full opacity: 16 x the level).
std::vector<uint8_t> paint(const std::vector<uint8_t> &file, bool png, uint32_t *w = nullptr,
                           uint32_t *h = nullptr)
{
    RleCanvas c;
    int rc = png ? png_decode_rle(file.data(), file.size(), &c) : bmp_decode_rle(file.data(), file.size(), &c);
    if (rc != 0)
        return {};
    std::vector<uint8_t> frame((size_t)c.width * c.height, 7);
    auto bytes = std::make_unique<uint8_t[]>(c.buffer.size());
    std::memcpy(bytes.get(), c.buffer.data(), c.buffer.size());
    OverlayLayer l{};
    l.data = OverlayPayload(std::move(bytes));
    l.length = (uint32_t)c.buffer.size();
    l.width = c.width;
    l.height = c.height;
    l.z = 8;
    l.type = OVERLAY_LAYER_RLEA;
    overlay_blit_layer(OverlayFrame{frame.data(), c.width, c.height, OVERLAY_LAYOUT_GRAY}, l);
    if (w) *w = c.width;
    if (h) *h = c.height;
    return frame;
}

// 3 x 2 pixels: white, black, transparent / grey 128, opaque red, half-alpha white.
const std::vector<uint8_t> kRgba = {255, 255, 255, 255, 0, 0, 0, 255, 9, 9, 9, 0,
                                    128, 128, 128, 255, 255, 0, 0, 255, 255, 255, 255, 128};
const std::vector<uint8_t> kPainted = {240, 16, 7, 112, 64, 240};

TEST(OverlayImage, PngColourTypesAndDepths)
{
    std::vector<uint8_t> rgb, ga, rgba16;
    for (size_t i = 0; i < kRgba.size(); i += 4) {
        rgb.insert(rgb.end(), {kRgba[i], kRgba[i + 1], kRgba[i + 2]});
        ga.insert(ga.end(), {kRgba[i], kRgba[i + 3]});
        for (int c = 0; c < 4; c++)
            rgba16.insert(rgba16.end(), {kRgba[i + c], 0x80});
    }
    uint32_t w = 0, h = 0;
    EXPECT_EQ(paint(make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba), true, &w, &h), kPainted);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(paint(make_png(3, 2, PNG_COLOR_TYPE_RGBA, 16, rgba16), true), kPainted);
    // Without alpha every pixel is opaque.
    EXPECT_EQ(paint(make_png(3, 2, PNG_COLOR_TYPE_RGB, 8, rgb), true),
              (std::vector<uint8_t>{240, 16, 16, 112, 64, 240}));
    // Grey with alpha: (g, g, g, a).
    EXPECT_EQ(paint(make_png(3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga), true),
              (std::vector<uint8_t>{240, 16, 7, 112, 240, 240}));
}

TEST(OverlayImage, PngRefusals)
{
    std::vector<uint8_t> pal(6, 0), grey(6, 0), rgba(4 * 6, 255);
    auto good = make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba);
    std::vector<std::pair<const char *, std::vector<uint8_t>>> bad = {
        {"palette", make_png(3, 2, PNG_COLOR_TYPE_PALETTE, 8, pal)},
        {"grey", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 8, grey)},
        {"interlaced", make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba, true)},
        {"cut", std::vector<uint8_t>(good.begin(), good.end() - 20)},
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 7)},
    };
    // 5000 pixels wide: past the side limit.
    std::vector<uint8_t> wide = make_png(5000, 1, PNG_COLOR_TYPE_RGBA, 8, std::vector<uint8_t>(20000, 1));
    bad.push_back({"too wide", wide});
    // A damaged IHDR (width 0, CRC fixed up by libpng's reader failing first).
    auto zero = good;
    zero[16] = zero[17] = zero[18] = zero[19] = 0;
    bad.push_back({"zero width", zero});
    for (auto &b : bad) {
        RleCanvas c;
        EXPECT_NE(png_decode_rle(b.second.data(), b.second.size(), &c), 0) << b.first;
    }
}

TEST(OverlayImage, BmpLayouts)
{
    // 24-bit rows of 3 pixels are 9 bytes, padded to 12.
    std::vector<uint8_t> opaque = kRgba;
    for (size_t i = 3; i < opaque.size(); i += 4)
        opaque[i] = 255;
    std::vector<uint8_t> want_opaque = {240, 16, 16, 112, 64, 240};
    EXPECT_EQ(paint(make_bmp(3, 2, 24, kRgba), false), want_opaque);
    EXPECT_EQ(paint(make_bmp(3, -2, 24, kRgba), false), want_opaque) << "top-down";
    // Rows are read at their padded stride: a file without the padding is
    // too short for it.
    EXPECT_EQ(paint(make_bmp(3, 2, 24, kRgba, false), false), std::vector<uint8_t>{});
    EXPECT_EQ(paint(make_bmp(3, 2, 32, kRgba), false), kPainted);
    // 32 bits with every fourth byte 0: the tool kept no alpha there.
    std::vector<uint8_t> no_alpha = kRgba;
    for (size_t i = 3; i < no_alpha.size(); i += 4)
        no_alpha[i] = 0;
    EXPECT_EQ(paint(make_bmp(3, 2, 32, no_alpha), false), want_opaque);
}

TEST(OverlayImage, BmpRefusals)
{
    std::vector<uint8_t> px(4 * 8, 200);
    auto good = make_bmp(4, 2, 24, px); // 54 + 24 bytes
    RleCanvas c;
    ASSERT_EQ(bmp_decode_rle(good.data(), good.size(), &c), 0);
    auto with = [&](size_t at, uint32_t value, int bytes = 4) {
        auto v = good;
        for (int i = 0; i < bytes; i++)
            v[at + i] = (uint8_t)(value >> (8 * i));
        return v;
    };
    std::vector<std::pair<const char *, std::vector<uint8_t>>> bad = {
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"planes 2", with(26, 2, 2)},
        {"compression 1", with(30, 1)},
        {"16 bits", with(28, 16, 2)},
        {"offset past the file", with(10, 0xfffffff0u)},
        {"offset inside the header", with(10, 20)},
        {"negative width", with(18, (uint32_t)-4)},
        {"zero height", with(22, 0)},
        {"height INT_MIN", with(22, 0x80000000u)},
        {"huge", with(18, 4097)},
        {"not BM", with(0, 'X', 1)},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 53)},
    };
    for (auto &b : bad) {
        RleCanvas d;
        EXPECT_NE(bmp_decode_rle(b.second.data(), b.second.size(), &d), 0) << b.first;
    }
}

// ---- the loader

class OverlayLoader : public ::testing::Test {
protected:
    ParamBlock params{};
    void SetUp() override { overlay_init(&params); }
    void TearDown() override
    {
        ASSERT_EQ(overlay_wait_loaders(10000), 0);
        overlay_init(nullptr);
    }
    int send(const std::vector<uint8_t> &file, uint32_t flags, int x, int y, uint32_t z)
    {
        OverlayMessage m{};
        m.data = std::make_unique<uint8_t[]>(file.size());
        if (!file.empty())
            std::memcpy(m.data.get(), file.data(), file.size());
        m.length = (uint32_t)file.size();
        m.flags = flags;
        m.x = x;
        m.y = y;
        m.z = z;
        return overlay_message(&m);
    }
};

TEST_F(OverlayLoader, ImagesBecomeRleaLayersAndDamagedOnesSwitchTheLayerOff)
{
    ASSERT_EQ(send(make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba), 0x05, -4, 9, 4), 0);
    ASSERT_EQ(send(make_bmp(3, 2, 24, kRgba), 0x16, 7, 8, 8), 0);
    ASSERT_EQ(overlay_wait_loaders(10000), 0);
    OverlayLayer a = overlay_get_layer(0, 5), b = overlay_get_layer(1, 6);
    EXPECT_EQ(a.type, (uint32_t)OVERLAY_LAYER_RLEA);
    EXPECT_EQ(a.x, -4);
    EXPECT_EQ(a.y, 9);
    EXPECT_EQ(a.z, 4u);
    EXPECT_EQ(a.width, 3u);
    EXPECT_EQ(a.height, 2u);
    EXPECT_EQ(b.type, (uint32_t)OVERLAY_LAYER_RLEA);
    EXPECT_EQ(b.width, 3u);

    // A BMP one byte short replaces the image and switches the layer off.
    std::vector<uint8_t> cut = make_bmp(4, 2, 24, std::vector<uint8_t>(32, 9));
    cut.pop_back();
    ASSERT_EQ(send(cut, 0x05, 0, 0, 8), 0);
    ASSERT_EQ(overlay_wait_loaders(10000), 0);
    a = overlay_get_layer(0, 5);
    EXPECT_EQ(a.type, 0u);
    EXPECT_FALSE(a.data);
}

// A PNG whose header says width x height; its pixels are not there, so only
// a check of the header before any loader can tell it apart.
std::vector<uint8_t> png_header_of(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> png = make_png(1, 1, PNG_COLOR_TYPE_RGBA, 8, std::vector<uint8_t>(4, 9));
    for (int i = 0; i < 4; i++) {
        png[16 + i] = (uint8_t)(width >> (24 - 8 * i));
        png[20 + i] = (uint8_t)(height >> (24 - 8 * i));
    }
    return png;
}

// Images are no larger than the picture, and the layers of one channel hold
// at most OVERLAY_LAYER_PICTURES pictures' worth, counting those still
// loading; what is past that is refused when the message is handed on.
TEST_F(OverlayLoader, ImagesAreBoundByThePictureAndTheChannelsBudget)
{
    overlay_set_frame_format(0, 0, 480, OVERLAY_LAYOUT_420SP, 720);
    overlay_set_frame_format(1, 0, 240, OVERLAY_LAYOUT_420SP, 352);
    auto picture = make_bmp(720, 480, 24, std::vector<uint8_t>((size_t)720 * 480 * 4, 200));
    const struct {
        const char *what;
        std::vector<uint8_t> file;
        uint32_t flags;
        bool accepted;
    } cases[] = {
        {"4096 x 4096", png_header_of(4096, 4096), 0x00, false},
        {"one column wider than the picture", png_header_of(721, 10), 0x00, false},
        {"one row taller", png_header_of(10, 481), 0x00, false},
        {"a BMP taller, stored top-down", make_bmp(8, -481, 24, std::vector<uint8_t>(8 * 481 * 4, 1)), 0x00,
         false},
        {"the whole picture", picture, 0x00, true},
        {"the whole picture again", picture, 0x01, true},
        {"a third picture's worth", png_header_of(720, 480), 0x02, false},
        {"a third, smaller", png_header_of(16, 16), 0x02, false},
        {"channel 1's own picture", make_bmp(352, 240, 24, std::vector<uint8_t>((size_t)352 * 240 * 4, 9)),
         0x12, true},
        {"past channel 1's picture", png_header_of(353, 240), 0x13, false},
        {"run-length code past it", {'R', 'L', 'E', 'A', 0x61, 1, 240, 0, 0, 0, 0xf2}, 0x14, false},
        {"run-length code within it", {'R', 'L', 'E', 'A', 0x60, 1, 240, 0, 0, 0, 0xf2}, 0x14, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(send(c.file, c.flags, 0, 0, 8) == 0, c.accepted) << c.what;
    ASSERT_EQ(overlay_wait_loaders(30000), 0);
    EXPECT_EQ(overlay_get_layer(0, 0).width, 720u);
    EXPECT_EQ(overlay_get_layer(0, 2).type, 0u) << "a refused image leaves its slot alone";
    // Replacing a slot counts the new image in place of the old one.
    EXPECT_EQ(send(picture, 0x01, 0, 0, 8), 0);
    ASSERT_EQ(overlay_wait_loaders(30000), 0);
    // Hiding a layer keeps its payload, and its pixels.
    EXPECT_EQ(send({}, 0x00, 0, 0, 0), 0);
    EXPECT_NE(send(png_header_of(16, 16), 0x02, 0, 0, 8), 0);
}

// The wait joins the loaders that ended: their slots serve the next images,
// round after round, and no loader thread is left (the shutdown waits the
// same way).
TEST_F(OverlayLoader, WaitJoinsTheLoaders)
{
    auto before = process_threads();
    std::vector<uint8_t> px((size_t)64 * 64 * 4, 200);
    auto file = make_bmp(64, 64, 32, px);
    // Every slot each round: the slots of the last round are free again.
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < OVERLAY_LOADERS_MAX; i++)
            ASSERT_EQ(send(file, uint32_t(0x03 + i), 0, 0, 8), 0) << "round " << round;
        ASSERT_EQ(overlay_wait_loaders(10000), 0);
    }
    EXPECT_TRUE(threads_left_since(before).empty()) << "a loader outlived the waits";
}

TEST_F(OverlayLoader, AtMostAFewLoadersRunAtOnce)
{
    // Many large images at once: some are refused, none is lost half-way,
    // and the slot ends up holding one whole image.
    std::vector<uint8_t> px((size_t)400 * 400 * 4, 255);
    auto file = make_bmp(400, 400, 32, px);
    int accepted = 0;
    for (int i = 0; i < 20; i++)
        accepted += send(file, 0x03, 0, 0, 8) == 0;
    EXPECT_GE(accepted, 1);
    ASSERT_EQ(overlay_wait_loaders(30000), 0);
    OverlayLayer l = overlay_get_layer(0, 3);
    EXPECT_EQ(l.type, (uint32_t)OVERLAY_LAYER_RLEA);
    EXPECT_EQ(l.width, 400u);
    EXPECT_EQ(l.height, 400u);
}

} // namespace
