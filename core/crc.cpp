// CRC-32/MPEG-2 (MSB first) from one 256-word table computed at compile
// time, and the reflected CRC-32 of zlib and Ethernet.  Every folder takes
// its CRCs from here; the reflected one is zlib's own code (already linked,
// and several bytes a step where a plain table takes one), run in 4 KiB
// pieces so that the firmware writer's callback still comes between them.

#include "core/crc.h"

#include <array>

#include <zlib.h>

namespace {

constexpr std::array<uint32_t, 256> make_msb_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr auto crc_msb_table = make_msb_table();

} // namespace

uint32_t crc32_mpeg2_update(uint32_t crc, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < length; i++)
        crc = (crc << 8) ^ crc_msb_table[(crc >> 24) ^ p[i]];
    return crc;
}

uint32_t crc32_mpeg2(const void *data, size_t length)
{
    return crc32_mpeg2_update(0xFFFFFFFFu, data, length);
}

uint32_t crc32_progress(const void *data, size_t length, crc_progress_fn callback)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < length; at += 4096) {
        if (callback)
            callback();
        size_t n = length - at < 4096 ? length - at : 4096;
        crc = crc32(crc, p + at, (uInt)n);
    }
    return (uint32_t)crc;
}
