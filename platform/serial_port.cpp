// The serial port as a pseudo-terminal (see serial_port.h).
#include "platform/serial_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "platform/host.h"

namespace {

std::mutex g_lock;
int g_master = -1;
// The system keeps the other side open too: the line settings live there,
// and reads on the master never fail while nobody outside has it open.
int g_peer = -1;
char g_peer_path[128] = "";

int make_pty(const char *board_path)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        int e = errno;
        close(m);
        errno = e;
        return -1;
    }
    int peer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer < 0) {
        int e = errno;
        close(m);
        errno = e;
        return -1;
    }
    std::string link = host_path(board_path);
    std::string dir = link.substr(0, link.rfind('/'));
    mkdir(dir.c_str(), 0755);
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
        log_printf("serial: cannot link %s to %s: %s\n", link.c_str(), name, strerror(errno));
    g_master = m;
    g_peer = peer;
    snprintf(g_peer_path, sizeof g_peer_path, "%s", name);
    log_printf("serial: %s is %s\n", board_path, name);
    return 0;
}

} // namespace

int host_serial_open(const char *board_path)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_master < 0 && make_pty(board_path) != 0)
        return -1;
    int fd = fcntl(g_master, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The duplicate shares the master's file status: non-blocking for all.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int host_serial_tcgetattr(int, struct termios *t)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_peer < 0) {
        errno = EBADF;
        return -1;
    }
    return tcgetattr(g_peer, t);
}

int host_serial_tcsetattr(int, int when, const struct termios *t)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_peer < 0) {
        errno = EBADF;
        return -1;
    }
    int r = tcsetattr(g_peer, when, t);
    // A pty keeps the rate but always runs 8 bits without parity: the line
    // as the system set it is logged for the outside to see.
    const char *parity = !(t->c_cflag & PARENB)  ? "none"
                         : (t->c_cflag & CMSPAR) ? ((t->c_cflag & PARODD) ? "mark" : "space")
                         : (t->c_cflag & PARODD) ? "odd"
                                                 : "even";
    log_printf("serial: %s speed %u parity %s\n", g_peer_path, unsigned(cfgetospeed(t)), parity);
    return r;
}

int host_serial_tcflush(int fd, int queue)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_peer < 0) {
        errno = EBADF;
        return -1;
    }
    // Input of the port is what the outside wrote: the peer's output queue
    // as the master sees it.
    (void)fd;
    return tcflush(g_peer, queue == TCIFLUSH ? TCOFLUSH : queue);
}

const char *host_serial_peer_path(void) { return g_peer_path; }
