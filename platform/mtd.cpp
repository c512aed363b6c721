// Host NOR flash: see mtd.h.  Positional reads and writes only, so threads
// sharing the descriptor never race on a file position.

#include "platform/mtd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace {
// Program operations are read-modify-write of the file: one at a time.
std::mutex mtd_program_lock;

// Compares len with the space left rather than adding, so offset + len cannot wrap: offset
// 0xFFFFFF with len 2 fails, while offset MTD_DEV_SIZE with len 0 passes.
bool mtd_range_ok(uint64_t offset, uint64_t len) { return offset <= MTD_DEV_SIZE && len <= MTD_DEV_SIZE - offset; }

// Retries after EINTR and continues after short writes until all len bytes are written; any other
// error returns -1.
ssize_t full_pwrite(int fd, const uint8_t *p, size_t len, off_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t w = pwrite(fd, p + done, len - done, off + (off_t)done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)w;
    }
    return (ssize_t)done;
}
} // namespace

int mtd_dev_create(const std::string &path)
{
    // O_EXCL leaves an existing flash file and its contents untouched; EEXIST counts as success.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    std::vector<uint8_t> ff(MTD_DEV_ERASE_SIZE, 0xFF);
    // Fills the file one erase block at a time: 16 MiB over 128 KiB is 128 writes.
    for (uint32_t off = 0; off < MTD_DEV_SIZE; off += MTD_DEV_ERASE_SIZE)
        if (full_pwrite(fd, ff.data(), ff.size(), off) < 0) {
            close(fd);
            return -1;
        }
    close(fd);
    return 0;
}

int mtd_dev_open(const std::string &path) { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

void mtd_dev_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

// A read can return fewer bytes than asked for, as pread does; callers see the count.
ssize_t mtd_dev_pread(int fd, void *buf, size_t len, uint32_t offset)
{
    if (!mtd_range_ok(offset, len)) {
        errno = EINVAL;
        return -1;
    }
    return pread(fd, buf, len, offset);
}

ssize_t mtd_dev_pwrite(int fd, const void *buf, size_t len, uint32_t offset)
{
    if (!mtd_range_ok(offset, len)) {
        errno = EINVAL;
        return -1;
    }
    // The lock spans the read and the write back, so two overlapping programs cannot each write
    // over the bits the other cleared.
    std::lock_guard<std::mutex> g(mtd_program_lock);
    std::vector<uint8_t> cur(len);
    ssize_t r = pread(fd, cur.data(), len, offset);
    // A short read of the current bytes fails the whole program, and nothing is written.
    if (r != (ssize_t)len)
        return -1;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    // Old 0xF0 programmed with 0x3C stores 0x30: a 0 bit can only return to 1 by erasing.
    for (size_t i = 0; i < len; i++)
        cur[i] &= src[i];
    return full_pwrite(fd, cur.data(), len, offset);
}

int mtd_dev_erase(int fd, uint32_t start, uint32_t len)
{
    // Start 0x20000 with len 0x40000 erases two blocks; len 0 passes the checks and erases
    // nothing.
    if (start % MTD_DEV_ERASE_SIZE || len % MTD_DEV_ERASE_SIZE || !mtd_range_ok(start, len)) {
        errno = EINVAL;
        return -1;
    }
    // Takes the program lock so an erase cannot land between the read and the write of a program.
    std::lock_guard<std::mutex> g(mtd_program_lock);
    std::vector<uint8_t> ff(MTD_DEV_ERASE_SIZE, 0xFF);
    for (uint32_t off = start; off < start + len; off += MTD_DEV_ERASE_SIZE)
        if (full_pwrite(fd, ff.data(), ff.size(), off) < 0)
            return -1;
    return 0;
}

int mtd_dev_sync(int fd)
{
    int r;
    // Retried while interrupted; any other failure is returned as -1 with errno set.
    do
        r = fdatasync(fd);
    while (r < 0 && errno == EINTR);
    return r;
}
