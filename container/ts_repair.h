// Repair of an MPEG-TS recording cut off while it was written: the file is
// cut back to its last whole access unit, so that no player meets half a
// packet or half a picture at its end.  Used by the storage manager on the
// recordings of a drive it mounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum {
    TS_REPAIR_UNKNOWN = -1, // not a transport stream, or no unit start near its end
    TS_REPAIR_FINISHED = 0, // ends with a whole unit
    TS_REPAIR_CUT = 1,      // ends in the middle of a unit or packet: keep *keep bytes
    TS_REPAIR_EMPTY = 2,    // holds no whole unit at all
};

// Judges the end of a recording of `length` bytes whose last bytes are
// `tail`, read from offset tail_offset (a multiple of 188: packets start at
// the beginning of the file).  The length to keep goes to *keep.
int ts_repair_check(std::span<const uint8_t> tail, uint64_t tail_offset, uint64_t length, uint64_t *keep);

// The same on an open file: reads its last few MiB; unless check_only (fd
// may then be read-only), cuts the file to its last whole unit and syncs it.
// The bytes taken off go to *cut.
int ts_repair_fd(int fd, int check_only, uint64_t *cut);
