// Symmetric field accessors of the box serialiser.  One call reads or writes
// a field depending on the muxer's reader flag (and prints it in dump mode),
// so each box layout is stated once, in mp4_box_fields.cpp.  Reads are
// bounded by the end of the box being parsed: a field that would run past it
// marks the box bad and reads as zero.
#pragma once

#include "recording/mp4/mp4_internal.h"

static inline bool mp4_reading(const mp4_muxer *m) { return m->flags & MP4_FLAG_READER; }

void mp4_rw_bytes(mp4_muxer *m, void *p, size_t n);
void mp4_rw_u8(mp4_muxer *m, uint8_t &v, const char *label);
void mp4_rw_u16(mp4_muxer *m, uint16_t &v, const char *label);
void mp4_rw_u24(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_u32(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_u64(mp4_muxer *m, uint64_t &v, const char *label);
// u32 or u64 by the box version (times and durations).
void mp4_rw_time(mp4_muxer *m, uint8_t version, uint64_t &v, const char *label);
void mp4_rw_fourcc(mp4_muxer *m, uint32_t &v, const char *label);
void mp4_rw_vf(mp4_muxer *m, Mp4Box *b);
// Reserved bits: written as `value`, skipped when read.
void mp4_rw_reserved(mp4_muxer *m, int bits, uint32_t value);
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
