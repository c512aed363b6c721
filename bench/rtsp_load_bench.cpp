// RTSP load: N clients of one live H.264+AAC session over TCP-interleaved
// RTP against the r8126 binary and, in the same run, against GStreamer's
// RTSP server (gst-rtsp-server through /usr/bin/python3's gi) serving a
// comparable live session (a moving 720x480 test picture, which openh264
// holds at 4 Mbit/s at the full frame rate, and AAC).  Each case plays for
// five windows of a few seconds and reports the server process's median
// CPU load as the benchmark's time, every client's rate (the slowest and
// the mean, kbit/s), and the ratio table compares r8126 with GStreamer at
// each N.  The CPU per added client is the least-squares slope over the N
// measured, printed side by side for both servers with
// the slowest client's share of the mean rate (1.00: every client got the
// full rate) and the clients the server closed.
//
// The load generator speaks RTSP itself: DESCRIBE, SETUP of both tracks
// with interleaved channels, PLAY, then counts every byte read, on a few
// threads so that reading 500 streams does not fall behind and make the
// servers drop frames; they connect from several loopback addresses, 25 to
// an address.  r8126 is found from R8126_BIN or beside this program
// (../r8126).  The soft open-file limit is raised (within the hard one)
// before the servers start, so they inherit it too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "bench/bench_ratio.h"
#include "bench/rtsp_bench_client.h"

namespace {

constexpr int kOffset = 37000; // r8126: RTSP on 37554, web on 37080
constexpr int kGstPort = 37600;
// The server's own load (capture and encoding) drifts by several per cent
// of a core from one few-second stretch to the next, as much as 500
// clients add; each case therefore measures kWindows windows back to back
// and keeps the median.
constexpr double kSeconds = 6.0;
constexpr int kWindows = 5;
constexpr int kReaders = 3;
constexpr int kStarters = 50;
constexpr rlim_t kWantedFiles = 8192;

// A playing client: its socket, the bytes it has read, whether the server
// closed it during the measurement, and the RTP packets it missed, from the
// sequence numbers of the two media channels (0 and 2).  A frame that does
// not start with '$' means the server cut a frame short.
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

    void reset() { bytes = packets = lost = 0; }
    void feed(const char *data, size_t n)
    {
        bytes += n;
        if (broken)
            return;
        carry.append(data, n);
        size_t i = 0;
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
            if (f[1] % 2 == 0 && f[1] < 4 && len >= 12) {
                int t = f[1] / 2;
                uint16_t seq = (uint16_t)((f[6] << 8) | f[7]);
                uint16_t gap = (uint16_t)(seq - last_seq[t] - 1);
                if (have_seq[t] && gap < 0x8000)
                    lost += gap;
                last_seq[t] = seq;
                have_seq[t] = true;
                packets++;
            }
            i += 4 + len;
        }
        carry.erase(0, i);
    }
};

// The clients of a case come from several hosts, this many to a host.
constexpr int kClientsPerHost = 25;

bool start_client(int port, const std::string &path, Client *c, int host)
{
    std::string rest;
    int s = bench_rtsp_play(port, path, &rest, host);
    if (s < 0)
        return false;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    c->fd = s;
    c->feed(rest.data(), rest.size());
    return true;
}

struct Server {
    const char *name;
    pid_t pid = -1;
    int port = 0;
    std::string path;
};

Server g_r8126{"r8126"}, g_gst{"gstreamer"};
// One measured case of one server.
struct Result {
    int clients;
    double cpu_pct;   // % of one core
    double mean_kbps;
    double min_kbps;
    int closed;
    int lossy;        // clients that missed at least one RTP packet
    int broken;       // clients whose stream of frames was cut
    double lost_pct;  // RTP packets missed, % of all sent
};
std::map<std::string, std::vector<Result>> g_results;
std::string g_tmp;

