// Overlay text: template escapes at a fixed clock, and the glyph painter's
// styles, layouts and bounds (frames sized exactly, so a write past them is
// caught by the sanitizer build).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/encoders.h"
#include "core/board.h"
#include "ui/keypad.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

// Sets the system's clock (UTC) to the given time.
void set_clock(int year, int mon, int day, int h, int m, int s, long usec = 0)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    struct timeval tv = {timegm(&tm), usec};
    ASSERT_EQ(host_settimeofday(&tv), 0);
}

std::string expand(const char *templ, int date = 0, int time = 0)
{
    OverlayOsdRecord rec{};
    rec.Enabled = 1;
    rec.DateFormat = (uint8_t)date;
    rec.TimeFormat = (uint8_t)time;
    std::strncpy(rec.Message, templ, sizeof rec.Message);
    char out[OVERLAY_TEXT_SIZE];
    overlay_expand_text(1, &rec, rec.Message, out, OVERLAY_TEXT_SIZE - 1);
    return out;
}

class OverlayText : public ::testing::Test {
protected:
    void TearDown() override { host_set_time_offset_us(0); }
};

TEST_F(OverlayText, DateFormatsOnFifthDecember2026)
{
    set_clock(2026, 12, 5, 13, 5, 9);
    struct Row { int format; const char *text; } rows[] = {
        {0, "12-05-2026"}, {1, "05-12-2026"}, {2, "12-05-26"}, {3, "05-12-26"},
        {4, "Dec-05-2026"}, {5, "05-Dec-2026"}, {6, "Dec-05-26"}, {8, "Dec 5, 2026"},
        {9, "05Dec2026"}, {11, "05Dec26"}, {12, "20261205"}, {13, "2026Dec05"},
        {14, "261205"}, {16, "2026-12-05"}, {17, "2026-Dec-05"}, {20, "2026"}, {63, "26"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(expand("^d", r.format), r.text) << "DateFormat " << r.format;
}

TEST_F(OverlayText, TimeFormats)
{
    struct Row { int h, m, s; long us; int format; const char *text; } rows[] = {
        {13, 5, 9, 123456, 0, "13:05:09"}, {13, 5, 9, 123456, 1, "13:05:09.1"},
        {13, 5, 9, 123456, 2, "13:05:09.12"}, {13, 5, 9, 123456, 3, "13:05:09.123"},
        {13, 5, 9, 0, 4, "13:05"}, {0, 7, 0, 0, 5, "12:07AM"}, {13, 5, 0, 0, 5, " 1:05PM"},
        {13, 5, 0, 0, 6, " 1:05p"}, {11, 59, 0, 0, 6, "11:59a"}, {13, 5, 0, 0, 7, ""},
    };
    for (const Row &r : rows) {
        // Far from a second's end, so the reading cannot tick over.
        set_clock(2026, 12, 5, r.h, r.m, r.s, r.us);
        EXPECT_EQ(expand("^t", 0, r.format), r.text) << "TimeFormat " << r.format;
    }
}

TEST_F(OverlayText, EscapesAndDistances)
{
    set_clock(2026, 12, 5, 1, 2, 3);
    ParamEncoder saved = board.params.Encoder[0];
    board.params.Encoder[0].ScaleSelect = 1;
    board.params.Encoder[0].ScaleFactor[1] = 1.0f;
    encoder_set_count(0, 1234);
    encoder_set_count(2, 50);
    EXPECT_EQ(expand("^e"), "1234");
    board.params.Encoder[0].ScaleFactor[1] = 0.5f;
    std::strcpy(board.params.Encoder[0].ScaleLabel[1], "m");
    EXPECT_EQ(expand("^e"), "  617.00m");
    // Distance channels without an encoder have no scale: the raw count.
    EXPECT_EQ(expand("^q"), "50");
    EXPECT_EQ(expand("a^xb"), "axb");
    EXPECT_EQ(expand("a^ab^s^uc"), "abc");
    EXPECT_EQ(expand("one^ntwo"), "one\ntwo");
    EXPECT_EQ(expand("end^"), "end");
    EXPECT_EQ(expand("^^"), "^");
    EXPECT_EQ(expand("^i"), "0.0.0.0");
    board.params.Encoder[0] = saved;
    encoder_set_count(0, 0);
    encoder_set_count(2, 0);
}

TEST_F(OverlayText, ExpansionIsCutAtItsMaximum)
{
    OverlayOsdRecord rec{};
    std::memset(rec.Message, 'x', sizeof rec.Message); // no NUL at all
    char out[OVERLAY_TEXT_SIZE];
    std::memset(out, 0x55, sizeof out);
    overlay_expand_text(1, &rec, rec.Message, out, 10);
    EXPECT_EQ(std::string(out), std::string(10, 'x'));
    // Dates at the very end are cut, never written past max.
    std::strcpy(rec.Message, "123456^d");
    overlay_expand_text(1, &rec, rec.Message, out, 8);
    EXPECT_EQ(std::strlen(out), 8u);
}

TEST(OverlayColour, Conversions)
{
    const uint8_t white[3] = {255, 255, 255}, red[3] = {255, 0, 0}, blue[3] = {0, 0, 255};
    EXPECT_EQ(rgb_to_y(white), 255);
    EXPECT_EQ(rgb_to_y(red), 76);
    EXPECT_EQ(rgb_to_cr(red), 239);
    EXPECT_EQ(rgb_to_cb(blue), 239);
    EXPECT_EQ(rgb_to_cb(white), 128);
}

// ---- the painter

// A frame of exactly line x height bytes (luma plane only where that is
// all the painter may touch).
struct Frame {
    std::vector<uint8_t> bytes;
    OverlayFrame f;
    Frame(uint32_t layout, uint32_t width, uint32_t height, uint8_t fill)
    {
        uint32_t line = width * overlay_layout_bytes(layout);
        bytes.assign((size_t)line * height, fill);
        f = OverlayFrame{bytes.data(), line, height, layout};
    }
};

bool glyph_bit(int font, uint8_t c, uint32_t row, uint32_t col)
{
    return overlay_glyph_row(font, c, row) >> (overlay_glyph_width(font) - 1 - col) & 1;
}

TEST(OverlayPaint, StylesOnALumaPlane)
{
    // (style, text pixel, background pixel) over a video of luma 200.
    struct Row { int style; int fg, bg; } rows[] = {
        {0, 239, 16}, {1, 239, 200}, {2, 239, 100}, {3, 239, 50}, {4, 16, 200}, {5, 16, 239},
    };
    for (int font : {1, 2}) {
        for (const Row &r : rows) {
            Frame fr(OVERLAY_LAYOUT_GRAY, 64, 20, 200);
            overlay_paint_text(fr.f, 3, 2, "A", font, r.style, 10);
            uint32_t gw = overlay_glyph_width(font), gh = overlay_glyph_height(font);
            for (uint32_t y = 0; y < 20; y++)
                for (uint32_t x = 0; x < 64; x++) {
                    bool inside = x >= 3 && x < 3 + gw && y >= 2 && y < 2 + gh;
                    int want = !inside ? 200 : glyph_bit(font, 'A', y - 2, x - 3) ? r.fg : r.bg;
                    ASSERT_EQ(fr.bytes[y * 64 + x], want)
                        << "font " << font << " style " << r.style << " at " << x << "," << y;
                }
        }
    }
    Frame fr(OVERLAY_LAYOUT_GRAY, 64, 20, 200);
    overlay_paint_text(fr.f, 0, 0, "A", 1, 6, 10);
    overlay_paint_text(fr.f, 0, 0, "A", 3, 0, 10);
    EXPECT_EQ(fr.bytes, std::vector<uint8_t>(64 * 20, 200)) << "style 6 and font 3 paint nothing";
}

TEST(OverlayPaint, UyvyPairsKeepNeutralChromaWhereTheStyleAsksForIt)
{
    // Video pixels: Cb 90, Y 200, Cr 160.
    auto video = [](Frame &fr) {
        for (size_t i = 0; i < fr.bytes.size(); i += 4) {
            fr.bytes[i] = 90;
            fr.bytes[i + 1] = 200;
            fr.bytes[i + 2] = 160;
            fr.bytes[i + 3] = 200;
        }
    };
    for (int style : {0, 1, 2, 5}) {
        Frame fr(OVERLAY_LAYOUT_UYVY, 32, 13, 0);
        video(fr);
        overlay_paint_text(fr.f, 4, 0, "\xdb", 1, style, 4); // full block
        const uint8_t *px = &fr.bytes[5 * fr.f.line_length + 2 * 4];
        // A pair of two text pixels: white (black for style 5); chroma
        // neutral except for the style that changes only luma.
        uint8_t fg = style == 5 ? 16 : 239;
        EXPECT_EQ(px[1], fg);
        EXPECT_EQ(px[3], fg);
        EXPECT_EQ(px[0], style == 1 ? 90 : 128) << "style " << style;
        EXPECT_EQ(px[2], style == 1 ? 160 : 128) << "style " << style;
    }
    // Black on white: a full block paints black, a space paints white; both
    // with neutral chroma.
    Frame fr(OVERLAY_LAYOUT_UYVY, 32, 13, 0);
    video(fr);
    overlay_paint_text(fr.f, 0, 0, " ", 1, 5, 4);
    EXPECT_EQ(fr.bytes[1], 239);
    EXPECT_EQ(fr.bytes[0], 128);
}

TEST(OverlayPaint, OddPixelStartInUyvyTouchesOnlyTheTextsPixels)
{
    Frame fr(OVERLAY_LAYOUT_UYVY, 32, 13, 77);
    overlay_paint_text(fr.f, 3, 0, "\xdb\xdb", 1, 0, 4); // pixels 3..18
    for (uint32_t y = 0; y < 13; y++) {
        const uint8_t *row = &fr.bytes[y * fr.f.line_length];
        EXPECT_EQ(row[2 * 2 + 1], 77) << "pixel 2 is not text";
        EXPECT_EQ(row[2 * 2], 77) << "the chroma of pair 1 is shared with pixel 2";
        EXPECT_EQ(row[2 * 19 + 1], 77) << "pixel 19 is not text";
        EXPECT_EQ(row[2 * 3 + 1], glyph_bit(1, 0xdb, y, 0) ? 239 : 16);
    }
}

TEST(OverlayPaint, LinesAreCutAtTheRightEdgeAndTheBottom)
{
    // Three lines of 8x13 on a frame of 30 rows: only two fit.
    Frame fr(OVERLAY_LAYOUT_420SP, 40, 30, 100);
    overlay_paint_text(fr.f, 0, 2, "ABCDEFG\n\x01\n\xdb", 1, 0, 3);
    auto at = [&](uint32_t x, uint32_t y) { return fr.bytes[y * 40 + x]; };
    EXPECT_EQ(at(24, 5), 100) << "the fourth character of a line is past chars per line";
    EXPECT_EQ(at(39, 5), 100);
    EXPECT_EQ(at(0, 15), 16) << "code 1 paints as a space";
    EXPECT_EQ(at(0, 28), 100) << "the third line would pass the bottom";
    // A frame lower than a glyph gets nothing.
    Frame small(OVERLAY_LAYOUT_GRAY, 40, 12, 100);
    overlay_paint_text(small.f, 0, 0, "A", 1, 0, 5);
    EXPECT_EQ(small.bytes, std::vector<uint8_t>(40 * 12, 100));
    // A newline never paints a glyph of its own.
    Frame nl(OVERLAY_LAYOUT_GRAY, 40, 13, 100);
    overlay_paint_text(nl.f, 0, 0, "\n", 1, 0, 5);
    EXPECT_EQ(nl.bytes, std::vector<uint8_t>(40 * 13, 100));
}

TEST(OverlayPaint, RgbLayoutsPaintWholePixels)
{
    Frame rgb(OVERLAY_LAYOUT_RGB24, 16, 13, 200);
    overlay_paint_text(rgb.f, 8, 0, " ", 1, 0, 1);
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(rgb.bytes[3 * 8 + c], 16);
        EXPECT_EQ(rgb.bytes[3 * 7 + c], 200);
    }
    Frame w(OVERLAY_LAYOUT_RGB565, 16, 13, 0xff);
    overlay_paint_text(w.f, 8, 0, " ", 1, 2, 1);
    uint16_t p;
    std::memcpy(&p, &w.bytes[2 * 8], 2);
    EXPECT_EQ(p, (0xffff & 0xf7de) >> 1);
}

} // namespace
