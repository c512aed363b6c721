// Media buffers, buffer tables, the frame copier and the small services:
// what the media threads rely on, and what a real driver would refuse.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/dmai.h"
#include "platform/dmai_internal.h"

namespace {

TEST(DmaiBuffer, PhysicalAddressesAreStableDistinctAndTranslate)
{
    Buffer_Handle a = Buffer_create(10000, &Buffer_Attrs_DEFAULT);
    Buffer_Handle b = Buffer_create(64, &Buffer_Attrs_DEFAULT);
    ASSERT_TRUE(a && b);
    UInt32 pa = Buffer_getPhysicalPtr(a), pb = Buffer_getPhysicalPtr(b);
    EXPECT_NE(pa, 0u);
    EXPECT_NE(pb, 0u);
    // The physical ranges [pa, pa + 10000) and [pb, pb + 64) must not share any address.
    EXPECT_TRUE(pb >= pa + 10000 || pa >= pb + 64) << "regions overlap";
    EXPECT_EQ(Buffer_getPhysicalPtr(a), pa);
    // Translation keeps the offset inside a buffer: user pointer + 123 maps to pa + 123.
    EXPECT_EQ(Memory_getPhysicalAddress(Buffer_getUserPtr(a) + 123), pa + 123);
    EXPECT_EQ(Memory_getVirtualAddress(pb + 5), Buffer_getUserPtr(b) + 5);
    EXPECT_EQ(Memory_getVirtualAddress(pb + 64), nullptr); // one past the end
    // The way back, at both ends of a buffer and just past it (where a heap
    // neighbour may begin, but never as part of this one), and outside any.
    Int8 *ub = Buffer_getUserPtr(b);
    EXPECT_EQ(Memory_getPhysicalAddress(ub), pb);
    EXPECT_EQ(Memory_getPhysicalAddress(ub + 63), pb + 63);
    EXPECT_NE(Memory_getPhysicalAddress(ub + 64), pb + 64);
    int outside = 0;
    // A stack variable lies in no buffer, so it translates to 0.
    EXPECT_EQ(Memory_getPhysicalAddress(&outside), 0u);
    Buffer_delete(b);
    // Once a buffer is deleted, its physical range no longer maps back to anything.
    EXPECT_EQ(Memory_getVirtualAddress(pb), nullptr);
    // A freed address range is given out again rather than running out.
    Buffer_Handle c = Buffer_create(64, &Buffer_Attrs_DEFAULT);
    EXPECT_EQ(Buffer_getPhysicalPtr(c), pb);
    EXPECT_EQ(Memory_getPhysicalAddress(Buffer_getUserPtr(c) + 1), pb + 1);
    Buffer_delete(c);
    Buffer_delete(a);
}

// Pages of [p, p + n) in memory, by mincore (p page aligned).
size_t resident_pages(const Int8 *p, size_t n)
{
    // The page count rounds up: with 4096-byte pages, n = 4097 spans 2 pages.
    size_t page = (size_t)sysconf(_SC_PAGESIZE), pages = (n + page - 1) / page;
    std::vector<unsigned char> in(pages);
    // If mincore fails, SIZE_MAX is returned, which makes the callers' upper-bound checks fail.
    if (mincore(const_cast<Int8 *>(p), n, in.data()) != 0)
        return SIZE_MAX;
    size_t count = 0;
    for (unsigned char c : in)
        count += c & 1;
    return count;
}

// The board's media memory is reserved apart; on the PC a buffer costs the
// process memory only where it is written (a 19 MB stream ring that no
// encoder fills, the file player's pictures while nothing plays), and still
// reads as zeros, as a new buffer from the board's allocator does.
TEST(DmaiBuffer, LargeBuffersCostMemoryOnlyWhereWritten)
{
    const Int32 size = 19200000;
    Buffer_Handle b = Buffer_create(size, &Buffer_Attrs_DEFAULT);
    ASSERT_NE(b, nullptr);
    const Int8 *p = Buffer_getUserPtr(b);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // mincore needs a page-aligned start.
    ASSERT_EQ((uintptr_t)p % page, 0u);
    EXPECT_LE(resident_pages(p, (size_t)size), 2u) << "a new buffer is not resident";
    for (Int32 at : {0, size / 2, size - 1})
        EXPECT_EQ(p[at], 0) << at;
    const size_t written = 1 << 20;
    memset(Buffer_getUserPtr(b) + size / 4, 0x5A, written);
    size_t res = resident_pages(p, (size_t)size);
    EXPECT_GE(res, written / page);
    EXPECT_LE(res, written / page + 4);
    Buffer_delete(b);
    // A table of them too (the file player's 18 pictures).
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    BufTab_Handle t = BufTab_create(18, 720 * 576 * 2, &a);
    ASSERT_NE(t, nullptr);
    size_t pages = 0;
    for (Int i = 0; i < BufTab_getNumBufs(t); i++)
        pages += resident_pages(Buffer_getUserPtr(BufTab_getBuf(t, i)), 720 * 576 * 2);
    // 18 buffers of 829440 bytes each, with at most two resident pages per buffer.
    EXPECT_LE(pages, 18u * 2);
    BufTab_delete(t);
}

TEST(DmaiBuffer, ReferenceBufferAndBytesUsedLimits)
{
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    // A reference buffer owns no memory: it has no user pointer and a physical address of 0 until
    // it is pointed into another buffer.
    ref.reference = 1;
    Buffer_Handle r = Buffer_create(100, &ref);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Buffer_getUserPtr(r), nullptr);
    EXPECT_EQ(Buffer_getPhysicalPtr(r), 0u);
    Buffer_Handle owner = Buffer_create(1000, &Buffer_Attrs_DEFAULT);
    ASSERT_EQ(Buffer_setUserPtr(r, Buffer_getUserPtr(owner) + 100), Dmai_EOK);
    // The physical address follows the pointer, giving the owner's physical address + 100.
    EXPECT_EQ(Buffer_getPhysicalPtr(r), Buffer_getPhysicalPtr(owner) + 100);

