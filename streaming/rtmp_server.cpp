// The RTMP server: the "rtmpC" listener and one thread per player.
//
// rtmpListenThrFxn listens on 1935 (shifted by the host port offset) and
// starts a detached serverThread for every connection, up to the RTMP
// share of the descriptor budget (core/fd_budget.h); a connection past it
// is closed at once.  Each connection thread runs the handshake, answers
// the player's commands and, while the player plays, takes stream A or B
// (raw H.264, and the AAC stream when Video[n].RTMPAudio is set) and sends
// every frame with the audio around it.  A player only ever holds up its
// own thread: every wait is bounded, a player that reads too slowly falls
// behind and resumes at a keyframe, one that stops reading or sends nothing
// is dropped.  At quit the listener shuts every connection down and waits
// (bounded) for their threads before it meets the clean-up rendezvous.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/fd_budget.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream_mode.h"
#include "platform/host.h"
#include "streaming/rtmp_conn.h"
#include "streaming/rtmp_frames.h"
#include "streaming/rtmp_handshake.h"

#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80 // linux/netfilter_ipv4.h, which clashes with netinet/in.h
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<ParamBlock *> g_params{nullptr};

// The running connections: their sockets, so that quit can wake them.
struct Connections {
    std::mutex mutex;
    std::vector<int> fds;
    std::atomic<int> count{0};
} g_conns;

constexpr size_t kThreadStack = 256 * 1024;

bool quitting(void) { return get_quit_code() != QUIT_RUN || quit_shutdown_begun(); }

int remaining_ms(Clock::time_point deadline)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : int(ms);
}

// Reads exactly n bytes before the deadline: 0, -1 on an error or a closed
// socket, -2 on the deadline or quit.
int rtmp_recv_all(RtmpConnection *c, uint8_t *buf, size_t n, Clock::time_point deadline)
{
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(c->fd, buf + got, n - got, MSG_DONTWAIT);
        if (k > 0) {
            got += size_t(k);
            continue;
        }
        if (k == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int left = remaining_ms(deadline);
        if (left == 0 || quitting())
            return -2;
        struct pollfd p = {c->fd, POLLIN, 0};
        poll(&p, 1, std::min(left, RTMP_WAIT_SLICE_MS));
    }
    return 0;
}

int handshake(RtmpConnection *c)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(RTMP_HANDSHAKE_TIMEOUT_MS);
    uint8_t c0c1[1 + RTMP_HANDSHAKE_SIZE];
    int rc = rtmp_recv_all(c, c0c1, sizeof c0c1, deadline);
    if (rc < 0)
        return rc;
    thread_local std::mt19937 rng{std::random_device{}()};
    uint8_t random[1528 + 1504];
    for (uint8_t &b : random)
        b = uint8_t(rng());
    std::vector<uint8_t> reply(RTMP_REPLY_SIZE);
    std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> c1(c0c1 + 1, RTMP_HANDSHAKE_SIZE);
    rtmp_make_reply(c1, random, std::span<uint8_t, RTMP_REPLY_SIZE>(reply.data(), RTMP_REPLY_SIZE));
    c->out = reply;
    if (rtmp_flush(c) != 0)
        return -1;
    uint8_t c2[RTMP_HANDSHAKE_SIZE];
    rc = rtmp_recv_all(c, c2, sizeof c2, deadline);
    if (rc < 0)
        return rc;
    return rtmp_check_c2(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE>(reply.data() + 1, RTMP_HANDSHAKE_SIZE), c2);
}

int on_message(void *arg, const RtmpMessage &m)
{
    return rtmp_handle_packet(static_cast<RtmpConnection *>(arg), m);
}

