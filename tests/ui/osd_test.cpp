// The OSD planes, their drawing primitives, the run-length codec and the
// language table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"
#include "ui/osd.h"
#include "ui/osd_rle.h"
#include "ui/ui.h"

namespace {

class OsdTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osd_init(5), 0); }
    void TearDown() override { osd_shutdown(); }
    int lit(int x0, int y0, int w, int h)
    {
        int n = 0;
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) {
                uint16_t c;
                int level;
                if (osd_back_pixel(x, y, &c, &level) == 0 && level == 7 && c == 0xFFFF)
                    n++;
            }
        return n;
    }
};

TEST_F(OsdTest, TextFitsTheLineOrIsNotDrawn)
{
    std::string text(46, 'H');
    OsdRect r{0, 10, 0, 0};
    osd_draw_text(&r, text.c_str(), 46, OSD_WHITE);
    EXPECT_EQ(r.width, 46 * 16);
    EXPECT_EQ(lit(0, 10, 720, 16), 0);
    osd_draw_text(&r, text.c_str(), 45, OSD_WHITE);
    EXPECT_GT(lit(704, 10, 16, 16), 0); // the 45th glyph ends at 720
    OsdRect low{0, 470, 0, 0};
    osd_draw_text(&low, "H", 1, OSD_WHITE);
    EXPECT_EQ(lit(0, 464, 16, 16), 0);
}

TEST_F(OsdTest, TwoByteLettersMapToTheirGlyphs)
{
    size_t used;
    const uint8_t e_acute[] = {0xC3, 0xA9};
    EXPECT_EQ(osd_glyph_of(e_acute, 2, &used), 130);
    EXPECT_EQ(used, 2u);
    const uint8_t inv_q[] = {0xC2, 0xBF};
    EXPECT_EQ(osd_glyph_of(inv_q, 2, &used), 168);
    const uint8_t unknown[] = {0xC3, 0x80};
    EXPECT_EQ(osd_glyph_of(unknown, 2, &used), ' ');
    EXPECT_EQ(used, 2u);
    // A lead byte at the end of the text is a glyph of its own.
    EXPECT_EQ(osd_glyph_of(e_acute, 1, &used), 0xC3);
    EXPECT_EQ(used, 1u);
}

TEST_F(OsdTest, FillSquareAndFlip)
{
    OsdRect r{10, 10, 20, 5};
    fillSquare(&r, 0xFF, 7);
    uint16_t c;
    int level;
    ASSERT_EQ(osd_back_pixel(11, 11, &c, &level), 0);
    EXPECT_EQ(c, 0xFFFF);
    EXPECT_EQ(level, 7);
    ASSERT_EQ(osd_back_pixel(30, 11, &c, &level), 0);
    EXPECT_EQ(level, 0);
    // Outside the plane: nothing drawn.
    OsdRect out{710, 10, 20, 5};
    fillSquare(&out, 0xFF, 7);
    ASSERT_EQ(osd_back_pixel(712, 11, &c, &level), 0);
    EXPECT_EQ(level, 0);
    // The flip shows it and drawing goes on from what is shown.
    osd_flip();
    ASSERT_EQ(fb_shown_pixel(11, 11, &c, &level), 0);
    EXPECT_EQ(c, 0xFFFF);
    EXPECT_EQ(level, 7);
    ASSERT_EQ(osd_back_pixel(11, 11, &c, &level), 0);
    EXPECT_EQ(level, 7);
    // The PNG blend: level 7 white covers the picture.
    std::vector<uint8_t> rgb(720 * 480 * 3, 40);
    fb_blend_rgb(rgb.data(), 720, 480);
    EXPECT_EQ(rgb[(11 * 720 + 11) * 3], 255);
    EXPECT_EQ(rgb[(100 * 720 + 100) * 3], 40);
}

TEST_F(OsdTest, PalRecreatesThePlanes)
{
    ASSERT_EQ(osd_init(6), 0);
    EXPECT_EQ(osd_height(), 576);
    OsdRect r{0, 560, 0, 0};
    osd_draw_text(&r, "H", 1, OSD_WHITE);
    EXPECT_GT(lit(0, 560, 16, 16), 0);
}

TEST(OsdRleCodec, RandomPicturesRoundTrip)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        int w = 1 + (int)(rng() % 200), h = 1 + (int)(rng() % 50);
        OsdRle *rle = osd_rle_create(w, h);
        ASSERT_NE(rle, nullptr);
        std::vector<uint32_t> px((size_t)w * h);
        // Runs of repeated pixels, some transparent, some translucent.
        for (size_t i = 0; i < px.size();) {
            uint32_t p = rng();
            if (rng() % 3 == 0)
                p &= 0x00FFFFFF;
            size_t n = 1 + rng() % (rng() % 4 == 0 ? 5000 : 70);
            for (size_t k = 0; k < n && i < px.size(); k++)
                px[i++] = p;
        }
        ASSERT_EQ(osd_rle_encode(rle, px.data()), 0);
        EXPECT_EQ(rle->out.back(), 0xF0);
        EXPECT_EQ(osd_rle_selftest(rle), 0) << w << "x" << h;
        osd_rle_free(rle);
    }
    EXPECT_EQ(osd_rle_create(0, 5), nullptr);
    EXPECT_EQ(osd_rle_create(5, -1), nullptr);
    osd_rle_free(nullptr);
}