    // Bytes used must lie in [0, size]. The refused values 101 and -1 leave the last accepted
    // value, 100, in place.
    struct Case { Int32 n; bool ok; } cases[] = {{0, true}, {100, true}, {101, false}, {-1, false}};
    for (auto c : cases)
        EXPECT_EQ(Buffer_setNumBytesUsed(r, c.n) == Dmai_EOK, c.ok) << c.n;
    EXPECT_EQ(Buffer_getNumBytesUsed(r), 100);
    // Shrinking never leaves bytes used past the end.
    ASSERT_EQ(Buffer_setSize(r, 50), Dmai_EOK);
    EXPECT_EQ(Buffer_getNumBytesUsed(r), 50);
    // An owning buffer cannot grow past its memory nor be pointed elsewhere.
    EXPECT_LT(Buffer_setSize(owner, 1001), 0);
    EXPECT_LT(Buffer_setUserPtr(owner, nullptr), 0);
    EXPECT_LT(Buffer_setNumBytesUsed(nullptr, 0), 0);
    Buffer_delete(r);
    Buffer_delete(owner);
}

TEST(DmaiBuffer, UseMaskBits)
{
    Buffer_Attrs at = Buffer_Attrs_DEFAULT;
    // The mask 0x6 holds bits 1 and 2. freeUseMask clears only the bits it is given, and
    // resetUseMask restores the mask set at creation.
    at.useMask = 0x6;
    Buffer_Handle b = Buffer_create(16, &at);
    EXPECT_EQ(Buffer_getUseMask(b), 0x6u);
    Buffer_freeUseMask(b, 0x2);
    EXPECT_EQ(Buffer_getUseMask(b), 0x4u);
    Buffer_freeUseMask(b, 0x4);
    EXPECT_EQ(Buffer_getUseMask(b), 0u);
    Buffer_resetUseMask(b);
    EXPECT_EQ(Buffer_getUseMask(b), 0x6u);
    Buffer_delete(b);
}

