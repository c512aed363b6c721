// The byte-order helpers, the bounded reader and the Annex B scanner:
// values against hand-written bytes, reads that run off the end, and the
// start codes at the edges of a buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/annexb.h"
#include "platform/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The eight bytes are all different, so each big-endian read spells them in order in hex and each
// little-endian read spells them reversed. The last byte, 0xF8, puts a set high bit in the top
// byte of the 64-bit little-endian result, 0xF807060504030201.
TEST(Bytes, ReadsAndWritesBothOrders)
{
    const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(bytes_rb16(b), 0x0102u);
    EXPECT_EQ(bytes_rb24(b), 0x010203u);
    EXPECT_EQ(bytes_rb32(b), 0x01020304u);
    EXPECT_EQ(bytes_rb64(b), 0x01020304050607F8ull);
    EXPECT_EQ(bytes_rl16(b), 0x0201u);
    EXPECT_EQ(bytes_rl24(b), 0x030201u);
    EXPECT_EQ(bytes_rl32(b), 0x04030201u);
    EXPECT_EQ(bytes_rl64(b), 0xF807060504030201ull);
    // The top byte's high bit does not spread (no sign extension).
    const uint8_t top[4] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(bytes_rb32(top), 0xFFFEFDFCu);
    EXPECT_EQ(bytes_rl32(top), 0xFCFDFEFFu);

    // One buffer serves every write, and each check compares only the bytes that write covers.
    // After bytes_wb32, for example, bytes 4 to 7 still hold 05 06 07 F8 from bytes_wb64.
    uint8_t out[8] = {};
    bytes_wb64(out, 0x01020304050607F8ull);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(b, b + 8));
    bytes_wb32(out, 0xA1B2C3D4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    bytes_wl32(out, 0xA1B2C3D4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    bytes_wb24(out, 0x123456u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x12, 0x34, 0x56}));
    bytes_wb16(out, 0xBEEF);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xBE, 0xEF}));
    bytes_wl16(out, 0xBEEF);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xEF, 0xBE}));
}

TEST(Bytes, ReaderFailsPastTheEndAndStaysFailed)
{
    const Bytes b = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
    ByteReader r(b);
    EXPECT_EQ(r.u8(), 0x00);
    EXPECT_EQ(r.rb16(), 0x1020u);
    // u8 took one byte and rb16 took two, so three of the six are left.
    EXPECT_EQ(r.left(), 3u);
    EXPECT_EQ(r.rl32(), 0u) << "four bytes asked, three left";
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(r.u8(), 0u) << "a failed reader reads nothing more";
    EXPECT_TRUE(r.bytes(0).empty());

    // Skip to exactly one byte left: bytes(1) takes it cleanly, and only the skip that follows
    // runs past the end.
    ByteReader s(b);
    s.skip(5);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.bytes(1).size(), 1u);
    EXPECT_FALSE(s.error);
    s.skip(1);
    EXPECT_TRUE(s.error);

    ByteReader huge(b);
    // A bounds check written as pos + n <= size would wrap to a small number here and pass, so
    // this call must be refused.
    EXPECT_TRUE(huge.bytes(SIZE_MAX).empty()) << "a length near SIZE_MAX must not wrap";
    EXPECT_TRUE(huge.error);
}

// Offsets of "00 00 01" by the plain definition.
std::vector<size_t> codes_by_walk(const Bytes &b)
{
    std::vector<size_t> at;
    // Writing i + 3 <= size rather than i <= size - 3 keeps inputs shorter than three bytes, such
    // as the empty one, from underflowing.
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            at.push_back(i);
    return at;
}

std::vector<size_t> codes_by_scanner(const Bytes &b)
{
    std::vector<size_t> at;
    // The scanner returns b.size() when it finds nothing, which ends the loop. Searching again
    // from i + 1 catches codes that touch, so {0,0,1,0,0,1} gives 0, then 3, then stops at 6.
    for (size_t i = annexb_find_start_code(b, 0); i < b.size(); i = annexb_find_start_code(b, i + 1))
        at.push_back(i);
    return at;
}

