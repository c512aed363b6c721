// The one PNG decoder: the rows it hands over for each colour type, depth,
// transparency chunk and interlace in the overlay's mode and in the on-screen
// display's (any colour, interlaced too), and hostile files: sides past the
// limit refused before the sink hears of them, every cut and every flipped
// byte either refused or decoded whole, and a sink that stops the decode.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/video_overlay/overlay_fixture.h"
#include "video_overlay/png_decode.h"

using overlay_fixture::make_png;

namespace {

using Bytes = std::vector<uint8_t>;

// What the decoder handed over.
struct Seen {
    int begins = 0;
    PngImageInfo info;
    std::vector<Bytes> rows;
    bool in_order = true;
    int stop_at_row = -1;   // the row whose call says stop
    bool stop_at_begin = false;
};

int seen_begin(void *ctx, const PngImageInfo &info)
{
    auto *s = static_cast<Seen *>(ctx);
    s->begins++;
    s->info = info;
    return s->stop_at_begin ? -1 : 0;
}

int seen_row(void *ctx, uint32_t y, const uint8_t *pixels)
{
    auto *s = static_cast<Seen *>(ctx);
    s->in_order = s->in_order && s->begins == 1 && y == s->rows.size();
    s->rows.emplace_back(pixels, pixels + (size_t)s->info.width * s->info.channels);
    return (int)y == s->stop_at_row ? -1 : 0;
}

int decode(const Bytes &file, unsigned flags, Seen *seen, uint32_t max_side = 64)
{
    PngRowSink sink{seen, seen_begin, seen_row};
    return png_decode_rows(file, max_side, flags, sink);
}

constexpr unsigned kOsd = PNG_DECODE_ANY_COLOUR | PNG_DECODE_INTERLACED;

// 3 x 2 RGBA pixels: white, black, transparent / grey 128, opaque red,
// half-alpha white.
const Bytes kRgba = {255, 255, 255, 255, 0, 0, 0, 255, 9, 9, 9, 0, 128, 128, 128, 255, 255, 0, 0, 255, 255, 255, 255, 128};

Bytes channels_of(const Bytes &rgba, const char *which)
{
    Bytes out;
    for (size_t i = 0; i < rgba.size(); i += 4)
        for (const char *c = which; *c; c++)
            out.push_back(*c == 'r' ? rgba[i] : *c == 'g' ? rgba[i + 1] : *c == 'b' ? rgba[i + 2] : rgba[i + 3]);
    return out;
}

Bytes rows_joined(const Seen &s)
{
    Bytes all;
    for (const Bytes &r : s.rows)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

TEST(PngDecode, RowsOfEveryColourTypeInBothModes)
{
    Bytes rgba16;
    for (uint8_t v : kRgba)
        rgba16.insert(rgba16.end(), {v, 0x80});
    Bytes grey = channels_of(kRgba, "r"), grey_rgb = channels_of(kRgba, "rrr");
    Bytes ga = channels_of(kRgba, "ra"), ga_rgba = channels_of(kRgba, "rrra");
    // 1-bit grey, 3 pixels a row packed from the top bit: 1 0 1 / 0 1 1.
    Bytes grey1 = {0xA0, 0x60};
    // Transparency chunks: palette entries 255 and 128 half and fully
    // transparent; the RGB colour (9, 9, 9) and grey level 0 transparent.
    Bytes pal_rgba, rgb_keyed, grey_keyed;
    for (size_t i = 0; i < kRgba.size(); i += 4) {
        uint8_t v = kRgba[i];
        pal_rgba.insert(pal_rgba.end(), {v, v, v, uint8_t(v == 255 ? 128 : v == 128 ? 0 : 255)});
        rgb_keyed.insert(rgb_keyed.end(), {kRgba[i], kRgba[i + 1], kRgba[i + 2], uint8_t(v == 9 ? 0 : 255)});
        grey_keyed.insert(grey_keyed.end(), {v, v, v, uint8_t(v == 0 ? 0 : 255)});
    }
    Bytes pal_trns(256, 255);
    pal_trns[255] = 128;
    pal_trns[128] = 0;
    const struct {
        const char *what;
        Bytes file;
        unsigned channels_plain, channels_osd; // 0: refused
        Bytes want;                            // the rows, whichever mode takes it
    } cases[] = {
        {"RGBA", make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba), 4, 4, kRgba},
        {"RGBA, 16 bits", make_png(3, 2, PNG_COLOR_TYPE_RGBA, 16, rgba16), 4, 4, kRgba},
        {"RGB", make_png(3, 2, PNG_COLOR_TYPE_RGB, 8, channels_of(kRgba, "rgb")), 3, 3, channels_of(kRgba, "rgb")},
        {"grey with alpha", make_png(3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga), 4, 4, ga_rgba},
        {"grey", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 8, grey), 0, 3, grey_rgb},
        {"grey, 1 bit", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 1, grey1), 0, 3,
         {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255}},
        {"palette", make_png(3, 2, PNG_COLOR_TYPE_PALETTE, 8, grey), 0, 3, grey_rgb},
        {"palette with transparency", make_png(3, 2, PNG_COLOR_TYPE_PALETTE, 8, grey, false, pal_trns), 0, 4,
         pal_rgba},
        {"grey with a transparent level", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 8, grey, false, {0}), 0, 4,
         grey_keyed},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.what;
        for (unsigned flags : {0u, kOsd}) {
            unsigned channels = flags ? c.channels_osd : c.channels_plain;
            Seen s;
            EXPECT_EQ(decode(c.file, flags, &s), channels ? 0 : -1) << c.what << " flags " << flags;
            if (!channels) {
                EXPECT_EQ(s.begins, 0) << c.what;
                continue;
            }
            EXPECT_EQ(s.info.width, 3u);
            EXPECT_EQ(s.info.height, 2u);
            EXPECT_EQ(s.info.channels, channels) << c.what;
            EXPECT_TRUE(s.in_order) << c.what;
            EXPECT_EQ(rows_joined(s), c.want) << c.what << " flags " << flags;
        }
    }
    // An RGB colour key is the display's alone; the overlay keeps RGB.
    Bytes keyed = make_png(3, 2, PNG_COLOR_TYPE_RGB, 8, channels_of(kRgba, "rgb"), false, {9, 9, 9});
    Seen plain, osd;
    ASSERT_EQ(decode(keyed, 0, &plain), 0);
    EXPECT_EQ(rows_joined(plain), channels_of(kRgba, "rgb"));
    ASSERT_EQ(decode(keyed, kOsd, &osd), 0);
    EXPECT_EQ(rows_joined(osd), rgb_keyed);
}

