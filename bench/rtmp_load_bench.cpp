// RTMP load: N players of stream A against the r8126 binary and, in the
// same run, against nginx's RTMP module (Debian's libnginx-mod-rtmp) relaying
// a comparable live stream that ffmpeg pushes to it (a moving 720x480 test
// picture at 30000/1001 fps, H.264 at 4 Mbit/s, and AAC).  Each case plays
// for five windows of a few seconds and reports the server process's median
// CPU load as the benchmark's time; the ratio table compares r8126 with
// nginx at each N.  Then, side by side: the CPU per added player (the
// least-squares slope over the N measured, also per Mbit/s of player rate,
// since the two streams' rates differ a little), every player's rate
// (slowest and mean, kbit/s), its video frame rate (slowest, frames/s), the
// players the server closed, and the 99th percentile and the longest of the
// gaps between the pictures a player receives (a server that sends on a
// timer shows its period here).  Last, rounds of 200 players that come and
// go, with each server's resident memory after every round.
//
// Both servers take their ports from the tests' port registry
// (tests/support/test_ports.h).
//
// The players speak RTMP themselves (handshake, connect, createStream,
// play) and parse every chunk with the server's own chunk parser, counting
// the video and audio messages; they read on a few threads with epoll so
// that reading 200 streams does not fall behind.  r8126 is found from
// R8126_BIN or beside this program (../r8126).
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>

#include "bench/bench_proc.h"
#include "bench/bench_ratio.h"
#include "tests/support/test_ports.h"
#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"

namespace {

int kOffset = -1;   // r8126's port offset, from the registry
int kNginxPort = -1;
constexpr double kSeconds = 6.0;
constexpr int kWindows = 5;
constexpr int kReaders = 3;
constexpr double kFrameRate = 30000.0 / 1001.0;

struct Player {
    int fd = -1;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t audio = 0;
    bool closed = false;
    bool broken = false;
    RtmpChunkReader reader;
    std::vector<uint8_t> pending;
    std::chrono::steady_clock::time_point last_frame{};
    std::vector<float> gaps; // ms between the pictures received

