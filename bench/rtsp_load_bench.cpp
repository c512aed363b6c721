// RTSP load: N clients of one live H.264+AAC session over TCP-interleaved
// RTP against the r8126 binary and, in the same run, against GStreamer's
// RTSP server (gst-rtsp-server through /usr/bin/python3's gi) serving a
// comparable live session (a moving 720x480 test picture, which openh264
// holds at 4 Mbit/s at the full frame rate, and AAC).  GStreamer's server
// gives up between 100 and 300 such clients, so it is measured at 1 and
// 100; r8126 at 1, 100, 500 and 1000, and at 2500, its connection cap.
//
// Each case plays for five windows of a few seconds and reports the server
// process's median CPU load as the benchmark's time (the ratio table
// compares r8126 with GStreamer at each N both ran), every client's rate
// (the slowest and the mean, kbit/s), the clients the server closed, cut
// or made miss RTP packets, and for r8126 the CPU of its sending threads
// ("rtp", the event loop, and "rtp-send", its send lanes).  The CPU per
// added client is the least-squares slope over N up to 1000: for r8126 of
// its sending threads (the encoders' own load drifts from one window to the
// next by as much as hundreds of clients add) and of the whole process.
//
// Delay: one client in every kProbeEvery is a probe, read on a thread of
// its own with the kernel's receive time of each read (SO_TIMESTAMPNS), so
// that the load generator's own lag does not count.  For each picture a
// probe receives whole in one read, its delay is that time minus the
// picture's RTP time (every client of the session shares one RTP clock);
// the spike figure is how far the latest picture arrived behind the
// earliest (the largest delay minus the smallest, over every probe and the
// whole measurement), and its 99th percentile: the time a picture took to
// reach every client, plus any stall.
//
// The load generator speaks RTSP itself: DESCRIBE, SETUP of both tracks
// with interleaved channels, PLAY, then counts every byte read, on several
// threads from the moment each client plays, so that reading thousands of
// streams does not fall behind and make the servers drop frames or hold
// them; they connect from several loopback addresses, 25 to an address.  r8126 is found from R8126_BIN or beside
// this program (../r8126); both servers take their ports from the tests'
// port registry (tests/support/test_ports.h).  The soft open-file limit is
// raised (within the hard one) before the servers start, so they inherit
// it too.
//
// Option: --realtime runs r8126 at the real-time priorities it has on the
// board, so that other work on a shared machine does not show in its
// delays (GStreamer runs as it is).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "bench/bench_ratio.h"
#include "bench/rtsp_bench_client.h"
#include "tests/support/test_ports.h"

namespace {

int kOffset = -1; // r8126's port offset, from the registry
int kGstPort = -1;
// The server's own load (capture and encoding) drifts by several per cent
// of a core from one few-second stretch to the next, as much as 500
// clients add; each case therefore measures kWindows windows back to back
// and keeps the median.
constexpr double kSeconds = 6.0;
constexpr int kWindows = 5;
constexpr int kClientsPerReader = 400;
constexpr int kProbeEvery = 25;
constexpr int kSlopeMax = 1000; // the slope is over N up to this
constexpr rlim_t kWantedFiles = 8192;
const char *const kSendThreads = "rtp,rtp-send";

uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// A playing client: its socket, the bytes it has read, whether the server
// closed it during the measurement, and the RTP packets it missed, from the
// sequence numbers of the two media channels (0 and 2).  A frame that does
// not start with '$' means the server cut a frame short.  A probe also
// keeps, for each read that ended with the last packet of a picture, that
// picture's RTP time and the read's kernel receive time.
struct Client {
    int fd = -1;
    uint64_t bytes = 0;
    bool closed = false;
    bool broken = false;
    uint64_t packets = 0;
    uint64_t lost = 0;
    std::string carry;
    uint16_t last_seq[2] = {0, 0};
    bool have_seq[2] = {false, false};
    std::vector<std::pair<uint32_t, double>> pictures;

