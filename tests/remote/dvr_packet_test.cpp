// DVR packets: COBS framing against the standard's cases, the packet
// buffer's bounds, the receive checks, and the serial side's frame assembly
// on split, noisy and oversized input.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "remote/dvr_packet.h"
#include "remote/serial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the output for the worst case: one extra code byte per 254 data bytes, plus the leading
// code and the final 0. For 254 bytes that is 254 + 1 + 2 = 257, which is exactly the length of
// enc254 below. The vector is then cut to the count that cobs_encode returns.
Bytes encode(const Bytes &in)
{
    Bytes out(in.size() + in.size() / 254 + 2);
    size_t n = cobs_encode(in, out.data(), out.size());
    out.resize(n);
    return out;
}

// Passes the frame without its final 0, so the frame must not be empty. Decoded data is never
// longer than its frame, so frame.size() is enough room. On failure it returns a fixed two-byte
// marker, so the comparison fails and shows a visible value.
Bytes decode(const Bytes &frame)
{
    Bytes out(frame.size());
    int n = cobs_decode(std::span<const uint8_t>(frame.data(), frame.size() - 1), out.data(), out.size());
    if (n < 0)
        return {0xde, 0xad};
    out.resize(size_t(n));
    return out;
}

// Builds n bytes counting up from first with no 0 among them, so the encoder has to code them as
// long zero-free blocks. The second loop turns any 0 that the 8-bit wrap yields into 1. For
// example, run(254) is 1, 2, …, 254.
Bytes run(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i % 255 == 0 ? 1 : first + i % 255);
    for (auto &x : b)
        if (!x)
            x = 1;
    return b;
}

TEST(Cobs, StandardCases)
{
    struct Case {
        Bytes in, out;
    };
    // r253 fits in one block, so its code is 253 + 1 = 0xfe. r254 fills a maximal block with code
    // 0xff. After it the encoder opens another, empty block coded 0x01 before the final 0.
    Bytes r254 = run(254), r253 = run(253);
    Bytes enc254 = {0xff};
    enc254.insert(enc254.end(), r254.begin(), r254.end());
    enc254.push_back(0x01);
    enc254.push_back(0x00);
    Bytes enc253 = {0xfe};
    enc253.insert(enc253.end(), r253.begin(), r253.end());
    enc253.push_back(0x00);
    // In {11 22 00 33}, code 3 covers 11 22 and the 0 after them. Code 2 covers 33, and the frame
    // ends at the 0.
    const Case cases[] = {
        {{}, {0x01, 0x00}},
        {{0x00}, {0x01, 0x01, 0x00}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33, 0x00}},
        {{0x11, 0x00}, {0x02, 0x11, 0x01, 0x00}},
        {r253, enc253},
        {r254, enc254}, // code 255 and one more block
    };
    // Each case is checked both ways: the encoder must give the frame, and the decoder must give
    // back the input.
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.in), c.out) << c.in.size();
        EXPECT_EQ(decode(c.out), c.in) << c.in.size();
    }
}

TEST(Cobs, RoundTripsAnyBytes)
{
    // The fixed seed makes every run see the same 500 inputs of up to 699 bytes. About one byte in
    // four is forced to 0, and the random values add more zeros.
    std::mt19937 rng(7);
    for (int i = 0; i < 500; i++) {
        Bytes in(rng() % 700);
        for (auto &b : in)
            b = rng() % 4 == 0 ? 0 : uint8_t(rng());
        Bytes f = encode(in);
        // The framing rule: exactly one 0, and it is the last byte.
        ASSERT_EQ(f.back(), 0);
        for (size_t k = 0; k + 1 < f.size(); k++)
            ASSERT_NE(f[k], 0);
        ASSERT_EQ(decode(f), in);
    }
}

TEST(Cobs, DecoderRefusesHostileCodes)
{
    // out holds 8 bytes, so the last bad case, whose code 10 covers 9 bytes, overflows it.
    uint8_t out[8];
    const Bytes bad[] = {
        {0x05, 0x11, 0x22},         // code runs past the input
        {0x03, 0x00, 0x22},         // a 0 inside
        {0x00},                     // a 0 as a code
        {0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9}, // more than the output holds
    };
    for (const Bytes &b : bad)
        EXPECT_EQ(cobs_decode(b, out, sizeof out), -1);
    uint8_t small[2];
    // The two blocks decode to 11 00 22, which is 3 bytes, but only 2 fit.
    EXPECT_EQ(cobs_decode(Bytes{0x02, 0x11, 0x02, 0x22}, small, 2), -1); // 11 00 22 needs 3
}

