// The sending thread of the shared-feed answers.  See http_stream.h.
//
// A shared-feed answer takes its connection over from the library once the
// request is in: the library keeps the connection suspended, and this thread
// writes the answer's header and then the feed to a duplicate of its socket,
// sendfile() from the feed's ring, never blocking.  It wakes for news of a
// feed (http_send_wake), for room in a socket that was full, and every
// HTTP_SEND_TICK_MS to send frames a feed held back for the wake interval
// and to end answers whose stream stalled, changed its format or whose
// client took nothing for the idle time.  An ended answer's socket
// goes back to the library, which closes the connection.

#include <microhttpd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/quit.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "web/http_conn.h"
#include "web/http_stream.h"
#include "web/http_stream_feed.h"

char http_answer_taken;

namespace {

#define HTTP_SEND_TICK_MS 100

struct Taken {
    MHD_Connection *connection = nullptr;
    HttpFeed *feed = nullptr;
    HttpFeedReader reader;
};

struct Sender {
    std::mutex lock; // incoming, thread
    std::vector<Taken *> incoming;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> open{0};
    // Made once and kept: a producer may still wake the thread as it stops.
    int wake_fd = -1;
    int epoll_fd = -1;
};

Sender &sender()
{
    static Sender *s = new Sender;
    return *s;
}

ssize_t send_span(HttpFeedReader *r, const HttpFeedSpan &span)
{
    for (;;) {
        ssize_t n;
        if (span.data) {
            n = send(r->fd, span.data, span.length, MSG_NOSIGNAL | MSG_DONTWAIT | (span.more ? MSG_MORE : 0));
        } else {
            off_t at = static_cast<off_t>(span.offset);
            n = sendfile(r->fd, span.file, &at, span.length);
        }
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

const char kIdle[] = "the client took nothing for the idle time";

// Why an answer ends now, or NULL.
const char *ending(Taken *t, uint64_t last_frame_ms, uint64_t now)
{
    HttpFeedReader &r = t->reader;
    if (r.ended)
        return "the client went or its answer is complete";
    if (get_quit_code())
        return "the system stops";
    if (http_stream_refusal(http_feed_stream(t->feed), http_feed_mode(t->feed)))
        return "the stream is off or changed its format";
    if (now - std::max(last_frame_ms, r.joined_ms) >= HTTP_STREAM_STALL_MS)
        return "the stream delivered nothing for 3000 ms";
    if (now - r.sent_ms >= HTTP_IDLE_TIMEOUT_S * 1000ull)
        return kIdle;
    return nullptr;
}

void end_answer(Sender &s, Taken *t, const char *why)
{
    log_printf("http_send: stream %d answer ends: %s (%llu skips)\n", http_feed_stream(t->feed), why,
               (unsigned long long)t->reader.skips);
    epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, t->reader.fd, nullptr);
    if (why == kIdle) {
        // What its socket still holds will not be read: the close resets
        // the connection instead of keeping the socket and its buffers
        // while the kernel waits for the client to take them.
        linger reset{1, 0};
        setsockopt(t->reader.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    http_feed_leave(t->feed, &t->reader);
    close(t->reader.fd);
    s.open.fetch_sub(1);
    // The library answers the resumed request by closing the connection.
    MHD_resume_connection(t->connection);
    delete t;
}

void http_sendThrFxn()
{
    // sendfile() has no MSG_NOSIGNAL: a client gone is an EPIPE here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Sender &s = sender();
    std::vector<Taken *> clients;
    std::vector<Taken *> writable;
    struct FeedSeen {
        HttpFeed *feed;
        uint64_t last_ms; // when it last got a frame
        bool sent;        // its clients were served in this pass
    };
    std::vector<FeedSeen> served;
    uint64_t next_tick = 0;
    for (;;) {
        epoll_event events[64];
        int n = epoll_wait(s.epoll_fd, events, 64, HTTP_SEND_TICK_MS);
        bool news = false;
        writable.clear();
        for (int i = 0; i < n; i++) {
            auto *t = static_cast<Taken *>(events[i].data.ptr);
            if (!t) {
                uint64_t count;
                if (read(s.wake_fd, &count, sizeof count) < 0) {
                    // Nothing counted: another pass read it.
                }
                news = true;
            } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                t->reader.ended = true;
            } else {
                writable.push_back(t);
            }
        }
        bool stopping = s.stopping.load();
        uint64_t now = http_now_ms();
        bool tick = now >= next_tick;
        if (tick)
            next_tick = now + HTTP_SEND_TICK_MS;
        // Each feed whose clients were woken (or whose held-back frames
        // waited long enough) serves all of them in one pass, each with one
        // send of what came since; the other feeds' clients wait for theirs.
        served.clear();
        if (news || tick) {
            for (Taken *t : clients) {
                bool seen = false;
                for (const FeedSeen &f : served)
                    seen = seen || f.feed == t->feed;
                if (seen)
                    continue;
                bool due = http_feed_due(t->feed, now);
                served.push_back({t->feed,
                                  due ? http_feed_serve(t->feed, nullptr, send_span) : http_feed_last_frame(t->feed),
                                  due});
            }
        }
        // New clients (their header) and those whose socket has room again,
        // on their own unless their feed was served in this pass.
        {
            std::lock_guard<std::mutex> g(s.lock);
            for (Taken *t : s.incoming) {
                epoll_event ev{};
                ev.events = EPOLLOUT | EPOLLET;
                ev.data.ptr = t;
                if (epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, t->reader.fd, &ev) < 0)
                    t->reader.ended = true;
                clients.push_back(t);
                writable.push_back(t);
            }
            s.incoming.clear();
        }
        for (Taken *t : writable) {
            bool done = false;
            for (const FeedSeen &f : served)
                done = done || (f.feed == t->feed && f.sent);
            if (!t->reader.ended && !done)
                http_feed_serve(t->feed, &t->reader, send_span);
        }
        now = http_now_ms();
        for (size_t i = 0; i < clients.size();) {
            Taken *t = clients[i];
            const char *why = stopping ? "the web server stops" : nullptr;
            if (!why && (tick || t->reader.ended)) {
                uint64_t last = now;
                for (const FeedSeen &f : served)
                    if (f.feed == t->feed)
                        last = f.last_ms;
                why = ending(t, last, now);
            }
            if (!why) {
                i++;
                continue;
            }
            clients[i] = clients.back();
            clients.pop_back();
            end_answer(s, t, why);
        }
        if (stopping && clients.empty()) {
            std::lock_guard<std::mutex> g(s.lock);
            if (s.incoming.empty())
                return;
        }
    }
}

// "Sun, 13 Dec 2026 11:07:45 GMT", in English whatever the locale.
std::string http_date(time_t when)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&when, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

} // namespace

void http_send_wake(void)
{
    Sender &s = sender();
    int fd = s.wake_fd;
    if (fd < 0)
        return;
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Full counter: the thread is due to wake anyway.
    }
}

