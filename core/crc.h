// The two CRC-32 variants of the system: every CRC of every folder is one of
// these two calls.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2: polynomial 0x04C11DB7, MSB first, init 0xFFFFFFFF, no
// reflection, no final inversion.  MPEG-TS tables and the settings slots.
uint32_t crc32_mpeg2(const void *data, size_t length);
// Continues a CRC-32/MPEG-2 over more bytes (crc32_mpeg2 == crc32_mpeg2_update(0xFFFFFFFF, ...)).
uint32_t crc32_mpeg2_update(uint32_t crc, const void *data, size_t length);

// The reflected CRC-32 of zlib and Ethernet (0xEDB88320, init 0xFFFFFFFF,
// final inversion).  The callback, when given, runs before the bytes at
// offsets 0, 4096, 8192, ... (the firmware writer yields there).
typedef void (*crc_progress_fn)(void);
uint32_t crc32_progress(const void *data, size_t length, crc_progress_fn callback);
