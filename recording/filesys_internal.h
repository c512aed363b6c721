// State of the storage manager shared by its own files (filesys*.cpp,
// fileops*.cpp, record*.cpp) and the menu calls it makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct FilesysState {
    int multi_device = -1;
    uint64_t multi_done = 0;
    uint64_t multi_total_k = 0;
    int first_tick = 1;
    int startup = 1;
    int autorecord = 0;
    std::atomic<int> record_target{0};
    std::atomic<int> delayed_sync{0};
    std::atomic<int> storage_problem{0};
    // The drive of a row claimed more free than total blocks: it is mounted
    // without ",usefree" (remounts too) until it goes away.
    bool no_usefree[3] = {false, false, false};
};
extern FilesysState filesys_state;

// Host path of a board path under a row's mount point.
std::string filesys_path(int row, const char *name);
// filesys_find_file for a caller that holds the lock.
int filesys_find_file_locked(const char *name, char *path, size_t size);
// 1 while the row's device node exists.
int filesys_device_present(int row);
// Brings the recordings that a cut left unfinished on a newly mounted row
// back to a playable state (filesys_recover.cpp).  Caller holds the lock.
void filesys_recover_recordings(int row);
// Checks the members of a tar archive before it is unpacked: every member
// stays below the folder it is unpacked into (no absolute name, no ".."
// step, no link leaving it) and carries no set-user or set-group bit.
// 0 when all are safe, -1 otherwise (also for a damaged archive).
int filesys_tar_check(const uint8_t *data, size_t length);

// A tar header's octal number field of n bytes (leading blanks, NUL or
// blank terminated): its value, if_empty when it holds no digit, -1 when
// malformed.
int64_t tar_octal(const uint8_t *p, size_t n, int64_t if_empty);
// The header checksum: all 512 bytes summed with the checksum field taken
// as blanks, against the stored octal sum.
bool tar_checksum_ok(const uint8_t *h);