// Takes what the player sent (without waiting), answers it and sends the
// replies.  1 when something came, 0 when nothing did, -1 to end.
int read_input(RtmpConnection *c)
{
    ssize_t n = recv(c->fd, c->rbuf + c->rfill, sizeof c->rbuf - c->rfill, MSG_DONTWAIT);
    if (n == 0)
        return -1;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        rtmp_peer_log(c, "recv: %s\n", strerror(errno));
        return -1;
    }
    c->rfill += size_t(n);
    long used = rtmp_chunk_parse(&c->reader, std::span<const uint8_t>(c->rbuf, c->rfill), on_message, c);
    if (used < 0) {
        rtmp_peer_log(c, "protocol error, closing\n");
        return -1;
    }
    // What is left is part of a chunk header, shorter than the buffer.
    memmove(c->rbuf, c->rbuf + used, c->rfill - size_t(used));
    c->rfill -= size_t(used);
    if (!c->out.empty() && rtmp_flush(c) != 0)
        return -1;
    return c->closing ? -1 : 1;
}

void detach(RtmpConnection *c)
{
    if (!c->attached)
        return;
    stream_state_detach(&c->video);
    if (c->sound.streamq)
        stream_state_detach(&c->sound);
    c->attached = false;
}

int attach(RtmpConnection *c)
{
    c->video = StreamState{};
    c->sound = StreamState{};
    if (stream_state_attach(c->stream_index + 1, StreamMode_H264_ES, &c->video) < 0)
        return -1;
    if (c->audio && stream_state_attach(AAC_STREAM, StreamMode_Audio_AAC, &c->sound) < 0)
        c->audio = false;
    c->attached = true;
    c->waiting_key = true;
    c->media_started = false;
    c->audio_tag = 0;
    return 0;
}

void queue_audio(RtmpConnection *c, const StreamBuffer *a, uint32_t timestamp, const char *label)
{
    if (!c->media_started) {
        rtmp_timestamp_reset(c, timestamp);
        c->media_started = true;
    }
    c->audio_hdr.timestamp = rtmp_timestamp_ms(c, timestamp, label);
    rtmp_send_audio(c, &c->audio_hdr, reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(a->buf)),
                    uint32_t(Buffer_getNumBytesUsed(a->buf)));
}

// The audio blocks older than the frame at `ts`: sent (unless more than
// RTMP_AUDIO_EARLY_TICKS older) or, with send false, dropped.  The first
// block that is not older stays queued.
void audio_before(RtmpConnection *c, uint32_t ts, bool send)
{
    if (!c->sound.streamq)
        return;
    while (StreamBuffer *a = stream_state_dqbuf(&c->sound)) {
        int32_t older = int32_t(ts - a->timestamp);
        if (older <= 0) {
            c->sound.seq = a->sequence; // read again after the frame
            return;
        }
        if (send && older <= int32_t(RTMP_AUDIO_EARLY_TICKS))
            queue_audio(c, a, a->timestamp, "audio before");
    }
}

// Every further queued block, none of them earlier than the frame.
void audio_after(RtmpConnection *c, uint32_t ts)
{
    if (!c->sound.streamq)
        return;
    while (StreamBuffer *a = stream_state_dqbuf(&c->sound))
        queue_audio(c, a, int32_t(a->timestamp - ts) < 0 ? ts : a->timestamp, "audio after");
}

