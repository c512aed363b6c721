// Run-length images: the writer's run forms and pixel values, and the
// blitters' values, clipping and hostile payloads (frames sized exactly).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "video_overlay/overlay_internal.h"

namespace {

// Encodes a width by height RGBA picture one row at a time and returns the finished payload. The
// canvas type must be set before rle_init. pixels must hold width*height*4 bytes, because row r is
// read from offset r*width*4. The EXPECTs report a failed step without stopping the encode.
std::vector<uint8_t> encode_rgba(uint32_t type, uint32_t width, uint32_t height,
                                 const std::vector<uint8_t> &pixels)
{
    RleCanvas c;
    c.type = type;
    EXPECT_EQ(rle_init(&c, width, height), 0);
    for (uint32_t r = 0; r < height; r++)
        EXPECT_EQ(rle_encode_rgba_row(&c, &pixels[(size_t)r * width * 4]), 0);
    EXPECT_EQ(rle_finish(&c), 0);
    return c.buffer;
}

// Builds n copies of one RGBA pixel, so the result is 4n bytes.
std::vector<uint8_t> solid(uint32_t n, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; i++)
        v.insert(v.end(), {r, g, b, a});
    return v;
}

TEST(OverlayRle, RunForms)
{
    // The tables show each run's value in the high nibble and its count in the low nibble, so 0xff
    // is 15 pixels of value 15. A low nibble of 0 marks the long form, whose next byte b gives
    // 16+b pixels: 16 becomes 0x00 and 271 becomes 0xff. 272 needs one long run of 271 plus the
    // short run 0xf1.
    struct Row { uint32_t n; std::vector<uint8_t> code; } rows[] = {
        {15, {0xff}},
        {16, {0xf0, 0x00}},
        {271, {0xf0, 0xff}},
        {272, {0xf0, 0xff, 0xf1}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(encode_rgba(OVERLAY_LAYER_RLE, r.n, 1, solid(r.n, 255, 255, 255, 255)), r.code)
            << r.n << " pixels";
}

TEST(OverlayRle, PixelValues)
{
    struct Row { uint8_t r, g, b, a; uint8_t rle, rlea; } rows[] = {
        {255, 255, 255, 255, 0xf0, 0xf0},
        {0, 0, 0, 255, 0x70, 0x10},
        {0, 0, 0, 0, 0x00, 0x00},
        {255, 255, 255, 16, 0x80 | 0x70, 0x00},   // nearly transparent
        {128, 128, 128, 255, 0xb0, 0x70},
        {10, 10, 10, 64, 0x20, 0x10},             // dark: alpha as shadow level
    };
    for (const Row &r : rows) {
        // Each image is a single pixel, so the expected code is the value nibble with a count of
        // 1.
        EXPECT_EQ(encode_rgba(OVERLAY_LAYER_RLE, 1, 1, solid(1, r.r, r.g, r.b, r.a))[0], r.rle | 1);
        auto rlea = encode_rgba(OVERLAY_LAYER_RLEA, 1, 1, solid(1, r.r, r.g, r.b, r.a));
        EXPECT_EQ(rlea[0], r.rlea | 1) << int(r.r) << " alpha " << int(r.a);
    }
}

TEST(OverlayRle, OnlyTransparentRunsCrossRows)
{
    // Two rows of 3: opaque white, then transparent; runs do not merge
    // across the first row's end, transparent ones do.
    std::vector<uint8_t> px = solid(3, 255, 255, 255, 255);
    auto t = solid(3, 0, 0, 0, 0);
    px.insert(px.end(), t.begin(), t.end());
    px.insert(px.end(), t.begin(), t.end());
    // 0xf3 is the first row's three white pixels. 0x06 is one transparent run of six that covers
    // both remaining rows.
    EXPECT_EQ(encode_rgba(OVERLAY_LAYER_RLEA, 3, 3, px), (std::vector<uint8_t>{0xf3, 0x06}));
    RleCanvas c;
    // rle_init refuses both a zero width and a width of 5000.
    EXPECT_EQ(rle_init(&c, 0, 5), -1);
    EXPECT_EQ(rle_init(&c, 5000, 5), -1);
}

struct Frame {
    std::vector<uint8_t> bytes;
    OverlayFrame f;
    Frame(uint32_t layout, uint32_t width, uint32_t height, uint8_t fill)
    {
        // The buffer holds exactly line*height bytes, so any write past the frame lands outside
        // the vector.
        uint32_t line = width * overlay_layout_bytes(layout);
        bytes.assign((size_t)line * height, fill);
        f = OverlayFrame{bytes.data(), line, height, layout};
    }
};

OverlayLayer layer_of(std::vector<uint8_t> code, int x, int y, uint32_t w, uint32_t h, uint32_t type,
                      uint32_t z = 8)
{
    // At least one byte is allocated, so an empty code still gets a buffer. The memcpy then copies
    // nothing.
    auto bytes = std::make_unique<uint8_t[]>(code.size() ? code.size() : 1);
    std::memcpy(bytes.get(), code.data(), code.size());
    OverlayLayer l{};
    l.data = OverlayPayload(std::move(bytes));
    l.length = (uint32_t)code.size();
    l.x = x;
    l.y = y;
    l.width = w;
    l.height = h;
    l.z = z;
    l.type = l.payload_type = type;
    return l;
}

TEST(OverlayBlit, RleValuesOnLumaAndRgb)
{
    // One pixel of each value 1..15 over luma 200 / colour 200.
    std::vector<uint8_t> code;
    for (int v = 1; v < 16; v++)
        code.push_back((uint8_t)(v << 4 | 1));
    Frame y(OVERLAY_LAYOUT_GRAY, 15, 1, 200), rgb(OVERLAY_LAYOUT_RGB24, 15, 1, 200);
    overlay_blit_layer(y.f, layer_of(code, 0, 0, 15, 1, OVERLAY_LAYER_RLE));
    overlay_blit_layer(rgb.f, layer_of(code, 0, 0, 15, 1, OVERLAY_LAYER_RLE));
    // Over a background of 200, values 1 to 6 come out 25v lower. Values 7 to 15 climb in equal
    // steps, from 16 on luma and from 0 on colour.
    const int luma[15] = {175, 150, 125, 100, 75, 50, 16, 43, 71, 99, 127, 155, 183, 211, 239};
    const int colour[15] = {175, 150, 125, 100, 75, 50, 0, 31, 63, 95, 127, 159, 191, 223, 255};
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(y.bytes[i], luma[i]) << "value " << i + 1;
        // Byte 3i+1 is the middle channel of pixel i.
        EXPECT_EQ(rgb.bytes[3 * i + 1], colour[i]) << "value " << i + 1;
    }
    Frame w(OVERLAY_LAYOUT_RGB565, 2, 1, 0xff);
    overlay_blit_layer(w.f, layer_of({0x41, 0xf1}, 0, 0, 2, 1, OVERLAY_LAYER_RLE));
    uint16_t p[2];
    std::memcpy(p, w.bytes.data(), 4);
    // Masking with 0xf7de clears the low bit of each 565 field, so the shift halves every channel.
    // Value 4 over white gives half white.
    EXPECT_EQ(p[0], (0xffff & 0xf7de) >> 1);
    EXPECT_EQ(p[1], (31 << 11) | (63 << 5) | 31);
}

TEST(OverlayBlit, RleaBlendsWithZAndIsNotDrawnOnRgb)
{
    for (uint32_t z : {0u, 4u, 8u, 200u}) {
        Frame f(OVERLAY_LAYOUT_UYVY, 4, 1, 100);
        overlay_blit_layer(f.f, layer_of({0xf4}, 0, 0, 4, 1, OVERLAY_LAYER_RLEA, z));
        // z above 8 counts as 8, and the luma blend weight is zz/8. For z=4, (240*4+100*4)>>3 is
        // 170.
        uint32_t zz = z > 8 ? 8 : z;
        EXPECT_EQ(f.bytes[1], (240 * zz + 100 * (8 - zz)) >> 3) << "z " << z;
        EXPECT_EQ(f.bytes[0], 100) << "chroma untouched";
    }
    Frame w(OVERLAY_LAYOUT_RGB565, 4, 1, 100);
    overlay_blit_layer(w.f, layer_of({0xf4}, 0, 0, 4, 1, OVERLAY_LAYER_RLEA));
    EXPECT_EQ(w.bytes, std::vector<uint8_t>(8, 100));
}

TEST(OverlayBlit, ClippedAtEveryEdge)
{
    // A 20 x 10 image of value 15 everywhere (each row one run of 20).
    std::vector<uint8_t> code;
    for (int r = 0; r < 10; r++)
        code.insert(code.end(), {0xf0, 0x04});
    // The positions clip on each of the four sides, lie fully outside on the left, or clip on two
    // sides at once.
    struct Row { int x, y; } rows[] = {{-10, 0}, {0, -5}, {25, 3}, {-30, 0}, {10, 28}, {-5, -8}};
    for (const Row &r : rows) {
        Frame f(OVERLAY_LAYOUT_UYVY, 30, 30, 50);
        overlay_blit_layer(f.f, layer_of(code, r.x, r.y, 20, 10, OVERLAY_LAYER_RLE));
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < 30; x++) {
                bool in = x >= r.x && x < r.x + 20 && y >= r.y && y < r.y + 10;
                // Each UYVY row is 60 bytes and luma sits at 2x+1. Value 15 gives luma 239.
                ASSERT_EQ(f.bytes[(size_t)y * 60 + 2 * x + 1], in ? 239 : 50)
                    << "layer at " << r.x << "," << r.y << " pixel " << x << "," << y;
            }
    }
}

