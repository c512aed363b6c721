// The RTMP server: the "rtmpC" listener and its event loop.
//
// rtmpListenThrFxn listens on 1935 (shifted by the host port offset) and
// serves every connection from one loop on its own thread: non-blocking
// sockets in epoll, the handshake taken as its bytes come, commands
// answered as whole messages arrive, and each video frame (with the audio
// around it) sent to every player of its stream as soon as the encoder
// publishes it, one system call per player and frame.  The producers' frame
// callbacks only wake the loop (an eventfd).
//
// What one peer may hold is bounded: RTMP_PER_ADDRESS connections from one
// address, RTMP_HANDSHAKE_TIMEOUT_MS to finish the handshake, then
// RTMP_IDLE_TIMEOUT_MS between whole messages until it plays; message
// reassembly past each connection's own few kilobytes comes out of one
// pool for all of them.  At either cap (the address's, or the RTMP share
// of the descriptor budget) the oldest connection that is not playing makes
// room for the newcomer; only when every one plays is the newcomer refused.
// A player that reads too slowly loses its queued frames and resumes at a
// keyframe; one that takes nothing for RTMP_SEND_TIMEOUT_MS is dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/board.h"
#include "core/fd_budget.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/quit.h"
#include "core/workers.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "streaming/rtmp_conn.h"
#include "streaming/rtmp_frames.h"
#include "streaming/rtmp_handshake.h"

#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80 // linux/netfilter_ipv4.h, which clashes with netinet/in.h
#endif

