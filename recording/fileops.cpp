// Copy, delete and rename of recordings (see fileops.h).
//
// A copy takes the destination's lease and checks names and space under the
// filesys lock, then moves the data with the lock released (so the tick and
// other users go on), through a pipe with splice.  A drive that disappears
// mid-copy (its device node goes, or a read or write fails) is power-cycled
// on its USB port and the copy resumes at the bytes the destination holds
// once the tick has mounted the drive again.  A copy that does not finish
// removes its partial destination, so that a retry can succeed.

#include "recording/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/net_utils.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "platform/usb_hub.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "recording/storage_events.h"

namespace {

constexpr size_t kChunk = 1048576;
std::atomic<int> dropout_wait{5};
std::atomic<int> return_wait{300};

unsigned permille(uint64_t done, uint64_t size)
{
    if (size == 0)
        return 1000;
    uint64_t p = size >= 1000 ? done / (size / 1000) : done * 1000 / size;
    return (unsigned)std::min<uint64_t>(p, 1000);
}

int show(FilesysProgress *ui, unsigned p) { return ui && ui->show ? ui->show(ui->arg, p) : 0; }

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

struct CopyJob {
    int src_row, dst_row;
    std::string src_board, dst_board; // for the log
    std::string src, dst;             // host paths
    std::string src_dev, dst_dev;
    uint64_t size = 0;
    uint64_t offset = 0; // bytes the destination holds
};

// Moves data from offset on.  A filesys_copy_error.
int copy_data(CopyJob &j, FilesysProgress *ui, bool resume)
{
    Fd in, out;
    int pipefd[2];
    in.fd = open(j.src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        log_printf("error on read: %s\n", strerror(errno));
        return ERR_FILE_READ;
    }
    out.fd = resume ? open(j.dst.c_str(), O_RDWR | O_CLOEXEC)
                    : open(j.dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd < 0) {
        log_printf("error on write: %s\n", strerror(errno));
        return errno == EEXIST ? ERR_FILE_EXISTS : ERR_FILE_WRITE;
    }
    log_printf("copy %s %lld @%lld\n", j.src_board.c_str(), (long long)j.size, (long long)j.offset);
    if (lseek(in.fd, (off_t)j.offset, SEEK_SET) < 0) {
        log_printf("failed to seek source offset %llx\n", (unsigned long long)j.offset);
        return ERR_FILE_READ;
    }
    if (lseek(out.fd, (off_t)j.offset, SEEK_SET) < 0 || ftruncate(out.fd, (off_t)j.offset) != 0) {
        log_printf("failed to seek source\n");
        return ERR_FILE_WRITE;
    }
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return ERR_FILE_WRITE;
    Fd pr, pw;
    pr.fd = pipefd[0];
    pw.fd = pipefd[1];
    // A chunk goes through the pipe in as few moves as the pipe allows: a
    // pipe holds 64 KiB unless it is given more (which may be refused).
    fcntl(pw.fd, F_SETPIPE_SZ, (int)kChunk);
    while (j.offset < j.size) {
        // One chunk: what the pipe takes is moved on at once, until the
        // chunk is in the destination.  Splices that move less than asked
        // are the pipe's size at work, not a fault, and are not logged.
        uint64_t chunk_end = j.offset + std::min<uint64_t>(kChunk, j.size - j.offset);
        while (j.offset < chunk_end) {
            ssize_t got = splice(in.fd, nullptr, pw.fd, nullptr, (size_t)(chunk_end - j.offset), SPLICE_F_MOVE);
            if (got < 0) {
                log_printf("file copy read: error on read: %s\n", strerror(errno));
                return ERR_FILE_READ;
            }
            if (got == 0) {
                log_printf("error on read: %s\n", "file shrank");
                return ERR_FILE_READ;
            }
            ssize_t left = got;
            while (left > 0) {
                ssize_t put = splice(pr.fd, nullptr, out.fd, nullptr, (size_t)left, SPLICE_F_MOVE);
                if (put <= 0) {
                    int e = put < 0 ? errno : ENOSPC;
                    log_printf("file copy write: error on write: %s\n", strerror(e));
                    log_printf("read %d wrote %d\n", (int)got, (int)(got - left));
                    return e == ENOSPC ? ERR_NO_SPACE : ERR_FILE_WRITE;
                }
                left -= put;
                j.offset += (uint64_t)put;
            }
        }
        // A drive whose device went away fails here even when the kernel
        // still accepts writes to the file.
        if (!storage_device_exists(j.src_dev.c_str()))
            return ERR_FILE_READ;
        if (!storage_device_exists(j.dst_dev.c_str()))
            return ERR_FILE_WRITE;
        if (show(ui, permille(j.offset, j.size)) < 0)
            return ERR_CANCELLED;
    }
    if (fsync(out.fd) != 0)
        return errno == ENOSPC ? ERR_NO_SPACE : ERR_FILE_WRITE;
    return ERR_FILE_OK;
}

bool row_back(int row, const std::string &dev)
{
    FilesysLock g;
    return fs[row].mnt && fs[row].rw != 2 && storage_device_exists(dev.c_str());
}

// Power-cycles the failing drive and waits for it to return.  0 when the
// copy can resume, or the error that stands.
int recover(CopyJob &j, int error, FilesysProgress *ui)
{
    int row = error == ERR_FILE_READ ? j.src_row : j.dst_row;
    const std::string &dev = error == ERR_FILE_READ ? j.src_dev : j.dst_dev;
    if (row == 0)
        return error; // the SD card has no USB port
    bool dropped = false;
    for (int i = 0; i <= dropout_wait && !dropped; i++) {
        if (!storage_device_exists(dev.c_str()))
            dropped = true;
        else if (i < dropout_wait)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!dropped)
        return error;
    int port;
    {
        FilesysLock g;
        port = fs[row].port;
    }
    log_printf("%s: %d (i=%d fs=%d)\n", "cycle_power_on_usb_port", port, row, row);
    usb_hub_port_power(HOST_USB_HUB_NODE, port, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    usb_hub_port_power(HOST_USB_HUB_NODE, port, 1);
    log_printf("waiting for drive to come back\n");
    for (int i = 0; i < return_wait; i++) {
        if (row_back(row, dev))
            break;
        if (show(ui, permille(j.offset, j.size)) < 0)
            return ERR_CANCELLED;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!row_back(row, dev))
        return error;
    struct stat st;
    if (stat(j.dst.c_str(), &st) != 0)
        return ERR_FILE_WRITE;
    // Resume at what the destination really holds.
    j.offset = std::min<uint64_t>(j.offset, (uint64_t)st.st_size);
    log_printf("resuming copy operation at %lld\n", (long long)j.offset);
    return 0;
}

} // namespace

void filesys_copy_set_waits(int dropout_seconds, int return_seconds)
{
    dropout_wait = dropout_seconds;
    return_wait = return_seconds;
}

const char *filesys_copy_error_name(int result)
{
    switch (result) {
    case ERR_FILE_OK: return "success";
    case ERR_FILE_WRITE: return "ERR_FILE_WRITE";
    case ERR_FILE_EXISTS: return "ERR_FILE_EXISTS";
    case ERR_NO_SPACE: return "ERR_NO_SPACE";
    case ERR_CANCELLED: return "ERR_CANCELLED";
    case ERR_FILE_READ: return "ERR_FILE_READ";
    default: return "ERR_unexpected";
    }
}

int filesys_copy_file(int device, const char *name, int in_batch, FilesysProgress *ui)
{
    if ((device != 0 && device != 1) || !filesys_name_ok(name))
        return -EINVAL;
    int dst_device = 1 - device;
    CopyJob j;
    bool lease;
    {
        FilesysLock g;
        j.src_row = filesys_device_to_row(device);
        j.dst_row = filesys_device_to_row(dst_device);
        if (!fs[j.src_row].mnt || !fs[j.dst_row].mnt || j.src_row == j.dst_row) {
            log_printf("%s: no second drive to copy %s to\n", __func__, name);
            return -EINVAL;
        }
        std::string dir = filesys_record_dir_name();
        j.src_board = std::string(fs[j.src_row].mnt) + "/" + dir + "/" + name;
        j.dst_board = std::string(fs[j.dst_row].mnt) + "/" + dir + "/" + name;
        j.src = host_path(j.src_board);
        j.dst = host_path(j.dst_board);
        j.src_dev = fs[j.src_row].dev;
        j.dst_dev = fs[j.dst_row].dev;
        lease = !(in_batch && filesys_multi_device() == dst_device);
        if (lease)
            filesys_acquire_row(j.dst_row);
        std::string dst_dir = host_path(std::string(fs[j.dst_row].mnt) + "/" + dir);
        struct stat st;
        if (stat(dst_dir.c_str(), &st) != 0) {
            log_printf("creating %s/%s\n", fs[j.dst_row].mnt, dir.c_str());
            mkdir(dst_dir.c_str(), 0755);
        }
    }
    auto release = [&] {
        FilesysLock g;
        if (lease)
            filesys_release_row(j.dst_row);
    };
    struct stat st;
    if (stat(j.dst.c_str(), &st) == 0) {
        release();
        log_printf("%s\n", filesys_copy_error_name(ERR_FILE_EXISTS));
        return ERR_FILE_EXISTS;
    }
    if (stat(j.src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        release();
        log_printf("%s\n", filesys_copy_error_name(ERR_FILE_READ));
        return ERR_FILE_READ;
    }
    j.size = (uint64_t)st.st_size;
    StorageStat ss{};
    uint64_t free_bytes = storage_statfs(j.dst_board.substr(0, 10).c_str(), &ss) == 0 ? ss.bavail * ss.bsize : 0;
    int result;
    if (free_bytes < j.size) {
        log_printf("free %lld + dst %lld < size %lld\n", (long long)free_bytes, 0LL, (long long)j.size);
        result = ERR_NO_SPACE;
    } else {
        auto t0 = std::chrono::steady_clock::now();
        bool resume = false;
        for (;;) {
            result = copy_data(j, ui, resume);
            if (result != ERR_FILE_READ && result != ERR_FILE_WRITE)
                break;
            if (recover(j, result, ui) != 0)
                break;
            resume = true;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (result == ERR_FILE_OK)
            log_printf("Copied %lld bytes in %gs, %g MBps\n", (long long)j.size, secs,
                       secs > 0 ? j.size / secs / 1e6 : 0.0);
        if (result != ERR_FILE_OK && result != ERR_FILE_EXISTS)
            unlink(j.dst.c_str());
    }
    log_printf("%s\n", filesys_copy_error_name(result));
    release();
    storage_files_changed();
    return result;
}

int filesys_delete(int device, const char *name, FilesysProgress *ui)
{
    if (!filesys_name_ok(name))
        return -EINVAL;
    bool batch;
    bool prompt = false;
    unsigned shown = 0;
    {
        FilesysLock g;
        int multi = filesys_multi_device();
        log_printf("%s: source=%d multi=%d filename=%s lock=%d\n", __func__, device, multi, name, 1);
        int row = filesys_device_to_row(device);
        if (row < 0 || !fs[row].mnt)
            return -1;
        batch = multi == device;
        uint64_t *done, total_k;
        filesys_multi_progress(&done, &total_k);
        if (batch && total_k) {
            prompt = true;
            shown = permille(*done, total_k * 1000);
        }
    }
    // The prompt waits for the user, so it runs without the lock.
    if (prompt && show(ui, shown) < 0)
        return -EINTR;
    FilesysLock g;
    int row = filesys_device_to_row(device);
    if (row < 0 || !fs[row].mnt)
        return -1;
    if (batch && prompt) {
        uint64_t *done, total_k;
        filesys_multi_progress(&done, &total_k);
        *done += 1000;
    }
    batch = batch && filesys_multi_device() == device;
    if (!batch)
        filesys_acquire_row(row);
    std::string board = std::string(fs[row].mnt) + "/" + filesys_record_dir_name() + "/" + name;
    log_printf("unlink %s\n", board.c_str());
    int r = unlink(host_path(board).c_str());
    if (r != 0) {
        r = -errno;
        log_printf("unlink: %s\n", strerror(-r));
    }
    if (!batch)
        filesys_release_row(row);
    storage_files_changed();
    return r;
}

int filesys_rename(int device, const char *old_name, const char *new_name)
{
    if (!filesys_name_ok(old_name) || !filesys_name_ok(new_name))
        return -EINVAL;
    if (strcmp(old_name, new_name) == 0)
        return 0;
    FilesysLock g;
    int row = filesys_device_to_row(device);
    if (row < 0 || !fs[row].mnt)
        return -1;
    filesys_acquire_row(row);
    std::string dir = std::string(fs[row].mnt) + "/" + filesys_record_dir_name() + "/";
    std::string from = dir + old_name, to = dir + new_name;
    struct stat st;
    int r;
    if (stat(host_path(to).c_str(), &st) == 0) {
        r = -ENOENT;
    } else {
        log_printf("rename %s %s\n", from.c_str(), to.c_str());
        r = rename(host_path(from).c_str(), host_path(to).c_str()) == 0 ? 0 : -1;
        if (r)
            log_printf("rename: %s\n", strerror(errno));
    }
    filesys_release_row(row);
    storage_files_changed();
    return r;
}
