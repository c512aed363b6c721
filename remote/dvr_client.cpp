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
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>

#include "core/log.h"
#include "platform/host.h"

namespace {

// Process-wide user count kept by dvr_client_ref and dvr_client_unref and read by
// dvr_client_users; unref never takes it below zero.
std::atomic<uint32_t> g_users{0};

// One loopback UDP socket. recv_mutex lets one reader in at a time, sem carries a reader's
// acknowledgement of a close, closing tells readers to stop, and port is the bound local port that
// socket_close sends its wake-up datagrams to.
struct DvrSocket {
    int fd = -1;
    std::mutex recv_mutex;
    sem_t sem;
    std::atomic<bool> closing{false};
    bool open = false;
    uint16_t port = 0;
};

// local_port 0 leaves the port to the system; service is where the one
// empty datagram that announces the socket goes.
int socket_open(DvrSocket *s, int local_port, const sockaddr_in &service)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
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
    // Starts at zero: socket_close waits on it until a reader that saw the closing flag posts it.
    if (sem_init(&s->sem, 0, 0) != 0) {
        close(s->fd);
        s->fd = -1;
        return DVR_ERR_MUTEX;
    }
    // With local_port 0 the system picks the port; reading it back gives port the real number,
    // which socket_close and dvr_client_event_port rely on.
    socklen_t len = sizeof sa;
    getsockname(s->fd, reinterpret_cast<sockaddr *>(&sa), &len);
    s->port = ntohs(sa.sin_port);
    s->open = true;
    // Zero-length and non-blocking, and its result is not checked, so a service that is not
    // listening does not fail the open.
    sendto(s->fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&service), sizeof service);
    return 0;
}

// One datagram of at least 4 bytes into buf: its length, or a DvrError as
// a negative number.
int socket_recv(DvrSocket *s, uint8_t *buf, size_t cap, int timeout_ms)
{
    // A second reader on the same socket gets DVR_ERR_LOCK at once instead of queuing; like every
    // error here it is returned negated so it cannot be mistaken for a length.
    std::unique_lock<std::mutex> g(s->recv_mutex, std::try_to_lock);
    if (!g.owns_lock())
        return -DVR_ERR_LOCK;
    // The deadline is fixed once, so retries after EINTR or an ignored datagram do not stretch the
    // total wait: with timeout_ms 500 and 300 ms spent, the next poll waits 200.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked before each poll so a reader that loops after dropping a datagram still notices
        // a close; the post releases socket_close's sem_wait.
        if (s->closing) {
            sem_post(&s->sem);
            return -DVR_ERR_SHUTDOWN;
        }
        // A timeout_ms of 0 or less leaves wait at -1, so poll blocks until a datagram arrives,
        // the close's empty ones included.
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
        // MSG_TRUNC makes recv report the datagram's full length even when it exceeds cap, which
        // is how the oversize check below sees it.
        ssize_t n = recv(s->fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
        // Checked again after recv because the close's empty datagram is what ended the poll;
        // without this the reader would drop it as too short and block again.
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
        // Datagrams of 0 to 3 bytes, such as the announcement datagrams, are dropped and the wait
        // resumes for what is left of the deadline.
        if (n >= 4)
            return int(n);
    }
}

// Wakes any reader blocked in socket_recv, waits for a reader's acknowledgement, then frees the
// semaphore and the descriptor. A socket that was never opened, or is already closed, returns at
// once because open is false.
void socket_close(DvrSocket *s)
{
    if (!s->open)
        return;
    // Set before the wake-up datagrams so whichever reader they wake sees it.
    s->closing = true;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(s->port);
    // Empty datagrams to the socket's own port end a poll that another thread is blocked in; that
    // reader then sees closing and posts.
    for (int i = 0; i < 2; i++)
        sendto(s->fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&self), sizeof self);
    uint8_t buf[8];
    // When no other thread holds the receive mutex, this call sees closing at once and posts the
    // semaphore itself; when one does, it returns DVR_ERR_LOCK and the post comes from that
    // reader.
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

