// "udpA" and "udpB": the UDP, TCP and multicast stream senders.
//
// udpThrFxn (sender n, settings UDP[n]) waits on its run state (id 8 + n;
// UDP[n].StartMode 1 starts it at boot), then pushes UDP[n].StreamID to
// UDP[n].Addr:Port in the sender mode UDP[n].StreamMode: plain datagrams,
// datagrams with a frame counter, datagrams with a metadata header plus
// averaged PCM audio, a TCP connection, or multicast RTP handed to the
// "rtp" thread's Multicaster.  A connect or write error tries again a second
// later while the sender stays started; a destination that does not answer
// within UDP[n].RetryTimeout seconds stops it.  UDP[n].Status tells where it
// stands.
//
// Every wait looks at the run state and the quit code at least every
// kSlice, so a stop is never held up by a peer: a TCP peer that stops
// reading, an address that never resolves, a send buffer that stays full.
// The audio of mode 2 comes from its own attachment to the PCM stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "streaming/rtp.h"
#include "streaming/udp_packet.h"
#include "streaming/udp_sender.h"

namespace {

constexpr int kSliceMs = 100;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 1000; // one datagram; a TCP write waits in slices

StreamRunState g_run_states[2];

struct Status {
    std::mutex mutex;
    char text[100] = "";
} g_status[2];

struct Sender {
    UdpEnv *env;
    int n;
    ParamBlock *p;
    const char *name;
    StreamRunState *rs;
    int mode = 0;
    int fd = -1;
    uint32_t payload = 0;
    std::vector<uint8_t> buf;
    // Raw frames are copied out of the queue before they are sent: a send
    // may wait on the network while the producer wraps over the entry.
    std::vector<uint8_t> frame_copy;
    bool waiting_key = false; // a frame was lost to the producer: resume at a keyframe
    StreamState video{};
    StreamState audio{};
    bool video_attached = false;
    uint32_t frames = 0;
    uint64_t bytes = 0;
    uint32_t audio_packets = 0;
    UdpTimeBase video_base{}, audio_base{};
    UdpAudioAverager avg;
    uint8_t resolution = 255;
    uint8_t frame_rate = 30;
    bool ended = false; // the frame loop must end (error)
    bool failed = false; // stopped itself: its status says why
};

bool stopping(Sender &s) { return get_quit_code() != QUIT_RUN || stream_is_stopping(s.rs); }

// Sleeps up to ms in slices; false when the sender is to stop.
bool pause_ms(Sender &s, int ms)
{
    for (int waited = 0; waited < ms; waited += kSliceMs) {
        if (stopping(s))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, ms - waited)));
    }
    return !stopping(s);
}

