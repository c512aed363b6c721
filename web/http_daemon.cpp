// The web server's listener, accept loop and daemon thread (see
// http_conn.h for what it bounds and why).
//
// Owns the one running daemon: the listening socket, the libmicrohttpd
// daemon in external-epoll mode, the wake-up eventfd, the thread that polls
// them, and the per-connection records (oldest first) with the per-address
// counts that the per-address limit and the fair share at the cap read.  Started and stopped by the "httpd" thread (httpd.cpp) and by
// tests; the records are touched only by the daemon thread, which is also
// the thread of every library callback.

#include "web/http_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/fd_budget.h"
#include "core/log.h"
#include "web/http_digest.h"
#include "web/http_file.h"
#include "web/http_stream.h"
#include "web/httpd.h"

namespace {

// Connections shut down by us that the library has not closed yet; the
// library's own limit leaves room for them above the cap.
constexpr unsigned kClosingMax = 64;
constexpr uint64_t kSweepMs = 100;
constexpr int kAcceptBurst = 64;

const HttpLimits default_limits = {0, HTTP_PER_ADDRESS_MAX, HTTP_HEADER_DEADLINE_MS,
                                   HTTP_FORM_DEADLINE_MS};

struct Daemon;

struct Conn {
    Daemon *daemon;
    MHD_Connection *mhd;
    int fd;
    uint32_t address;       // network order
    uint64_t deadline_ms;   // 0: none
    uint64_t idle_since_ms; // accepted, or its previous answer ended
    bool in_request;        // headers seen, request not ended
    bool form;              // the body is a form, due by the form deadline
    uint64_t body_start_ms; // 0: no body being received
    uint64_t body_bytes;
    bool closing;           // shut down by us; the library closes it next
    std::string target;
    std::string method;
    std::string local;      // the address the client reached; "" until asked
    Conn *prev, *next;      // oldest first
};

// Lets a kind of line through at most `burst` times per 10 s and counts the
// rest, so that a flood of connections cannot fill the log ring.
struct LogLimiter {
    unsigned burst;
    uint64_t window_ms = 0;
    unsigned lines = 0;
    uint64_t suppressed = 0;

    // True when the caller may log now; *skipped is what was held back.
    bool take(uint64_t now, uint64_t *skipped)
    {
        if (now - window_ms >= 10000 || window_ms == 0) {
            window_ms = now;
            lines = 0;
        }
        if (lines >= burst) {
            suppressed++;
            return false;
        }
        lines++;
        *skipped = suppressed;
        suppressed = 0;
        return true;
    }
};

// The connections of one client address: all that the library holds (the
// per-address limit), and of them those not yet shut down by us (what the
// fair share at the cap counts).
struct AddressCount {
    unsigned all = 0;
    unsigned held = 0;
};

struct Daemon {
    MHD_Daemon *mhd = nullptr;
    int listen_fd = -1;
    int wake_fd = -1;
    int port = 0;
    HttpLimits limits{};
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Daemon thread only.
    Conn *oldest = nullptr;
    Conn *newest = nullptr;
    std::unordered_map<uint32_t, AddressCount> per_address;
    unsigned closing = 0;       // shut down by us, not closed yet
    unsigned idle = 0;          // neither in a request nor closing
    bool exhausted = false;     // accept() found no descriptor
    uint64_t exhausted_since = 0;
    uint64_t resume_ms = 0;
    uint64_t exhausted_tries = 0;
    uint64_t next_sweep_ms = 0;
    LogLimiter library_lines{20};
    LogLimiter refused_lines{1};
    LogLimiter evicted_lines{1};
    LogLimiter refused_cap_lines{1};
    LogLimiter late_lines{1};

