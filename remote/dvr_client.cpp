// The DVR client library (see dvr_client.h).
//
// A handle holds two UDP sockets (commands and events).  A transaction takes
// the handle mutex, sends the framed request to the service and waits for
// one reply datagram on the command socket; datagrams shorter than 4 bytes
// are ignored.  Closing a socket wakes a reader blocked on it: the closing
// flag is set, two empty datagrams go to the socket's own port, and the
// reader that sees the flag posts the semaphore the close waits on.
#include "remote/dvr_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/log.h"

namespace {

std::atomic<uint32_t> g_users{0};

struct DvrSocket {
    int fd = -1;
    std::mutex recv_mutex;
    sem_t sem;
    std::atomic<bool> closing{false};
    bool open = false;
    uint16_t port = 0;
};

int socket_open(DvrSocket *s, int local_port)
{
    s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0)
        return DVR_ERR_SOCKET;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(local_port));
    if (bind(s->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s->fd);
        s->fd = -1;
        return DVR_ERR_BIND;
    }
    if (sem_init(&s->sem, 0, 0) != 0) {
        close(s->fd);
        s->fd = -1;
        return DVR_ERR_MUTEX;
    }
    socklen_t len = sizeof sa;
    getsockname(s->fd, reinterpret_cast<sockaddr *>(&sa), &len);
    s->port = ntohs(sa.sin_port);
    s->open = true;
    // Announce the socket to the service.
    sockaddr_in svc{};
    svc.sin_family = AF_INET;
    svc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    svc.sin_port = htons(DVR_SERVICE_PORT);
    sendto(s->fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&svc), sizeof svc);
    return 0;
}

// One datagram of at least 4 bytes into buf: its length, or a DvrError as
// a negative number.
int socket_recv(DvrSocket *s, uint8_t *buf, size_t cap, int timeout_ms)
{
    std::unique_lock<std::mutex> g(s->recv_mutex, std::try_to_lock);
    if (!g.owns_lock())
        return -DVR_ERR_LOCK;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s->closing) {
            sem_post(&s->sem);
            return -DVR_ERR_SHUTDOWN;
        }
        int wait = -1;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -DVR_ERR_TIMEOUT;
            wait = int(left.count());
        }
        struct pollfd p = {s->fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -DVR_ERR_READ;
        }
        if (r == 0)
            return -DVR_ERR_TIMEOUT;
        ssize_t n = recv(s->fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
        if (s->closing) {
            sem_post(&s->sem);
            return -DVR_ERR_SHUTDOWN;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -DVR_ERR_READ;
        }
        if (size_t(n) > cap)
            continue; // longer than any frame: not a reply
        if (n >= 4)
            return int(n);
    }
}

void socket_close(DvrSocket *s)
{
    if (!s->open)
        return;
    s->closing = true;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(s->port);
    for (int i = 0; i < 2; i++)
        sendto(s->fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&self), sizeof self);
    uint8_t buf[8];
    socket_recv(s, buf, sizeof buf, 1000);
    sem_wait(&s->sem);
    // The reader that posted may still hold the receive mutex for a moment.
    std::lock_guard<std::mutex> g(s->recv_mutex);
    sem_destroy(&s->sem);
    close(s->fd);
    s->fd = -1;
    s->open = false;
}

} // namespace

struct DvrClient {
    DvrSocket cmd, evt;
    // Taken with a deadline by polling try_lock: a timed lock is invisible
    // to the thread sanitizer in our toolchain.
    std::mutex mutex;
    int timeout_ms = 0;
    sockaddr_in service{};
    int device = 0;
};

namespace {
int transaction(DvrClient *c, DvrPacket *p, int lock_ms, int recv_ms);
}

void dvr_client_ref(void) { g_users++; }
void dvr_client_unref(void)
{
    uint32_t n = g_users.load();
    while (n > 0 && !g_users.compare_exchange_weak(n, n - 1)) {
    }
}
uint32_t dvr_client_users(void) { return g_users.load(); }

int dvr_client_open(int device, int service_port, const char *ip, int timeout_ms, DvrClient **out)
{
    if (!out)
        return DVR_ERR_OPEN;
    *out = nullptr;
    DvrClient *c = new (std::nothrow) DvrClient;
    if (!c)
        return DVR_ERR_NO_MEMORY;
    c->timeout_ms = timeout_ms;
    c->device = device;
    c->service.sin_family = AF_INET;
    c->service.sin_port = htons(uint16_t(service_port));
    if (inet_pton(AF_INET, ip ? ip : "127.0.0.1", &c->service.sin_addr) != 1) {
        delete c;
        return DVR_ERR_OPEN;
    }
    int r = socket_open(&c->cmd, device ? DVR_SERVICE_PORT + 2 * device : 0);
    if (r == 0)
        r = socket_open(&c->evt, device ? DVR_SERVICE_PORT + 1 + 2 * device : 0);
    if (r != 0) {
        socket_close(&c->cmd);
        delete c;
        return r;
    }
    *out = c;
    return 0;
}