// One video frame with the audio around it, queued for the next flush.  0
// to go on, -1 to end.
int frame_step(RtmpConnection *c, StreamBuffer *b)
{
    const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
    uint32_t length = uint32_t(Buffer_getNumBytesUsed(b->buf));
    uint32_t ts = b->timestamp;
    if (!data || !length || b->still)
        return 0; // nothing a player could show: an empty entry or a JPEG still
    if (c->waiting_key && !b->keyframe) {
        audio_before(c, ts, false);
        return 0;
    }
    c->waiting_key = false;
    if (int32_t(get_hw_timestamp() - ts) >= int32_t(RTMP_LATE_TICKS)) {
        rtmp_peer_log(c, "catching up\n");
        c->waiting_key = true;
        audio_before(c, ts, false);
        return 0;
    }
    audio_before(c, ts, true);
    if (!c->media_started) {
        rtmp_timestamp_reset(c, ts);
        c->media_started = true;
        if (!b->keyframe)
            log_printf("first packet is not a keyframe!!! seq=%u\n", b->sequence);
    }
    c->video_hdr.timestamp = rtmp_timestamp_ms(c, ts, "video");
    int r = RTMP_FRAME_OK;
    if (c->video_hdr.timestamp < RTMP_EXTENDED_TIMESTAMP) {
        RtmpSharedFrame f;
        r = rtmp_shared_frame(c->video.streamq, b, data, length, c->out_chunk_size, c->video_hdr.csid, &f);
        if (r == RTMP_FRAME_OK)
            for (const RtmpSharedMessage *m : {&f.sequence, &f.frame}) {
                if (!m->length)
                    continue;
                RtmpHeader h = c->video_hdr;
                h.length = m->length;
                uint8_t first[RTMP_MAX_CHUNK_HEADER];
                size_t n = rtmp_write_chunk_header(&h, 0, first);
                c->out.insert(c->out.end(), first, first + n);
                rtmp_queue_shared(c, m->chunks);
            }
    } else {
        // Past 4.66 hours every chunk header of the frame carries this
        // player's own extended timestamp: nothing to share.
        std::vector<uint8_t> copy(length);
        if (!stream_frame_copy(c->video.streamq, b, data, length, copy.data()))
            r = RTMP_FRAME_OVERWRITTEN;
        else if (rtmp_send_video(c, &c->video_hdr, copy.data(), length) != 0)
            r = RTMP_FRAME_NOT_H264;
    }
    if (r == RTMP_FRAME_NOT_H264) {
        log_printf("RTMP %s: stream %c is no longer H.264, closing\n", c->peer, 'A' + c->stream_index);
        return -1;
    }
    if (r == RTMP_FRAME_OVERWRITTEN) {
        c->waiting_key = true;
        rtmp_peer_log(c, "frame %u overwritten while read, waiting for a keyframe\n", b->sequence);
    }
    audio_after(c, ts);
    return 0;
}

void media_loop(RtmpConnection *c)
{
    int idle_ms = 0;
    Clock::time_point next_tick = Clock::now();
    while (!quitting() && !c->closing) {
        if (!c->playing) {
            detach(c);
            struct pollfd p = {c->fd, POLLIN, 0};
            int r = poll(&p, 1, RTMP_WAIT_SLICE_MS);
            if (r < 0 && errno != EINTR) {
                perror("select");
                break;
            }
            if (r > 0) {
                int got = read_input(c);
                if (got < 0)
                    break;
                idle_ms = 0;
            } else if ((idle_ms += RTMP_WAIT_SLICE_MS) >= RTMP_IDLE_TIMEOUT_MS) {
                log_printf("RTMP %s: nothing from the player for %d s, closing\n", c->peer, idle_ms / 1000);
                break;
            }
            continue;
        }
        if (!c->attached && attach(c) != 0) {
            log_printf("RTMP %s: stream %c cannot be attached\n", c->peer, 'A' + c->stream_index);
            break;
        }
        // Playing, the thread keeps its own cadence instead of waking with
        // every frame: it sleeps on the player's socket until the next tick
        // (or until the player sends something), then sends every frame
        // published meanwhile in one flush.  Hundreds of players then never
        // rush the queue's lock together at each frame, and the producer's
        // wake-up finds nobody to wake.
        auto now = Clock::now();
        if (now >= next_tick) {
            next_tick = std::max(next_tick + std::chrono::milliseconds(RTMP_TICK_MS), now);
            int rc = 0;
            for (int k = 0; k < RTMP_MAX_FRAMES_PER_TICK && rc == 0; k++) {
                StreamBuffer *b = stream_state_dqbuf(&c->video);
                if (!b)
                    break;
                rc = frame_step(c, b);
            }
            if (rc != 0 || rtmp_flush(c) != 0)
                break;
        }
        struct pollfd p = {c->fd, POLLIN, 0};
        int r = poll(&p, 1, std::max(1, remaining_ms(next_tick)));
        if (r < 0 && errno != EINTR) {
            perror("select");
            break;
        }
        if (r > 0 && read_input(c) < 0)
            break;
    }
    detach(c);
}