TEST(OverlayBlit, HostilePayloadsStayInsideTheImage)
{
    // A run longer than the row is cut at the row's end; the next row
    // starts with the next run.  A long-form byte at the payload's end
    // ends the image.
    Frame f(OVERLAY_LAYOUT_GRAY, 8, 3, 50);
    overlay_blit_layer(f.f, layer_of({0xf0, 0xff, 0x83, 0x70}, 0, 0, 4, 2, OVERLAY_LAYER_RLE));
    // Row 0 shows the 271-pixel run cut to the layer's 4 columns. Row 1 holds 0x83, three pixels
    // of value 8, which gives 43. The trailing 0x70 has no count byte, so pixel 3 of row 1 stays
    // 50.
    std::vector<uint8_t> want = {239, 239, 239, 239, 50, 50, 50, 50, 43, 43, 43, 50, 50, 50, 50, 50};
    want.resize(24, 50);
    EXPECT_EQ(f.bytes, want);
    // Transparent runs far past the image's end, zero-sized layers, a huge x.
    Frame g(OVERLAY_LAYOUT_420SP, 8, 3, 50);
    // With a 24-byte buffer, only the 8x3 luma plane is checked. Two transparent runs of 271
    // pixels overrun the 2x2 layer before 0xf1 would paint.
    overlay_blit_layer(g.f, layer_of({0x00, 0xff, 0x00, 0xff, 0xf1}, 0, 0, 2, 2, OVERLAY_LAYER_RLE));
    overlay_blit_layer(g.f, layer_of({0xff}, 0, 0, 0, 2, OVERLAY_LAYER_RLE));
    // Offsets at INT32_MAX and INT32_MIN must be clipped away without wrapping into the frame.
    overlay_blit_layer(g.f, layer_of({0xff}, INT32_MAX, 0, 4, 1, OVERLAY_LAYER_RLE));
    overlay_blit_layer(g.f, layer_of({0xff}, INT32_MIN, 0, 4, 1, OVERLAY_LAYER_RLE));
    EXPECT_EQ(g.bytes, std::vector<uint8_t>(24, 50));
}

} // namespace
