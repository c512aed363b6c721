// Files replaced in one step and control files watched for changes: see
// host_file.h.

#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/host.h"

namespace {

std::atomic<HostFileStepHook> step_hook{nullptr};

int step(HostFileStep s)
{
    HostFileStepHook hook = step_hook.load(std::memory_order_acquire);
    return hook ? hook(s) : 0;
}

int write_all(int fd, HostBytes bytes)
{
    const uint8_t *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

// Writes, syncs and renames; the caller removes the temporary file when this
// fails.
int replace_steps(int dir_fd, const char *name, const std::string &tmp, std::initializer_list<HostBytes> pieces,
                  mode_t mode, unsigned flags)
{
    bool sync = (flags & HOST_FILE_NO_SYNC) == 0;
    if (int e = step(HOST_FILE_STEP_OPEN))
        return -e;
    // A temporary file a cut left behind (or a link planted there) goes
    // first: the new one is created, never opened through a link.
    unlinkat(dir_fd, tmp.c_str(), 0);
    HostFd out(openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0)
        return -errno;
    if (fchmod(out.fd, mode) != 0)
        return -errno;
    for (HostBytes piece : pieces) {
        if (int e = step(HOST_FILE_STEP_WRITE))
            return -e;
        if (int rc = write_all(out.fd, piece))
            return rc;
    }
    if (int e = step(HOST_FILE_STEP_SYNC))
        return -e;
    if (sync && fsync(out.fd) != 0)
        return -errno;
    if (out.release() != 0)
        return -errno;
    if (int e = step(HOST_FILE_STEP_RENAME))
        return -e;
    if (renameat(dir_fd, tmp.c_str(), dir_fd, name) != 0)
        return -errno;
    return 0;
}

} // namespace

std::string host_file_temp_path(const std::string &path) { return path + ".tmp"; }

int host_file_replace_at(int dir_fd, const char *name, std::initializer_list<HostBytes> pieces, mode_t mode,
                         unsigned flags)
{
    if (dir_fd < 0 || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0)
        return -EINVAL;
    std::string tmp = host_file_temp_path(name);
    if (int rc = replace_steps(dir_fd, name, tmp, pieces, mode, flags)) {
        unlinkat(dir_fd, tmp.c_str(), 0);
        return rc;
    }
    // The rename is kept only once the folder's entry is on the disk.
    if (int e = step(HOST_FILE_STEP_SYNC_FOLDER))
        return -e;
    if ((flags & HOST_FILE_NO_SYNC) == 0 && fsync(dir_fd) != 0)
        return -errno;
    return 0;
}

int host_file_replace(const std::string &path, std::initializer_list<HostBytes> pieces, mode_t mode,
                      unsigned flags)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    HostFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return -errno;
    return host_file_replace_at(dir.fd, name.c_str(), pieces, mode, flags);
}

void host_file_set_test_hook(HostFileStepHook hook) { step_hook.store(hook, std::memory_order_release); }

int host_file_reload(HostWatchedFile *file, std::span<char> text, size_t *length)
{
    *length = 0;
    // Nothing in the folder changed since the last look: nothing to read.
    uint64_t generation = host_dev_generation();
    if (generation == file->seen)
        return HOST_FILE_SAME;
    std::string path = host_path(file->board_path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        file->size = -1;
        file->seen = generation;
        return HOST_FILE_GONE;
    }
    if (file->size >= 0 && st.st_size == file->size && st.st_mtim.tv_sec == file->mtime.tv_sec &&
        st.st_mtim.tv_nsec == file->mtime.tv_nsec) {
        file->seen = generation;
        return HOST_FILE_SAME;
    }
    HostFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0)
        return HOST_FILE_SAME;
    ssize_t n;
    do
        n = read(fd.fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return HOST_FILE_SAME;
    // What was read belongs to the file as fstat saw it when it was opened
    // (a replacement renames a new file in; it never changes this one).
    struct stat opened;
    if (fstat(fd.fd, &opened) == 0)
        st = opened;
    *length = (size_t)n;
    file->mtime = st.st_mtim;
    file->size = st.st_size;
    file->seen = generation;
    return HOST_FILE_CHANGED;
}