    // Read by any thread.
    std::atomic<unsigned> open{0};
    std::atomic<uint64_t> accepted{0}, refused_address{0}, evicted{0}, evicted_bodies{0},
        refused_cap{0}, deadline_closed{0}, accept_pauses{0};
};

std::mutex daemon_lock; // guards `current` and `configured`
std::unique_ptr<Daemon> current;
HttpLimits configured = default_limits;
std::atomic<uint64_t> clock_offset_ms{0};

std::string address_text(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

Conn *conn_of(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn *>(info->socket_context) : nullptr;
}

// The library's complaints go to the system log like every other line, but
// a flood of bad requests must not flood the log.
void library_logger(void *cls, const char *format, va_list ap)
{
    Daemon *d = static_cast<Daemon *>(cls);
    // The library passes most of its messages as an argument of "%s\n":
    // only the line itself tells what it is.
    char line[LOG_LINE_MAX];
    std::vsnprintf(line, sizeof line, format, ap);
    // How the library closes a connection the media sender handed back
    // (the sender logged the answer's end and why).
    if (std::strstr(line, "Application reported internal error"))
        return;
    uint64_t skipped = 0;
    if (!d->library_lines.take(http_now_ms(), &skipped))
        return;
    if (skipped)
        log_printf("httpd: %llu library messages not logged\n", (unsigned long long)skipped);
    log_printf("httpd: %s", line);
}

void note(Daemon *d, LogLimiter &limiter, const char *what, uint32_t address)
{
    uint64_t skipped = 0;
    if (limiter.take(http_now_ms(), &skipped))
        log_printf("httpd: %s %s (%llu more since the last such line)\n", what,
                   address_text(address).c_str(), (unsigned long long)skipped);
}

void link_conn(Daemon *d, Conn *c)
{
    c->prev = d->newest;
    c->next = nullptr;
    if (d->newest)
        d->newest->next = c;
    else
        d->oldest = c;
    d->newest = c;
}

void unlink_conn(Daemon *d, Conn *c)
{
    (c->prev ? c->prev->next : d->oldest) = c->next;
    (c->next ? c->next->prev : d->newest) = c->prev;
}

void notify_connection(void *cls, MHD_Connection *connection, void **socket_context,
                       MHD_ConnectionNotificationCode code)
{
    Daemon *d = static_cast<Daemon *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        Conn *c = new Conn{};
        c->daemon = d;
        c->mhd = connection;
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = fd ? fd->connect_fd : -1;
        c->address = http_client_address(connection);
        c->idle_since_ms = http_now_ms();
        c->deadline_ms = c->idle_since_ms + d->limits.header_deadline_ms;
        link_conn(d, c);
        AddressCount &count = d->per_address[c->address];
        count.all++;
        count.held++;
        d->open++;
        d->idle++;
        *socket_context = c;
        return;
    }
    Conn *c = static_cast<Conn *>(*socket_context);
    if (!c)
        return;
    *socket_context = nullptr;
    unlink_conn(d, c);
    auto it = d->per_address.find(c->address);
    if (it != d->per_address.end()) {
        if (!c->closing && it->second.held)
            it->second.held--;
        if (--it->second.all == 0)
            d->per_address.erase(it);
    }
    if (c->closing)
        d->closing--;
    else if (!c->in_request)
        d->idle--;
    d->open--;
    delete c;
}

void *uri_logger(void *cls, const char *uri, MHD_Connection *connection)
{
    if (Conn *c = conn_of(connection))
        c->target = uri ? uri : "";
    return nullptr;
}

// The library sees the end of the stream at its next pass and closes the
// connection itself; the descriptor stays the library's until then.
void close_conn(Daemon *d, Conn *c)
{
    if (c->closing)
        return;
    if (!c->in_request)
        d->idle--;
    c->closing = true;
    d->closing++;
    auto it = d->per_address.find(c->address);
    if (it != d->per_address.end() && it->second.held)
        it->second.held--;
    if (c->fd >= 0)
        shutdown(c->fd, SHUT_RDWR);
}

// Bytes a second a body came at so far (a body just begun counts as fast).
uint64_t body_rate(const Conn *c, uint64_t now)
{
    uint64_t ms = now > c->body_start_ms ? now - c->body_start_ms : 0;
    return ms < 100 ? UINT64_MAX : c->body_bytes * 1000 / ms;
}

unsigned held_by(const Daemon *d, uint32_t address)
{
    auto it = d->per_address.find(address);
    return it == d->per_address.end() ? 0 : it->second.held;
}

// How a connection may make room: 0 only waiting for a request past its
// grace, 1 receiving a request body, -1 not at all (in its grace, an answer
// being sent, already closing).
int room_kind(const Conn *c, uint64_t now)
{
    if (c->closing)
        return -1;
    if (!c->in_request)
        return now - c->idle_since_ms >= HTTP_NEW_GRACE_MS ? 0 : -1;
    return c->body_start_ms ? 1 : -1;
}

// At the cap, for a newcomer from `newcomer`: closes one connection chosen
// by fair share (see http_conn.h).  Counts are those held, the newcomer's
// own address counted with the newcomer.  False when nothing may be closed.
bool make_room(Daemon *d, uint32_t newcomer)
{
    if (d->closing >= kClosingMax)
        return false;
    uint64_t now = http_now_ms();
    unsigned mine = held_by(d, newcomer) + 1;
    unsigned addresses = 0, most = mine;
    for (const auto &[address, count] : d->per_address) {
        unsigned n = count.held + (address == newcomer ? 1 : 0);
        if (n)
            addresses++;
        most = n > most ? n : most;
    }
    if (!held_by(d, newcomer))
        addresses++;
    unsigned share = d->limits.connections / (addresses ? addresses : 1);
    Conn *victim = nullptr;
    unsigned victim_held = 0;
    int victim_kind = 0;
    uint64_t victim_rate = 0;
    for (Conn *c = d->oldest; c; c = c->next) {
        int kind = room_kind(c, now);
        if (kind < 0)
            continue;
        unsigned n = held_by(d, c->address) + (c->address == newcomer ? 1 : 0);
        if (n < share && n < most)
            continue; // under its share while another holds more
        if (c->address != newcomer && n < mine)
            continue; // the newcomer's address would hold more than it
        uint64_t rate = kind == 1 ? body_rate(c, now) : 0;
        // The address holding the most first; within it the oldest waiting
        // connection (the list is oldest first), then the slowest body.
        bool better = !victim || n > victim_held ||
                      (n == victim_held && (kind < victim_kind ||
                                            (kind == 1 && victim_kind == 1 && rate < victim_rate)));
        if (better) {
            victim = c;
            victim_held = n;
            victim_kind = kind;
            victim_rate = rate;
        }
    }
    if (!victim)
        return false;
    d->evicted++; // counted first: the peer may look as soon as it is shut
    if (victim_kind == 1)
        d->evicted_bodies++;
    close_conn(d, victim);
    note(d, d->evicted_lines,
         victim_kind == 1 ? "at the connection cap, closed the slowest request body of"
                          : "at the connection cap, closed a waiting connection of",
         victim->address);
    return true;
}

bool has_room(Daemon *d) { return d->open - d->closing < d->limits.connections; }

// Room for one more connection now, or a connection that may make it for
// some newcomer (make_room decides once the newcomer's address is known).
bool may_accept(Daemon *d)
{
    if (has_room(d))
        return true;
    if (d->closing >= kClosingMax)
        return false;
    if (d->idle > 0)
        return true;
    for (Conn *c = d->oldest; c; c = c->next)
        if (!c->closing && c->in_request && c->body_start_ms)
            return true;
    return false;
}

void accept_ready(Daemon *d)
{
    for (int i = 0; i < kAcceptBurst; i++) {
        if (!has_room(d) && !may_accept(d))
            return; // with nothing to close the listener rests until one ends
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(d->listen_fd, (sockaddr *)&peer, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        uint64_t now = http_now_ms();
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || e == ECONNABORTED)
                continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // The connection stays queued in the kernel until descriptors
                // are free again.
                if (!d->exhausted) {
                    d->exhausted = true;
                    d->exhausted_since = now;
                    d->exhausted_tries = 0;
                    d->accept_pauses++;
                    log_printf("httpd: no descriptor for a new connection (%s) at %u "
                               "connections, accepting paused\n",
                               std::strerror(e), d->open.load());
                }
                d->exhausted_tries++;
                d->resume_ms = now + HTTP_ACCEPT_PAUSE_MS;
            }
            return;
        }
        if (d->exhausted) {
            d->exhausted = false;
            log_printf("httpd: accepting again after %llu ms (%llu tries found no descriptor)\n",
                       (unsigned long long)(now - d->exhausted_since),
                       (unsigned long long)d->exhausted_tries);
        }
        uint32_t address = peer.sin_addr.s_addr;
        auto it = d->per_address.find(address);
        if (it != d->per_address.end() && it->second.all >= d->limits.per_address) {
            d->refused_address++;
            close(fd);
            note(d, d->refused_lines, "refused a connection over the per-address limit from",
                 address);
            continue;
        }
        // Room is made only for a client that is really there, and only as
        // its address's fair share allows.
        if (!has_room(d) && !make_room(d, address)) {
            d->refused_cap++;
            close(fd);
            note(d, d->refused_cap_lines, "at the connection cap, nothing fair to close for",
                 address);
            continue;
        }
        d->accepted++;
        // The library closes the socket itself when it cannot take it.
        MHD_add_connection(d->mhd, fd, (sockaddr *)&peer, length);
    }
}

