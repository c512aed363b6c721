// Integers in byte order and a bounded reader over outside bytes.
//
// bytes_rb*/bytes_rl* read big- and little-endian integers from a pointer
// the caller has checked; bytes_wb*/bytes_wl* write them.  ByteReader walks
// a span: every read past the end returns 0 and sets its error flag, so a
// parser reads a whole header and checks once.  Header-only: every folder
// may use it without linking to core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline uint16_t bytes_rb16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t bytes_rb24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
inline uint32_t bytes_rb32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t bytes_rb64(const uint8_t *p) { return (uint64_t)bytes_rb32(p) << 32 | bytes_rb32(p + 4); }

inline uint16_t bytes_rl16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t bytes_rl24(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16; }
inline uint32_t bytes_rl32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t bytes_rl64(const uint8_t *p) { return bytes_rl32(p) | (uint64_t)bytes_rl32(p + 4) << 32; }

inline void bytes_wb16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void bytes_wb24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}
inline void bytes_wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void bytes_wb64(uint8_t *p, uint64_t v)
{
    bytes_wb32(p, (uint32_t)(v >> 32));
    bytes_wb32(p + 4, (uint32_t)v);
}
inline void bytes_wl16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void bytes_wl32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// A cursor over outside bytes.  A read that does not fit returns 0 (a skip
// or a sub-span nothing), leaves the cursor at the end and sets error.
struct ByteReader {
    std::span<const uint8_t> data;
    size_t pos = 0;
    bool error = false;

    explicit ByteReader(std::span<const uint8_t> d) : data(d) {}
    size_t left() const { return data.size() - pos; }
    // Room for n more bytes; when there is not, the reader fails.
    bool take(size_t n)
    {
        if (error || n > left()) {
            error = true;
            pos = data.size();
            return false;
        }
        return true;
    }
    uint8_t u8() { return take(1) ? data[pos++] : 0; }
    uint16_t rb16() { return take(2) ? (pos += 2, bytes_rb16(&data[pos - 2])) : 0; }
    uint32_t rb24() { return take(3) ? (pos += 3, bytes_rb24(&data[pos - 3])) : 0; }
    uint32_t rb32() { return take(4) ? (pos += 4, bytes_rb32(&data[pos - 4])) : 0; }
    uint16_t rl16() { return take(2) ? (pos += 2, bytes_rl16(&data[pos - 2])) : 0; }
    uint32_t rl32() { return take(4) ? (pos += 4, bytes_rl32(&data[pos - 4])) : 0; }
    void skip(size_t n)
    {
        if (take(n))
            pos += n;
    }
    std::span<const uint8_t> bytes(size_t n)
    {
        if (!take(n))
            return {};
        pos += n;
        return data.subspan(pos - n, n);
    }
};