namespace {

std::atomic<ParamBlock *> g_params{nullptr};
std::atomic<int> g_count{0};
// The shared reassembly pool, its limit set before any thread can use it.
struct ServerPool : RtmpChunkPool {
    ServerPool() { limit = RTMP_POOL_BYTES; }
};
ServerPool g_pool;

constexpr int kHousekeepingMs = 100;

bool quitting(void) { return get_quit_code() != QUIT_RUN || quit_shutdown_begun(); }

// ---- the loop ------------------------------------------------------------------

// Tags of the epoll entries that are not connections.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;

struct RtmpLoop {
    RtmpLoop()
    {
        for (int i = 0; i < 2; i++) {
            feeds[i].index = i;
            feeds[i].clock = &clock;
        }
    }
    int ep = -1;
    int wake = -1;
    int lfd = -1;
    RtmpClock clock;
    RtmpFeed feeds[2];              // streams A and B, for all players of the loop
    std::vector<RtmpConnection *> conns;
    std::vector<RtmpConnection *> players; // of one feed, while it is pumped
    RtmpTally all;
    // Node-based: a connection keeps a pointer to its address's tally.
    std::unordered_map<uint32_t, RtmpTally> per_address;
    StreamCallback callbacks[2]{};
    std::atomic<bool> woken{false};
};

void loop_on_frame(void *arg, uint32_t)
{
    RtmpLoop *l = static_cast<RtmpLoop *>(arg);
    if (l->woken.exchange(true, std::memory_order_acq_rel))
        return; // the loop has not taken the last wake yet
    uint64_t one = 1;
    ssize_t n = write(l->wake, &one, sizeof one);
    (void)n;
}

void watch(RtmpLoop *l, RtmpConnection *c)
{
    bool want = !c->sendq.empty();
    if (want == c->want_out)
        return;
    c->want_out = want;
    struct epoll_event e{};
    e.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    e.data.ptr = c;
    epoll_ctl(l->ep, EPOLL_CTL_MOD, c->fd, &e);
}

// Marks the connection to be closed; why (NULL: the player closed it, or
// the reason is already set) goes into its last log line.
void end_connection(RtmpConnection *c, const char *why)
{
    if (c->dead)
        return;
    if (why)
        snprintf(c->why, sizeof c->why, "%s", why);
    c->dead = true;
    for (RtmpTally *t : {c->of_address, c->of_loop})
        if (t)
            t->live--;
}

// Closes and frees the connections marked dead.
void reap(RtmpLoop *l)
{
    if (l->all.held == l->all.live)
        return; // none ended: nothing to walk
    auto gone = std::stable_partition(l->conns.begin(), l->conns.end(), [](RtmpConnection *c) { return !c->dead; });
    for (auto it = gone; it != l->conns.end(); ++it) {
        RtmpConnection *c = *it;
        rtmp_chunk_release(&c->reader);
        epoll_ctl(l->ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        l->all.held--;
        if (c->of_address && --c->of_address->held == 0)
            l->per_address.erase(c->addr);
        if (c->why[0])
            rtmp_peer_log(c, "closed (%s)\n", c->why);
        else
            rtmp_peer_log(c, "closed\n");
        delete c;
        g_count--;
    }
    l->conns.erase(gone, l->conns.end());
}

int on_message(void *arg, const RtmpMessage &m)
{
    RtmpConnection *c = static_cast<RtmpConnection *>(arg);
    c->heard_ms = rtmp_now_ms();
    return rtmp_handle_packet(c, m);
}

// Handshake bytes: C0 and C1, answered with S0 S1 S2, then C2.  0 to go
// on, -1 to end.
int handshake_input(RtmpConnection *c, const uint8_t *data, size_t n, size_t *used)
{
    size_t want = c->phase == RTMP_PHASE_C0C1 ? 1 + RTMP_HANDSHAKE_SIZE : RTMP_HANDSHAKE_SIZE;
    size_t k = std::min(n, want - c->hs_in.size());
    c->hs_in.insert(c->hs_in.end(), data, data + k);
    *used = k;
    if (c->hs_in.size() < want)
        return 0;
    if (c->phase == RTMP_PHASE_C0C1) {
        thread_local std::mt19937 rng{std::random_device{}()};
        uint8_t random[1528 + 1504];
        for (uint8_t &b : random)
            b = uint8_t(rng());
        std::vector<uint8_t> reply(RTMP_REPLY_SIZE);
        std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> c1(c->hs_in.data() + 1, RTMP_HANDSHAKE_SIZE);
        if (rtmp_make_reply(c1, random, std::span<uint8_t, RTMP_REPLY_SIZE>(reply.data(), RTMP_REPLY_SIZE)) != 0) {
            log_printf("RTMP handshake error %d\n", -ENOMEM);
            return -1;
        }
        c->hs_s1.assign(reply.begin() + 1, reply.begin() + 1 + RTMP_HANDSHAKE_SIZE);
        c->out.insert(c->out.end(), reply.begin(), reply.end());
        c->hs_in.clear();
        c->phase = RTMP_PHASE_C2;
        c->heard_ms = rtmp_now_ms();
        return rtmp_flush(c);
    }
    int rc = rtmp_check_c2(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE>(c->hs_s1.data(), RTMP_HANDSHAKE_SIZE),
                           std::span<const uint8_t, RTMP_HANDSHAKE_SIZE>(c->hs_in.data(), RTMP_HANDSHAKE_SIZE));
    std::vector<uint8_t>().swap(c->hs_in);
    std::vector<uint8_t>().swap(c->hs_s1);
    if (rc != 0) {
        log_peer(c->address, "RTMP handshake error %d\n", rc);
        return -1;
    }
    c->phase = RTMP_PHASE_READY;
    c->heard_ms = rtmp_now_ms();
    return 0;
}

// Takes what the player sent, answers it and sends the replies.
void read_input(RtmpConnection *c)
{
    for (int round = 0; round < 16 && !c->dead; round++) {
        size_t room = sizeof c->rbuf - c->rfill;
        ssize_t n = recv(c->fd, c->rbuf + c->rfill, sizeof c->rbuf - c->rfill, MSG_DONTWAIT);
        if (n == 0) {
            end_connection(c, nullptr);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                end_connection(c, strerror(errno));
            return;
        }
        c->rfill += size_t(n);
        size_t at = 0;
        while (c->phase != RTMP_PHASE_READY && at < c->rfill) {
            size_t used = 0;
            if (handshake_input(c, c->rbuf + at, c->rfill - at, &used) != 0) {
                end_connection(c, "handshake failed");
                return;
            }
            at += used;
        }
        if (c->phase == RTMP_PHASE_READY && at < c->rfill) {
            long used = rtmp_chunk_parse(&c->reader, std::span<const uint8_t>(c->rbuf + at, c->rfill - at),
                                         on_message, c);
            if (used == RTMP_CHUNK_EPOOL) {
                end_connection(c, "messages in progress hold the whole pool");
                return;
            }
            if (used < 0) {
                end_connection(c, "protocol error");
                return;
            }
            at += size_t(used);
        }
        // What is left is part of a chunk header, shorter than the buffer.
        memmove(c->rbuf, c->rbuf + at, c->rfill - at);
        c->rfill -= at;
        if (!c->out.empty() && rtmp_flush(c) != 0) {
            end_connection(c, nullptr);
            return;
        }
        if (c->closing) {
            end_connection(c, nullptr);
            return;
        }
        if (size_t(n) < room)
            return; // the socket is drained
    }
}

// Sends every video frame published since the last call, each with its
// audio, to every player of its stream: one bundle built per frame, one
// flush per player and frame.  A feed is attached while a player plays its
// stream and detached when none does.
void pump(RtmpLoop *l)
{
    std::vector<RtmpConnection *> &players = l->players;
    for (RtmpFeed &f : l->feeds) {
        players.clear();
        bool audio = false;
        for (RtmpConnection *c : l->conns)
            if (!c->dead && c->phase == RTMP_PHASE_READY && c->playing && c->stream_index == f.index) {
                players.push_back(c);
                audio = audio || c->audio;
            }
        if (players.empty()) {
            rtmp_feed_detach(&f);
            continue;
        }
        if ((!f.attached || (audio && !f.audio)) && rtmp_feed_attach(&f, audio) != 0) {
            for (RtmpConnection *c : players)
                end_connection(c, f.index ? "stream B cannot be attached" : "stream A cannot be attached");
            continue;
        }
        RtmpBundle b;
        for (int k = 0; k < RTMP_MAX_FRAMES_PER_WAKE; k++) {
            int r = rtmp_feed_next(&f, &b);
            if (r == 0)
                break;
            if (r < 0) {
                for (RtmpConnection *c : players)
                    end_connection(c, f.index ? "stream B is no longer H.264" : "stream A is no longer H.264");
                break;
            }
            for (RtmpConnection *c : players) {
                if (c->dead)
                    continue;
                if (c->sendq_bytes > RTMP_BACKLOG_BYTES && rtmp_drop_backlog(c)) {
                    rtmp_peer_log(c, "player fell behind, skipping to the next keyframe\n");
                    c->waiting_key = true;
                    c->known[RTMP_VIDEO] = c->known[RTMP_AUDIO] = false; // what it was last sent is gone
                }
                rtmp_bundle_queue(c, &f, &b);
                // One flush per frame: a frame goes out the moment it is taken.
                if (!c->out.empty() || !c->pieces.empty())
                    if (rtmp_flush(c) != 0)
                        end_connection(c, nullptr);
            }
        }
    }
}

// Deadlines: the handshake's, the idle one before play, the send one.
void housekeep(RtmpConnection *c, int64_t now)
{
    if (c->dead)
        return;
    if (c->phase != RTMP_PHASE_READY) {
        if (now - c->born_ms >= RTMP_HANDSHAKE_TIMEOUT_MS) {
            log_peer(c->address, "RTMP handshake error %d\n", -2);
            end_connection(c, "no handshake in time");
        }
        return;
    }
    if (!c->playing && now - c->heard_ms >= RTMP_IDLE_TIMEOUT_MS) {
        char why[sizeof c->why];
        snprintf(why, sizeof why, "nothing from the player for %d s", int((now - c->heard_ms) / 1000));
        end_connection(c, why);
        return;
    }
    if (!c->sendq.empty() && now - c->drained_ms >= RTMP_SEND_TIMEOUT_MS) {
        char why[sizeof c->why];
        snprintf(why, sizeof why, "player took nothing of %zu bytes in %d s", c->sendq_bytes,
                 RTMP_SEND_TIMEOUT_MS / 1000);
        end_connection(c, why);
    }
}

bool unfinished(const RtmpConnection *c) { return !c->dead && (c->phase != RTMP_PHASE_READY || !c->playing); }

// The oldest connection that does not play (of `addr` when not 0), or NULL.
RtmpConnection *oldest_unfinished(RtmpLoop *l, uint32_t addr)
{
    RtmpConnection *best = nullptr;
    for (RtmpConnection *c : l->conns)
        if (unfinished(c) && (!addr || c->addr == addr) && (!best || c->born_ms < best->born_ms))
            best = c;
    return best;
}

// Room for one more connection from addr (0: an address of no share):
// true, after closing a connection that does not play when a cap is
// reached; false when the newcomer is refused.
//
// At the address's own limit its oldest connection that does not play
// makes room.  At the loop's cap the cap is shared fairly by address: room
// is made by the address that holds the most connections (the newcomer's
// own counted with the newcomer; at a tie the newcomer's own), from its
// oldest one that does not play.  So an address that holds no more than
// another keeps what it holds however fast the others reconnect, and a
// newcomer from an address with few connections gets in while any address
// holds more of them that do not play; one whose address would then hold
// more than every address that could give way is refused.  Players are
// never closed for anyone.
bool make_room(RtmpLoop *l, uint32_t addr, const char *who)
{
    auto own_tally = addr ? l->per_address.find(addr) : l->per_address.end();
    int own = own_tally != l->per_address.end() ? own_tally->second.live : 0;
    if (addr && own >= RTMP_PER_ADDRESS) {
        RtmpConnection *old = oldest_unfinished(l, addr);
        if (!old) {
            log_peer_v4(addr, "RTMP: %s already plays %d streams, refusing it\n", who, RTMP_PER_ADDRESS);
            return false;
        }
        end_connection(old, "a newer connection from its address");
        own--;
    }
    int cap = int(fd_budget_connections(FD_BUDGET_RTMP));
    if (l->all.live < cap)
        return true;
    RtmpConnection *victim = nullptr;
    int held = 0; // by the victim's address, the newcomer counted with its own
    for (RtmpConnection *c : l->conns) {
        if (!unfinished(c))
            continue;
        bool mine = addr && c->addr == addr;
        int n = mine ? own + 1 : c->of_address ? c->of_address->live : 1;
        bool victim_mine = victim && addr && victim->addr == addr;
        if (!victim || n > held || (n == held && mine && !victim_mine) ||
            (n == held && mine == victim_mine && c->born_ms < victim->born_ms)) {
            victim = c;
            held = n;
        }
    }
    if (!victim || held < own + 1) {
        log_peer_v4(addr, "RTMP: %d connections, none of an address holding more may give way, refusing %s\n",
                    cap, who);
        return false;
    }
    log_peer_v4(addr, "RTMP: %d connections, closing %s's to let %s in\n", cap, victim->peer, who);
    end_connection(victim, "room for a newcomer at the cap");
    return true;
}

RtmpConnection *new_connection(int fd, const char *peer)
{
    RtmpConnection *c = new (std::nothrow) RtmpConnection;
    if (!c)
        return nullptr;
    c->fd = fd;
    c->params = rtmp_params();
    c->reader.pool = &g_pool;
    snprintf(c->peer, sizeof c->peer, "%s", peer);
    snprintf(c->address, sizeof c->address, "%.*s", int(strcspn(peer, ":")), peer);
    c->born_ms = c->heard_ms = c->drained_ms = rtmp_now_ms();
    return c;
}

bool add_connection(RtmpLoop *l, RtmpConnection *c)
{
    struct epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = c;
    if (epoll_ctl(l->ep, EPOLL_CTL_ADD, c->fd, &e) != 0) {
        perror("epoll_ctl");
        return false;
    }
    l->conns.push_back(c);
    c->clock = &l->clock;
    c->of_loop = &l->all;
    if (c->addr)
        c->of_address = &l->per_address[c->addr];
    for (RtmpTally *t : {c->of_address, c->of_loop})
        if (t) {
            t->live++;
            t->held++;
        }
    g_count++;
    return true;
}

std::string address_text(const struct sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int open_listener(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    // A deep queue: under a flood of connections a player's own still gets
    // in without waiting out a dropped SYN.
    if (listen(fd, SOMAXCONN) != 0) {
        perror("listen");
        close(fd);
        return -1;
    }
    return fd;
}

// Takes the connections waiting on the listener.
void accept_all(RtmpLoop *l)
{
    for (int k = 0; k < 64; k++) {
        struct sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = accept4(l->lfd, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                perror("accept");
                quit_wait(100); // descriptors run out: wait for some to come back, do not spin
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                perror("accept");
            }
            return;
        }
        std::string peer = address_text(from);
        uint32_t addr = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
        if (!make_room(l, addr, peer.c_str())) {
            close(fd);
            continue;
        }
        struct sockaddr_in to{};
        socklen_t tlen = sizeof to;
        if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &to, &tlen) != 0) {
            tlen = sizeof to;
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&to), &tlen);
        }
        log_peer_v4(addr, "RTMP accepted connection from %s to %s\n", peer.c_str(), address_text(to).c_str());
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        RtmpConnection *c = new_connection(fd, peer.c_str());
        if (!c) {
            log_error("Failed to allocate RTMP server\n");
            close(fd);
            continue;
        }
        c->addr = addr;
        if (!add_connection(l, c)) {
            close(fd);
            delete c;
        }
    }
}

