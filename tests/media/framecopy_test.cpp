// Frame copies between media buffers: pictures land exactly at the
// destination's offset (both planes of NV12), nothing outside the rectangle
// changes, bad geometry is refused before a byte moves, and a line repeated
// down a frame really repeats instead of shifting the frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/framecopy2.h"
#include "platform/dmai.h"

namespace {

struct Picture {
    Buffer_Handle h = nullptr;
    Picture(ColorSpace_Type cs, Int32 w, Int32 hgt, Int32 ll, Int32 size = 0)
    {
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = cs;
        a.dim = BufferGfx_Dimensions{0, 0, w, hgt, ll};
        if (size == 0)
            size = BufferGfx_calcSize(cs, ll, hgt);
        h = Buffer_create(size, reinterpret_cast<Buffer_Attrs *>(&a));
    }
    ~Picture() { Buffer_delete(h); }
    uint8_t *p() { return reinterpret_cast<uint8_t *>(Buffer_getUserPtr(h)); }
    void dims(Int32 x, Int32 y, Int32 w, Int32 hgt, Int32 ll)
    {
        BufferGfx_Dimensions d{x, y, w, hgt, ll};
        ASSERT_EQ(BufferGfx_setDimensions(h, &d), Dmai_EOK);
    }
};

class FramecopyTest : public ::testing::Test {
protected:
    void SetUp() override { fc = Framecopy_create(&attrs); }
    void TearDown() override { Framecopy_delete(fc); }
    Framecopy_Attrs attrs{1, 0};
    Framecopy_Handle fc = nullptr;
};

// An NV12 picture copied into a larger one at (16, 48): every luma and chroma
// byte is where it belongs and the border keeps its old content.
TEST_F(FramecopyTest, Nv12IntoOffsetKeepsBothPlanesInPlace)
{
    const Int32 sw = 64, sh = 32, sll = 64, dw = 128, dh = 96, dll = 160;
    Picture src(ColorSpace_YUV420PSEMI, sw, sh, sll);
    Picture dst(ColorSpace_YUV420PSEMI, dw, dh, dll);
    ASSERT_NE(src.h, nullptr);
    ASSERT_NE(dst.h, nullptr);
    for (Int32 i = 0; i < sll * sh * 3 / 2; i++)
        src.p()[i] = (uint8_t)(i * 7 + 1);
    memset(dst.p(), 0xEE, (size_t)Buffer_getSize(dst.h));
    dst.dims(16, 48, sw, sh, dll);
    ASSERT_EQ(Framecopy_accel_execute2(fc, src.h, dst.h), 0);
    EXPECT_EQ(Buffer_getNumBytesUsed(dst.h), sw * sh * 3 / 2);

    for (Int32 y = 0; y < dh; y++)
        for (Int32 x = 0; x < dll; x++) {
            bool in = y >= 48 && y < 48 + sh && x >= 16 && x < 16 + sw;
            uint8_t want = in ? src.p()[(y - 48) * sll + (x - 16)] : 0xEE;
            ASSERT_EQ(dst.p()[y * dll + x], want) << "luma " << x << "," << y;
        }
    // The destination's chroma follows its first 48 + 32 luma lines.
    const uint8_t *sc = src.p() + sh * sll, *dc = dst.p() + (48 + sh) * dll;
    for (Int32 y = 0; y < 48; y++)
        for (Int32 x = 0; x < dll; x++) {
            bool in = y >= 24 && y < 24 + sh / 2 && x >= 16 && x < 16 + sw;
            uint8_t want = in ? sc[(y - 24) * sll + (x - 16)] : 0xEE;
            ASSERT_EQ(dc[y * dll + x], want) << "chroma " << x << "," << y;
        }
}

TEST_F(FramecopyTest, UyvyWholePicture)
{
    Picture src(ColorSpace_UYVY, 720, 480, 1440);
    Picture dst(ColorSpace_UYVY, 720, 480, 1440);
    for (Int32 i = 0; i < 1440 * 480; i++)
        src.p()[i] = (uint8_t)(i ^ (i >> 11));
    ASSERT_EQ(Framecopy_accel_execute2(fc, src.h, dst.h), 0);
    EXPECT_EQ(memcmp(src.p(), dst.p(), 1440 * 480), 0);
    EXPECT_EQ(Buffer_getNumBytesUsed(dst.h), 720 * 480 * 2);
}

// Geometry the copy must refuse, leaving the destination untouched.
TEST_F(FramecopyTest, RefusesBadGeometry)
{
    struct Row {
        const char *what;
        ColorSpace_Type scs, dcs;
        BufferGfx_Dimensions sd, dd;
    } rows[] = {
        {"colour spaces differ", ColorSpace_UYVY, ColorSpace_YUV420PSEMI,
         {0, 0, 64, 32, 128}, {0, 0, 64, 32, 64}},
        {"odd destination row of NV12", ColorSpace_YUV420PSEMI, ColorSpace_YUV420PSEMI,
         {0, 0, 32, 16, 64}, {0, 3, 64, 32, 64}},
        {"wider than the destination's rectangle", ColorSpace_UYVY, ColorSpace_UYVY,
         {0, 0, 64, 16, 128}, {8, 0, 56, 32, 128}},
        {"taller than the destination's rectangle", ColorSpace_UYVY, ColorSpace_UYVY,
         {0, 0, 64, 32, 128}, {0, 1, 64, 31, 128}},
        {"odd column of NV12 (splits a chroma pair)", ColorSpace_YUV420PSEMI,
         ColorSpace_YUV420PSEMI, {0, 0, 32, 16, 64}, {1, 0, 40, 32, 64}},
        {"unsupported colour space", ColorSpace_RGB565, ColorSpace_RGB565,
         {0, 0, 16, 16, 32}, {0, 0, 16, 16, 32}},
    };
    for (const Row &r : rows) {
        Picture src(r.scs, 64, 32, 256, 256 * 64);
        Picture dst(r.dcs, 64, 32, 256, 256 * 64);
        ASSERT_EQ(BufferGfx_setDimensions(src.h, &r.sd), Dmai_EOK) << r.what;
        ASSERT_EQ(BufferGfx_setDimensions(dst.h, &r.dd), Dmai_EOK) << r.what;
        memset(src.p(), 0x11, 256 * 64);
        memset(dst.p(), 0xEE, 256 * 64);
        EXPECT_EQ(Framecopy_accel_execute2(fc, src.h, dst.h), -1) << r.what;
        for (int i = 0; i < 256 * 64; i++)
            ASSERT_EQ(dst.p()[i], 0xEE) << r.what << " byte " << i;
    }
    Picture ok(ColorSpace_UYVY, 16, 16, 32);
    EXPECT_EQ(Framecopy_accel_execute2(nullptr, ok.h, ok.h), -1);
    EXPECT_EQ(Framecopy_accel_execute2(fc, nullptr, ok.h), -1);
}

// Moves inside one buffer keep their content whole in both directions.
TEST_F(FramecopyTest, OverlappingMovesAreSafe)
{
    const int ll = 16, lines = 8;
    for (int shift : {1, -1, 3}) {
        std::vector<uint8_t> buf(ll * (lines + 6));
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = (uint8_t)(i / ll + 1); // line k holds k + 1
        std::vector<uint8_t> before = buf;
        BufferGfx_Dimensions d{0, 0, 12, lines, ll};
        uint8_t *src = buf.data() + 2 * ll, *dst = src + shift * ll;
        ASSERT_EQ(Framecopy_memcpy(fc, &d, src, dst), 0);
        for (int k = 0; k < lines; k++)
            for (int x = 0; x < 12; x++)
                ASSERT_EQ(dst[k * ll + x], before[(2 + k) * ll + x]) << "shift " << shift;
    }
    BufferGfx_Dimensions bad{0, 0, 32, 4, 16};
    uint8_t b[128];
    EXPECT_EQ(Framecopy_memcpy(fc, &bad, b, b + 64), -1);
}

// A pattern line repeated down the frame: every line equals the first.  (A
// move of the frame by one line, which the overlapping copy does, would
// shift the frame and leave the old lines below.)
TEST_F(FramecopyTest, RepeatLineFillsTheFrame)
{
    const int ll = 1440, lines = 480, width = 1440;
    std::vector<uint8_t> frame(ll * lines, 0x55);
    for (int x = 0; x < width; x++)
        frame[x] = (uint8_t)(x * 3);
    BufferGfx_Dimensions d{0, 0, width, lines, ll};
    ASSERT_EQ(Framecopy_repeat_line(fc, &d, frame.data()), 0);
    for (int y = 1; y < lines; y++)
        ASSERT_EQ(memcmp(frame.data() + y * ll, frame.data(), width), 0) << "line " << y;

    BufferGfx_Dimensions bad{0, 0, 0, 4, 16};
    EXPECT_EQ(Framecopy_repeat_line(fc, &bad, frame.data()), -1);
}

} // namespace
