// Small files the system keeps whole: replaced in one step, or watched and
// read again when they change.
//
// host_file_replace is the one way the system replaces a file (settings files
// of the utilities, overlay text files on the drives, the web root's pages of
// the custom content, the firmware journal, the GPIO output table, the display
// PNG).  It writes the new bytes to "<name>.tmp" in the target's own folder,
// syncs them, renames the temporary file over the target and syncs the folder.
// A cut at any moment (a kill, a power cut) leaves either the old file whole or
// the new one whole; once it returns 0 the new file is on the disk, name and
// all.  A failure before the rename removes the temporary file and leaves the
// old file as it was; a failed sync of the folder after the rename is
// reported with the new file in place.  A temporary file that a cut left
// behind is removed and made anew by the next replacement of the same file.
// The callers of one file serialise their replacements (two at once would
// share the temporary name).
//
// host_file_reload reads a small control file under "<root>/dev" again when it
// changed (its size or modification time), looking only when something in
// that folder moved (host_dev_generation): the GPIO pin table and the I2C
// control file that tests outside the process write.  HostFd holds the
// descriptors of both, and of their callers.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// A file descriptor closed by its owner.
struct HostFd {
    int fd;
    explicit HostFd(int f = -1) : fd(f) {}
    HostFd(const HostFd &) = delete;
    HostFd &operator=(const HostFd &) = delete;
    ~HostFd()
    {
        if (fd >= 0)
            close(fd);
    }
    // Closes now and gives close's result: a write error may show only here.
    int release()
    {
        int rc = fd >= 0 ? close(fd) : 0;
        fd = -1;
        return rc;
    }
};

using HostBytes = std::span<const uint8_t>;

inline HostBytes host_bytes(std::string_view text)
{
    return HostBytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Flags of host_file_replace.
enum : unsigned {
    // Atomic but not durable: no syncs.  For files that only show the
    // moment (the GPIO output table, the display PNG), which are rewritten
    // often and from threads that must not wait for the disk.
    HOST_FILE_NO_SYNC = 1u,
};

// Replaces the file at path (a host path) with the pieces one after another,
// with permissions mode exactly (the umask does not apply).  0, or a negative
// errno value.  A link at path is replaced, never followed.
int host_file_replace(const std::string &path, std::initializer_list<HostBytes> pieces, mode_t mode = 0644,
                      unsigned flags = 0);
// The same for name in the folder open at dir_fd (a plain name, no '/'):
// for callers that walk a tree without following links.
int host_file_replace_at(int dir_fd, const char *name, std::initializer_list<HostBytes> pieces,
                         mode_t mode = 0644, unsigned flags = 0);
// The temporary name host_file_replace uses for path: a file there after a
// start means a replacement was cut off before its rename.
std::string host_file_temp_path(const std::string &path);

// Tests: the steps of a replacement.  The hook runs before each step (before
// each piece for HOST_FILE_STEP_WRITE); a non-zero return fails that step
// with that errno value.  nullptr: no hook.
enum HostFileStep {
    HOST_FILE_STEP_OPEN,
    HOST_FILE_STEP_WRITE,
    HOST_FILE_STEP_SYNC,
    HOST_FILE_STEP_RENAME,
    HOST_FILE_STEP_SYNC_FOLDER,
    HOST_FILE_STEPS
};
using HostFileStepHook = int (*)(HostFileStep step);
void host_file_set_test_hook(HostFileStepHook hook);

// A control file under "<root>/dev" as it was read last.  The caller holds
// one per file and serialises the calls on it.
struct HostWatchedFile {
    const char *board_path;   // "/dev/gpio"
    struct timespec mtime{};
    off_t size = -1;          // -1: not read (absent at the last look)
    uint64_t seen = 0;        // host_dev_generation at the last look
};

enum { HOST_FILE_SAME = 0, HOST_FILE_CHANGED = 1, HOST_FILE_GONE = 2 };

// Looks at the file when something in "<root>/dev" may have changed since the
// last look.  HOST_FILE_CHANGED: it is new or changed and text holds its first
// *length bytes (at most text.size(); the caller's buffer bounds what is
// read).  HOST_FILE_GONE: it is absent (as at every look until it appears).
// HOST_FILE_SAME: nothing to do, or it could not be read now (it is looked at
// again the next time).
int host_file_reload(HostWatchedFile *file, std::span<char> text, size_t *length);