bool loop_open(RtmpLoop *l)
{
    l->ep = epoll_create1(EPOLL_CLOEXEC);
    l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->ep < 0 || l->wake < 0) {
        perror("rtmp loop");
        return false;
    }
    struct epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeTag;
    epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &e);
    if (l->lfd >= 0) {
        e.data.u64 = kListenTag;
        epoll_ctl(l->ep, EPOLL_CTL_ADD, l->lfd, &e);
    }
    for (int i = 0; i < 2; i++) {
        l->callbacks[i].fn = loop_on_frame;
        l->callbacks[i].arg = l;
        stream_add_callback(VIDEO_STREAM1 + i, &l->callbacks[i]);
    }
    return true;
}

void loop_close(RtmpLoop *l)
{
    for (int i = 0; i < 2; i++)
        stream_remove_callback(VIDEO_STREAM1 + i, &l->callbacks[i]);
    for (RtmpConnection *c : l->conns)
        end_connection(c, "the server stops");
    reap(l);
    for (RtmpFeed &f : l->feeds)
        rtmp_feed_detach(&f);
    if (l->wake >= 0)
        close(l->wake);
    if (l->ep >= 0)
        close(l->ep);
}

// Runs until quit (or, without a listener, until the last connection ends).
void loop_run(RtmpLoop *l)
{
    int64_t next_housekeeping = rtmp_now_ms() + kHousekeepingMs;
    struct epoll_event events[128];
    while (!quitting() && (l->lfd >= 0 || !l->conns.empty())) {
        int wait = int(std::max<int64_t>(1, next_housekeeping - rtmp_now_ms()));
        int n = epoll_wait(l->ep, events, int(std::size(events)), wait);
        if (n < 0 && errno != EINTR) {
            perror("epoll_wait");
            break;
        }
        bool frames = false;
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == kWakeTag) {
                uint64_t v;
                l->woken.store(false, std::memory_order_release);
                ssize_t r = read(l->wake, &v, sizeof v);
                (void)r;
                frames = true;
            } else if (events[i].data.u64 == kListenTag) {
                accept_all(l);
            } else {
                RtmpConnection *c = static_cast<RtmpConnection *>(events[i].data.ptr);
                if (c->dead)
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    read_input(c);
                if (!c->dead && (events[i].events & EPOLLOUT) && rtmp_send_more(c) != 0)
                    end_connection(c, nullptr);
                // A player that starts attaches its stream at once, so that
                // the encoder starts.
                if (!c->dead && c->playing && !l->feeds[c->stream_index].attached)
                    frames = true;
            }
        }
        int64_t now = rtmp_now_ms();
        bool housekeeping = now >= next_housekeeping;
        if (housekeeping)
            next_housekeeping = now + kHousekeepingMs;
        // Frames go out as they come; the housekeeping round also catches a
        // wake that came before a player attached, and detaches a stream
        // nobody plays any more.
        if (frames || housekeeping)
            pump(l);
        for (RtmpConnection *c : l->conns) {
            if (housekeeping)
                housekeep(c, now);
            if (!c->dead)
                watch(l, c);
        }
        reap(l);
    }
}

} // namespace