void sweep(Daemon *d, uint64_t now)
{
    for (Conn *c = d->oldest; c; c = c->next) {
        if (c->closing || !c->deadline_ms || c->deadline_ms > now)
            continue;
        d->deadline_closed++;
        close_conn(d, c);
        note(d, d->late_lines,
             !c->in_request ? "closed a connection whose request headers came too slowly from"
             : c->form      ? "closed a form post whose body came too slowly from"
                            : "closed a request whose body fell behind the least rate, from",
             c->address);
    }
}

void daemon_loop(Daemon *d)
{
    // The library sends files with sendfile(), which has no MSG_NOSIGNAL: a
    // client gone is an EPIPE here, never a signal that ends the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d->mhd, MHD_DAEMON_INFO_EPOLL_FD);
    int epoll_fd = info ? info->epoll_fd : -1;
    while (!d->stopping.load()) {
        uint64_t now = http_now_ms();
        bool resting = d->exhausted && now < d->resume_ms;
        bool listening = !resting && may_accept(d);
        pollfd fds[3] = {{d->wake_fd, POLLIN, 0},
                         {d->listen_fd, (short)(listening ? POLLIN : 0), 0},
                         {epoll_fd, POLLIN, 0}};
        long long timeout = d->open ? (long long)kSweepMs : -1;
        MHD_UNSIGNED_LONG_LONG library_timeout = 0;
        if (MHD_get_timeout(d->mhd, &library_timeout) == MHD_YES &&
            (timeout < 0 || (long long)library_timeout < timeout))
            timeout = (long long)library_timeout;
        if (resting && (timeout < 0 || (long long)(d->resume_ms - now) < timeout))
            timeout = (long long)(d->resume_ms - now);
        if (poll(fds, 3, (int)timeout) < 0 && errno != EINTR) {
            log_error("httpd: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            if (read(d->wake_fd, &value, sizeof value) < 0) {
                // Nothing to drain: the stop flag is what counts.
            }
        }
        if (d->stopping.load())
            break;
        if (fds[1].revents & POLLIN)
            accept_ready(d);
        MHD_run(d->mhd);
        now = http_now_ms();
        if (now >= d->next_sweep_ms) {
            d->next_sweep_ms = now + kSweepMs;
            sweep(d, now);
        }
    }
}