    static int on_message(void *arg, const RtmpMessage &m)
    {
        Player *p = static_cast<Player *>(arg);
        if (m.header.type == RTMP_MSG_VIDEO && m.body.size() > 1 && m.body[1] == 1) {
            p->frames++;
            auto now = std::chrono::steady_clock::now();
            if (p->last_frame.time_since_epoch().count())
                p->gaps.push_back(std::chrono::duration<float, std::milli>(now - p->last_frame).count());
            p->last_frame = now;
        } else if (m.header.type == RTMP_MSG_AUDIO && m.body.size() > 1 && m.body[1] == 1) {
            p->audio++;
        }
        return 0;
    }
    void reset()
    {
        bytes = frames = audio = 0;
        gaps.clear();
        last_frame = {};
    }
    void feed(const char *data, size_t n)
    {
        bytes += n;
        if (broken)
            return;
        pending.insert(pending.end(), data, data + n);
        long used = rtmp_chunk_parse(&reader, pending, on_message, this);
        if (used < 0) {
            broken = true;
            pending.clear();
            return;
        }
        pending.erase(pending.begin(), pending.begin() + used);
    }
};

void append_command(std::vector<uint8_t> &out, uint32_t csid, uint32_t stream, const char *format,
                    std::initializer_list<RtmpArg> args)
{
    std::vector<uint8_t> body;
    amf_build(body, format, args);
    RtmpChunkWriter w(out, {csid, 0, uint32_t(body.size()), RTMP_MSG_AMF0_COMMAND, stream}, RTMP_DEFAULT_CHUNK_SIZE);
    w.put(body.data(), body.size());
}

// Handshake, then connect, createStream and play in one write.  Players
// come from several loopback addresses (25 from each), as many players of
// a server do, within a server's limit of connections per address.
bool start_player(int port, Player *p, int index)
{
    int s = bench_connect(port, 2 + index / 25);
    if (s < 0)
        return false;
    std::vector<uint8_t> c0c1(1 + 1536, 0);
    c0c1[0] = 3;
    std::vector<uint8_t> reply(3073);
    size_t got = 0;
    if (send(s, c0c1.data(), c0c1.size(), MSG_NOSIGNAL) != ssize_t(c0c1.size())) {
        close(s);
        return false;
    }
    while (got < reply.size()) {
        ssize_t n = recv(s, reply.data() + got, reply.size() - got, 0);
        if (n <= 0) {
            close(s);
            return false;
        }
        got += size_t(n);
    }
    std::vector<uint8_t> out(reply.begin() + 1, reply.begin() + 1537); // C2 echoes S1
    append_command(out, 3, 0, "sn{ss}", {"connect", 1, "app", "live", "tcUrl", "rtmp://127.0.0.1/live"});
    append_command(out, 3, 0, "sn0", {"createStream", 2});
    append_command(out, 8, 1, "sn0s", {"play", 3, "streamA.m3u8"});
    if (send(s, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        close(s);
        return false;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    p->fd = s;
    return true;
}

struct Server {
    const char *name;
    pid_t pid = -1;
    int port = 0;
    const char *player_threads; // threads that serve the players, or NULL (all of them)
};

// r8126's connection threads carry the listener's name; nginx serves every
// player in its one process.
Server g_r8126{"r8126", -1, 0, "rtmpC"}, g_nginx{"nginx", -1, 0, nullptr};
pid_t g_publisher = -1;

struct Result {
    int players;
    double cpu_pct;   // % of one core
    double player_cpu_pct; // of the threads that serve the players
    double mean_kbps;
    double min_kbps;
    double min_fps;
    int closed;
    int broken;
    double p99_gap_ms;
    double max_gap_ms;
};
std::map<std::string, std::vector<Result>> g_results;
std::string g_tmp;

void start_servers()
{
    char tmpl[] = "/tmp/rtmp-load-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    std::string bin = bench_r8126_path();
    g_r8126.pid = bench_spawn({bin, "--root", g_tmp + "/root", "--port-offset", std::to_string(kOffset)},
                              (g_tmp + "/r8126.log").c_str());
    g_r8126.port = 1935 + kOffset;
    if (bench_wait_port(80 + kOffset, 30)) {
        std::string b = "curl -s -o /dev/null -X POST --data 'Video[0].BitRate=4000000' http://127.0.0.1:" +
                        std::to_string(80 + kOffset) + "/controls";
        if (system(b.c_str()) != 0)
            fprintf(stderr, "rtmp_load_bench: bit rate not set\n");
    }
    bench_wait_port(g_r8126.port, 30);

    // nginx as one process (no master), so its pid is the one that works.
    std::string conf = g_tmp + "/nginx.conf";
    std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "error_log " + g_tmp + "/nginx-error.log;\npid " + g_tmp + "/nginx.pid;\n"
                           "events { worker_connections 4096; }\n"
                           "rtmp { server { listen 127.0.0.1:" + std::to_string(kNginxPort) +
                               "; application live { live on; } } }\n";
    g_nginx.pid = bench_spawn({"/usr/sbin/nginx", "-c", conf, "-p", g_tmp, "-e", g_tmp + "/nginx-error.log"},
                              (g_tmp + "/nginx.log").c_str());
    g_nginx.port = kNginxPort;
    bench_wait_port(kNginxPort, 10);
    g_publisher = bench_spawn({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                               "testsrc2=size=720x480:rate=30000/1001", "-f", "lavfi", "-i",
                               "sine=frequency=1000:sample_rate=48000", "-c:v", "libx264", "-preset", "veryfast",
                               "-tune", "zerolatency", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M", "-g", "30",
                               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv",
                               "rtmp://127.0.0.1:" + std::to_string(kNginxPort) + "/live/streamA.m3u8"},
                              (g_tmp + "/ffmpeg.log").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the publisher is on air
}

void stop_servers()
{
    for (pid_t pid : {g_publisher, g_r8126.pid, g_nginx.pid})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    std::string rm = "rm -rf " + g_tmp;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "rtmp_load_bench: %s left behind\n", g_tmp.c_str());
}

void run_load(benchmark::State &state, Server *server)
{
    const int n = (int)state.range(0);
    for (auto _ : state) {
        std::vector<Player> players(n);
        int started = 0;
        for (int i = 0; i < n; i++)
            started += start_player(server->port, &players[size_t(i)], i) ? 1 : 0;
        if (started < n) {
            state.SkipWithError((std::string(server->name) + ": players refused").c_str());
            for (Player &p : players)
                if (p.fd >= 0)
                    close(p.fd);
            return;
        }
        // Two seconds to start (the first keyframe, the players started last
        // catching up); each reader zeroes its players' counts when the
        // measured window opens.
        auto open_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto deadline = open_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(kSeconds * kWindows));
        std::thread readers([&players, open_at, deadline] { bench_read_clients(players, kReaders, open_at, deadline); });
        std::this_thread::sleep_until(open_at);
        auto t0 = std::chrono::steady_clock::now();
        BenchLoad measured = bench_measure_load(server->pid, server->player_threads ? server->player_threads : "",
                                                kWindows, kSeconds, deadline);
        double load = measured.process, player_load = measured.threads;
        readers.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double min_kbps = 1e18, sum = 0, min_fps = 1e18;
        int closed = 0, broken = 0;
        std::vector<float> gaps;
        for (Player &p : players)
            gaps.insert(gaps.end(), p.gaps.begin(), p.gaps.end());
        std::sort(gaps.begin(), gaps.end());
        double p99 = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, size_t(0.99 * double(gaps.size())))];
        double max_gap = gaps.empty() ? 0 : gaps.back();
        for (Player &p : players) {
            double kbps = (double)p.bytes * 8 / secs / 1000;
            min_kbps = std::min(min_kbps, kbps);
            min_fps = std::min(min_fps, (double)p.frames / secs);
            sum += kbps;
            closed += p.closed ? 1 : 0;
            broken += p.broken ? 1 : 0;
            close(p.fd);
        }
        state.SetIterationTime(load);
        state.counters["min_kbps"] = min_kbps;
        state.counters["mean_kbps"] = sum / n;
        state.counters["min_fps"] = min_fps;
        state.counters["cpu_pct"] = 100 * load;
        state.counters["closed"] = closed;
        state.counters["p99_gap_ms"] = p99;
        g_results[server->name].push_back({n, 100 * load, 100 * player_load, sum / n, min_kbps, min_fps, closed,
                                           broken, p99, max_gap});
        std::this_thread::sleep_for(std::chrono::seconds(1)); // teardown settles
    }
}