    void reset()
    {
        bytes = packets = lost = 0;
        pictures.clear();
    }
    void feed(const char *data, size_t n) { feed_at(data, n, 0); }
    void feed_at(const char *data, size_t n, double received)
    {
        bytes += n;
        if (broken)
            return;
        carry.append(data, n);
        size_t i = 0;
        bool marker_last = false;
        uint32_t marker_ts = 0;
        while (carry.size() - i >= 4) {
            const unsigned char *f = (const unsigned char *)carry.data() + i;
            if (f[0] != '$') {
                broken = true;
                carry.clear();
                return;
            }
            size_t len = ((size_t)f[2] << 8) | f[3];
            if (carry.size() - i < 4 + len)
                break;
            marker_last = false;
            if (f[1] % 2 == 0 && f[1] < 4 && len >= 12) {
                int t = f[1] / 2;
                uint16_t seq = (uint16_t)((f[6] << 8) | f[7]);
                uint16_t gap = (uint16_t)(seq - last_seq[t] - 1);
                if (have_seq[t] && gap < 0x8000)
                    lost += gap;
                last_seq[t] = seq;
                have_seq[t] = true;
                packets++;
                if (t == 0 && (f[5] & 0x80)) {
                    marker_last = true;
                    marker_ts = be32(f + 8);
                }
            }
            i += 4 + len;
        }
        carry.erase(0, i);
        // The receive time is the last segment's: it is the picture's only
        // when the read ends right behind the picture's last packet.
        if (received > 0 && marker_last && carry.empty())
            pictures.push_back({marker_ts, received});
    }
};

// The clients of a case come from several hosts, this many to a host.
constexpr int kClientsPerHost = 25;

bool start_client(int port, const std::string &path, Client *c, int host, bool probe)
{
    std::string rest;
    int s = bench_rtsp_play(port, path, &rest, host);
    if (s < 0)
        return false;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    if (probe) {
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    c->fd = s;
    c->feed(rest.data(), rest.size());
    return true;
}

// One reading thread: an epoll set that the starting threads add their
// clients to as soon as each plays (a client nobody reads would fill its
// buffers, and the server's socket would hold seconds of its pictures,
// which it would then receive late), read until the deadline.  It zeroes
// its clients' counts when the measured window opens, so no client counts
// what queued before it.  With timestamps, each read carries the kernel's
// receive time (SO_TIMESTAMPNS on the probes' sockets).
struct Reader {
    int ep = epoll_create1(0);
    std::vector<Client *> clients; // filled before the thread starts
    bool timestamps = false;
    ~Reader() { close(ep); }
};

using Clock = std::chrono::steady_clock;

void read_loop(Reader &r, std::atomic<int64_t> const &open_ns, std::atomic<int64_t> const &deadline_ns)
{
    std::vector<char> buf(262144);
    bool open = false;
    for (;;) {
        int64_t now = Clock::now().time_since_epoch().count();
        if (now >= deadline_ns.load())
            break;
        if (!open && now >= open_ns.load()) {
            open = true;
            for (Client *c : r.clients)
                c->reset();
        }
        struct epoll_event evs[64];
        int k = epoll_wait(r.ep, evs, 64, 10);
        for (int e = 0; e < k; e++) {
            Client &c = *r.clients[evs[e].data.u32];
            for (;;) {
                char control[CMSG_SPACE(sizeof(struct timespec))];
                struct iovec iov = {buf.data(), buf.size()};
                struct msghdr msg = {};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                if (r.timestamps) {
                    msg.msg_control = control;
                    msg.msg_controllen = sizeof control;
                }
                ssize_t got = recvmsg(c.fd, &msg, 0);
                if (got > 0) {
                    double at = 0;
                    for (struct cmsghdr *cm = r.timestamps ? CMSG_FIRSTHDR(&msg) : nullptr; cm;
                         cm = CMSG_NXTHDR(&msg, cm))
                        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                            struct timespec ts;
                            memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                            at = (double)ts.tv_sec + ts.tv_nsec / 1e9;
                        }
                    c.feed_at(buf.data(), (size_t)got, at);
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.closed = true;
                    epoll_ctl(r.ep, EPOLL_CTL_DEL, c.fd, nullptr);
                }
                break;
            }
        }
    }
}

struct Server {
    const char *name;
    pid_t pid = -1;
    int port = 0;
    std::string path;
    const char *send_threads; // its sending threads' names, or NULL
};

Server g_r8126{"r8126", -1, 0, "", kSendThreads}, g_gst{"gstreamer", -1, 0, "", nullptr};
// One measured case of one server.
struct Result {
    int clients;
    double cpu_pct;      // % of one core
    double send_cpu_pct; // of the sending threads, -1 when not known
    double mean_kbps;
    double min_kbps;
    int closed;
    int lossy;           // clients that missed at least one RTP packet
    int broken;          // clients whose stream of frames was cut
    double lost_pct;     // RTP packets missed, % of all sent
    double spike_ms;     // latest picture behind the earliest, -1 none measured
    double spike_p99_ms;
    size_t spike_samples;
    size_t spikes_over_100ms; // pictures more than 100 ms behind the earliest
};
std::map<std::string, std::vector<Result>> g_results;
std::string g_tmp;

bool g_realtime = false;

void start_servers()
{
    char tmpl[] = "/tmp/rtsp-load-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    g_r8126.pid = bench_start_r8126(g_tmp, kOffset, g_realtime);
    g_r8126.port = 554 + kOffset;
    g_r8126.path = "streamA.h264_aac";
    g_gst.pid = bench_start_gstreamer(g_tmp, kGstPort);
    g_gst.port = kGstPort;
    g_gst.path = "live";
}

void stop_servers()
{
    for (Server *s : {&g_r8126, &g_gst})
        if (s->pid > 0) {
            kill(s->pid, SIGTERM);
            waitpid(s->pid, nullptr, 0);
        }
    std::string rm = "rm -rf " + g_tmp;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "rtsp_load_bench: %s left behind\n", g_tmp.c_str());
}

