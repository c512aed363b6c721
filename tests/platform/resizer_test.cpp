// The resizer output: exact copies at the same size, mirrors by the flip
// bits, flat colours kept through scaling to NV12, and wrong geometry or
// short buffers refused without a byte written.
#include <gtest/gtest.h>

#include <vector>

#include "platform/resizer.h"

namespace {

// A UYVY picture whose luma encodes its position.
std::vector<uint8_t> gradient(int w, int h, int ll)
{
    // Bytes between 2*w and ll on each line stay zero. Luma is 16 + (3x + 5y) mod 200, so x = 1, y
    // = 1 gives 24.
    std::vector<uint8_t> p((size_t)ll * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            p[(size_t)y * ll + 2 * x + 1] = (uint8_t)(16 + (x * 3 + y * 5) % 200);
            // Chroma sits at the even bytes and changes every second pixel.
            p[(size_t)y * ll + 2 * x] = (uint8_t)(64 + (x / 2) % 128); // U (even x) or V (odd x)
        }
    return p;
}

uint8_t luma(const std::vector<uint8_t> &p, int ll, int x, int y)
{
    // In UYVY each pixel takes two bytes, and its luma is the second.
    return p[(size_t)y * ll + 2 * x + 1];
}

TEST(Resizer, SameSizeCopiesAndMirrors)
{
    // The input line is 160 bytes but the output line is 128 = 2*64, so the copy has to honour
    // both strides.
    const int w = 64, h = 16, ll = 160;
    std::vector<uint8_t> in = gradient(w, h, ll);
    Resizer_Handle r = Resizer_create();
    for (int flip = 0; flip < 4; flip++) {
        // The configuration fields, in order, are: input width, height and line; output width,
        // height and line; colour space; interpolation flag; flip bits.
        ResizerConfig c{w, h, ll, w, h, 128, ColorSpace_UYVY, 0, flip};
        ASSERT_EQ(Resizer_config(r, &c), 0);
        std::vector<uint8_t> out(128 * h);
        ASSERT_EQ(Resizer_execute(r, in.data(), in.size(), out.data(), out.size()), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Bit 0 mirrors across, bit 1 mirrors down: with flip 1, x = 0 reads source x =
                // 63.
                int sx = flip & 1 ? w - 1 - x : x, sy = flip & 2 ? h - 1 - y : y;
                ASSERT_EQ(out[(size_t)y * 128 + 2 * x + 1], luma(in, ll, sx, sy))
                    << "flip " << flip << " at " << x << "," << y;
            }
    }
    Resizer_delete(r);
}

TEST(Resizer, ScalesFlatColourToNv12AndGrey)
{
    const int w = 720, h = 480, ll = 1440;
    std::vector<uint8_t> in((size_t)ll * h);
    // Every 4-byte group repeats U 90, Y 120, V 200, Y 120, so the picture is one flat colour.
    for (size_t i = 0; i < in.size(); i += 4) {
        in[i] = 90;      // U
        in[i + 1] = 120; // Y
        in[i + 2] = 200; // V
        in[i + 3] = 120; // Y
    }
    struct {
        ColorSpace_Type cs;
        int ow, oh, oll, interpolate;
    } rows[] = {
        {ColorSpace_YUV420PSEMI, 352, 240, 352, 1},
        {ColorSpace_YUV420PSEMI, 720, 480, 736, 0},
        {ColorSpace_GRAY, 176, 120, 192, 1},
    };
    // The three rows are a scaled NV12 picture with interpolation, a same-size NV12 picture with a
    // padded 736-byte line and no interpolation, and a scaled grey picture.
    for (const auto &row : rows) {
        Resizer_Handle r = Resizer_create();
        ResizerConfig c{w, h, ll, row.ow, row.oh, row.oll, row.cs, row.interpolate, 0};
        ASSERT_EQ(Resizer_config(r, &c), 0);
        std::vector<uint8_t> out(Resizer_outputSize(&c));
        ASSERT_EQ(Resizer_execute(r, in.data(), in.size(), out.data(), out.size()), 0);
        // Only the first ow bytes of each line are checked, so padding is ignored, and the
        // tolerance of 1 allows for rounding.
        for (int y = 0; y < row.oh; y++)
            for (int x = 0; x < row.ow; x++)
                ASSERT_NEAR(out[(size_t)y * row.oll + x], 120, 1) << x << "," << y;
        if (row.cs == ColorSpace_YUV420PSEMI) {
            // The NV12 chroma plane starts after oll*oh luma bytes and holds oh/2 rows of U,V
            // pairs.
            const uint8_t *uv = out.data() + (size_t)row.oll * row.oh;
            for (int y = 0; y < row.oh / 2; y++)
                for (int x = 0; x < row.ow; x += 2) {
                    ASSERT_NEAR(uv[(size_t)y * row.oll + x], 90, 1);
                    ASSERT_NEAR(uv[(size_t)y * row.oll + x + 1], 200, 1);
                }
        }
        Resizer_delete(r);
    }
}

TEST(Resizer, RefusesBadGeometryAndShortBuffers)
{
    Resizer_Handle r = Resizer_create();
    struct {
        const char *what;
        ResizerConfig c;
    } bad[] = {
        {"odd output width", {720, 480, 1440, 351, 240, 352, ColorSpace_YUV420PSEMI, 1, 0}},
        {"odd NV12 height", {720, 480, 1440, 352, 241, 352, ColorSpace_YUV420PSEMI, 1, 0}},
        {"output line too short", {720, 480, 1440, 352, 240, 600, ColorSpace_UYVY, 1, 0}},
        {"input line too short", {720, 480, 1000, 352, 240, 352, ColorSpace_YUV420PSEMI, 1, 0}},
        {"unsupported output", {720, 480, 1440, 352, 240, 1408, ColorSpace_RGB888, 1, 0}},
    };
    // The refused cases are: width 351 is odd, height 241 is odd for NV12, a 600-byte line is
    // shorter than the 704 bytes UYVY needs, a 1000-byte input line is shorter than 2*720, and
    // RGB888 is not an output.
    for (const auto &b : bad)
        EXPECT_EQ(Resizer_config(r, &b.c), -1) << b.what;
    // 352*240*3/2 = 126720 bytes of NV12 plus 64 spare, all filled with 0xA5 so any write can be
    // seen.
    std::vector<uint8_t> in(1440 * 480), out(352 * 240 * 3 / 2 + 64, 0xA5);
    // None of the bad configurations was accepted, so the resizer is still unconfigured.
    EXPECT_EQ(Resizer_execute(r, in.data(), in.size(), out.data(), out.size()), -1) << "unconfigured";
    ResizerConfig c{720, 480, 1440, 352, 240, 352, ColorSpace_YUV420PSEMI, 1, 0};
    ASSERT_EQ(Resizer_config(r, &c), 0);
    EXPECT_EQ(Resizer_execute(r, in.data(), in.size() - 1, out.data(), out.size()), -1);
    // An output one byte short of the 126720 bytes needed is refused, just like the input one byte
    // short.
    EXPECT_EQ(Resizer_execute(r, in.data(), in.size(), out.data(), 352 * 240 * 3 / 2 - 1), -1);
    // The refused calls left every byte as it was.
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xA5);
    Resizer_delete(r);
}

} // namespace