TEST(DmaiBufTab, FreeBufHandsOutEachOnceAndResetsMask)
{
    Buffer_Attrs at = Buffer_Attrs_DEFAULT;
    at.useMask = 0x3;
    BufTab_Handle t = BufTab_create(3, 4096, &at);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(BufTab_getNumBufs(t), 3);
    std::set<Buffer_Handle> got;
    for (int i = 0; i < 3; i++) {
        // Buffers come out in index order, each with its full mask 0x3 set again.
        Buffer_Handle b = BufTab_getFreeBuf(t);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Buffer_getUseMask(b), 0x3u);
        EXPECT_EQ(Buffer_getBufTab(b), t);
        EXPECT_EQ(Buffer_getId(b), i);
        got.insert(b);
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(BufTab_getFreeBuf(t), nullptr);
    // Free only when every holder cleared its bit.
    Buffer_Handle b1 = BufTab_getBuf(t, 1);
    // Buffer 1 becomes free only when its mask reaches 0, so the table still refuses after 0x1 is
    // cleared.
    Buffer_freeUseMask(b1, 0x1);
    EXPECT_EQ(BufTab_getFreeBuf(t), nullptr);
    Buffer_freeUseMask(b1, 0x2);
    EXPECT_EQ(BufTab_getFreeBuf(t), b1);
    // After freeAll every buffer is free, so the search starts again at index 0.
    BufTab_freeAll(t);
    EXPECT_EQ(BufTab_getFreeBuf(t), BufTab_getBuf(t, 0));
    EXPECT_EQ(BufTab_getBuf(t, 3), nullptr);
    EXPECT_EQ(BufTab_getBuf(t, -1), nullptr);
    EXPECT_LT(Buffer_delete(b1), 0) << "a table's buffer dies with its table";
    BufTab_delete(t);
}

TEST(DmaiBufTab, ConcurrentClaimsNeverShareABuffer)
{
    BufTab_Handle t = BufTab_create(4, 64, &Buffer_Attrs_DEFAULT);
    std::atomic<int> holders[4] = {};
    std::atomic<bool> shared{false};
    std::vector<std::thread> th;
    // Six threads compete for four buffers, so some claims come back null and are skipped.
    for (int k = 0; k < 6; k++)
        th.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                Buffer_Handle b = BufTab_getFreeBuf(t);
                if (!b)
                    continue;
                // A nonzero count before the increment means another thread held the same buffer
                // at that moment.
                if (holders[Buffer_getId(b)].fetch_add(1) != 0)
                    shared = true;
                holders[Buffer_getId(b)].fetch_sub(1);
                // The buffer goes back to the table only after its count drops, so a fresh claim
                // cannot be mistaken for sharing.
                BufTab_freeBuf(b);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_FALSE(shared.load());
    BufTab_delete(t);
}

TEST(DmaiBufTab, ExpandChunkCollapse)
{
    BufTab_Handle t = BufTab_create(2, 1000, &Buffer_Attrs_DEFAULT);
    ASSERT_EQ(BufTab_expand(t, 2), Dmai_EOK);
    EXPECT_EQ(BufTab_getNumBufs(t), 4);
    EXPECT_EQ(BufTab_getBufSize(t, 3), 1000);
    Buffer_Handle orig0 = BufTab_getBuf(t, 0);
    Int8 *mem0 = Buffer_getUserPtr(orig0);

    // 3 chunks of 300 fit in each buffer of 1000; chunks never straddle.
    struct Case { Int n; Int32 size; bool ok; } cases[] = {
        {13, 300, false}, {12, 300, true}};
    for (auto c : cases) {
        EXPECT_EQ(BufTab_chunk(t, c.n, c.size) == Dmai_EOK, c.ok) << c.n;
        if (!c.ok) {
            EXPECT_EQ(BufTab_getNumBufs(t), 4) << "a failed chunk changes nothing";
        }
    }
    EXPECT_EQ(BufTab_getNumBufs(t), 12);
    for (int i = 0; i < 12; i++) {
        Buffer_Handle c = BufTab_getBuf(t, i);
        EXPECT_EQ(Buffer_getSize(c), 300);
        EXPECT_LT(Buffer_setNumBytesUsed(c, 301), 0);
        EXPECT_EQ(Buffer_getId(c), i);
    }
    // Chunks fill one buffer before moving to the next: chunk 1 starts 300 bytes into buffer 0 and
    // chunk 2 starts 600 bytes in.
    EXPECT_EQ(Buffer_getUserPtr(BufTab_getBuf(t, 1)), mem0 + 300);
    EXPECT_EQ(Buffer_getPhysicalPtr(BufTab_getBuf(t, 2)), Buffer_getPhysicalPtr(orig0) + 600);
    // Once the table is chunked, expanding or chunking again is refused until collapse.
    EXPECT_LT(BufTab_expand(t, 1), 0);
    EXPECT_LT(BufTab_chunk(t, 2, 10), 0);

    ASSERT_EQ(BufTab_collapse(t), Dmai_EOK);
    EXPECT_EQ(BufTab_getNumBufs(t), 4);
    EXPECT_EQ(BufTab_getBuf(t, 0), orig0);
    // A held buffer cannot be cut up under its holder.
    Buffer_Handle held = BufTab_getFreeBuf(t);
    EXPECT_LT(BufTab_chunk(t, 2, 100), 0);
    BufTab_freeBuf(held);
    EXPECT_EQ(BufTab_chunk(t, 2, 100), Dmai_EOK);
    BufTab_delete(t); // chunked: frees both levels (ASan checks)
}