// The spike figure over every probe's pictures: the largest delay minus
// the smallest, and the 99th percentile of delay minus the smallest (ms).
void spike(std::vector<Client> const &clients, Result *r)
{
    std::vector<double> delays;
    bool have_ref = false;
    uint32_t ref = 0;
    for (Client const &c : clients)
        for (auto [ts, at] : c.pictures) {
            if (!have_ref) {
                ref = ts;
                have_ref = true;
            }
            delays.push_back(at - (int32_t)(ts - ref) / 90000.0);
        }
    r->spike_samples = delays.size();
    if (delays.empty()) {
        r->spike_ms = r->spike_p99_ms = -1;
        return;
    }
    std::sort(delays.begin(), delays.end());
    r->spike_ms = 1e3 * (delays.back() - delays.front());
    r->spike_p99_ms = 1e3 * (delays[delays.size() * 99 / 100] - delays.front());
    r->spikes_over_100ms = (size_t)(delays.end() - std::upper_bound(delays.begin(), delays.end(), delays.front() + 0.1));
}

void run_load(benchmark::State &state, Server *server)
{
    const int n = (int)state.range(0);
    for (auto _ : state) {
        std::vector<Client> clients(n);
        // Every client in one reader's set: the probes in one of their own,
        // the others spread over enough threads to keep up.
        const int bulk_readers = std::max(3, n / kClientsPerReader);
        std::vector<Reader> readers(bulk_readers + 1);
        Reader &probe_reader = readers.back();
        probe_reader.timestamps = true;
        auto reader_of = [&](int i) -> Reader & {
            return i % kProbeEvery == 0 ? probe_reader : readers[(size_t)(i % bulk_readers)];
        };
        std::vector<uint32_t> slot(n);
        for (int i = 0; i < n; i++) {
            Reader &r = reader_of(i);
            slot[(size_t)i] = (uint32_t)r.clients.size();
            r.clients.push_back(&clients[(size_t)i]);
        }
        std::atomic<int64_t> open_ns{INT64_MAX}, deadline_ns{INT64_MAX};
        std::vector<std::thread> reading;
        for (Reader &r : readers)
            reading.emplace_back([&r, &open_ns, &deadline_ns] { read_loop(r, open_ns, deadline_ns); });
        // Started many at a time: a video client's PLAY waits for a
        // keyframe, and the server forces at most about one a second, so
        // clients started one after the other would take a second each
        // (the first ones' sessions timing out, with no keep-alives, before
        // the last one plays).
        const int starters = std::max(50, n / 10);
        std::atomic<int> started{0}, next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < std::min(n, starters); t++)
            threads.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < n;) {
                    Client &c = clients[(size_t)i];
                    if (!start_client(server->port, server->path, &c, 1 + i / kClientsPerHost, i % kProbeEvery == 0))
                        continue;
                    started++;
                    struct epoll_event ev = {EPOLLIN, {.u32 = slot[(size_t)i]}};
                    epoll_ctl(reader_of(i).ep, EPOLL_CTL_ADD, c.fd, &ev);
                }
            });
        for (std::thread &t : threads)
            t.join();
        if (started < n) {
            deadline_ns.store(0);
            for (std::thread &t : reading)
                t.join();
            state.SkipWithError((std::string(server->name) + ": clients refused").c_str());
            for (Client &c : clients)
                if (c.fd >= 0)
                    close(c.fd);
            return;
        }
        // A start-up second (the burst of the first frames, and the clients
        // started last catching up), then the measured windows.
        auto open_at = Clock::now() + std::chrono::seconds(1);
        auto deadline = open_at + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(kSeconds * kWindows));
        open_ns.store(open_at.time_since_epoch().count());
        deadline_ns.store(deadline.time_since_epoch().count());
        std::this_thread::sleep_until(open_at);
        auto t0 = Clock::now();
        BenchLoad load = bench_measure_load(server->pid, server->send_threads ? server->send_threads : "", kWindows,
                                            kSeconds, deadline); // CPU s per s
        for (std::thread &t : reading)
            t.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double min_kbps = 1e18, sum = 0;
        int closed = 0, lossy = 0, broken = 0;
        uint64_t packets = 0, lost = 0;
        for (Client &c : clients) {
            double kbps = (double)c.bytes * 8 / secs / 1000;
            min_kbps = std::min(min_kbps, kbps);
            sum += kbps;
            closed += c.closed ? 1 : 0;
            broken += c.broken ? 1 : 0;
            lossy += c.lost > 0 ? 1 : 0;
            packets += c.packets;
            lost += c.lost;
        }
        Result r{n, 100 * load.process, server->send_threads ? 100 * load.threads : -1.0, sum / n, min_kbps, closed,
                 lossy, broken, packets + lost > 0 ? 100.0 * (double)lost / (double)(packets + lost) : 0.0, -1, -1, 0, 0};
        spike(clients, &r);
        for (Client &c : clients)
            close(c.fd);
        state.SetIterationTime(load.process); // CPU seconds per second: the server's load
        state.counters["min_kbps"] = min_kbps;
        state.counters["mean_kbps"] = sum / n;
        state.counters["cpu_pct"] = r.cpu_pct;
        if (r.send_cpu_pct >= 0)
            state.counters["send_cpu_pct"] = r.send_cpu_pct;
        state.counters["closed"] = closed;
        state.counters["lossy"] = lossy;
        state.counters["spike_ms"] = r.spike_ms;
        g_results[server->name].push_back(r);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // teardown settles
    }
}

