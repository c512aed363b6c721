// The start codes of an H.264 Annex B byte stream.
//
// annexb_find_start_code finds the next "00 00 01".  Where the CPU has
// AVX2 it tests 64 positions at once for the whole pattern, so a block
// without a code costs no branch that can go wrong; otherwise memchr finds
// the 01 bytes and each is looked at (in slice data one every hundred bytes
// or so, more often in CAVLC pictures, each on a branch the CPU guesses
// wrong: on the recorder's pictures the wide scan takes half the time).
// annexb_next_unit cuts the units one after another: a unit ends at the
// next start code, without the zeros before it (a four-byte code's leading
// zero and trailing_zero_8bits belong to the code).  Header-only: every
// folder may use it without linking to core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ANNEXB_AVX2 1
#endif

// The first "00 00 01" at or after from (from < b.size()) by memchr.
inline size_t annexb_find_start_code_memchr(std::span<const uint8_t> b, size_t from)
{
    size_t i = from + 2;
    while (i < b.size()) {
        const void *one = memchr(b.data() + i, 1, b.size() - i);
        if (!one)
            break;
        size_t j = size_t(static_cast<const uint8_t *>(one) - b.data());
        if (b[j - 1] == 0 && b[j - 2] == 0)
            return j - 2;
        i = j + 1;
    }
    return b.size();
}

#ifdef ANNEXB_AVX2
// 32 lanes: lane k set when p[k] == 1 and p[k - 2] | p[k - 1] == 0.
__attribute__((target("avx2"))) inline __m256i annexb_codes_avx2(const uint8_t *p)
{
    const __m256i_u *q = reinterpret_cast<const __m256i_u *>(p);
    __m256i zeros = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i_u *>(p - 2)),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i_u *>(p - 1)));
    return _mm256_and_si256(_mm256_cmpeq_epi8(zeros, _mm256_setzero_si256()),
                            _mm256_cmpeq_epi8(_mm256_loadu_si256(q), _mm256_set1_epi8(1)));
}

// The same with AVX2: positions j of the 01 tested 64 at a time, the last
// ones in a block that ends at the end (overlapping positions already
// tested); what is too short for a block by memchr.
__attribute__((target("avx2"))) inline size_t annexb_find_start_code_avx2(std::span<const uint8_t> b, size_t from)
{
    const uint8_t *p = b.data();
    size_t n = b.size(), j = from + 2;
    if (n < j + 32)
        return annexb_find_start_code_memchr(b, from);
    for (; j + 64 <= n; j += 64) {
        __m256i lo = annexb_codes_avx2(p + j), hi = annexb_codes_avx2(p + j + 32);
        __m256i any = _mm256_or_si256(lo, hi);
        if (!_mm256_testz_si256(any, any)) {
            uint64_t mask = uint32_t(_mm256_movemask_epi8(lo)) | uint64_t(uint32_t(_mm256_movemask_epi8(hi))) << 32;
            return j + size_t(__builtin_ctzll(mask)) - 2;
        }
    }
    // Fewer than 64 positions left: a block, then one that ends at the
    // end and overlaps the positions already tested.
    for (size_t at : {j, n - 32}) {
        if (at + 32 > n || at + 32 <= j)
            continue;
        if (uint32_t mask = uint32_t(_mm256_movemask_epi8(annexb_codes_avx2(p + at))))
            return at + size_t(__builtin_ctz(mask)) - 2;
        j = at + 32;
    }
    return n;
}
#endif

// Offset of the first "00 00 01" at or after from, or b.size().
inline size_t annexb_find_start_code(std::span<const uint8_t> b, size_t from)
{
    if (from >= b.size())
        return b.size();
#ifdef ANNEXB_AVX2
    if (__builtin_cpu_supports("avx2"))
        return annexb_find_start_code_avx2(b, from);
#endif
    return annexb_find_start_code_memchr(b, from);
}

// The next unit at or after pos: false when no start code follows.  unit
// is the payload after the code, code_at where its code begins (the zero
// before "00 00 01" included when it lies at or after pos); pos moves to
// the unit's end.
inline bool annexb_next_unit(std::span<const uint8_t> b, size_t &pos, std::span<const uint8_t> &unit,
                             size_t &code_at)
{
    size_t i = annexb_find_start_code(b, pos);
    if (i >= b.size())
        return false;
    code_at = (i > pos && b[i - 1] == 0) ? i - 1 : i;
    size_t start = i + 3;
    size_t end = annexb_find_start_code(b, start);
    if (end < b.size())
        while (end > start && b[end - 1] == 0)
            end--;
    pos = end;
    unit = b.subspan(start, end - start);
    return true;
}

// The length of the start code that b begins with: 4 for "00 00 00 01",
// 3 for "00 00 01", 0 for none.
inline size_t annexb_start_code_length(std::span<const uint8_t> b)
{
    if (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1)
        return 3;
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
        return 4;
    return 0;
}
