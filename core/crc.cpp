// CRC-32/MPEG-2 (MSB first) and the reflected zlib CRC-32, each from one
// 256-word table computed at compile time.

#include "core/crc.h"

#include <array>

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

constexpr std::array<uint32_t, 256> make_reflected_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto crc_msb_table = make_msb_table();
constexpr auto crc_reflected_table = make_reflected_table();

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
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        if (callback && (i & 4095) == 0)
            callback();
        crc = (crc >> 8) ^ crc_reflected_table[(crc ^ p[i]) & 0xFF];
    }
    return crc ^ 0xFFFFFFFFu;
}