BufferGfx_Attrs gfx(ColorSpace_Type cs, Int32 w, Int32 h)
{
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = cs;
    a.dim = {0, 0, w, h, BufferGfx_calcLineLength(w, cs)};
    return a;
}

TEST(DmaiFramecopy, CopiesRowsAtOffsetsForEachLayout)
{
    struct Case { ColorSpace_Type cs; } cases[] = {{ColorSpace_UYVY}, {ColorSpace_YUV420PSEMI}};
    for (auto c : cases) {
        BufferGfx_Attrs sa = gfx(c.cs, 16, 8), da = gfx(c.cs, 32, 16);
        Buffer_Handle s = Buffer_create(BufferGfx_calcSize(c.cs, sa.dim.lineLength, 8), &sa.bAttrs);
        Buffer_Handle d = Buffer_create(BufferGfx_calcSize(c.cs, da.dim.lineLength, 16), &da.bAttrs);
        ASSERT_TRUE(s && d);
        for (Int32 i = 0; i < Buffer_getSize(s); i++)
            Buffer_getUserPtr(s)[i] = static_cast<Int8>(i * 7 + 1);
        BufferGfx_Dimensions dd;
        BufferGfx_getDimensions(d, &dd);
        dd = {4, 2, 16, 8, dd.lineLength}; // a 16x8 window of the 32x16 picture
        ASSERT_EQ(BufferGfx_setDimensions(d, &dd), Dmai_EOK);
        Framecopy_Handle f = Framecopy_create(&Framecopy_Attrs_DEFAULT);
        ASSERT_EQ(Framecopy_config(f, s, d), Dmai_EOK);
        ASSERT_EQ(Framecopy_execute(f, s, d), Dmai_EOK);
        Int32 sll = sa.dim.lineLength, dll = dd.lineLength;
        // xb is the byte offset of column 4 within a line, found with the colour space's own
        // line-length rule.
        Int32 xb = BufferGfx_calcLineLength(4, c.cs);
        for (int r = 0; r < 8; r++)
            EXPECT_EQ(memcmp(Buffer_getUserPtr(d) + (2 + r) * dll + xb,
                             Buffer_getUserPtr(s) + r * sll, sll), 0) << c.cs << " row " << r;
        // Byte 0 is in row 0, above the window, so it keeps the zero a new buffer reads as.
        EXPECT_EQ(Buffer_getUserPtr(d)[0], 0) << "nothing outside the rectangle";
        if (c.cs == ColorSpace_YUV420PSEMI) {
            // Each chroma plane starts after its luma lines (8 in the source, 16 in the
            // destination) and has half as many rows. The window's y of 2 therefore becomes chroma
            // row 1, at the same byte offset xb.
            Int8 *sc = Buffer_getUserPtr(s) + sll * 8, *dc = Buffer_getUserPtr(d) + dll * 16;
            for (int r = 0; r < 4; r++)
                EXPECT_EQ(memcmp(dc + (1 + r) * dll + xb, sc + r * sll, sll), 0) << "chroma " << r;
        }
        Framecopy_delete(f);
        Buffer_delete(s);
        Buffer_delete(d);
    }
}

