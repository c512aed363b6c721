// File operations on recordings between the two logical storage devices:
// copy (with a space check, progress, cancel and recovery from a drive that
// drops off the bus), delete and rename.  Callers: the menus' file pages,
// the web interface and the DVR server.  File names are plain names in the
// record directory; names with '/', "..", control characters, nothing or
// more than FILESYS_NAME_MAX characters are refused with -EINVAL.
#pragma once

#include <cstdint>

enum filesys_copy_error {
    ERR_FILE_OK = 0,
    ERR_FILE_WRITE = -1,
    ERR_FILE_EXISTS = -2,
    ERR_NO_SPACE = -3,
    ERR_CANCELLED = -4,
    ERR_FILE_READ = -5,
};

// The menu's progress prompt: shows permille (0..1000) and returns -1 when
// the user cancelled, else 0.  A NULL context shows nothing.
struct FilesysProgress {
    int (*show)(void *arg, unsigned permille);
    void *arg;
};

const char *filesys_copy_error_name(int result);
// Copies name from the record directory of device to that of the other
// device.  A filesys_copy_error, or -EINVAL for a bad name or when both
// devices are the same drive.
int filesys_copy_file(int device, const char *name, int in_batch, FilesysProgress *ui);
// 0, -1 when the device is not mounted, -EINTR when cancelled in the
// prompt, -EINVAL for a bad name, or the negative errno of the unlink.
int filesys_delete(int device, const char *name, FilesysProgress *ui);
// 0 (also when the names are equal), -1 when not mounted or the rename
// failed, -ENOENT when the new name exists, -EINVAL for a bad name.
int filesys_rename(int device, const char *old_name, const char *new_name);

// Seconds the copy waits for a failing drive to drop out, and for it to
// come back after its port was switched off and on (tests shorten them).
void filesys_copy_set_waits(int dropout_seconds, int return_seconds);