TEST(DvrPacket, RequestFrameOfStatusCommand)
{
    DvrPacket p;
    // The frame holds the packet 00 03 fd. The first byte is the type, the second is command 3,
    // and the last is the checksum, which brings the byte sum 00 + 03 + fd to 0x100.
    dvr_packet_request(&p, 3);
    dvr_packet_checksum(&p);
    uint8_t f[8];
    // The leading 0 costs a code byte of 0x01, then code 3 carries 03 fd, then comes the final 0:
    // 5 bytes in all.
    ASSERT_EQ(dvr_packet_frame(&p, f, sizeof f), 5u);
    EXPECT_EQ(Bytes(f, f + 5), (Bytes{0x01, 0x03, 0x03, 0xfd, 0x00}));
}

TEST(DvrPacket, ValuesRoundTripThroughAFrame)
{
    DvrPacket p;
    // The reader starts at the packet's first byte, so the type (0 for a request) and the command
    // come back before the values put here.
    dvr_packet_request(&p, 122);
    dvr_put_u8(&p, 0);
    dvr_put_u16(&p, 0xbeef);
    dvr_put_u32(&p, 0x01000203);
    dvr_put_double(&p, 0.0328084);
    dvr_put_text(&p, "S8128");
    dvr_put_block(&p, "\x00\x01\x02", 3);
    dvr_packet_checksum(&p);
    uint8_t f[DVR_FRAME_MAX + 2];
    size_t n = dvr_packet_frame(&p, f, sizeof f);
    DvrPacket r;
    ASSERT_EQ(dvr_packet_receive(&r, std::span<const uint8_t>(f, n)), 0);
    EXPECT_EQ(dvr_get_u8(&r), 0);
    EXPECT_EQ(dvr_get_u8(&r), 122);
    EXPECT_EQ(dvr_get_u8(&r), 0);
    EXPECT_EQ(dvr_get_u16(&r), 0xbeef);
    EXPECT_EQ(dvr_get_u32(&r), 0x01000203u);
    EXPECT_DOUBLE_EQ(dvr_get_double(&r), 0.0328084);
    char text[6];
    EXPECT_EQ(dvr_get_text(&r, text, sizeof text), 0);
    EXPECT_STREQ(text, "S8128");
    auto block = dvr_get_block(&r);
    EXPECT_EQ(Bytes(block.begin(), block.end()), (Bytes{0, 1, 2})); // the checksum is no data
    EXPECT_EQ(r.error, 0);
}

TEST(DvrPacket, WriterStopsAtTheLimitAndEveryFrameFitsAReceiver)
{
    DvrPacket p;
    // A reply starts with its type and status bytes. With the 250-byte block and the checksum that
    // makes 253 bytes, the largest packet the writer allows.
    dvr_packet_reply(&p);
    Bytes big(250, 0x55);
    dvr_put_block(&p, big.data(), 250); // 2 + 250 + checksum = 253
    EXPECT_EQ(p.error, 0);
    // One byte past the limit sets the error and leaves the packet as it was.
    dvr_put_u8(&p, 1);
    EXPECT_EQ(p.error, DVR_ERR_TOO_LARGE);
    // The test expects the 250-byte block to fit again after dvr_packet_set_status, and its frame
    // to pass the receiver's checks.
    dvr_packet_set_status(&p, 0);
    dvr_put_block(&p, big.data(), 250);
    dvr_packet_checksum(&p);
    uint8_t f[300];
    size_t n = dvr_packet_frame(&p, f, sizeof f);
    // Even a full 253-byte packet stays within DVR_FRAME_MAX once it is framed.
    EXPECT_LE(n, size_t(DVR_FRAME_MAX));
    DvrPacket r;
    EXPECT_EQ(dvr_packet_receive(&r, std::span<const uint8_t>(f, n)), 0);
    // Once set, the error stops everything; the checksum is not added.
    dvr_packet_request(&p, 60);
    // Two header bytes, 252 bytes and the checksum exceed 253, so the error is set here. The text
    // after it changes nothing.
    dvr_put_block(&p, big.data(), 252);
    dvr_put_text(&p, "x");
    EXPECT_EQ(p.error, DVR_ERR_TOO_LARGE);
    EXPECT_EQ(dvr_packet_frame(&p, f, sizeof f), 0u);
}

TEST(DvrPacket, ReadsPastTheEndGiveZerosAndAStickyError)
{
    DvrPacket p;
    // The packet holds 3 bytes (type, command and the u8), and the three reads use them up. The
    // u32 therefore reads past the end.
    dvr_packet_request(&p, 20);
    dvr_put_u8(&p, 1);
    dvr_get_u8(&p);
    dvr_get_u8(&p);
    dvr_get_u8(&p);
    EXPECT_EQ(dvr_get_u32(&p), 0u);
    EXPECT_EQ(p.error, DVR_ERR_MISSING_DATA);
    EXPECT_EQ(dvr_get_u8(&p), 0);

    // A text without its terminator, and one too long for the buffer.
    dvr_packet_request(&p, 60);
    // rpos 2 skips the type and command bytes, so the text read starts at 'a' and finds no 0
    // before the end.
    dvr_put_block(&p, "abc", 3);
    p.rpos = 2;
    EXPECT_EQ(dvr_get_text_ref(&p), nullptr);
    EXPECT_EQ(p.error, DVR_ERR_MISSING_DATA);
    dvr_packet_request(&p, 60);
    dvr_put_text(&p, "abcdef");
    // "abcdef" needs 7 bytes and small holds 4. The test expects an empty string rather than "zz"
    // or a cut text.
    p.rpos = 2;
    char small[4] = "zz";
    EXPECT_EQ(dvr_get_text(&p, small, sizeof small), DVR_ERR_STRING_SIZE);
    EXPECT_STREQ(small, "");
}

