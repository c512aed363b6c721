// "serial": the serial port thread (see serial.h).
//
// While the serial run state (stream id 15) is started the thread opens the
// port, sets its rate and parity, and runs the protocol of Serial.StreamID
// until it ends, the run state stops or a control code arrives through the
// eventfd.  Every wait of a protocol also watches that eventfd, and writes
// to the port or a socket wait in poll with it too, so neither a peer that
// stops reading nor an outside end that never reads holds up a stop.
//
// The port is the host's pseudo-terminal (platform/serial_port.h).
#include "remote/serial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "platform/serial_port.h"
#include "remote/dvr_server.h"
#include "remote/tavik.h"

namespace {

constexpr const char *kPort = "/dev/ttyS0";
constexpr int kSliceMs = 200;

StreamRunState g_rs;
// A control code other than 1 asks the network bridge to stop its run
// state.  Codes are counts that add up between reads, so a stop and a start
// from outside read back as 2: when a start is pending the run state was
// changed from outside and is left to the thread's loop, which starts the
// protocol again with the new settings instead of losing that start.
bool bridge_stop_for_code(int ev)
{
    if (ev == 1)
        return false;
    {
        std::lock_guard<std::mutex> g(g_rs.mutex);
        if (g_rs.flags & STREAM_RUN_START)
            return false;
    }
    stream_set_state(&g_rs, 0);
    return true;
}

void set_event_fd(int fd)
{
    {
        std::lock_guard<std::mutex> g(g_rs.mutex);
        g_rs.event_fd = fd < 0 ? 0 : fd;
    }
    serial_set_control_eventfd(fd);
}

// Reads away every pending count.
void drain(int efd)
{
    struct pollfd p = {efd, POLLIN, 0};
    uint64_t v;
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
        if (read(efd, &v, sizeof v) != sizeof v)
            break;
}

bool quitting() { return get_quit_code() != QUIT_RUN; }

bool event_pending(int efd)
{
    struct pollfd p = {efd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Writes all of data to fd (non-blocking port or socket), waiting in poll
// while it is full.  0, -1 on an error of fd, 1 when the eventfd has a code
// waiting or the process quits, 2 when a new client waits on the listener
// (nothing more is written).
int write_all(int fd, const uint8_t *data, size_t n, int efd, bool socket, int listener = -1)
{
    while (n > 0) {
        ssize_t w = socket ? send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        struct pollfd p[3] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}, {listener, POLLIN, 0}};
        int r = poll(p, 3, kSliceMs); // negative descriptors are left out
        if (r < 0 && errno != EINTR)
            return -1;
        if (quitting() || (p[1].revents & POLLIN))
            return 1;
        if (p[2].revents & POLLIN)
            return 2;
        if (p[0].revents & (POLLERR | POLLNVAL))
            return -1;
    }
    return 0;
}

// ---- keyframe feed (protocols 1 and 2)

int keyframe_feed(SerialEnv *env, ParamBlock *p, int stream, int port, int efd)
{
    int mode = stream_mode_es_mode(stream == 1 ? p->Video[0].StreamMode : p->Video[1].StreamMode);
    StreamState st{};
    int id = stream == 1 ? VIDEO_STREAM1 : VIDEO_STREAM2;
    if (stream_state_attach(id, mode, &st) != 0) {
        log_printf("%s: cannot attach to stream %d\n", env->name, stream);
        return 0;
    }
    log_printf("%s: attached to stream; seq %d\n", env->name, int(st.seq));
    serial_set_title("Streaming keyframes of stream %d", stream);
    uint32_t last = 0;
    std::vector<uint8_t> copy;
    int result = 0;
    while (!quitting() && !stream_is_stopping(&g_rs)) {
        if (event_pending(efd)) {
            result = serial_read_event(efd) == 1 ? 0 : 1;
            break;
        }
        StreamBuffer *b = stream_state_dqbuf_timeout(&st, kSliceMs);
        if (!b || !b->buf || b->still || !b->keyframe)
            continue;
        if ((b->timestamp - last) / 90 < p->Serial.Interval)
            continue;
        uint32_t len = uint32_t(Buffer_getNumBytesUsed(b->buf));
        const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
        copy.resize(len);
        if (!len || !stream_frame_copy(st.streamq, b, data, len, copy.data()))
            continue;
        int w = write_all(port, copy.data(), len, efd, false);
        if (w < 0)
            log_printf("serial write: %s\n", strerror(errno));
        last = b->timestamp;
    }
    stream_state_detach(&st);
    return result;
}

// ---- network bridge (protocols 3, 4, 5)

struct Bridge {
    SerialEnv *env;
    ParamBlock *p;
    int port, efd;
    int proto;
    unsigned long long rx = 0, tx = 0;
};

in_addr_t peer_addr(const ParamBlock *p)
{
    in_addr_t a;
    memcpy(&a, p->Serial_TCPAddr, 4);
    return a;
}

sockaddr_in peer_sockaddr(const ParamBlock *p)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = peer_addr(p);
    sa.sin_port = htons(uint16_t(p->Serial.TCPPort));
    return sa;
}

