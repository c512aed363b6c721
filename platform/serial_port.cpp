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
        host_log("serial: cannot link %s to %s: %s\n", link.c_str(), name, strerror(errno));
    g_master = m;
    g_peer = peer;
    snprintf(g_peer_path, sizeof g_peer_path, "%s", name);
    host_log("serial: %s is %s\n", board_path, name);
    host_kmsg("serial8250: %s at MMIO 0x1c20000 (irq = 40) is a 16550A (here %s)",
              board_path + 5, name);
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
    host_log("serial: %s speed %u parity %s\n", g_peer_path, host_serial_rate(cfgetospeed(t)), parity);
    return r;
}

int host_serial_tcflush(int fd, int queue)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_peer < 0 || g_master < 0) {
        errno = EBADF;
        return -1;
    }
    (void)fd;
    // A pty holds on to bytes a wire would have lost: what the outside
    // wrote waits in the master's input, what the system wrote waits in the
    // other side's input until somebody reads it.  Flushing the port's
    // input empties the first, its output the second.
    int r = 0;
    if (queue == TCIFLUSH || queue == TCIOFLUSH)
        r |= tcflush(g_master, TCIFLUSH);
    if (queue == TCOFLUSH || queue == TCIOFLUSH)
        r |= tcflush(g_peer, TCIFLUSH);
    return r ? -1 : 0;
}

const char *host_serial_peer_path(void) { return g_peer_path; }

namespace {
// The line rates termios has a speed code for.
const struct {
    speed_t code;
    unsigned rate;
} kRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};
} // namespace

speed_t host_serial_speed(unsigned rate)
{
    for (const auto &r : kRates)
        if (r.rate == rate)
            return r.code;
    return 0;
}

unsigned host_serial_rate(speed_t speed)
{
    for (const auto &r : kRates)
        if (r.code == speed)
            return r.rate;
    return 0;
}