int dvr_client_close(DvrClient *c)
{
    if (!c)
        return 0;
    // Unsubscribe, unless another thread's transaction holds the handle (the
    // close ends it below); a silent service holds the close up for at most
    // a second.
    DvrPacket p;
    dvr_packet_request(&p, 4);
    dvr_put_u8(&p, uint8_t(c->device));
    dvr_put_u32(&p, 0);
    dvr_put_u16(&p, c->evt.port);
    int wait = c->timeout_ms > 0 && c->timeout_ms < 1000 ? c->timeout_ms : 1000;
    transaction(c, &p, 0, wait);
    socket_close(&c->cmd);
    socket_close(&c->evt);
    {
        // A transaction of another thread has ended with 136 by now.
        std::lock_guard<std::mutex> g(c->mutex);
    }
    delete c;
    return 0;
}

int dvr_client_local_port(DvrClient *c) { return c ? c->cmd.port : -1; }

namespace {

// One transaction: the handle mutex waited for up to lock_ms, the reply up
// to recv_ms (0: for ever).
int transaction(DvrClient *c, DvrPacket *p, int lock_ms, int recv_ms)
{
    if (!c)
        return DVR_ERR_OPEN;
    std::unique_lock<std::mutex> g(c->mutex, std::try_to_lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_ms);
    while (!g.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return DVR_ERR_LOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g.try_lock();
    }
    if (p->error)
        return p->error;
    dvr_packet_checksum(p);
    uint8_t frame[DVR_FRAME_MAX + 2];
    size_t n = dvr_packet_frame(p, frame, sizeof frame);
    if (!n)
        return p->error ? int(p->error) : int(DVR_ERR_TOO_LARGE);
    if (!c->cmd.open || sendto(c->cmd.fd, frame, n, 0, reinterpret_cast<sockaddr *>(&c->service),
                               sizeof c->service) != ssize_t(n))
        return DVR_ERR_SEND;
    uint8_t in[DVR_FRAME_MAX];
    int got = socket_recv(&c->cmd, in, sizeof in, recv_ms);
    if (got < 0)
        return -got;
    int r = dvr_packet_receive(p, std::span<const uint8_t>(in, size_t(got)));
    if (r != 0)
        return r;
    if (dvr_get_u8(p) != DVR_TYPE_REPLY)
        return DVR_ERR_TYPE;
    return dvr_get_u8(p);
}

} // namespace

int dvr_transaction(DvrClient *c, DvrPacket *p)
{
    if (!c)
        return DVR_ERR_OPEN;
    return transaction(c, p, c->timeout_ms > 0 ? c->timeout_ms : 60000, c->timeout_ms);
}

namespace {

// Runs a request and reads the status word that ends most replies.
int finish(DvrClient *c, DvrPacket *p, uint32_t *) { return dvr_transaction(c, p); }

int read_status(DvrPacket *p, int r, uint32_t *status)
{
    if (r != 0)
        return r;
    uint32_t st = dvr_get_u32(p);
    if (p->error)
        return p->error;
    if (status)
        *status = st;
    return 0;
}

int simple(DvrClient *c, uint8_t cmd, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, cmd);
    return read_status(&p, finish(c, &p, status), status);
}

int read_text(DvrPacket *p, int r, char *text, size_t size)
{
    if (r != 0)
        return r;
    return dvr_get_text(p, text, size);
}

} // namespace

int dvr_cmd_firmware(DvrClient *c, uint32_t *version, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 1);
    int r = finish(c, &p, status);
    uint32_t v = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && version)
        *version = v;
    return r;
}

int dvr_cmd_model(DvrClient *c, uint32_t *kind, char *text, size_t size, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 2);
    int r = finish(c, &p, status);
    uint32_t k = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_text(&p, r, text, size);
    r = read_status(&p, r, status);
    if (r == 0 && kind)
        *kind = k;
    return r;
}

int dvr_cmd_status(DvrClient *c, uint32_t *status) { return simple(c, 3, status); }