int make_socket(Bridge &b)
{
    bool udp = b.proto == SERIAL_UDP;
    int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        log_printf("socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log_printf("setsockopt SO_REUSEADDR: %s\n", strerror(errno));
    if (b.proto == SERIAL_TCP_CLIENT)
        return s; // a client binds nothing
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(b.p->Serial.TCPPort));
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        log_printf("bind: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    if (b.proto == SERIAL_TCP_SERVER && listen(s, 10) != 0) {
        log_printf("listen: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    if (udp) {
        int ttl = b.p->UDP_TTL;
        log_printf("setting ttl to %d\n", ttl);
        setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        int tos = b.p->UDP_DSCP_ECN;
        setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    return s;
}

// Waits up to ms for the eventfd; true when a code is waiting or quitting.
bool wait_event(int efd, int ms)
{
    struct pollfd p = {efd, POLLIN, 0};
    while (ms > 0 && !quitting()) {
        int slice = ms < kSliceMs ? ms : kSliceMs;
        if (poll(&p, 1, slice) > 0 && (p.revents & POLLIN))
            return true;
        ms -= slice;
    }
    return quitting();
}

// Connects s to the peer without blocking a stop: 0, -1 failed, 1 stop.
int connect_peer(Bridge &b, int s)
{
    sockaddr_in sa = peer_sockaddr(b.p);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    for (;;) {
        struct pollfd p[2] = {{s, POLLOUT, 0}, {b.efd, POLLIN, 0}};
        poll(p, 2, kSliceMs);
        if (quitting() || (p[1].revents & POLLIN))
            return 1;
        if (p[0].revents) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err;
            return err ? -1 : 0;
        }
    }
}

void title_counts(Bridge &b) { serial_set_title("Streaming, rx:%llu tx:%llu", b.rx, b.tx); }

// Relays between the connection and the port.  Returns 0 when the
// connection ended, 2 for a stop (return 0 from the bridge), 3 for a
// restart (return 1).
int relay(Bridge &b, int conn, int listener)
{
    bool udp = b.proto == SERIAL_UDP;
    sockaddr_in peer = peer_sockaddr(b.p);
    uint8_t buf[1024];
    for (;;) {
        struct pollfd p[4] = {{conn, POLLIN, 0}, {b.port, POLLIN, 0}, {b.efd, POLLIN, 0}, {listener, POLLIN, 0}};
        int n = poll(p, listener >= 0 ? 4 : 3, 1000);
        if (quitting())
            return 2;
        if (n <= 0)
            continue;
        if (p[2].revents & POLLIN) {
            int ev = serial_read_event(b.efd);
            return bridge_stop_for_code(ev) ? 3 : 2;
        }
        if (p[0].revents & POLLERR) {
            log_printf("POLLERR\n");
            return 0;
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            ssize_t r;
            if (udp) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                r = recvfrom(conn, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
                if (r > 0 && from.sin_addr.s_addr != peer.sin_addr.s_addr)
                    r = -2; // not our peer: dropped
            } else {
                r = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                    return 0;
            }
            if (r > 0) {
                int w = write_all(b.port, buf, size_t(r), b.efd, false);
                if (w < 0) {
                    log_printf("serial write: %s\n", strerror(errno));
                    return 0;
                }
                b.tx += (unsigned long long)r;
                title_counts(b);
                if (w > 0)
                    continue; // the eventfd is read above
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = read(b.port, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return 0;
            if (r > 0) {
                b.rx += (unsigned long long)r;
                int w;
                if (udp) {
                    w = sendto(conn, buf, size_t(r), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0
                            ? (errno == EAGAIN ? 0 : -1)
                            : 0;
                } else {
                    // A client that stops reading holds the bridge only
                    // until the next client connects.
                    w = write_all(conn, buf, size_t(r), b.efd, true, listener);
                }
                title_counts(b);
                if ((w < 0 || w == 2) && !udp)
                    return 0;
            }
        }
        if (listener >= 0 && (p[3].revents & POLLIN))
            return 0; // a new client replaces this one
    }
}

// The port line of a bridge: the local port it listens on or sends from,
// which the system picks when Serial.TCPPort is 0.
void show_local_port(const Bridge &b, int s)
{
    if (b.proto == SERIAL_TCP_CLIENT)
        return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return;
    serial_set_port_line("%s port %u", b.proto == SERIAL_UDP ? "UDP" : "TCP", unsigned(ntohs(local.sin_port)));
    log_printf("%s: %s port %u\n", b.env->name, b.proto == SERIAL_UDP ? "UDP" : "TCP",
               unsigned(ntohs(local.sin_port)));
}

// What the outside end sent while no peer was connected would reach the
// next one as if just sent: a wire would have lost it.
void drop_stale_input(const Bridge &b)
{
    if (host_serial_tcflush(b.port, TCIFLUSH) != 0)
        log_printf("%s: dropping the unread input: %s\n", b.env->name, strerror(errno));
}

int serial_tcp_server(SerialEnv *env, ParamBlock *p, int port, int efd)
{
    Bridge b{env, p, port, efd, p->Serial.StreamID};
    log_printf("%s: started\n", env->name);
    // The DVR protocol's lines say nothing about a bridge.
    serial_set_r_line("%s", "");
    serial_set_c_line("%s", "");
    serial_set_port_line("%s", "");
    int s = -1;
    int result = 0;
    while (!quitting() && !stream_is_stopping(&g_rs)) {
        if (s < 0) {
            if ((s = make_socket(b)) < 0)
                return -1;
            show_local_port(b, s);
        }
        int conn = -1;
        char who[INET_ADDRSTRLEN] = "";
        if (b.proto == SERIAL_TCP_SERVER) {
            serial_set_title("Streaming, waiting for connection");
            struct pollfd pl[2] = {{s, POLLIN, 0}, {efd, POLLIN, 0}};
            poll(pl, 2, 1000);
            if (pl[1].revents & POLLIN) {
                if (bridge_stop_for_code(serial_read_event(efd)))
                    result = 1;
                break;
            }
            if (!(pl[0].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            conn = accept4(s, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                log_printf("accept: %s\n", strerror(errno));
                continue;
            }
            inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
            sockaddr_in to{};
            socklen_t tl = sizeof to;
            if (getsockopt(conn, SOL_IP, SO_ORIGINAL_DST, &to, &tl) != 0)
                getsockname(conn, reinterpret_cast<sockaddr *>(&to), &tl);
            char dst[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &to.sin_addr, dst, sizeof dst);
            log_printf("Serial TCP accepted connection from %s to %s\n", who, dst);
            serial_set_title("Streaming, accepted from %s", who);
            drop_stale_input(b);
        } else {
            in_addr a{peer_addr(p)};
            inet_ntop(AF_INET, &a, who, sizeof who);
            int r = b.proto == SERIAL_UDP ? 0 : connect_peer(b, s);
            if (r < 0) {
                log_printf("connect: %s\n", strerror(errno));
                close(s);
                s = -1;
                if (wait_event(efd, 5000)) {
                    if (!quitting() && bridge_stop_for_code(serial_read_event(efd)))
                        result = 1;
                    break;
                }
                continue;
            }
            if (r > 0) {
                if (!quitting() && bridge_stop_for_code(serial_read_event(efd)))
                    result = 1;
                break;
            }
            log_printf("Connected to %s\n", who);
            serial_set_title("Streaming, connected to %s", who);
            if (b.proto == SERIAL_TCP_CLIENT)
                drop_stale_input(b);
            conn = s;
            s = -1; // the next connection gets a new socket
        }
        if (b.proto != SERIAL_UDP) {
            int one = 1;
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        int r = relay(b, conn, b.proto == SERIAL_TCP_SERVER ? s : -1);
        close(conn);
        log_printf("Serial connection closed\n");
        if (r == 2)
            break;
        if (r == 3) {
            result = 1;
            break;
        }
    }
    if (s >= 0)
        close(s);
    serial_set_port_line("%s", "");
    return result;
}

// ---- DVR packet protocol (protocol 7)

struct DvrLink {
    int port;
    int errors = 0;
    int received = 0;
};

void log_bytes(const char *what, std::span<const uint8_t> bytes)
{
    char line[LOG_LINE_MAX];
    size_t o = snprintf(line, sizeof line, "%s", what);
    for (uint8_t b : bytes) {
        if (o + 4 >= sizeof line)
            break;
        o += snprintf(line + o, sizeof line - o, " %02x", b);
    }
    log_printf("%s\n", line);
}

void dvr_on_frame(std::span<const uint8_t> frame, void *arg)
{
    DvrLink *link = static_cast<DvrLink *>(arg);
    log_bytes("rx:", frame);
    uint8_t out[256];
    size_t n = dvr_answer_frame(frame, out, sizeof out);
    if (!n)
        return;
    if (serial_send_response(link->port, out, n) != 0)
        log_printf("serial_bridge write: %s\n", strerror(errno));
    log_bytes("tx:", std::span<const uint8_t>(out, n));
}

int serial_bridge_server(SerialEnv *env, int port, int efd)
{
    serial_set_c_line("C: %s", "None");
    serial_set_r_line("R: %s", "None");
    serial_set_port_line("Port: Closed");
    serial_set_title("Serial Command Processor");
    log_printf("%s: started\n", env->name);
    DvrLink link{port};
    SerialFrameReader reader;
    while (!quitting()) {
        struct pollfd p[2] = {{port, POLLIN, 0}, {efd, POLLIN, 0}};
        int n = poll(p, 2, 1000);
        if (n < 0 && errno != EINTR) {
            link.errors++;
            serial_set_port_line("Errs: %d, Rx:%d", link.errors, link.received);
            continue;
        }
        if (p[1].revents & POLLIN) {
            int ev = serial_read_event(efd);
            log_printf("%s: exiting\n", env->name);
            return ev == 1 ? 0 : 1;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[16];
            ssize_t r = read(port, buf, sizeof buf);
            if (r < 0 && errno != EAGAIN && errno != EINTR)
                link.errors++;
            if (r > 0) {
                link.received += int(r);
                serial_frame_feed(&reader, std::span<const uint8_t>(buf, size_t(r)), dvr_on_frame, &link);
            }
            serial_set_port_line("Errs: %d, Rx:%d", link.errors, link.received);
        }
    }
    log_printf("%s: exiting\n", env->name);
    return 0;
}

// ---- console (protocol 8)

// Ends at any control code: a new protocol or rate (codes 2 and 3) asks
// for a restart as in the other protocols, so that the Serial Setup page
// can take the port back from the console.
int console(SerialEnv *env, int efd)
{
    drain(efd);
    // The board sends its system console to the port and hands the port to
    // a login.  On the PC neither may touch the host: the console stays
    // where it is, and the command runner records the login it was asked
    // for (nothing runs).
    log_printf("%s: console on %s\n", env->name, kPort);
    serial_set_title("Console");
    host_run({"/sbin/getty", "-n", "-l", "/bin/sh", "115200", kPort});
    while (!quitting()) {
        struct pollfd p = {efd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN))
            return serial_read_event(efd) == 1 ? 0 : 1;
    }
    return 0;
}

// Opens and configures the port: the descriptor, or -1 (logged).
int open_port(uint32_t baud, uint8_t parity, speed_t speed, struct termios *saved)
{
    int fd = host_serial_open(kPort);
    if (fd < 0) {
        log_printf("%s: %s\n", kPort, strerror(errno));
        return -1;
    }
    if (host_serial_tcgetattr(fd, saved) != 0) {
        log_printf("tcgetattr: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    struct termios t = *saved;
    log_printf("%s baudrate=%d speed=%u\n", kPort, int(baud), host_serial_rate(speed));
    if (cfsetospeed(&t, speed) != 0)
        log_printf("cfsetospeed: %s\n", strerror(errno));
    if (cfsetispeed(&t, speed) != 0)
        log_printf("cfsetispeed: %s\n", strerror(errno));
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    switch (parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break; // mark
    case 4: t.c_cflag |= PARENB | CMSPAR; break;          // space
    default: break;
    }
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_iflag &= ~(IGNBRK | INLCR | ICRNL | IXON | IXANY | IXOFF | ISTRIP | IGNCR | BRKINT | PARMRK);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;
    // What the last protocol left behind either way (text typed at the
    // console, a keyframe nobody read) is not the new protocol's.
    host_serial_tcflush(fd, TCIOFLUSH);
    if (host_serial_tcsetattr(fd, TCSANOW, &t) != 0) {
        log_printf("tcsetattr TCSANOW: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void close_port(int fd, const struct termios *saved)
{
    host_serial_tcflush(fd, TCIFLUSH);
    host_serial_tcsetattr(fd, TCSANOW, saved);
    close(fd);
}

} // namespace

// ---- control

int serial_read_event(int fd)
{
    uint64_t v = 0;
    if (read(fd, &v, sizeof v) != sizeof v)
        v = 0;
    log_printf("%s: val=%d\n", __func__, int(v));
    return v == 1 || v == 2 ? int(v) : 0;
}

int serial_send_response(int fd, const uint8_t *buffer, size_t length)
{
    if (fd == -1)
        return 0;
    int r = write_all(fd, buffer, length, -1, false);
    if (r < 0)
        log_printf("serial_send_response write: %s\n", strerror(errno));
    return r == 0 ? 0 : -1;
}

unsigned serial_baud_speed(uint32_t baud)
{
    // The table's 921000 selects the 921600 line; 921600 itself is not in
    // it.  Every other value is its own rate.
    if (baud == 921600 || baud < 50)
        return 0;
    return unsigned(host_serial_speed(baud == 921000 ? 921600 : baud));
}

// ---- DVR frames

void serial_frame_feed(SerialFrameReader *r, std::span<const uint8_t> bytes,
                       void (*on_frame)(std::span<const uint8_t> frame, void *arg), void *arg)
{
    for (uint8_t b : bytes) {
        if (r->dropping) {
            if (b == 0)
                r->dropping = false; // in step again behind the 0
            continue;
        }
        if (r->n == sizeof r->buf) {
            r->n = 0;
            r->dropping = b != 0;
            continue;
        }
        r->buf[r->n++] = b;
        if (b != 0)
            continue;
        size_t n = r->n;
        r->n = 0;
        if (n > 3)
            on_frame(std::span<const uint8_t>(r->buf, n), arg);
    }
}

// ---- thread

void *serialThrFxn(void *arg)
{
    SerialEnv *env = static_cast<SerialEnv *>(arg);
    ParamBlock *p = env->params ? env->params : &board.params;
    const char *name = env->name ? env->name : "serial";
    if (get_stream_run_state(SERIAL_STREAM) != &g_rs)
        stream_register(&g_rs, nullptr, SERIAL_STREAM);
    else
        stream_set_state(&g_rs, 0);
    myRendezvousInit(env->hRendezvousInit, name);
    if (p->Serial.StartMode == 1)
        stream_set_state(&g_rs, 1);
    while (!quitting()) {
        serial_set_title("Stopped");
        if (!stream_wait_start(&g_rs))
            continue;
        if (quitting())
            break;
        int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) {
            log_printf("%s: eventfd: %s\n", name, strerror(errno));
            break;
        }
        set_event_fd(efd);
        int protocol = p->Serial.StreamID;
        log_printf("%s: started, StreamID=%d\n", name, protocol);
        uint32_t baud = p->Serial.BaudRate;
        unsigned speed = serial_baud_speed(baud);
        struct termios saved {};
        int port = speed ? open_port(baud, p->Serial_Parity, speed_t(speed), &saved) : -1;
        if (port < 0) {
            // The board's thread would end here; this one says why in the
            // status and waits for the next start or a new setting.
            if (!speed) {
                log_printf("%s: baudrate %u is not supported\n", name, baud);
                serial_set_title("Unsupported baud rate %u", baud);
            } else {
                serial_set_title("Cannot open %s", kPort);
            }
            struct pollfd pe = {efd, POLLIN, 0};
            while (!quitting() && poll(&pe, 1, kSliceMs) == 0)
                ;
            set_event_fd(-1);
            close(efd);
            log_printf("%s: stopped\n", name);
            continue;
        }
        int result = 0;
        switch (protocol) {
        case SERIAL_TCP_SERVER:
        case SERIAL_TCP_CLIENT:
        case SERIAL_UDP:
            drain(efd);
            result = serial_tcp_server(env, p, port, efd);
            break;
        case SERIAL_TAVIK:
            drain(efd);
            open_tavik();
            result = tavik_command_loop(env, port, efd);
            close_tavik();
            break;
        case SERIAL_DVR:
            drain(efd);
            result = serial_bridge_server(env, port, efd);
            break;
        case SERIAL_CONSOLE:
            result = console(env, efd);
            break;
        case SERIAL_KEYFRAMES_1:
        case SERIAL_KEYFRAMES_2:
            drain(efd);
            result = keyframe_feed(env, p, protocol, port, efd);
            break;
        default:
            log_printf("%s: unknown protocol %d\n", name, protocol);
            wait_event(efd, 1 << 30);
            break;
        }
        if (result == 1 && p->Serial.StartMode == 1)
            stream_set_state(&g_rs, 1);
        close_port(port, &saved);
        set_event_fd(-1);
        close(efd);
        log_printf("%s: stopped\n", name);
    }
    myRendezvousCleanup(env->hRendezvousCleanup, name);
    return nullptr;
}
