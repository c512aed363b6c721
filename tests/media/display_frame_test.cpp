// What the display draws with: where a picture goes (centred, clipped,
// even), the plane copies into a display buffer with black around the
// picture, black fills and cleared text boxes, the colour bars, and the
// pacing arithmetic against the sound clock across the counter's wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "media/display.h"

namespace {

Buffer_Handle picture(ColorSpace_Type cs, int w, int h, int ll, int size = 0)
{
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = cs;
    a.dim = BufferGfx_Dimensions{0, 0, w, h, ll};
    int need = cs == ColorSpace_UYVY ? ll * h : ll * h * 3 / 2;
    return Buffer_create(size ? size : need, reinterpret_cast<Buffer_Attrs *>(&a));
}

TEST(DisplayFrame, PlacementIsCentredClippedAndEven)
{
    struct Case {
        int dw, dh, pw, ph;
        DisplayPlacement want;
    } cases[] = {
        {720, 480, 720, 480, {0, 0, 0, 0, 720, 480}},
        {720, 480, 352, 240, {0, 0, 184, 120, 352, 240}},
        {720, 480, 720, 576, {0, 48, 0, 0, 720, 480}},      // PAL on NTSC: the middle
        {720, 576, 720, 480, {0, 0, 0, 48, 720, 480}},
        {720, 480, 1280, 720, {280, 120, 0, 0, 720, 480}},
        {720, 480, 351, 239, {0, 0, 184, 120, 350, 238}},   // odd sizes: even everywhere
        {720, 480, 722, 482, {0, 0, 0, 0, 720, 480}},
        {720, 480, 726, 486, {2, 2, 0, 0, 720, 480}},
        {720, 480, 0, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        DisplayPlacement p;
        display_place(c.dw, c.dh, c.pw, c.ph, &p);
        SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph));
        EXPECT_EQ(p.srcX, c.want.srcX);
        EXPECT_EQ(p.srcY, c.want.srcY);
        EXPECT_EQ(p.dstX, c.want.dstX);
        EXPECT_EQ(p.dstY, c.want.dstY);
        EXPECT_EQ(p.width, c.want.width);
        EXPECT_EQ(p.height, c.want.height);
        for (int v : {p.srcX, p.srcY, p.dstX, p.dstY, p.width, p.height}) {
            EXPECT_GE(v, 0);
            EXPECT_EQ(v % 2, 0);
        }
    }
}

TEST(DisplayFrame, Nv12CopyLandsInBothPlanesWithBlackAround)
{
    // A 720 x 576 picture (pitch 768) onto a 720 x 480 display (pitch 736):
    // rows 48.. of the picture, and chroma rows 24.. of its chroma plane.
    Buffer_Handle pic = picture(ColorSpace_YUV420PSEMI, 720, 576, 768);
    uint8_t *p = (uint8_t *)Buffer_getUserPtr(pic);
    for (int y = 0; y < 576; y++)
        memset(p + y * 768, y & 0xFF, 768);
    for (int y = 0; y < 288; y++)
        memset(p + 576 * 768 + y * 768, 0x40 + (y & 0x3F), 768);
    Buffer_Handle disp = picture(ColorSpace_YUV420PSEMI, 720, 480, 736);
    ASSERT_EQ(Frame_blackFill(nullptr, disp), 0);
    DisplayPlacement place;
    display_place(720, 480, 720, 576, &place);
    ASSERT_EQ(display_copy_picture(pic, disp, &place), 0);
    const uint8_t *d = (const uint8_t *)Buffer_getUserPtr(disp);
    for (int y : {0, 100, 479})
        EXPECT_EQ(d[y * 736 + 360], (uint8_t)(y + 48)) << y;
    for (int y : {0, 100, 239})
        EXPECT_EQ(d[480 * 736 + y * 736 + 360], 0x40 + ((y + 24) & 0x3F)) << y;
    EXPECT_EQ(d[100 * 736 + 725], 0) << "the padding beyond the width stays black";

    // A small UYVY picture is centred; black around it.
    Buffer_Handle small = picture(ColorSpace_UYVY, 100, 50, 224);
    memset(Buffer_getUserPtr(small), 0xC0, 224 * 50);
    Buffer_Handle ud = picture(ColorSpace_UYVY, 720, 480, 1440);
    ASSERT_EQ(Frame_blackFill(nullptr, ud), 0);
    display_place(720, 480, 100, 50, &place);
    ASSERT_EQ(display_copy_picture(small, ud, &place), 0);
    const uint8_t *u = (const uint8_t *)Buffer_getUserPtr(ud);
    EXPECT_EQ(u[240 * 1440 + 360 * 2], 0xC0);
    EXPECT_EQ(u[240 * 1440 + 300 * 2 + 1], 0x00) << "black luma left of it";
    EXPECT_EQ(u[240 * 1440 + 300 * 2], 0x80) << "neutral chroma";

    // Refusals: colour spaces differ, a rectangle leaving a buffer.
    EXPECT_EQ(display_copy_picture(pic, ud, &place), -1);
    DisplayPlacement out = {0, 0, 700, 0, 100, 50};
    EXPECT_EQ(display_copy_picture(small, ud, &out), -1);
    DisplayPlacement deep = {0, 40, 0, 0, 100, 50};
    EXPECT_EQ(display_copy_picture(small, ud, &deep), -1);
    Buffer_Handle shortbuf = picture(ColorSpace_YUV420PSEMI, 720, 480, 736, 736 * 480);
    display_place(720, 480, 720, 576, &place);
    EXPECT_EQ(display_copy_picture(pic, shortbuf, &place), -1) << "no room for its chroma";
    for (Buffer_Handle b : {pic, disp, small, ud, shortbuf})
        Buffer_delete(b);
}