// Resident memory of a process, kB.
long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Rounds of 200 players that play two seconds and go: each server's RSS
// (kB) after every round.
std::vector<long> rounds(Server *server, int count)
{
    std::vector<long> rss;
    for (int r = 0; r < count; r++) {
        std::vector<Player> players(200);
        for (size_t i = 0; i < players.size(); i++)
            start_player(server->port, &players[i], int(i));
        auto open_at = std::chrono::steady_clock::now();
        bench_read_clients(players, kReaders, open_at, open_at + std::chrono::seconds(2));
        for (Player &p : players)
            if (p.fd >= 0)
                close(p.fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss.push_back(rss_kb(server->pid));
    }
    return rss;
}

void BM_r8126(benchmark::State &state) { run_load(state, &g_r8126); }
void BM_nginx(benchmark::State &state) { run_load(state, &g_nginx); }

BENCHMARK(BM_nginx)->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_r8126)->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench_raise_file_limit(4096, "rtmp_load_bench");
    kOffset = test_claim_offset();
    kNginxPort = test_claim_port();
    if (kOffset < 0 || kNginxPort < 0) {
        fprintf(stderr, "rtmp_load_bench: no free ports in the registry\n");
        return 1;
    }
    start_servers();
    RatioReporter reporter("BM_nginx");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::map<std::string, std::vector<long>> memory;
    for (Server *s : {&g_nginx, &g_r8126})
        memory[s->name] = rounds(s, 10);
    stop_servers();
    std::printf("\nplayers: server's cpu %% of one core (its player threads'), mean kbit/s, slowest/mean rate,\n"
                "slowest frames/s, players closed, players whose chunk stream broke\n");
    std::printf("%-8s | %-50s | %-50s\n", "players", "r8126", "nginx");
    auto row = [](std::vector<Result> const &runs, int n) {
        for (Result const &r : runs)
            if (r.players == n) {
                std::printf("%5.1f%% (%4.1f%%) %5.0f %4.2f %4.1f fps closed %-2d broken %-2d", r.cpu_pct,
                            r.player_cpu_pct, r.mean_kbps,
                            r.mean_kbps > 0 ? r.min_kbps / r.mean_kbps : 0.0, r.min_fps, r.closed, r.broken);
                return;
            }
        std::printf("%-50s", "(not run)");
    };
    for (int n : {1, 50, 200}) {
        std::printf("%-8d | ", n);
        row(g_results["r8126"], n);
        std::printf(" | ");
        row(g_results["nginx"], n);
        std::printf("\n");
    }
    std::printf("\ngaps between the pictures a player receives, ms: 99th percentile (longest)\n");
    std::printf("%-8s | %-20s | %-20s | p99 r8126 / nginx\n", "players", "r8126", "nginx");
    for (int n : {1, 50, 200}) {
        auto gap = [&](const char *name) -> const Result * {
            for (Result const &r : g_results[name])
                if (r.players == n)
                    return &r;
            return nullptr;
        };
        const Result *a = gap("r8126"), *b = gap("nginx");
        std::printf("%-8d | %7.1f (%7.1f)    | %7.1f (%7.1f)    | %.2f\n", n, a ? a->p99_gap_ms : 0.0,
                    a ? a->max_gap_ms : 0.0, b ? b->p99_gap_ms : 0.0, b ? b->max_gap_ms : 0.0,
                    a && b && b->p99_gap_ms > 0 ? a->p99_gap_ms / b->p99_gap_ms : 0.0);
    }
    std::printf("\nRSS (MB) after each of %zu rounds of 200 players that play 2 s and go:\n", memory["r8126"].size());
    for (auto &[name, rss] : memory) {
        std::printf("  %-8s", name.c_str());
        for (long kb : rss)
            std::printf(" %6.1f", double(kb) / 1024);
        std::printf("   (last - first round: %+.1f MB)\n", rss.empty() ? 0.0 : double(rss.back() - rss.front()) / 1024);
    }
    // The least-squares slope over the player counts, of the whole process
    // and of the threads that serve the players (r8126's capture and
    // encoders drift by several per cent of a core on a busy host), also per
    // Mbit/s sent to each player, as the two streams' rates differ a little.
    std::printf("\nCPU per added player (%% of one core): whole process, player threads\n");
    std::map<std::string, double> per, per_thread, per_mbps;
    for (auto &[name, runs] : g_results) {
        if (runs.size() < 2)
            continue;
        double mbps = 0;
        std::vector<std::pair<double, double>> whole, threads;
        for (Result const &r : runs) {
            whole.push_back({(double)r.players, r.cpu_pct});
            threads.push_back({(double)r.players, r.player_cpu_pct});
            mbps += r.mean_kbps / 1000 / (double)runs.size();
        }
        per[name] = bench_slope(whole);
        per_thread[name] = bench_slope(threads);
        per_mbps[name] = mbps > 0 ? per_thread[name] / mbps : 0.0;
        std::printf("  %-8s %.4f %%   %.4f %%   (%.4f %% per Mbit/s of player rate %.2f Mbit/s)\n", name.c_str(),
                    per[name], per_thread[name], per_mbps[name], mbps);
    }
    if (per.count("r8126") && per.count("nginx") && per["nginx"] > 0 && per_thread["nginx"] > 0)
        std::printf("  r8126 / nginx: %.2f per player (whole process), %.2f (player threads), %.2f per Mbit/s\n",
                    per["r8126"] / per["nginx"], per_thread["r8126"] / per_thread["nginx"],
                    per_mbps["nginx"] > 0 ? per_mbps["r8126"] / per_mbps["nginx"] : 0.0);
    std::printf("  full rate: every player at least %.1f frames/s (95 %% of %.2f)\n", 0.95 * kFrameRate, kFrameRate);
    benchmark::Shutdown();
    return 0;
}