TEST(PngDecode, InterlacedImagesOnlyWhenAskedAndThenWhole)
{
    // 13 x 11: every one of the seven passes has pixels.
    Bytes px;
    for (int i = 0; i < 13 * 11; i++)
        px.insert(px.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3)});
    Bytes flat = make_png(13, 11, PNG_COLOR_TYPE_RGBA, 8, px);
    Bytes adam7 = make_png(13, 11, PNG_COLOR_TYPE_RGBA, 8, px, true);
    Seen s, t;
    EXPECT_EQ(decode(adam7, PNG_DECODE_ANY_COLOUR, &s), -1);
    EXPECT_EQ(s.begins, 0);
    ASSERT_EQ(decode(adam7, PNG_DECODE_INTERLACED, &s), 0);
    ASSERT_EQ(decode(flat, 0, &t), 0);
    EXPECT_EQ(rows_joined(s), px);
    EXPECT_EQ(rows_joined(t), px);
    EXPECT_TRUE(s.in_order);
}

// A PNG whose header says width x height (its CRC made good), with the
// pixels of a 1 x 1 image behind it.
Bytes with_header(uint32_t width, uint32_t height)
{
    Bytes png = make_png(1, 1, PNG_COLOR_TYPE_RGBA, 8, Bytes(4, 9));
    for (int i = 0; i < 4; i++) {
        png[16 + i] = (uint8_t)(width >> (24 - 8 * i));
        png[20 + i] = (uint8_t)(height >> (24 - 8 * i));
    }
    uLong crc = crc32(0, png.data() + 12, 17);
    for (int i = 0; i < 4; i++)
        png[29 + i] = (uint8_t)(crc >> (24 - 8 * i));
    return png;
}

TEST(PngDecode, SidesAreCheckedBeforeTheSinkHearsOfTheImage)
{
    const struct {
        uint32_t width, height;
    } refused[] = {{65, 1}, {1, 65}, {0, 1}, {1, 0}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000u, 1}, {0xFFFFFFFFu, 5}};
    for (const auto &c : refused) {
        Seen s;
        EXPECT_EQ(decode(with_header(c.width, c.height), kOsd, &s, 64), -1) << c.width << "x" << c.height;
        EXPECT_EQ(s.begins, 0) << c.width << "x" << c.height;
    }
    // At the limit the sink hears of it; the pixels are not there.
    Seen s;
    EXPECT_EQ(decode(with_header(64, 64), kOsd, &s, 64), -1);
    EXPECT_EQ(s.begins, 1);
    EXPECT_TRUE(s.rows.empty());
}

TEST(PngDecode, EveryCutAndEveryFlippedByteIsRefusedOrDecodedWhole)
{
    Bytes px;
    for (int i = 0; i < 7 * 5 * 4; i++)
        px.push_back(uint8_t(i * 37));
    for (bool interlaced : {false, true}) {
        Bytes good = make_png(7, 5, PNG_COLOR_TYPE_RGBA, 8, px, interlaced);
        for (size_t cut = 0; cut < good.size(); cut++) {
            Seen s;
            int rc = decode(Bytes(good.begin(), good.begin() + cut), kOsd, &s);
            EXPECT_TRUE(rc == -1 || (rows_joined(s) == px && s.in_order)) << "cut at " << cut;
        }
        for (size_t at = 0; at < good.size(); at++) {
            Bytes bad = good;
            bad[at] ^= 0x5A;
            Seen s;
            int rc = decode(bad, kOsd, &s);
            EXPECT_TRUE(rc == -1 || (s.rows.size() == s.info.height && s.in_order)) << "byte " << at;
            EXPECT_LE(s.begins, 1);
        }
    }
    Seen s;
    EXPECT_EQ(decode({}, kOsd, &s), -1);
}

TEST(PngDecode, TheSinkMayStopTheDecode)
{
    Bytes file = make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8, kRgba);
    Seen at_begin, at_row;
    at_begin.stop_at_begin = true;
    EXPECT_EQ(decode(file, 0, &at_begin), -1);
    EXPECT_TRUE(at_begin.rows.empty());
    at_row.stop_at_row = 0;
    EXPECT_EQ(decode(file, 0, &at_row), -1);
    EXPECT_EQ(at_row.rows.size(), 1u);
}

} // namespace