TEST(DisplayFrame, ClearedBoxesBarsAndWhite)
{
    Buffer_Handle b = picture(ColorSpace_UYVY, 720, 480, 1440);
    memset(Buffer_getUserPtr(b), 0xAA, 1440 * 480);
    display_clear_rect(b, 101, 11, 20, 5); // odd corner: widened to whole pairs
    const uint8_t *p = (const uint8_t *)Buffer_getUserPtr(b);
    EXPECT_EQ(p[11 * 1440 + 100 * 2 + 1], 0x00);
    EXPECT_EQ(p[15 * 1440 + 120 * 2 + 1], 0x00);
    EXPECT_EQ(p[17 * 1440 + 110 * 2 + 1], 0xAA);
    display_clear_rect(b, -50, -50, 10000, 10000); // clipped, never outside
    EXPECT_EQ(p[479 * 1440 + 719 * 2 + 1], 0x00);

    Framecopy_Handle fc = Framecopy_create(&Framecopy_Attrs_DEFAULT);
    Buffer_Handle pat = picture(ColorSpace_UYVY, 720, 576, 1440, 884736);
    const uint8_t luma[8] = {0xea, 0xa7, 0x8a, 0x79, 0x60, 0x4f, 0x32, 0x22};
    for (int std : {DISPLAY_STD_NTSC, DISPLAY_STD_PAL}) {
        ASSERT_EQ(display_make_pattern(fc, pat, std, false), 0);
        BufferGfx_Dimensions d{};
        BufferGfx_getDimensions(pat, &d);
        EXPECT_EQ(d.height, display_std_height(std));
        const uint8_t *q = (const uint8_t *)Buffer_getUserPtr(pat);
        for (int i = 0; i < 8; i++)
            for (int y : {0, d.height - 1})
                EXPECT_EQ(q[y * 1440 + (45 + 90 * i) * 2 + 1], luma[i]) << "bar " << i << " line " << y;
    }
    ASSERT_EQ(display_make_pattern(fc, pat, DISPLAY_STD_NTSC, true), 0);
    EXPECT_EQ(((const uint8_t *)Buffer_getUserPtr(pat))[479 * 1440 + 719 * 2 + 1], 0xFF);
    Framecopy_delete(fc);
    Buffer_delete(pat);
    Buffer_delete(b);
}

TEST(DisplayFrame, PacingFollowsTheSoundClockAcrossTheWrap)
{
    struct Case {
        uint32_t ts, now, offset;
        int32_t want;
    } cases[] = {
        {93003, 1000000, 1000000 - 90000, 0},          // due now
        {183003, 1000000, 1000000 - 90000, 90000},     // a second ahead
        {3003, 1000000, 1000000 - 90000, -89999},      // a second late (end-around carry)
        // Sound heard at media time 0xFFFFFF00, the picture just past the wrap.
        {0x00000100u + 3003, 0x10u, 0x10u - 0xFFFFFF00u, 0x200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(display_pace_ticks(c.ts, 3003, c.now, c.offset), c.want) << c.ts;
    EXPECT_EQ(display_std_period(DISPLAY_STD_NTSC), 3003u);
    EXPECT_EQ(display_std_period(DISPLAY_STD_PAL), 3600u);
    EXPECT_STREQ(display_std_name(9), "720P_60");
    EXPECT_STREQ(display_std_name(99), "other");
}

} // namespace