// cmd carries requests and replies, evt receives events. timeout_ms is the reply wait and, when
// positive, the lock wait; service is where requests go; device chooses the fixed local ports and
// the slot of the unsubscribe.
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
// Declared ahead because dvr_client_close uses it before its definition.
int transaction(DvrClient *c, DvrPacket *p, int lock_ms, int recv_ms);
}

void dvr_client_ref(void) { g_users++; }
void dvr_client_unref(void)
{
    // The compare-exchange loop decrements only while the count is above zero, so an extra unref
    // leaves 0 instead of wrapping to 4294967295; a failed exchange reloads n and retries.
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
    // Only dotted IPv4 text parses; anything else gives DVR_ERR_OPEN before any socket exists.
    if (inet_pton(AF_INET, ip ? ip : "127.0.0.1", &c->service.sin_addr) != 1) {
        delete c;
        return DVR_ERR_OPEN;
    }
    // The fixed ports move with the service's port offset, as the service does.
    int base = host_port(DVR_SERVICE_PORT);
    // With a port offset of 0, device 3 binds the command socket to 12206 and the event socket to
    // 12207; device 0 lets the system pick both.
    int r = socket_open(&c->cmd, device ? base + 2 * device : 0, c->service);
    if (r == 0)
        r = socket_open(&c->evt, device ? base + 1 + 2 * device : 0, c->service);
    // If only the event socket failed, the open command socket is closed here; if the command
    // socket failed, its open flag is false and socket_close returns at once.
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
    // Command 4 with mask 0 for this device's slot and the event port is the unsubscribe.
    dvr_packet_request(&p, 4);
    dvr_put_u8(&p, uint8_t(c->device));
    dvr_put_u32(&p, 0);
    dvr_put_u16(&p, c->evt.port);
    // The reply wait is capped at a second: timeout_ms 0 or 5000 gives 1000, 250 stays 250.
    int wait = c->timeout_ms > 0 && c->timeout_ms < 1000 ? c->timeout_ms : 1000;
    // lock_ms 0 tries the handle mutex once, so a busy handle skips the unsubscribe; the result is
    // ignored and the close goes on either way.
    transaction(c, &p, 0, wait);
    // Closing the command socket ends another thread's transaction waiting for a reply with
    // DVR_ERR_SHUTDOWN, which lets it release the handle mutex taken just below.
    socket_close(&c->cmd);
    socket_close(&c->evt);
    {
        // A transaction of another thread has ended with 136 by now.
        std::lock_guard<std::mutex> g(c->mutex);
    }
    // Deleted only after the handle mutex has been taken and released, so a transaction that held
    // it has already left.
    delete c;
    return 0;
}

// -1 for a null handle.
int dvr_client_local_port(DvrClient *c) { return c ? c->cmd.port : -1; }
int dvr_client_event_port(DvrClient *c) { return c ? c->evt.port : -1; }

