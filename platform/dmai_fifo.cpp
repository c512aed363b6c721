// Fifos of the host media library: a blocking pointer queue between two
// threads, on a pipe as on the board.  Every entry is one pointer-sized
// write, which a pipe keeps whole (it is below PIPE_BUF), so readers never
// see a torn entry.  Values below 256 are tokens that callers put instead of
// buffers; they travel like any other pointer.
//
// Fifo_flush wakes the reader: the reader blocked in Fifo_get, or the next
// get when none is blocked, returns the flush code at once, and that return
// consumes the flush.  The fifo stays usable (the sound playback thread
// reopens its device after the capture thread's flush and reads on); a
// reader that must stop checks the quit code when it sees the flush.  The
// flush travels through a second pipe so a blocked poll() wakes without
// touching the data entries.
//
// Owns: both pipes and the entry count.  Called by every media thread and by
// main at shutdown.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/dmai.h"

const Fifo_Attrs Fifo_Attrs_DEFAULT = {};

struct Fifo_Object {
    int data[2] = {-1, -1};  // entries; the read end is non-blocking
    int flush[2] = {-1, -1}; // one byte written by Fifo_flush
    std::atomic<int> entries{0};
    std::atomic<bool> flushed{false};
};

namespace {

// Empties the flush pipe: a byte left from a flush already reported would
// keep poll() waking.
void drain_flush_pipe(Fifo_Object *f)
{
    char junk[64];
    while (read(f->flush[0], junk, sizeof junk) > 0) {
    }
}

void close_pair(int fd[2])
{
    for (int i = 0; i < 2; i++)
        if (fd[i] >= 0)
            close(fd[i]);
}

// One whole entry, or: 0 nothing waiting, -ESRCH a torn entry, -errno.
int read_entry(Fifo_Object *f, void **out)
{
    void *p = nullptr;
    ssize_t n;
    do {
        n = read(f->data[0], &p, sizeof p);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof p)) {
        f->entries.fetch_sub(1);
        *out = p;
        return 1;
    }
    if (n < 0)
        return errno == EAGAIN ? 0 : -errno;
    return n == 0 ? -EPIPE : -ESRCH;
}

} // namespace

Fifo_Handle Fifo_create(const Fifo_Attrs *attrs)
{
    auto *f = new (std::nothrow) Fifo_Object;
    if (!f)
        return nullptr;
    if (pipe2(f->data, O_CLOEXEC) < 0 || pipe2(f->flush, O_CLOEXEC | O_NONBLOCK) < 0 ||
        fcntl(f->data[0], F_SETFL, O_NONBLOCK) < 0) {
        close_pair(f->data);
        close_pair(f->flush);
        delete f;
        return nullptr;
    }
    return f;
}

Int Fifo_delete(Fifo_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    close_pair(h->data);
    close_pair(h->flush);
    delete h;
    return Dmai_EOK;
}

Int Fifo_get(Fifo_Handle h, void *ptrPtr)
{
    if (!h || !ptrPtr)
        return Dmai_EINVAL;
    void **out = static_cast<void **>(ptrPtr);
    for (;;) {
        if (h->flushed.exchange(false)) {
            drain_flush_pipe(h);
            return Dmai_EFLUSH;
        }
        int r = read_entry(h, out);
        if (r == 1)
            return Dmai_EOK;
        if (r < 0)
            return Dmai_EIO;
        struct pollfd fds[2] = {{h->data[0], POLLIN, 0}, {h->flush[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return Dmai_EIO;
        if (fds[1].revents & POLLIN)
            drain_flush_pipe(h); // the flag, checked next, says whether it is new
    }
}

Int Fifo_put(Fifo_Handle h, void *ptr)
{
    if (!h)
        return Dmai_EINVAL;
    // Count first so that a reader never sees the entry before its count.
    h->entries.fetch_add(1);
    ssize_t n;
    do {
        n = write(h->data[1], &ptr, sizeof ptr);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof ptr)) {
        h->entries.fetch_sub(1);
        return Dmai_EIO;
    }
    return Dmai_EOK;
}

Int Fifo_getNumEntries(Fifo_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    int n = h->entries.load();
    return n < 0 ? 0 : n;
}

Int Fifo_flush(Fifo_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    // Flag first, then the byte: a reader woken by the byte always sees it.
    h->flushed = true;
    char c = 1;
    if (write(h->flush[1], &c, 1) < 0 && errno != EAGAIN)
        return Dmai_EIO;
    return Dmai_EOK;
}

Int Fifo_get_nonblocking(Fifo_Handle h, void *ptrPtr)
{
    if (!h || !ptrPtr)
        return Dmai_EINVAL;
    void **out = static_cast<void **>(ptrPtr);
    *out = nullptr;
    if (h->flushed.exchange(false)) {
        drain_flush_pipe(h);
        return 1;
    }
    int r = read_entry(h, out);
    if (r >= 0)
        return 0; // the entry, or NULL when none waits
    if (r == -ESRCH)
        return h->flushed.exchange(false) ? 1 : -ESRCH;
    return r;
}

Int Fifo_poll_timeout(Fifo_Handle h, Int ms)
{
    if (!h)
        return Dmai_EINVAL;
    struct pollfd fd = {h->data[0], POLLIN, 0};
    int r;
    do {
        r = poll(&fd, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}