TEST(DmaiFramecopy, RefusesMismatchAndOverrun)
{
    BufferGfx_Attrs ua = gfx(ColorSpace_UYVY, 16, 8), na = gfx(ColorSpace_YUV420PSEMI, 16, 8);
    // Exactly 16 x 8 UYVY at 2 bytes per pixel, 256 bytes.
    Buffer_Handle u = Buffer_create(16 * 2 * 8, &ua.bAttrs);
    Buffer_Handle u2 = Buffer_create(16 * 2 * 8, &ua.bAttrs);
    Buffer_Handle n = Buffer_create(16 * 8 * 3 / 2, &na.bAttrs);
    Buffer_Handle plain = Buffer_create(1000, &Buffer_Attrs_DEFAULT);
    Framecopy_Handle f = Framecopy_create(&Framecopy_Attrs_DEFAULT);
    EXPECT_LT(Framecopy_execute(f, u, u2), 0) << "not configured";
    EXPECT_LT(Framecopy_config(f, u, n), 0) << "colour spaces differ";
    EXPECT_LT(Framecopy_config(f, u, plain), 0);
    EXPECT_LT(Framecopy_config(nullptr, u, u2), 0);
    ASSERT_EQ(Framecopy_config(f, u, u2), Dmai_EOK);
    // n's layout does not match the configured pair, so the copy is refused.
    EXPECT_LT(Framecopy_execute(f, u, n), 0);
    // An offset that would push rows past the destination is refused, and
    // setDimensions already refuses it when asked directly.
    BufferGfx_Dimensions d;
    BufferGfx_getDimensions(u2, &d);
    // With y = 1, eight rows would need nine lines in an eight-line picture.
    d.y = 1;
    EXPECT_LT(BufferGfx_setDimensions(u2, &d), 0);
    ASSERT_EQ(Buffer_setSize(u2, 16 * 2 * 7), Dmai_EOK);
    std::vector<Int8> before(Buffer_getUserPtr(u2), Buffer_getUserPtr(u2) + 16 * 2 * 7);
    memset(Buffer_getUserPtr(u), 0x55, 16 * 2 * 8);
    EXPECT_LT(Framecopy_execute(f, u, u2), 0);
    EXPECT_EQ(memcmp(before.data(), Buffer_getUserPtr(u2), before.size()), 0);
    Framecopy_delete(f);
    for (Buffer_Handle b : {u, u2, n, plain})
        Buffer_delete(b);
}

TEST(DmaiMisc, VideoStdAndDimensions)
{
    struct Case { int std; Int32 w, h; } cases[] = {
        {VideoStd_D1_NTSC, 720, 480}, {VideoStd_D1_PAL, 720, 576}, {VideoStd_720P_60, 1280, 720},
        {VideoStd_CIF, 352, 288}};
    for (auto c : cases) {
        Int32 w = 0, h = 0;
        ASSERT_EQ(VideoStd_getResolution(c.std, &w, &h), Dmai_EOK);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    Int32 w, h;
    // AUTO and COUNT have no resolution of their own, so both calls fail.
    EXPECT_LT(VideoStd_getResolution(VideoStd_AUTO, &w, &h), 0);
    EXPECT_LT(VideoStd_getResolution(VideoStd_COUNT, &w, &h), 0);
    BufferGfx_Dimensions d;
    ASSERT_EQ(BufferGfx_calcDimensions(VideoStd_D1_PAL, ColorSpace_UYVY, &d), Dmai_EOK);
    // PAL 720 pixels at 2 bytes each in UYVY give 1440.
    EXPECT_EQ(d.lineLength, 1440);
    EXPECT_EQ(BufferGfx_calcSize(ColorSpace_YUV420PSEMI, 720, 480), 720 * 480 * 3 / 2);
}

TEST(DmaiMisc, CpuStatParsingAndLoad)
{
    uint64_t busy, total;
    // total is the sum of the cpu line's fields, 1000. busy is 150, which is 1000 less idle (800)
    // and iowait (50).
    const char good[] = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n";
    ASSERT_EQ(dmai_cpu_parse_stat(good, sizeof good - 1, &busy, &total), 0);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(busy, 150u);
    // The refused inputs are empty text, "cpu" with no numbers, a per-cpu line only, a non-number
    // field, and only two fields.
    const char *bad[] = {"", "cpu", "cpu0 1 2 3 4", "cpu  1 2 x 4", "cpu  1 2\n"};
    for (const char *b : bad)
        EXPECT_LT(dmai_cpu_parse_stat(b, strlen(b), &busy, &total), 0) << b;
    // The cut-off text of a short read stops at the buffer's end.
    EXPECT_EQ(dmai_cpu_parse_stat(good, 17, &busy, &total), 0);
    EXPECT_EQ(total, 950u);
    EXPECT_LT(dmai_cpu_parse_stat(good, 12, &busy, &total), 0);

    Cpu_Handle c = Cpu_create(&Cpu_Attrs_DEFAULT);
    ASSERT_NE(c, nullptr);
    Int load = -1;
    ASSERT_EQ(Cpu_getLoad(c, &load), Dmai_EOK);
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
    Cpu_delete(c);
    EXPECT_EQ(Sound_Attrs_STEREO_DEFAULT.sampleRate, 48000);
    EXPECT_EQ(Sound_Attrs_STEREO_DEFAULT.channels, 2);
}

} // namespace