int64_t rtmp_now_ms(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ParamBlock *rtmp_params(void)
{
    ParamBlock *p = g_params.load();
    return p ? p : &board.params;
}

int rtmp_connection_count(void) { return g_count.load(); }

void rtmp_serve(int fd, const char *peer, ParamBlock *params)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    RtmpLoop l;
    RtmpConnection *c = new_connection(fd, peer);
    if (!c || !loop_open(&l) || !add_connection(&l, c)) {
        delete c;
        close(fd);
        loop_close(&l);
        return;
    }
    if (params)
        c->params = params;
    loop_run(&l);
    loop_close(&l);
}

void *rtmpListenThrFxn(void *arg)
{
    RtmpEnv *env = static_cast<RtmpEnv *>(arg);
    g_params = env->params ? env->params : &board.params;
    myRendezvousInit(env->hRendezvousInit, env->name);
    int port = host_port(RTMP_PORT);
    RtmpLoop l;
    l.lfd = open_listener(port);
    env->listenSocket = l.lfd;
    if (l.lfd >= 0)
        log_printf("RTMP server listening on port %d\n", port);
    if (l.lfd >= 0 && loop_open(&l))
        loop_run(&l);
    while (!quitting())
        quit_wait(1000);
    env->listenSocket = -1;
    loop_close(&l);
    if (l.lfd >= 0)
        close(l.lfd);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    return nullptr;
}