TEST(OsdRleCodec, RunLengthsUseTheShortestForm)
{
    // Runs go on across rows.
    struct {
        int w, h;
        size_t bytes; // without the end byte
    } cases[] = {{64, 1, 3}, {65, 1, 4}, {64, 65, 4}, {73, 57, 7}};
    for (auto &c : cases) {
        OsdRle *rle = osd_rle_create(c.w, c.h);
        ASSERT_NE(rle, nullptr);
        std::vector<uint32_t> px((size_t)c.w * c.h, 0xFFFF0000);
        osd_rle_encode(rle, px.data());
        EXPECT_EQ(rle->out.size() - 1, c.bytes) << c.w << "x" << c.h;
        EXPECT_EQ(osd_rle_selftest(rle), 0);
        osd_rle_free(rle);
    }
}

TEST(OsdRleCodec, DecoderSkipsAndStopsAtACutCommand)
{
    std::vector<uint16_t> colour(5000, 0);
    std::vector<uint8_t> attr(2500, 0);
    OsdRleState s{colour.data(), attr.data(), 5000, 1, 0, 7, 0};
    // 4161 skipped pixels in three bytes, then a paint of 2.
    const uint8_t stream[] = {0xF8, 0x00, 0x00, 0x81, 0x1F, 0x00, 0x83, 0xE0};
    size_t used = osd_rle_decode(stream, sizeof stream, &s);
    EXPECT_EQ(used, 6u); // the last paint lacks its second colour byte
    EXPECT_EQ(s.pos, 4163u);
    EXPECT_EQ(colour[4161], 0x001F);
    EXPECT_EQ(colour[4160], 0);
    EXPECT_EQ(s.end, 0);
    // Runs past the planes stop at their end.
    OsdRleState small{colour.data(), attr.data(), 10, 1, 0, 7, 0};
    const uint8_t big[] = {0xE0, 0xFF, 0x01, 0x02, 0xF0};
    EXPECT_EQ(osd_rle_decode(big, sizeof big, &small), sizeof big);
    EXPECT_EQ(small.pos, 10u);
    EXPECT_EQ(small.end, 1);
}

TEST(Language, FileReplacesTextsWhoseFormatsMatch)
{
    TempRoot root("lang");
    std::filesystem::create_directories(root.path() + "/usr/html/lang");
    FILE *f = fopen((root.path() + "/usr/html/lang/Test.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "# a comment\n\n  Interner Speicher eingesteckt  \r\n");
    for (int n = 1; n < 228; n++)
        fprintf(f, "t%d\n", n);
    fprintf(f, "Kein %%d Gerät\n");            // 228 is "No %%s storage device": refused
    fprintf(f, "%%s Speicher voll\n");         // 229 matches
    fprintf(f, "t230\nAuf %%s\n");
    fprintf(f, "%s\n", std::string(100, 'x').c_str()); // 232 and 233 by the 79-character read
    fclose(f);
    EXPECT_EQ(load_language_file("Test"), 0);
    EXPECT_STREQ(ui_text(0), "Interner Speicher eingesteckt");
    EXPECT_STREQ(ui_text(13), "t13"); // "REW " loses nothing it did not have
    EXPECT_STREQ(ui_text(228), "No %s storage device");
    EXPECT_STREQ(ui_text(229), "%s Speicher voll");
    EXPECT_STREQ(ui_text(231), "Auf %s");
    EXPECT_EQ(strlen(ui_text(232)), 79u);
    EXPECT_STREQ(ui_text(233), std::string(21, 'x').c_str());
    EXPECT_STREQ(ui_text(234), "Can't open menu while recording"); // defaults after the last line
    // Names, never paths.
    EXPECT_EQ(load_language_file("../etc/passwd"), -1);
    EXPECT_EQ(load_language_file("a/b"), -1);
    EXPECT_EQ(load_language_file("Missing"), -1);
    ui_reset_language();
    EXPECT_STREQ(ui_text(0), "Internal storage inserted");
    EXPECT_STREQ(ui_text(13), "REW ");
    EXPECT_STREQ(ui_text(412), "USB Stall Detected");
    EXPECT_STREQ(ui_text(413), "");
}

TEST(Language, EnglishFileHoldsEveryDefault)
{
    std::string data = ui_english_text();
    // Read back it gives the same table (trailing spaces aside).
    EXPECT_EQ(ui_parse_language(data.data(), data.size()), UI_TEXT_COUNT);
    EXPECT_STREQ(ui_text(220), "== Menu ==");
    EXPECT_STREQ(ui_text(14), "FF");
    ui_reset_language();
}

} // namespace