void *serverThread(void *arg)
{
    RtmpConnection *c = static_cast<RtmpConnection *>(arg);
    log_printf("%s: started\n", "serverThread");
    rtmp_timestamp_reset(c, get_hw_timestamp());
    int rc = handshake(c);
    if (rc != 0)
        log_printf("RTMP handshake error %d\n", rc);
    else
        media_loop(c);
    {
        std::lock_guard<std::mutex> g(g_conns.mutex);
        std::erase(g_conns.fds, c->fd);
    }
    close(c->fd);
    log_printf("%s: exiting\n", "serverThread");
    delete c;
    g_conns.count--;
    return nullptr;
}

RtmpConnection *new_connection(int fd, const char *peer)
{
    RtmpConnection *c = new (std::nothrow) RtmpConnection;
    if (!c)
        return nullptr;
    c->fd = fd;
    c->params = rtmp_params();
    snprintf(c->peer, sizeof c->peer, "%s", peer);
    return c;
}

void register_connection(RtmpConnection *c)
{
    g_conns.count++;
    std::lock_guard<std::mutex> g(g_conns.mutex);
    g_conns.fds.push_back(c->fd);
}

std::string address_text(const struct sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int open_listener(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void accept_one(int lfd)
{
    struct sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            perror("accept");
            quit_wait(100); // descriptors run out: wait for some to come back, do not spin
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            perror("accept");
        }
        return;
    }
    int cap = int(fd_budget_connections(FD_BUDGET_RTMP));
    if (g_conns.count.load() >= cap) {
        static std::atomic<uint32_t> refused{0};
        if ((refused++ & 63) == 0)
            log_printf("RTMP: %d players already, refusing %s\n", cap, address_text(from).c_str());
        close(fd);
        return;
    }
    struct sockaddr_in to{};
    socklen_t tlen = sizeof to;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &to, &tlen) != 0) {
        tlen = sizeof to;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&to), &tlen);
    }
    std::string peer = address_text(from);
    log_printf("RTMP accepted connection from %s to %s\n", peer.c_str(), address_text(to).c_str());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RtmpConnection *c = new_connection(fd, peer.c_str());
    if (!c) {
        log_error("Failed to allocate RTMP server\n");
        close(fd);
        return;
    }
    log_printf("created server %p\n", (void *)c);
    register_connection(c);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, serverThread, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_error("Failed to start RTMP server thread\n");
        {
            std::lock_guard<std::mutex> g(g_conns.mutex);
            std::erase(g_conns.fds, fd);
        }
        g_conns.count--;
        close(fd);
        delete c;
    }
}

// Wakes every connection and waits (bounded) until their threads are gone.
void end_connections(void)
{
    {
        std::lock_guard<std::mutex> g(g_conns.mutex);
        for (int fd : g_conns.fds)
            shutdown(fd, SHUT_RDWR);
    }
    for (int i = 0; i < 50 && g_conns.count.load() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_conns.count.load() > 0)
        log_printf("rtmpListenThrFxn: %d connections still ending\n", g_conns.count.load());
}

} // namespace

ParamBlock *rtmp_params(void)
{
    ParamBlock *p = g_params.load();
    return p ? p : &board.params;
}

int rtmp_connection_count(void) { return g_conns.count.load(); }

void rtmp_serve(int fd, const char *peer, ParamBlock *params)
{
    RtmpConnection *c = new_connection(fd, peer);
    if (!c) {
        close(fd);
        return;
    }
    if (params)
        c->params = params;
    register_connection(c);
    serverThread(c);
}

void *rtmpListenThrFxn(void *arg)
{
    RtmpEnv *env = static_cast<RtmpEnv *>(arg);
    g_params = env->params ? env->params : &board.params;
    myRendezvousInit(env->hRendezvousInit, env->name);
    int port = host_port(RTMP_PORT);
    int lfd = open_listener(port);
    env->listenSocket = lfd;
    if (lfd >= 0)
        log_printf("RTMP server listening on port %d\n", port);
    while (!quitting()) {
        if (lfd < 0) {
            quit_wait(1000);
            continue;
        }
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0)
            accept_one(lfd);
    }
    env->listenSocket = -1;
    if (lfd >= 0)
        close(lfd);
    end_connections();
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    return nullptr;
}