int open_listener(int port, int *bound_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 511) != 0 ||
        getsockname(fd, (sockaddr *)&a, &length) != 0) {
        log_printf("httpd: cannot listen on port %d: %s\n", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    *bound_port = ntohs(a.sin_port);
    return fd;
}

void destroy(Daemon *d)
{
    if (d->thread.joinable()) {
        d->stopping = true;
        uint64_t one = 1;
        if (write(d->wake_fd, &one, sizeof one) < 0) {
            // An eventfd write only fails when the counter is full: awake anyway.
        }
        d->thread.join();
    }
    // Stopping the library closes every connection and frees their records;
    // the ones waiting for media must be resumed first.
    if (d->mhd) {
        http_send_stop();
        http_resume_all();
        MHD_stop_daemon(d->mhd);
        http_watch_stop();
        http_kept_files_release();
    }
    if (d->listen_fd >= 0)
        close(d->listen_fd);
    if (d->wake_fd >= 0)
        close(d->wake_fd);
}

} // namespace

uint64_t http_now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u + clock_offset_ms.load();
}

void http_clock_advance(uint64_t ms) { clock_offset_ms += ms; }

void httpd_set_limits(const HttpLimits *limits)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    configured = limits ? *limits : default_limits;
}

int httpd_start(int port)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    if (current)
        return 0;
    if (http_digest_init() != 0)
        return -1;
    auto d = std::make_unique<Daemon>();
    d->limits = configured;
    if (!d->limits.connections)
        d->limits.connections = fd_budget_connections(FD_BUDGET_HTTP);
    d->listen_fd = open_listener(port, &d->port);
    d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->listen_fd < 0 || d->wake_fd < 0) {
        destroy(d.get());
        return -1;
    }
    d->mhd = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        http_access_handler, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, library_logger, d.get(),
        MHD_OPTION_NOTIFY_COMPLETED, http_request_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, notify_connection, d.get(),
        MHD_OPTION_URI_LOG_CALLBACK, uri_logger, d.get(),
        MHD_OPTION_CONNECTION_LIMIT, d->limits.connections + kClosingMax,
        MHD_OPTION_CONNECTION_TIMEOUT, HTTP_IDLE_TIMEOUT_S,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)HTTP_CONNECTION_MEMORY,
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, // daemon_loop blocks it
        MHD_OPTION_END);
    if (!d->mhd) {
        destroy(d.get());
        return -1;
    }
    Daemon *raw = d.get();
    d->thread = std::thread([raw] { daemon_loop(raw); });
    current = std::move(d);
    return 0;
}