TEST(DvrPacket, ReceiveChecks)
{
    struct Case {
        Bytes frame;
        int error;
    };
    // 256 bytes including the 0 is one more than the largest frame the serial reader below
    // accepts.
    Bytes longest(256, 0x11);
    longest.back() = 0;
    // A code byte claiming more bytes than come before the 0 (0x09 here), a missing terminator, a
    // 0 too early and an empty input all give DVR_ERR_LONG.
    const Case cases[] = {
        {{0x01, 0x03, 0x03, 0xfd, 0x00}, 0},
        {{0x01, 0x03, 0x03, 0xfc, 0x00}, DVR_ERR_CHECKSUM},
        {{0x01, 0x03, 0x00, 0xfd, 0x00}, DVR_ERR_LONG},  // a 0 before the end
        {{0x01, 0x03, 0x03, 0xfd}, DVR_ERR_LONG},        // no terminator
        {{0x01, 0x03, 0x03, 0x00}, DVR_ERR_SHORT},
        {{0x00}, DVR_ERR_SHORT},
        {longest, DVR_ERR_LONG},
        {{0x09, 0x03, 0x03, 0xfd, 0x00}, DVR_ERR_LONG},  // code past the end
        {{}, DVR_ERR_LONG},
    };
    for (const Case &c : cases) {
        DvrPacket p;
        EXPECT_EQ(dvr_packet_receive(&p, c.frame), c.error) << ::testing::PrintToString(c.frame);
    }
}

TEST(DvrPacket, ErrorTexts)
{
    // 167 has a text of its own, while 169, 170 and 99 fall back to the same "unknown error".
    EXPECT_STREQ(dvr_error_text(0), "no error");
    EXPECT_STREQ(dvr_error_text(167), "read timeout");
    EXPECT_STREQ(dvr_error_text(169), "unknown error");
    EXPECT_STREQ(dvr_error_text(170), "unknown error");
    EXPECT_STREQ(dvr_error_text(99), "unknown error");
}

// Collects every frame the reader hands to its callback. The void pointer carries the Frames
// object through the C-style callback.
struct Frames {
    std::vector<Bytes> got;
    static void on(std::span<const uint8_t> f, void *arg)
    {
        static_cast<Frames *>(arg)->got.emplace_back(f.begin(), f.end());
    }
};

TEST(SerialFrames, SplitNoisyAndOversizedInput)
{
    // One reader serves all the feeds below, so a partly read frame or a run being dropped carries
    // over from one call to the next.
    SerialFrameReader r;
    Frames fr;
    const Bytes a = {0x01, 0x03, 0x03, 0xfd, 0x00};
    // Split one byte at a time, behind lone zeros and a short frame.
    Bytes in = {0x00, 0x00, 0x05, 0x00};
    in.insert(in.end(), a.begin(), a.end());
    for (uint8_t b : in)
        serial_frame_feed(&r, std::span<const uint8_t>(&b, 1), Frames::on, &fr);
    // The lone zeros and the two-byte frame 05 00 give no callback. Only a arrives, even fed one
    // byte at a time.
    ASSERT_EQ(fr.got.size(), 1u);
    EXPECT_EQ(fr.got[0], a);

    // 300 bytes without a 0, then a good frame in the same read: the long
    // run is dropped up to its 0 and the frame behind it still counts.
    Bytes junk(300, 0x41);
    junk.push_back(0);
    junk.insert(junk.end(), a.begin(), a.end());
    serial_frame_feed(&r, junk, Frames::on, &fr);
    ASSERT_EQ(fr.got.size(), 2u);
    EXPECT_EQ(fr.got[1], a);

    // Exactly 255 bytes with the 0 is a frame; 256 is not.
    Bytes f255(255, 0x42);
    f255.back() = 0;
    serial_frame_feed(&r, f255, Frames::on, &fr);
    ASSERT_EQ(fr.got.size(), 3u);
    Bytes f256(256, 0x42);
    f256.back() = 0;
    // The 256-byte run gives no frame. The reader must pick up again after its 0 so that a arrives
    // as the fourth frame.
    serial_frame_feed(&r, f256, Frames::on, &fr);
    serial_frame_feed(&r, a, Frames::on, &fr);
    ASSERT_EQ(fr.got.size(), 4u);
    EXPECT_EQ(fr.got[3], a);
}

} // namespace