TEST(AnnexB, FindsEveryStartCodeTheWalkFinds)
{
    // The cases cover empty and two-byte inputs, a four-byte code reported at offset 1 where its
    // 00 00 01 begins, codes back to back, near misses such as 00 00 02 and 00 00 03 01, all
    // zeros, and a code cut off at the end.
    const Bytes cases[] = {
        {},
        {0, 0},
        {0, 0, 1},
        {1, 0, 0, 1},
        {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68},
        {0, 0, 1, 0, 0, 1, 0, 0, 1},
        {1, 1, 1, 0, 1, 0, 0, 2, 0, 0, 1},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0x65, 0x88, 0, 0, 3, 1, 0, 0},
        {0, 1, 0, 0, 1},
    };
    for (const Bytes &b : cases)
        EXPECT_EQ(codes_by_scanner(b), codes_by_walk(b)) << "case of " << b.size() << " bytes";
    Bytes b = {0, 0, 1};
    // The only code begins at 0, before from, so nothing is found and the result is the not-found
    // value, size 3.
    EXPECT_EQ(annexb_find_start_code(b, 1), b.size()) << "a code that begins before from";
    EXPECT_EQ(annexb_find_start_code(b, 3), b.size());
    EXPECT_EQ(annexb_find_start_code(b, 99), b.size());
}

// The wide scanner tests blocks of positions and ends on a block that
// overlaps the one before: a code at every offset of inputs around the
// block sizes, and every start offset into bytes full of 00 and 01, find
// what the walk finds, by either scanner.
TEST(AnnexB, FindsTheSameCodesAtEveryOffsetOfLongInputs)
{
    // The sizes sit just below, at and above multiples of 32 and 64.
    for (size_t size : {33, 34, 35, 63, 64, 65, 66, 67, 97, 130, 131}) {
        for (size_t at = 0; at + 3 <= size; at++) {
            // The 0xFF filler can never be part of a code, so the walk finds only the planted
            // code.
            Bytes b(size, 0xFF);
            b[at] = b[at + 1] = 0;
            b[at + 2] = 1;
            EXPECT_EQ(codes_by_scanner(b), codes_by_walk(b)) << "code at " << at << " of " << size;
        }
    }
    Bytes r(1000);
    // A fixed-seed linear congruential generator, so every run sees the same 1000 bytes.
    uint32_t x = 1;
    for (uint8_t &c : r) {
        x = x * 1103515245 + 12345;
        // About one byte in three takes an arbitrary value and the rest are 0 or 1, which makes 00
        // 00 01 common.
        c = (x >> 16) % 3 == 0 ? uint8_t(x >> 24) : uint8_t((x >> 18) & 1);
    }
    std::vector<size_t> walk = codes_by_walk(r);
    ASSERT_GT(walk.size(), 30u) << "the input should be full of codes";
    // from runs up to and including r.size(), so the not-found result at the very end is checked
    // as well.
    for (size_t from = 0; from <= r.size(); from++) {
        // walk is ascending, so lower_bound gives the first code at or after from.
        auto next = std::lower_bound(walk.begin(), walk.end(), from);
        size_t want = next == walk.end() ? r.size() : *next;
        ASSERT_EQ(annexb_find_start_code(r, from), want) << "from " << from;
        if (from < r.size())
            ASSERT_EQ(annexb_find_start_code_memchr(r, from), want) << "from " << from;
    }
}

TEST(AnnexB, CutsUnitsWithoutTheZerosOfTheNextCode)
{
    // A four-byte code at 0, another at 6, then a three-byte code at 12.
    const Bytes b = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0};
    size_t pos = 0, code_at = 0;
    std::span<const uint8_t> unit;
    std::vector<Bytes> units;
    std::vector<size_t> codes;
    while (annexb_next_unit(b, pos, unit, code_at)) {
        units.emplace_back(unit.begin(), unit.end());
        codes.push_back(code_at);
    }
    EXPECT_EQ(units, (std::vector<Bytes>{{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC, 0}}))
        << "the last unit keeps its trailing zero: no code follows it";
    // Unlike annexb_find_start_code, the offsets here are where each code's leading zeros begin: 0
    // and 6, not 1 and 7.
    EXPECT_EQ(codes, (std::vector<size_t>{0, 6, 12}));
    EXPECT_EQ(pos, b.size());

    const Bytes none = {0x65, 0, 0, 2};
    pos = 0;
    // 00 00 02 is not a start code, so there is no unit to cut.
    EXPECT_FALSE(annexb_next_unit(none, pos, unit, code_at));

    EXPECT_EQ(annexb_start_code_length(Bytes{0, 0, 1, 5}), 3u);
    EXPECT_EQ(annexb_start_code_length(Bytes{0, 0, 0, 1}), 4u);
    // Three zeros with no 01 after them are not a code, and neither is a two-byte input.
    EXPECT_EQ(annexb_start_code_length(Bytes{0, 0, 0}), 0u);
    EXPECT_EQ(annexb_start_code_length(Bytes{0, 0}), 0u);
}

} // namespace