void httpd_stop(void)
{
    std::unique_ptr<Daemon> d;
    {
        std::lock_guard<std::mutex> g(daemon_lock);
        d.swap(current);
    }
    if (d)
        destroy(d.get());
    http_hls_stop_all();
}

int httpd_running(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    return current != nullptr;
}

int httpd_port(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    return current ? current->port : 0;
}

HttpConnStats http_conn_stats(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    HttpConnStats s{};
    if (!current)
        return s;
    s.open = current->open.load();
    s.cap = current->limits.connections;
    s.accepted = current->accepted.load();
    s.refused_address = current->refused_address.load();
    s.evicted = current->evicted.load();
    s.evicted_bodies = current->evicted_bodies.load();
    s.refused_cap = current->refused_cap.load();
    s.deadline_closed = current->deadline_closed.load();
    s.accept_pauses = current->accept_pauses.load();
    return s;
}

const std::string &http_request_target(MHD_Connection *connection)
{
    static const std::string none;
    Conn *c = conn_of(connection);
    return c ? c->target : none;
}

const std::string &http_conn_local_address(MHD_Connection *connection)
{
    static const std::string none;
    Conn *c = conn_of(connection);
    if (!c)
        return none;
    // Asked once per connection: it is the same for every request on it.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (c->local.empty() && c->fd >= 0 && getsockname(c->fd, (sockaddr *)&address, &length) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address.ss_family == AF_INET)
            inet_ntop(AF_INET, &((sockaddr_in *)&address)->sin_addr, text, sizeof text);
        else if (address.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &((sockaddr_in6 *)&address)->sin6_addr, text, sizeof text);
        c->local = text;
    }
    return c->local;
}

const std::string &http_request_method(MHD_Connection *connection)
{
    static const std::string none;
    Conn *c = conn_of(connection);
    return c ? c->method : none;
}

void http_conn_request_started(MHD_Connection *connection, const char *method, bool form)
{
    Conn *c = conn_of(connection);
    if (!c || c->in_request)
        return;
    if (!c->closing)
        c->daemon->idle--;
    c->in_request = true;
    c->form = form;
    c->method = method ? method : "";
    c->body_start_ms = 0;
    c->body_bytes = 0;
    uint64_t now = http_now_ms();
    c->deadline_ms = 0;
    // A form is due whole by the form deadline, any other body is held to
    // the least rate from here on; either may make room at the cap.
    if (method && !std::strcmp(method, MHD_HTTP_METHOD_POST)) {
        c->body_start_ms = now;
        c->deadline_ms = now + (form ? c->daemon->limits.form_deadline_ms : HTTP_BODY_GRACE_MS);
    }
}

void http_conn_body_received(MHD_Connection *connection, size_t bytes, bool done)
{
    Conn *c = conn_of(connection);
    if (!c || !c->in_request || !c->body_start_ms)
        return;
    if (done) {
        c->body_start_ms = 0;
        c->deadline_ms = 0;
        return;
    }
    c->body_bytes += bytes;
    if (!c->form)
        c->deadline_ms = c->body_start_ms + HTTP_BODY_GRACE_MS + c->body_bytes * 1000 / HTTP_BODY_MIN_RATE;
}

void http_conn_request_ended(MHD_Connection *connection)
{
    Conn *c = conn_of(connection);
    if (!c || !c->in_request)
        return;
    if (!c->closing)
        c->daemon->idle++;
    c->in_request = false;
    c->form = false;
    c->body_start_ms = 0;
    c->idle_since_ms = http_now_ms();
    c->deadline_ms = c->idle_since_ms + c->daemon->limits.header_deadline_ms;
}