void start_servers()
{
    char tmpl[] = "/tmp/rtsp-load-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    g_r8126.pid = bench_start_r8126(g_tmp, kOffset);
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

void run_load(benchmark::State &state, Server *server)
{
    const int n = (int)state.range(0);
    for (auto _ : state) {
        std::vector<Client> clients(n);
        // Started kStarters at a time: a video client's PLAY waits for a
        // keyframe, and the server forces at most about one a second, so
        // clients started one after the other would take a second each
        // (the first ones' sessions timing out, with no keep-alives, before
        // the last one plays).
        std::atomic<int> started{0}, next{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < std::min(n, kStarters); t++)
            starters.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < n;)
                    started += start_client(server->port, server->path, &clients[(size_t)i], 1 + i / kClientsPerHost)
                                   ? 1 : 0;
            });
        for (std::thread &t : starters)
            t.join();
        if (started < n) {
            state.SkipWithError((std::string(server->name) + ": clients refused").c_str());
            for (Client &c : clients)
                if (c.fd >= 0)
                    close(c.fd);
            return;
        }
        // The readers run through a start-up second (the burst of the first
        // frames, and the clients started last catching up) and each zeroes
        // its clients' counts when the measured window opens, so no client
        // counts bytes that queued before it.
        auto open_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        auto deadline = open_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(kSeconds * kWindows));
        std::thread readers([&clients, open_at, deadline] { bench_read_clients(clients, kReaders, open_at, deadline); });
        std::this_thread::sleep_until(open_at);
        auto t0 = std::chrono::steady_clock::now();
        double load = bench_measure_load(server->pid, "", kWindows, kSeconds, deadline).process; // CPU s per s
        readers.join();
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
            close(c.fd);
        }
        state.SetIterationTime(load); // CPU seconds per second: the server's load
        state.counters["min_kbps"] = min_kbps;
        state.counters["mean_kbps"] = sum / n;
        state.counters["cpu_pct"] = 100 * load;
        state.counters["closed"] = closed;
        state.counters["lossy"] = lossy;
        g_results[server->name].push_back({n, 100 * load, sum / n, min_kbps, closed, lossy, broken,
                                           packets + lost > 0 ? 100.0 * (double)lost / (double)(packets + lost) : 0.0});
        std::this_thread::sleep_for(std::chrono::seconds(1)); // teardown settles
    }
}

void BM_r8126(benchmark::State &state) { run_load(state, &g_r8126); }
void BM_gstreamer(benchmark::State &state) { run_load(state, &g_gst); }

BENCHMARK(BM_gstreamer)->Arg(1)->Arg(100)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_r8126)->Arg(1)->Arg(100)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench_raise_file_limit(kWantedFiles, "rtsp_load_bench");
    start_servers();
    RatioReporter reporter("BM_gstreamer");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop_servers();
    std::printf("\nclients: server's cpu %% of one core, mean kbit/s, slowest/mean, clients closed, cut,\n"
                "clients that missed RTP packets, %% of RTP packets lost\n");
    std::printf("%-8s | %-56s | %-56s\n", "clients", "r8126", "gstreamer");
    auto row = [](std::vector<Result> const &runs, int n) {
        for (Result const &r : runs)
            if (r.clients == n) {
                std::printf("%6.1f%% %6.0f %5.2f closed %-3d cut %-3d lossy %-3d lost %5.2f%%", r.cpu_pct,
                            r.mean_kbps, r.mean_kbps > 0 ? r.min_kbps / r.mean_kbps : 0.0, r.closed, r.broken,
                            r.lossy, r.lost_pct);
                return;
            }
        std::printf("%-56s", "(not run)");
    };
    for (int n : {1, 100, 500}) {
        std::printf("%-8d | ", n);
        row(g_results["r8126"], n);
        std::printf(" | ");
        row(g_results["gstreamer"], n);
        std::printf("\n");
    }
    // The least-squares slope over the client counts, also per Mbit/s
    // sent to each client (the two sessions' rates differ).
    std::printf("\nCPU per added client (%% of one core):\n");
    std::map<std::string, double> per_mbps;
    for (auto &[name, runs] : g_results) {
        if (runs.size() < 2)
            continue;
        double mbps = 0;
        std::vector<std::pair<double, double>> xy;
        for (Result const &r : runs) {
            xy.push_back({(double)r.clients, r.cpu_pct});
            mbps += r.mean_kbps / 1000 / (double)runs.size();
        }
        double per = bench_slope(xy);
        per_mbps[name] = mbps > 0 ? per / mbps : 0.0;
        std::printf("  %-10s %.4f %%   (%.4f %% per Mbit/s of client rate %.2f Mbit/s)\n", name.c_str(), per,
                    per_mbps[name], mbps);
    }
    if (per_mbps.count("r8126") && per_mbps.count("gstreamer") && per_mbps["gstreamer"] > 0)
        std::printf("  r8126 / gstreamer per Mbit/s: %.2f\n", per_mbps["r8126"] / per_mbps["gstreamer"]);
    benchmark::Shutdown();
    return 0;
}