int dvr_cmd_subscribe(DvrClient *c, uint8_t slot, uint32_t mask, uint16_t port, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 4);
    dvr_put_u8(&p, slot);
    dvr_put_u32(&p, mask);
    dvr_put_u16(&p, port);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_set_clock(DvrClient *c, uint32_t time, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 10);
    dvr_put_u32(&p, time);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_get_clock(DvrClient *c, uint32_t *time, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 11);
    int r = finish(c, &p, status);
    uint32_t t = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && time)
        *time = t;
    return r;
}

int dvr_cmd_record_start(DvrClient *c, uint8_t device, uint16_t kbits, char *name, size_t size, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 20);
    dvr_put_u8(&p, device);
    dvr_put_u8(&p, 0);
    dvr_put_u16(&p, kbits);
    int r = read_text(&p, finish(c, &p, status), name, size);
    return read_status(&p, r, status);
}

int dvr_cmd_record_stop(DvrClient *c, uint32_t *status) { return simple(c, 21, status); }
int dvr_cmd_record_pause(DvrClient *c, uint32_t *status) { return simple(c, 22, status); }
int dvr_cmd_record_resume(DvrClient *c, uint32_t *status) { return simple(c, 23, status); }

int dvr_cmd_seek(DvrClient *c, int16_t n, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 31);
    dvr_put_u16(&p, uint16_t(n));
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_play(DvrClient *c, uint8_t device, const char *name, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 32);
    dvr_put_u8(&p, device);
    dvr_put_text(&p, name);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_play_stop(DvrClient *c, uint32_t *status) { return simple(c, 33, status); }
int dvr_cmd_play_pause(DvrClient *c, uint32_t *status) { return simple(c, 34, status); }
int dvr_cmd_play_resume(DvrClient *c, uint32_t *status) { return simple(c, 35, status); }

int dvr_cmd_snapshot(DvrClient *c, uint8_t device, uint8_t quality, char *name, size_t size, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 41);
    dvr_put_u8(&p, device);
    dvr_put_u8(&p, quality);
    int r = read_text(&p, finish(c, &p, status), name, size);
    return read_status(&p, r, status);
}

int dvr_cmd_file_count(DvrClient *c, uint8_t device, uint32_t *count, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 50);
    dvr_put_u8(&p, device);
    int r = finish(c, &p, status);
    uint32_t n = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && count)
        *count = n;
    return r;
}

int dvr_cmd_file_name(DvrClient *c, uint8_t device, uint32_t index, char *name, size_t size, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 52);
    dvr_put_u8(&p, device);
    dvr_put_u32(&p, index);
    int r = read_text(&p, finish(c, &p, status), name, size);
    return read_status(&p, r, status);
}

int dvr_cmd_file_delete(DvrClient *c, uint8_t device, const char *name, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 53);
    dvr_put_u8(&p, device);
    dvr_put_text(&p, name);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_osd_text(DvrClient *c, uint8_t id, const char *text, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 60);
    dvr_put_u8(&p, id);
    dvr_put_text(&p, text);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_set_count(DvrClient *c, uint8_t channel, uint32_t count, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 120);
    dvr_put_u8(&p, channel);
    dvr_put_u32(&p, count);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_cmd_get_count(DvrClient *c, uint8_t channel, uint32_t *count, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 121);
    dvr_put_u8(&p, channel);
    int r = finish(c, &p, status);
    uint32_t n = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && count)
        *count = n;
    return r;
}

int dvr_cmd_offboard_encoder(DvrClient *c, uint8_t channel, uint8_t offboard, uint32_t *status)
{
    DvrPacket p;
    dvr_packet_request(&p, 123);
    dvr_put_u8(&p, channel);
    dvr_put_u8(&p, offboard);
    return read_status(&p, finish(c, &p, status), status);
}

int dvr_upload_image(DvrClient *c, uint8_t slot, const uint8_t *data, size_t size, uint8_t flag)
{
    if (size < 1 || size > 65535 || !data)
        return DVR_ERR_RANGE;
    uint32_t st;
    DvrPacket p;
    dvr_packet_request(&p, 70);
    dvr_put_u8(&p, slot);
    dvr_put_u16(&p, uint16_t(size));
    int r = read_status(&p, finish(c, &p, &st), &st);
    for (size_t off = 0; r == 0 && off < size; off += 240) {
        size_t n = size - off < 240 ? size - off : 240;
        dvr_packet_request(&p, 71);
        dvr_put_u8(&p, slot);
        dvr_put_u16(&p, uint16_t(off));
        dvr_put_block(&p, data + off, n);
        r = read_status(&p, finish(c, &p, &st), &st);
    }
    if (r != 0)
        return r;
    dvr_packet_request(&p, 72);
    dvr_put_u8(&p, slot);
    dvr_put_u8(&p, flag);
    return read_status(&p, finish(c, &p, &st), &st);
}
