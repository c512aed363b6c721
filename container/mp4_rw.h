// Symmetric field accessors of the box serialiser.  One call reads or writes
// a field depending on the muxer's reader flag (and prints it in dump mode),
// so each box layout is stated once, in mp4_box_fields.cpp.  Reads are
// bounded by the end of the box being parsed: a field that would run past it
// marks the box bad and reads as zero.
#pragma once

#include "container/mp4_internal.h"

static inline bool mp4_reading(const mp4_muxer *m) { return m->flags & MP4_FLAG_READER; }
// True when fields are printed: the accessors test this before any text
// is made, so that writing a moov formats nothing.
static inline bool mp4_dumping(const mp4_muxer *m)
{
    return (m->flags & (MP4_FLAG_DUMP | MP4_FLAG_MEASURE)) == MP4_FLAG_DUMP;
}

// A field the writer appends to the moov being captured, with nothing
// printed: the common case of a moov rewrite, done inline; in a measuring
// pass the field only counts.  False when the field takes the general path
// of the accessors below.
static inline bool mp4_capture_field(mp4_muxer *m, uint64_t v, unsigned bytes)
{
    if ((m->flags & (MP4_FLAG_READER | MP4_FLAG_MEASURE)) == MP4_FLAG_MEASURE) {
        m->pos += bytes;
        return true;
    }
    Mp4Image *c = m->capture;
    if (!c || (m->flags & (MP4_FLAG_READER | MP4_FLAG_MEASURE | MP4_FLAG_DUMP)))
        return false;
    uint64_t at = m->pos - m->capture_base;
    if (at > c->size() || c->size() - at < 8)
        return false;
    uint8_t *p = c->data() + at;
    switch (bytes) { // a constant where the accessor is inlined
    case 1: *p = (uint8_t)v; break;
    case 2: bytes_wb16(p, (uint16_t)v); break;
    case 3: bytes_wb24(p, (uint32_t)v); break;
    case 4: bytes_wb32(p, (uint32_t)v); break;
    case 8: bytes_wb64(p, v); break;
    default:
        for (unsigned i = 0; i < bytes; i++)
            p[i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
    }
    m->pos += bytes;
    if (at + bytes > m->capture_len)
        m->capture_len = (size_t)at + bytes;
    return true;
}

void mp4_rw_bytes(mp4_muxer *m, void *p, size_t n);
void mp4_rw_u8_any(mp4_muxer *m, uint8_t &v, const char *label);
void mp4_rw_u16_any(mp4_muxer *m, uint16_t &v, const char *label);
void mp4_rw_u24_any(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_u32_any(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_u64_any(mp4_muxer *m, uint64_t &v, const char *label);
void mp4_rw_time_any(mp4_muxer *m, uint8_t version, uint64_t &v, const char *label);
void mp4_rw_fourcc_any(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_reserved_any(mp4_muxer *m, int bits, uint32_t value);

static inline void mp4_rw_u8(mp4_muxer *m, uint8_t &v, const char *label)
{
    if (!mp4_capture_field(m, v, 1))
        mp4_rw_u8_any(m, v, label);
}
static inline void mp4_rw_u16(mp4_muxer *m, uint16_t &v, const char *label)
{
    if (!mp4_capture_field(m, v, 2))
        mp4_rw_u16_any(m, v, label);
}
static inline void mp4_rw_u24(mp4_muxer *m, uint32_t &v, const char *label)
{
    if (!mp4_capture_field(m, v & 0xFFFFFF, 3))
        mp4_rw_u24_any(m, v, label);
}
static inline void mp4_rw_u32(mp4_muxer *m, uint32_t &v, const char *label)
{
    if (!mp4_capture_field(m, v, 4))
        mp4_rw_u32_any(m, v, label);
}
static inline void mp4_rw_u64(mp4_muxer *m, uint64_t &v, const char *label)
{
    if (!mp4_capture_field(m, v, 8))
        mp4_rw_u64_any(m, v, label);
}
// u32 or u64 by the box version (times and durations).
static inline void mp4_rw_time(mp4_muxer *m, uint8_t version, uint64_t &v, const char *label)
{
    if (!(version == 1 ? mp4_capture_field(m, v, 8) : mp4_capture_field(m, v, 4)))
        mp4_rw_time_any(m, version, v, label);
}
static inline void mp4_rw_fourcc(mp4_muxer *m, uint32_t &v, const char *label)
{
    if (!mp4_capture_field(m, v, 4))
        mp4_rw_fourcc_any(m, v, label);
}
static inline void mp4_rw_vf(mp4_muxer *m, Mp4Box *b)
{
    if (mp4_capture_field(m, (uint32_t)b->version << 24 | (b->flags & 0xFFFFFF), 4))
        return;
    mp4_rw_u8(m, b->version, "version");
    mp4_rw_u24(m, b->flags, "flags");
}
// Reserved bits: written as `value`, skipped when read.
static inline void mp4_rw_reserved(mp4_muxer *m, int bits, uint32_t value)
{
    if ((bits != 8 && bits != 16 && bits != 32) || !mp4_capture_field(m, value, (unsigned)bits / 8))
        mp4_rw_reserved_any(m, bits, value);
}
// Notes where the next field of b goes in a moov being captured: one the
// writer changes between two rewrites, which the next rewrite patches in
// the bytes it copies (mp4_patch_body) instead of serialising the box.
static inline void mp4_rw_mark(mp4_muxer *m, Mp4Box *b, int slot)
{
    if (m->capture && !(m->flags & (MP4_FLAG_READER | MP4_FLAG_MEASURE))) {
        uint64_t at = m->pos - (b->payload_offset - b->header_size);
        b->img_mark[slot] = at < 0x10000 ? (uint16_t)at : 0;
    }
}
// A rewrite's copy of b's last bytes (len of them at p) with the changed
// fields written over it; false when b cannot be patched (a field that
// shapes the layout, such as the version, changed), and p is then left as
// it was.
bool mp4_patch_body(const Mp4Box *b, uint8_t *p, size_t len);
// Bytes left in the box being read (0 when writing).
uint64_t mp4_rw_left(const mp4_muxer *m);
// An entry table: `count` entries of the given column widths (bytes: 1, 2, 4
// or 8).  When read, count is the number read from the file and is checked
// against the bytes the box holds before anything is allocated.
void mp4_rw_table(mp4_muxer *m, Mp4Box *b, uint32_t count, const uint8_t *widths, int cols, const char *label);
void mp4_dump(mp4_muxer *m, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Body of one box by type; returns true when children follow.
bool mp4_rw_body(mp4_muxer *m, Mp4Box *b);
void mp4_rw_descriptor(mp4_muxer *m, Mp4Box *b, uint64_t end);
uint64_t mp4_descriptor_size(const Mp4Box *b);