namespace {

// One transaction: the handle mutex waited for up to lock_ms, the reply up
// to recv_ms (0: for ever).
int transaction(DvrClient *c, DvrPacket *p, int lock_ms, int recv_ms)
{
    if (!c)
        return DVR_ERR_OPEN;
    // Polls try_lock every 2 ms until lock_ms has passed; with lock_ms 0 the first failed try
    // returns DVR_ERR_LOCK.
    std::unique_lock<std::mutex> g(c->mutex, std::try_to_lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_ms);
    while (!g.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return DVR_ERR_LOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g.try_lock();
    }
    // An error recorded while writing the request, for example an argument that did not fit, is
    // returned without sending anything.
    if (p->error)
        return p->error;
    // The checksum goes in before framing; a frame of length 0 means the request could not be
    // framed, reported as the packet's error or DVR_ERR_TOO_LARGE.
    dvr_packet_checksum(p);
    uint8_t frame[DVR_FRAME_MAX + 2];
    size_t n = dvr_packet_frame(p, frame, sizeof frame);
    if (!n)
        return p->error ? int(p->error) : int(DVR_ERR_TOO_LARGE);
    if (!c->cmd.open)
        return DVR_ERR_SEND;
    // A reply that came after its request timed out must not pass for
    // this request's.
    uint8_t stale[DVR_FRAME_MAX];
    // Empties the queue without blocking; the loop ends when recv fails because nothing is left.
    while (recv(c->cmd.fd, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    // A partial send counts as a failure.
    if (sendto(c->cmd.fd, frame, n, 0, reinterpret_cast<sockaddr *>(&c->service), sizeof c->service) != ssize_t(n))
        return DVR_ERR_SEND;
    uint8_t in[DVR_FRAME_MAX];
    int got = socket_recv(&c->cmd, in, sizeof in, recv_ms);
    if (got < 0)
        return -got;
    // The reply's first byte must be the reply type and the second is the status returned, which
    // leaves the read position behind the status byte as dvr_transaction promises.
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
    // When timeout_ms is 0 or less, the lock wait falls back to 60000 ms while the reply wait
    // becomes unlimited.
    return transaction(c, p, c->timeout_ms > 0 ? c->timeout_ms : 60000, c->timeout_ms);
}

namespace {

// A request's arguments, each in its own encoding (the command table's
// types: u8, u16, u32, a double's image, a text).
void put(DvrPacket *p, uint8_t v) { dvr_put_u8(p, v); }
// Overload resolution picks the encoding from the argument's C++ type, so callers cast, as in
// uint8_t(0) or uint16_t(n); a plain int would match no overload better than the others and not
// compile.
void put(DvrPacket *p, uint16_t v) { dvr_put_u16(p, v); }
void put(DvrPacket *p, uint32_t v) { dvr_put_u32(p, v); }
void put(DvrPacket *p, double v) { dvr_put_double(p, v); }
void put(DvrPacket *p, const char *v) { dvr_put_text(p, v); }

// Sends command code with args: the transaction's result, the reply left in
// p behind its status byte.
template <typename... Args> int ask(DvrClient *c, DvrPacket *p, uint8_t code, Args... args)
{
    // The fold writes the arguments in the order given, after the request's type and command code.
    dvr_packet_request(p, code);
    (put(p, args), ...);
    return dvr_transaction(c, p);
}

// Reads the status word that ends most replies.  A command the device
// refused still ends with it (its results are what is left out).
int read_status(DvrPacket *p, int r, uint32_t *status)
{
    // A refusal is told from an interface error by the packet: a reply whose status byte equals r
    // with nothing read past it. Only then is the trailing status word read; after a timeout,
    // *status is left untouched.
    if (r != 0) {
        bool refused = p->wpos >= 2 && p->data[0] == DVR_TYPE_REPLY && p->data[1] == r && p->rpos == 2;
        uint32_t st = refused ? dvr_get_u32(p) : 0;
        if (refused && !p->error && status)
            *status = st;
        return r;
    }
    // On success the status word follows the results; a reply too short for it shows up as
    // p->error.
    uint32_t st = dvr_get_u32(p);
    if (p->error)
        return p->error;
    if (status)
        *status = st;
    return 0;
}

// A command whose only result is the status word.
template <typename... Args> int send(DvrClient *c, uint8_t code, uint32_t *status, Args... args)
{
    DvrPacket p;
    return read_status(&p, ask(c, &p, code, args...), status);
}

// Results of single bytes, then the status word: the bytes land in out
// only when the whole reply was read.
template <typename... Args>
int query_bytes(DvrClient *c, uint8_t code, std::initializer_list<uint8_t *> out, uint32_t *status, Args... args)
{
    DvrPacket p;
    int r = ask(c, &p, code, args...);
    // Up to 8 bytes are held back and copied out only after read_status succeeds, so a short reply
    // leaves the caller's variables unchanged; a null pointer in out still has its byte read, but
    // gets nothing written.
    uint8_t v[8] = {};
    size_t n = 0;
    for (; r == 0 && n < out.size() && n < sizeof v; n++)
        v[n] = dvr_get_u8(&p);
    r = read_status(&p, r, status);
    n = 0;
    for (uint8_t *o : out) {
        if (r == 0 && o && n < sizeof v)
            *o = v[n];
        n++;
    }
    return r;
}

// A u32 result, then the status word.
template <typename... Args> int query_u32(DvrClient *c, uint8_t code, uint32_t *out, uint32_t *status, Args... args)
{
    DvrPacket p;
    int r = ask(c, &p, code, args...);
    // Read even when out is null, because the status word lies behind it.
    uint32_t v = r == 0 ? dvr_get_u32(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && out)
        *out = v;
    return r;
}

// A text result into text (size bytes), then the status word.
template <typename... Args>
int query_text(DvrClient *c, uint8_t code, char *text, size_t size, uint32_t *status, Args... args)
{
    DvrPacket p;
    int r = ask(c, &p, code, args...);
    // The text comes before the status word, so it must be read first even when the caller does
    // not want it.
    if (r == 0)
        r = dvr_get_text(&p, text, size);
    return read_status(&p, r, status);
}

} // namespace

int dvr_cmd_firmware(DvrClient *c, uint32_t *version, uint32_t *status)
{
    return query_u32(c, 1, version, status);
}

int dvr_cmd_model(DvrClient *c, uint32_t *kind, char *text, size_t size, uint32_t *status)
{
    DvrPacket p;
    int r = ask(c, &p, 2);
    // Reply layout: u32 kind, then text, then the status word; kind is written only when all of it
    // was read.
    uint32_t k = r == 0 ? dvr_get_u32(&p) : 0;
    if (r == 0)
        r = dvr_get_text(&p, text, size);
    r = read_status(&p, r, status);
    if (r == 0 && kind)
        *kind = k;
    return r;
}

int dvr_cmd_status(DvrClient *c, uint32_t *status) { return send(c, 3, status); }

int dvr_cmd_subscribe(DvrClient *c, uint8_t slot, uint32_t mask, uint16_t port, uint32_t *status)
{
    return send(c, 4, status, slot, mask, port);
}

int dvr_cmd_noop(DvrClient *c, uint8_t value, uint32_t *status) { return send(c, 5, status, value); }
int dvr_cmd_zero(DvrClient *c, uint8_t *value, uint32_t *status) { return query_bytes(c, 9, {value}, status); }
int dvr_cmd_set_clock(DvrClient *c, uint32_t time, uint32_t *status) { return send(c, 10, status, time); }
int dvr_cmd_get_clock(DvrClient *c, uint32_t *time, uint32_t *status) { return query_u32(c, 11, time, status); }

int dvr_cmd_record_start(DvrClient *c, uint8_t device, uint16_t kbits, char *name, size_t size, uint32_t *status)
{
    // The request carries a zero byte between device and kbits.
    return query_text(c, 20, name, size, status, device, uint8_t(0), kbits);
}

int dvr_cmd_record_stop(DvrClient *c, uint32_t *status) { return send(c, 21, status); }
int dvr_cmd_record_pause(DvrClient *c, uint32_t *status) { return send(c, 22, status); }
int dvr_cmd_record_resume(DvrClient *c, uint32_t *status) { return send(c, 23, status); }
// The signed count goes out as its 16-bit pattern: -1 is sent as 65535.
int dvr_cmd_seek(DvrClient *c, int16_t n, uint32_t *status) { return send(c, 31, status, uint16_t(n)); }

int dvr_cmd_play(DvrClient *c, uint8_t device, const char *name, uint32_t *status)
{
    return send(c, 32, status, device, name);
}

int dvr_cmd_play_stop(DvrClient *c, uint32_t *status) { return send(c, 33, status); }
int dvr_cmd_play_pause(DvrClient *c, uint32_t *status) { return send(c, 34, status); }
int dvr_cmd_play_resume(DvrClient *c, uint32_t *status) { return send(c, 35, status); }
int dvr_cmd_play_control(DvrClient *c, uint8_t mode, uint32_t *status) { return send(c, 36, status, mode); }

int dvr_cmd_play_direction(DvrClient *c, uint8_t *direction, uint32_t *status)
{
    return query_bytes(c, 39, {direction}, status);
}

int dvr_cmd_view_snapshot(DvrClient *c, uint8_t device, const char *name, uint32_t *status)
{
    return send(c, 40, status, device, name);
}

int dvr_cmd_snapshot(DvrClient *c, uint8_t device, uint8_t quality, char *name, size_t size, uint32_t *status)
{
    return query_text(c, 41, name, size, status, device, quality);
}

int dvr_cmd_file_count(DvrClient *c, uint8_t device, uint32_t *count, uint32_t *status)
{
    return query_u32(c, 50, count, status, device);
}

int dvr_cmd_file_name(DvrClient *c, uint8_t device, uint32_t index, char *name, size_t size, uint32_t *status)
{
    return query_text(c, 52, name, size, status, device, index);
}

int dvr_cmd_file_delete(DvrClient *c, uint8_t device, const char *name, uint32_t *status)
{
    return send(c, 53, status, device, name);
}

int dvr_cmd_file_rename(DvrClient *c, uint8_t device, const char *from, const char *to, uint32_t *status)
{
    return send(c, 54, status, device, from, to);
}

int dvr_cmd_osd_text(DvrClient *c, uint8_t id, const char *text, uint32_t *status)
{
    return send(c, 60, status, id, text);
}

int dvr_cmd_osd_position(DvrClient *c, uint8_t id, uint16_t y, uint16_t x, uint32_t *status)
{
    return send(c, 61, status, id, y, x);
}

int dvr_cmd_osd_enable(DvrClient *c, uint8_t id, uint8_t enable, uint32_t *status)
{
    return send(c, 62, status, id, enable);
}

int dvr_cmd_osd_background(DvrClient *c, uint8_t id, uint8_t background, uint32_t *status)
{
    return send(c, 63, status, id, background);
}

int dvr_cmd_osd_formats(DvrClient *c, uint8_t date, uint8_t time, uint32_t *status)
{
    return send(c, 64, status, date, time);
}

int dvr_cmd_osd_get_formats(DvrClient *c, uint8_t *date, uint8_t *time, uint32_t *status)
{
    return query_bytes(c, 65, {date, time}, status);
}

int dvr_cmd_osd_info(DvrClient *c, uint8_t id, DvrOsdBlock *block, uint32_t *status)
{
    DvrPacket p;
    int r = ask(c, &p, 69, id);
    // b stays zeroed unless the whole reply is read, and block is written only on success.
    DvrOsdBlock b{};
    if (r == 0) {
        b.enable = dvr_get_u8(&p);
        b.background = dvr_get_u8(&p);
        b.y = dvr_get_u16(&p);
        b.x = dvr_get_u16(&p);
    }
    r = read_status(&p, r, status);
    if (r == 0 && block)
        *block = b;
    return r;
}

int dvr_cmd_capture_set(DvrClient *c, uint8_t index, uint8_t value, uint32_t *status)
{
    return send(c, 80, status, index, value);
}

int dvr_cmd_capture_get(DvrClient *c, uint8_t index, uint8_t *value, uint32_t *status)
{
    return query_bytes(c, 81, {value}, status, index);
}

int dvr_cmd_standard_set(DvrClient *c, uint8_t standard, uint8_t interpolate, uint8_t rate, uint32_t *status)
{
    return send(c, 100, status, standard, interpolate, rate);
}

int dvr_cmd_standard_get(DvrClient *c, uint8_t *standard, uint8_t *interpolate, uint8_t *rate, uint32_t *status)
{
    return query_bytes(c, 101, {standard, interpolate, rate}, status);
}

int dvr_cmd_audio_input(DvrClient *c, uint8_t input, uint32_t *status) { return send(c, 110, status, input); }

int dvr_cmd_audio_volume(DvrClient *c, uint8_t which, uint8_t volume, uint32_t *status)
{
    return send(c, 111, status, which, volume);
}

int dvr_cmd_audio_mute(DvrClient *c, uint8_t which, uint8_t on, uint32_t *status)
{
    return send(c, 112, status, which, on);
}

int dvr_cmd_audio_agc(DvrClient *c, uint8_t which, uint8_t on, uint32_t *status)
{
    return send(c, 113, status, which, on);
}

int dvr_cmd_audio_state(DvrClient *c, DvrAudioState *state, uint32_t *status)
{
    // The seven reply bytes land in the order the initializer list names the fields.
    DvrAudioState a{};
    int r = query_bytes(c, 119,
                        {&a.input, &a.volume_left, &a.volume_right, &a.mute_left, &a.mute_right, &a.agc_left,
                         &a.agc_right},
                        status);
    if (r == 0 && state)
        *state = a;
    return r;
}

int dvr_cmd_set_count(DvrClient *c, uint8_t channel, uint32_t count, uint32_t *status)
{
    return send(c, 120, status, channel, count);
}

int dvr_cmd_get_count(DvrClient *c, uint8_t channel, uint32_t *count, uint32_t *status)
{
    return query_u32(c, 121, count, status, channel);
}

int dvr_cmd_set_scale(DvrClient *c, uint8_t channel, double scale, uint32_t *status)
{
    return send(c, 122, status, channel, scale);
}

int dvr_cmd_offboard_encoder(DvrClient *c, uint8_t channel, uint8_t offboard, uint32_t *status)
{
    return send(c, 123, status, channel, offboard);
}

int dvr_cmd_get_scale(DvrClient *c, uint8_t channel, double *scale, uint8_t *offboard, uint32_t *status)
{
    DvrPacket p;
    int r = ask(c, &p, 129, channel);
    // The double and the offboard byte are read before the status word; both outputs are written
    // only on success.
    double v = r == 0 ? dvr_get_double(&p) : 0.0;
    uint8_t o = r == 0 ? dvr_get_u8(&p) : 0;
    r = read_status(&p, r, status);
    if (r == 0 && scale)
        *scale = v;
    if (r == 0 && offboard)
        *offboard = o;
    return r;
}

int dvr_upload_image(DvrClient *c, uint8_t slot, const uint8_t *data, size_t size, uint8_t flag)
{
    // The size travels as a u16, hence the 1 to 65535 range.
    if (size < 1 || size > 65535 || !data)
        return DVR_ERR_RANGE;
    uint32_t st;
    // The upload announces the size, sends the pieces, then sends a final command with the flag.
    // Size 500 gives pieces at offsets 0, 240 and 480, of 240, 240 and 20 bytes; the first failure
    // stops the loop and skips the final command. st is not passed back.
    int r = send(c, 70, &st, slot, uint16_t(size));
    for (size_t off = 0; r == 0 && off < size; off += 240) {
        DvrPacket p;
        dvr_packet_request(&p, 71);
        dvr_put_u8(&p, slot);
        dvr_put_u16(&p, uint16_t(off));
        dvr_put_block(&p, data + off, size - off < 240 ? size - off : 240);
        r = read_status(&p, dvr_transaction(c, &p), &st);
    }
    return r != 0 ? r : send(c, 72, &st, slot, flag);
}

int dvr_event_recv(DvrClient *c, DvrEvent *event, int timeout_ms)
{
    // After dvr_client_close this returns DVR_ERR_OPEN; a reader already waiting gets
    // DVR_ERR_SHUTDOWN instead.
    if (!c || !c->evt.open)
        return DVR_ERR_OPEN;
    uint8_t in[DVR_FRAME_MAX];
    int got = socket_recv(&c->evt, in, sizeof in, timeout_ms);
    if (got < 0)
        return -got;
    DvrPacket p;
    int r = dvr_packet_receive(&p, std::span<const uint8_t>(in, size_t(got)));
    if (r != 0)
        return r;
    if (dvr_get_u8(&p) != DVR_TYPE_EVENT)
        return DVR_ERR_TYPE;
    if (dvr_get_u8(&p) != DVR_EVENT_STATUS)
        return DVR_ERR_EVENT_TYPE;
    // Layout after the two type bytes: status u32, changed u32, label text. A short read shows in
    // p.error, checked once after all three, and the event is copied out only when the whole event
    // was read.
    DvrEvent e{};
    e.status = dvr_get_u32(&p);
    e.changed = dvr_get_u32(&p);
    dvr_get_text(&p, e.label, sizeof e.label);
    if (p.error)
        return p.error;
    if (event)
        *event = e;
    return 0;
}