void BM_r8126(benchmark::State &state) { run_load(state, &g_r8126); }
void BM_gstreamer(benchmark::State &state) { run_load(state, &g_gst); }

// Interleaved, so that both servers at one N see the same machine.
BENCHMARK(BM_gstreamer)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_r8126)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gstreamer)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_r8126)->Arg(100)->Arg(500)->Arg(1000)->Arg(2500)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--realtime"))
            g_realtime = true;
    signal(SIGPIPE, SIG_IGN);
    bench_raise_file_limit(kWantedFiles, "rtsp_load_bench");
    kOffset = test_claim_offset();
    kGstPort = test_claim_port();
    if (kOffset < 0 || kGstPort < 0) {
        fprintf(stderr, "rtsp_load_bench: no free ports in the registry\n");
        return 1;
    }
    start_servers();
    RatioReporter reporter("BM_gstreamer");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop_servers();
    std::printf("\nclients: server's cpu %% of one core (its sending threads'), mean kbit/s, slowest/mean, clients\n"
                "closed, cut, clients that missed RTP packets, %% of RTP packets lost; pictures: latest behind\n"
                "earliest, ms: the largest, the 99th percentile, and how many of those measured were over 100 ms\n");
    for (auto const &[name, runs] : g_results) {
        std::printf("%s\n", name.c_str());
        for (Result const &r : runs) {
            char send[16] = "";
            if (r.send_cpu_pct >= 0)
                snprintf(send, sizeof send, "(%5.1f%%)", r.send_cpu_pct);
            std::printf("  %-6d %6.1f%% %-8s %5.0f %4.2f closed %-3d cut %-3d lossy %-4d lost %5.2f%% | spike %6.1f "
                        "p99 %6.1f over 100 ms %zu of %zu\n",
                        r.clients, r.cpu_pct, send, r.mean_kbps, r.mean_kbps > 0 ? r.min_kbps / r.mean_kbps : 0.0,
                        r.closed, r.broken, r.lossy, r.lost_pct, r.spike_ms, r.spike_p99_ms, r.spikes_over_100ms,
                        r.spike_samples);
        }
    }
    // The least-squares slope over the client counts up to kSlopeMax, also
    // per Mbit/s sent to each client (the two sessions' rates differ).
    std::printf("\nCPU per added client, 1 to %d clients (cores; per Mbit/s of client rate):\n", kSlopeMax);
    std::map<std::string, double> per_mbps;
    for (auto &[name, runs] : g_results) {
        double mbps = 0;
        std::vector<std::pair<double, double>> xy, send_xy;
        for (Result const &r : runs) {
            if (r.clients > kSlopeMax)
                continue;
            xy.push_back({(double)r.clients, r.cpu_pct / 100});
            if (r.send_cpu_pct >= 0)
                send_xy.push_back({(double)r.clients, r.send_cpu_pct / 100});
            mbps += r.mean_kbps / 1000;
        }
        if (xy.size() < 2)
            continue;
        mbps /= (double)xy.size();
        double per = bench_slope(xy);
        per_mbps[name] = mbps > 0 ? per / mbps : 0.0;
        std::printf("  %-10s process %.5f (%.5f per Mbit/s at %.2f Mbit/s)", name.c_str(), per, per_mbps[name], mbps);
        if (send_xy.size() >= 2)
            std::printf("; sending threads %.5f", bench_slope(send_xy));
        std::printf("\n");
    }
    if (per_mbps.count("r8126") && per_mbps.count("gstreamer") && per_mbps["gstreamer"] > 0)
        std::printf("  r8126 / gstreamer per Mbit/s: %.2f\n", per_mbps["r8126"] / per_mbps["gstreamer"]);
    benchmark::Shutdown();
    return 0;
}