std::string http_stream_answer_header(const char *content_type, bool multipart)
{
    std::string h = "HTTP/1.1 200 OK\r\nDate: " + http_date(time(nullptr)) + "\r\nConnection: close\r\n";
    if (multipart)
        h += "Content-Type: multipart/x-mixed-replace; boundary=--multipart_boundary\r\n\r\n";
    else
        h += std::string("Cache-Control: no-cache\r\nContent-Type: ") + content_type + "\r\n\r\n";
    return h;
}

int http_stream_take(HttpRequest *request, int stream_id, int mode, const char *content_type, bool multipart)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(request->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    int fd = info ? fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || !request->context) {
        if (fd >= 0)
            close(fd);
        return http_queue_status(request->connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "<html><body>The stream cannot be attached.</body></html>");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto *t = new Taken;
    t->connection = request->connection;
    HttpFeedReader &r = t->reader;
    r.fd = fd;
    r.multipart = multipart;
    r.header_only = request->head;
    r.content_type = content_type;
    r.batch = stream_mode_es_mode(mode) == ES_JPEG ? 1 : HTTP_STREAM_BATCH;
    r.header = http_stream_answer_header(content_type, multipart);

    Sender &s = sender();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.wake_fd < 0) {
            s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            if (s.wake_fd < 0 || s.epoll_fd < 0 || epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev) < 0) {
                log_printf("%s: no sending thread: %s\n", __func__, strerror(errno));
                if (s.wake_fd >= 0)
                    close(s.wake_fd);
                if (s.epoll_fd >= 0)
                    close(s.epoll_fd);
                s.wake_fd = s.epoll_fd = -1;
            }
        }
    }
    if (s.epoll_fd < 0 || !(t->feed = http_feed_join(stream_id, mode, &r))) {
        close(fd);
        delete t;
        return http_queue_status(request->connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "<html><body>The stream cannot be attached.</body></html>");
    }
    // The library leaves the socket alone until the answer ends.
    MHD_suspend_connection(request->connection);
    *request->context = &http_answer_taken;
    s.open.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.incoming.push_back(t);
        if (!s.thread.joinable()) {
            s.stopping = false;
            s.thread = std::thread(http_sendThrFxn);
        }
    }
    http_send_wake();
    return MHD_YES;
}

void http_send_stop(void)
{
    Sender &s = sender();
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.thread.joinable())
            return;
        s.stopping = true;
        thread = std::move(s.thread);
    }
    http_send_wake();
    thread.join();
}

unsigned http_send_open_count(void) { return sender().open.load(); }