std::string addr_text(const uint8_t a[4])
{
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

struct sockaddr_in destination(const Sender &s)
{
    struct sockaddr_in d{};
    d.sin_family = AF_INET;
    memcpy(&d.sin_addr.s_addr, s.p->UDP[s.n].Addr, 4);
    // Every port of the system moves with --port-offset, destinations too:
    // two instances on one machine send to receivers of their own.
    d.sin_port = htons((uint16_t)host_port(s.p->UDP[s.n].Port));
    return d;
}

// socket and connect; TCP connects without blocking past kConnectTimeoutMs.
int open_socket(Sender &s)
{
    bool tcp = s.mode == UDP_MODE_TCP;
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in d = destination(s);
    if (tcp)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&d), sizeof d);
    if (rc != 0 && tcp && errno == EINPROGRESS) {
        int waited = 0;
        for (;;) {
            struct pollfd pf = {fd, POLLOUT, 0};
            if (poll(&pf, 1, kSliceMs) > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                errno = err;
                rc = err ? -1 : 0;
                break;
            }
            if ((waited += kSliceMs) >= kConnectTimeoutMs || stopping(s)) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    if (rc != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!tcp) {
        struct timeval tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// 0 sent, -1 error (errno), -2 the sender is stopping.
int tcp_write_all(Sender &s, const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t k = send(s.fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            done += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (stopping(s))
            return -2;
        struct pollfd pf = {s.fd, POLLOUT, 0};
        poll(&pf, 1, kSliceMs);
    }
    return 0;
}

// A send error of UDP modes: -1 ends the frame loop, 0 goes on.
int udp_write_error(Sender &s)
{
    if (errno == ECONNREFUSED) {
        if (s.p->UDP[s.n].RetryTimeout == 0)
            return 0; // nobody listens yet: datagrams go on regardless
        log_printf("%s: connection refused\n", s.name);
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0; // the send buffer stayed full for a second: the datagram is lost
    perror("UDP write");
    return -1;
}

int send_datagram(void *arg, std::span<const uint8_t> header, std::span<const uint8_t> data)
{
    Sender &s = *static_cast<Sender *>(arg);
    ssize_t k;
    size_t want = header.size() + data.size();
    if (header.empty()) {
        k = send(s.fd, data.data(), data.size(), MSG_NOSIGNAL); // mode 0: straight from the queue entry
    } else {
        memcpy(s.buf.data(), header.data(), header.size());
        memcpy(s.buf.data() + header.size(), data.data(), data.size());
        k = send(s.fd, s.buf.data(), want, MSG_NOSIGNAL);
    }
    if (k == ssize_t(want))
        return 0;
    if (k >= 0)
        errno = EMSGSIZE;
    return udp_write_error(s) < 0 ? -1 : 0;
}

int send_audio(void *arg, const UdpAudioAverager &avg, uint32_t ticks)
{
    Sender &s = *static_cast<Sender *>(arg);
    uint32_t seconds, usec;
    udp_stamp_time(&s.audio_base, ticks, &seconds, &usec);
    uint8_t d[UDP_AUDIO_DATAGRAM];
    udp_audio_datagram(d, avg, s.audio_packets, seconds, usec);
    if (send(s.fd, d, sizeof d, MSG_NOSIGNAL) != ssize_t(sizeof d) && udp_write_error(s) < 0)
        return -1;
    s.audio_packets++;
    return 0;
}

// Mode 2: the audio queued up to now, averaged into datagrams.
void audio_step(Sender &s)
{
    while (StreamBuffer *a = stream_state_dqbuf(&s.audio)) {
        std::span<const uint8_t> block(reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(a->buf)),
                                       size_t(Buffer_getNumBytesUsed(a->buf)));
        int rc = udp_audio_feed(&s.avg, block, a->timestamp, send_audio, &s);
        if (rc == -1 && block.size() != UDP_PCM_BLOCK) {
            log_printf("not pcm audio?\n");
            return;
        }
        if (rc < 0) {
            s.avg.clear();
            s.ended = true;
            return;
        }
    }
}

void send_frame(Sender &s, StreamBuffer *b)
{
    const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
    size_t len = size_t(Buffer_getNumBytesUsed(b->buf));
    if (!s.video.muxOps) {
        // Read in place: sent from a copy taken while the entry is live.
        if (s.waiting_key && !b->keyframe)
            return;
        s.frame_copy.resize(len);
        if (!stream_frame_copy(s.video.streamq, b, data, uint32_t(len), s.frame_copy.data())) {
            if (!s.waiting_key)
                log_printf("%s: frame %u overwritten while read, waiting for a keyframe\n", s.name, b->sequence);
            s.waiting_key = true;
            return;
        }
        s.waiting_key = false;
        data = s.frame_copy.data();
    }
    s.frames++;
    s.bytes += len;
    if (s.mode == UDP_MODE_TCP) {
        udp_set_status(s.env, "Streaming TCP %llu bytes sent", (unsigned long long)s.bytes);
        int rc = tcp_write_all(s, data, len);
        if (rc == -1) {
            udp_set_status(s.env, "%s (write)", strerror(errno));
            perror("TCP write");
        }
        if (rc != 0)
            s.ended = true;
        return;
    }
    udp_set_status(s.env, "Streaming UDP %llu bytes sent", (unsigned long long)s.bytes);
    UdpVideoMeta meta{s.frames, 0, 0, s.resolution, s.frame_rate};
    if (s.mode == UDP_MODE_META)
        udp_stamp_time(&s.video_base, b->timestamp, &meta.seconds, &meta.usec);
    if (udp_frame_datagrams(s.mode, std::span<const uint8_t>(data, len), s.payload, meta, send_datagram, &s) < 0) {
        s.ended = true;
        return;
    }
    if (s.mode == UDP_MODE_META)
        audio_step(s);
}

// waitConnection: 0 ready, 1 host timeout, 2 port timeout, -1 network
// error, -2 stopped while waiting.
int wait_connection(Sender &s, unsigned seconds)
{
    if (seconds == 0)
        return 0;
    struct sockaddr_in d = destination(s);
    unsigned left = seconds;
    uint8_t mac[6] = {};
    for (;;) {
        if (send(s.fd, "", 0, MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED) {
            perror("UDP: waitConnection ARP");
            return -1;
        }
        int r = host_arp_lookup(s.fd, d.sin_addr.s_addr, mac);
        if (r < 0) {
            perror("UDP ioctl");
            return -1;
        }
        if (r > 0)
            break;
        if (--left == 0)
            return 1;
        if (!pause_ms(s, 1000))
            return -2;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d.sin_addr, ip, sizeof ip);
    log_printf("%s -> %02X:%02X:%02X:%02X:%02X:%02X\n", ip, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    while (left > 0) {
        log_printf("UDP: %s: %d seconds left\n", "waitConnection", int(left));
        int refused = 0;
        for (int i = 0; i < 100; i++) {
            if (send(s.fd, "", 0, MSG_NOSIGNAL) < 0) {
                if (errno != ECONNREFUSED) {
                    perror("UDP: waitConnection");
                    return -1;
                }
                refused++;
            }
            if (stopping(s))
                return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (refused == 0)
            return 0;
        left--;
    }
    return 2;
}

void set_socket_options(Sender &s)
{
    int ttl = s.p->UDP_TTL;
    if (ttl != 0) {
        log_printf("setting ttl to %d\n", ttl);
        if (setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
            perror("setsockopt IP_TTL");
        if (setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            perror("setsockopt IP_MULTICAST_TTL");
    }
    int tos = s.p->UDP_DSCP_ECN;
    if (setsockopt(s.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        perror("setsockopt IP_TOS");
}

// The StreamMode a stream is taken in: the audio streams in their own raw
// modes, the video streams as their encoders make them.
int source_mode(const Sender &s, int stream)
{
    if (stream == PCM_STREAM)
        return StreamMode_Audio_PCM;
    if (stream == AAC_STREAM)
        return StreamMode_Audio_AAC;
    if (stream == VIDEO_STREAM1 || stream == VIDEO_STREAM2)
        return s.p->Video[stream - 1].StreamMode;
    return StreamMode_None;
}

// The status of mode 3 follows what the "rtp" thread made of the request:
// streaming only once the packets flow, else why they do not.
void report_multicast(void *ctx, bool playing, const char *failure)
{
    Sender &s = *static_cast<Sender *>(ctx);
    const uint8_t *a = s.p->UDP[s.n].Addr;
    if (playing && (a[0] & 0xF0) == 0xE0)
        udp_set_status(s.env, "Streaming Multicast RTP");
    else if (playing)
        udp_set_status(s.env, "Streaming Unicast RTP to %s", addr_text(a).c_str());
    else if (failure && *failure)
        udp_set_status(s.env, "Multicast RTP not running: %s", failure);
    else
        udp_set_status(s.env, "Starting Multicast RTP");
}

void run_multicast(Sender &s)
{
    const uint8_t *a = s.p->UDP[s.n].Addr;
    // A unicast destination is sent to all the same (from ports of the
    // session's own, see multicast.cpp); the status says so once it runs.
    if ((a[0] & 0xF0) != 0xE0)
        log_printf("invalid multicast address %s\n", addr_text(a).c_str());
    // multicast_run returns once the run state is stopping (or at quit);
    // stopping it once more here would swallow the start of a restart.
    multicast_run(s.n, s.p, s.rs, report_multicast, &s);
}

void clean_up(Sender &s)
{
    log_printf("%s: stopped\n", s.name);
    if (s.video_attached) {
        stream_state_detach(&s.video);
        muxer_detach(&s.video);
    }
    if (s.audio.streamq)
        stream_state_detach(&s.audio);
    s.video_attached = false;
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.buf.clear();
    s.buf.shrink_to_fit();
}

// One attempt: connect, wait for the destination, attach and stream until
// an error or the stop.
void run_once(Sender &s)
{
    s.mode = s.p->UDP[s.n].StreamMode;
    if (s.mode == UDP_MODE_MULTICAST) {
        run_multicast(s);
        return;
    }
    bool tcp = s.mode == UDP_MODE_TCP;
    udp_set_status(s.env, "Connecting... %s", tcp ? "TCP" : "UDP");
    s.fd = open_socket(s);
    if (s.fd < 0) {
        int e = errno;
        perror("Socket Open Connect");
        udp_set_status(s.env, "%s (connect)", strerror(e));
        log_printf("%s error %s\n", s.name, strerror(e));
        return;
    }
    log_printf("%s starting, mode %d\n", s.name, s.mode);
    if (!tcp) {
        int r = wait_connection(s, s.p->UDP[s.n].RetryTimeout);
        if (r != 0) {
            if (r == 1) {
                log_printf("%s: destination host timeout\n", s.name);
                udp_set_status(s.env, "Destination host timeout");
            } else if (r == 2) {
                log_printf("%s: destination port timeout\n", s.name);
                udp_set_status(s.env, "Destination port timeout");
            } else if (r == -1) {
                log_printf("%s: network error\n", s.name);
                udp_set_status(s.env, "Network error");
            }
            s.failed = r != -2;
            stream_set_state(s.rs, 0);
            clean_up(s);
            return;
        }
        set_socket_options(s);
    }
    s.payload = udp_payload_size(s.p->UDPPacketSize);
    int stream = s.p->UDP[s.n].StreamID;
    int mode = source_mode(s, stream);
    s.video = StreamState{};
    s.audio = StreamState{};
    if (s.mode == UDP_MODE_META) {
        mode = stream_mode_es_mode(mode);
        uint32_t now = get_hw_timestamp();
        uint32_t seconds = uint32_t(host_time());
        s.video_base = s.audio_base = {seconds, now};
        // The averaged audio comes from the PCM stream in its own mode.
        if (stream_state_attach(PCM_STREAM, StreamMode_Audio_PCM, &s.audio) != 0)
            log_printf("%s: no PCM audio to average\n", s.name);
        s.avg.clear();
        s.payload = UDP_META_PAYLOAD;
        int w = 0, h = 0;
        s.resolution = getStreamResolutionNow(s.p, s.n, &w, &h) == 0
                           ? udp_resolution_code(w, h, s.p->Capture.Standard)
                           : 255;
        s.frame_rate = s.p->Capture.Standard == 6 ? 25 : 30;
    }
    if (s.mode == UDP_MODE_COUNTER || s.mode == UDP_MODE_META)
        s.buf.resize(s.payload);
    if (stream_state_attach(stream, mode, &s.video) != 0) {
        udp_set_status(s.env, "Stream %d cannot be sent", stream);
        s.failed = true;
        stream_set_state(s.rs, 0);
        clean_up(s);
        return;
    }
    s.video_attached = true;
    log_printf("%s: attached to stream %d; seq %d\n", s.name, stream, int(s.video.seq));
    s.ended = false;
    while (!s.ended && !stopping(s)) {
        StreamBuffer *b = stream_state_dequeue(&s.video);
        if (!b || !b->buf || b->still)
            continue; // none at a stop or quit (looked at above); stills are no stream
        if (Buffer_getNumBytesUsed(b->buf) <= 0)
            continue;
        send_frame(s, b);
    }
    clean_up(s);
}

} // namespace

void udp_set_status(UdpEnv *env, const char *format, ...)
{
    int n = env && env->index == 1 ? 1 : 0;
    char text[sizeof g_status[0].text];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_status[n].mutex);
    memcpy(g_status[n].text, text, sizeof text);
}

const char *udp_get_status(int index)
{
    if (index < 0 || index > 1)
        return nullptr;
    // A copy per reading thread: the sender rewrites its text at every frame.
    thread_local char copy[sizeof g_status[0].text];
    std::lock_guard<std::mutex> g(g_status[index].mutex);
    memcpy(copy, g_status[index].text, sizeof copy);
    return copy;
}

void *udpThrFxn(void *arg)
{
    UdpEnv *env = static_cast<UdpEnv *>(arg);
    Sender s{};
    s.env = env;
    s.n = env->index == 1 ? 1 : 0;
    s.p = env->params ? env->params : &board.params;
    s.name = env->name ? env->name : (s.n ? "udpB" : "udpA");
    s.rs = &g_run_states[s.n];
    if (get_stream_run_state(UDP_STREAM1 + s.n) != s.rs)
        stream_register(s.rs, nullptr, UDP_STREAM1 + s.n); // registered stopped
    else
        stream_set_state(s.rs, 0);
    if (s.p->UDP[s.n].StartMode == 1)
        stream_set_state(s.rs, 1);
    myRendezvousInit(env->hRendezvousInit, s.name);
    bool tried = false;
    while (get_quit_code() == QUIT_RUN) {
        if (stream_is_stopping(s.rs)) {
            if (!s.failed)
                udp_set_status(env, "Stopped");
            if (!stream_wait_start(s.rs))
                continue;
            tried = false;
            s.failed = false;
        } else if (tried) {
            // The last attempt ended while the sender stayed started.
            log_printf("UDP %d not stopped\n", s.n);
            if (!pause_ms(s, 1000))
                continue;
        }
        if (get_quit_code() != QUIT_RUN)
            break;
        tried = true;
        run_once(s);
    }
    myRendezvousCleanup(env->hRendezvousCleanup, s.name);
    return nullptr;
}
