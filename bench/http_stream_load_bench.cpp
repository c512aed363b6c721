// HTTP stream load: N clients of streamA.ts against the r8126 binary and, in
// the same run, nginx serving the same bytes as a static file to N clients
// at the same rate (a capture of r8126's own streamA.ts, repeated, sent with
// limit_rate at the rate the capture came in).  Each case reads for a few
// windows and reports the server process's median CPU load as the
// benchmark's time; the ratio table compares r8126 with nginx at each N.
// Then, side by side: the CPU per added client (the least-squares slope over
// the N measured, each N twice), every client's rate (slowest and mean, kbit/s) and the
// clients the server closed.  HTTP_BENCH_PATH names another row of r8126 to
// load (default /streamA.ts; nginx serves a capture of it).  r8126 is found from R8126_BIN or beside this
// program (../r8126).
#include <signal.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>

#include "bench/bench_proc.h"
#include "bench/bench_ratio.h"
#include "bench/rtsp_bench_client.h"

namespace {

constexpr int kOffset = 36000; // r8126: web on 36080
constexpr int kNginxPort = 36500;
constexpr double kSeconds = 5.0;
constexpr int kWindows = 4;
constexpr int kReaders = 3;

struct Client {
    int fd = -1;
    uint64_t bytes = 0;
    bool closed = false;
    void reset() { bytes = 0; }
    void feed(const char *, size_t n) { bytes += n; }
};

// host: the client's address is 127.0.0.<host> (r8126 limits the
// connections of one address).
bool start_client(int port, const char *path, Client *c, int host = 1)
{
    int s = bench_connect(port, host);
    if (s < 0)
        return false;
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(s);
        return false;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    c->fd = s;
    return true;
}

struct Server {
    const char *name;
    pid_t pid = -1;
    int port = 0;
    const char *path;
};

Server g_r8126{"r8126", -1, 0, "/streamA.ts"}, g_nginx{"nginx", -1, 0, "/streamA.ts"};

struct Result {
    int clients;
    double cpu_pct;
    double thread_pct; // r8126: its web server thread alone
    double mean_kbps;
    double min_kbps;
    int closed;
};
std::map<std::string, std::vector<Result>> g_results;
std::string g_tmp;
double g_rate = 0; // bytes a second of r8126's streamA.ts

// Reads `seconds` of streamA.ts from r8126 into file; its byte rate.
double capture(int port, const char *path, double seconds, const std::string &file)
{
    Client c;
    if (!start_client(port, path, &c))
        return 0;
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    std::string data;
    char buf[65536];
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    close(c.fd);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t body = data.find("\r\n\r\n");
    if (body == std::string::npos)
        return 0;
    data.erase(0, body + 4); // chunk framing stays: the same bytes on the wire
    std::ofstream f(file, std::ios::binary);
    // Long enough for every client of the longest case.
    double want = data.size() / secs * (kSeconds * kWindows + 10);
    for (double written = 0; written < want; written += data.size())
        f.write(data.data(), std::streamsize(data.size()));
    return data.size() / secs;
}

void start_servers()
{
    char tmpl[] = "/tmp/http-load-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    std::string bin = bench_r8126_path();
    g_r8126.pid = bench_spawn({bin, "--root", g_tmp + "/root", "--port-offset", std::to_string(kOffset)},
                              (g_tmp + "/r8126.log").c_str());
    g_r8126.port = 80 + kOffset;
    if (bench_wait_port(g_r8126.port, 30)) {
        std::string b = "curl -s -o /dev/null -X POST --data 'Video[0].BitRate=4000000' http://127.0.0.1:" +
                        std::to_string(g_r8126.port) + "/controls";
        if (system(b.c_str()) != 0)
            fprintf(stderr, "http_stream_load_bench: bit rate not set\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the encoder runs at the new rate
    mkdir((g_tmp + "/www").c_str(), 0755);
    if (const char *path = getenv("HTTP_BENCH_PATH"))
        g_r8126.path = path;
    g_rate = capture(g_r8126.port, g_r8126.path, 8.0, g_tmp + "/www/streamA.ts");

    // nginx as one process (no master), so its pid is the one that works.
    std::string conf = g_tmp + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "error_log " + g_tmp + "/nginx-error.log;\npid " + g_tmp + "/nginx.pid;\n"
                           "events { worker_connections 4096; }\n"
                           "http { access_log off; sendfile on; tcp_nopush on;\n"
                           "  types { video/MP2T ts; }\n"
                           "  server { listen 127.0.0.1:" + std::to_string(kNginxPort) + ";\n"
                           "    root " + g_tmp + "/www; limit_rate " + std::to_string((long)g_rate) + "; } }\n";
    g_nginx.pid = bench_spawn({"/usr/sbin/nginx", "-c", conf, "-p", g_tmp, "-e", g_tmp + "/nginx-error.log"},
                              (g_tmp + "/nginx.log").c_str());
    g_nginx.port = kNginxPort;
    bench_wait_port(kNginxPort, 10);
}

void stop_servers()
{
    for (pid_t pid : {g_r8126.pid, g_nginx.pid})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    std::string rm = "rm -rf " + g_tmp;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "http_stream_load_bench: %s left behind\n", g_tmp.c_str());
}

void run_load(benchmark::State &state, Server *server)
{
    const int n = (int)state.range(0);
    for (auto _ : state) {
        if (g_rate <= 0) {
            state.SkipWithError("no capture of streamA.ts");
            return;
        }
        std::vector<Client> clients(n);
        int started = 0;
        for (int i = 0; i < n; i++)
            started += start_client(server->port, server->path, &clients[i], 2 + i / 16) ? 1 : 0;
        if (started < n) {
            state.SkipWithError((std::string(server->name) + ": clients refused").c_str());
            for (Client &c : clients)
                if (c.fd >= 0)
                    close(c.fd);
            return;
        }
        auto open_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto deadline = open_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(kSeconds * kWindows));
        std::thread readers([&clients, open_at, deadline] { bench_read_clients(clients, kReaders, open_at, deadline); });
        std::this_thread::sleep_until(open_at);
        auto t0 = std::chrono::steady_clock::now();
        // r8126's encoders load it however many clients there are, and
        // their load varies by more than what clients add: its web server
        // thread is measured on its own as well.
        BenchLoad measured = bench_measure_load(server->pid, server == &g_r8126 ? "httpd" : "", kWindows,
                                                kSeconds, deadline);
        readers.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double min_kbps = 1e18, sum = 0;
        int closed = 0;
        for (Client &c : clients) {
            double kbps = (double)c.bytes * 8 / secs / 1000;
            min_kbps = std::min(min_kbps, kbps);
            sum += kbps;
            closed += c.closed ? 1 : 0;
            close(c.fd);
        }
        state.SetIterationTime(measured.process);
        state.counters["min_kbps"] = min_kbps;
        state.counters["mean_kbps"] = sum / n;
        state.counters["cpu_pct"] = 100 * measured.process;
        state.counters["closed"] = closed;
        state.counters["thread_pct"] = 100 * measured.threads;
        g_results[server->name].push_back({n, 100 * measured.process, 100 * measured.threads, sum / n, min_kbps,
                                           closed});
        std::this_thread::sleep_for(std::chrono::seconds(1)); // teardown settles
    }
}

void BM_r8126(benchmark::State &state) { run_load(state, &g_r8126); }
void BM_nginx(benchmark::State &state) { run_load(state, &g_nginx); }

// Each count twice, up and then down again, so that a drift of the load
// beside the clients (r8126's encoders) weighs on every count alike.
BENCHMARK(BM_nginx)->Arg(1)->Arg(50)->Arg(200)->Arg(200)->Arg(50)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_r8126)->Arg(1)->Arg(50)->Arg(200)->Arg(200)->Arg(50)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench_raise_file_limit(4096, "http_stream_load_bench");
    start_servers();
    std::printf("%s comes at %.0f kbit/s; nginx sends its capture at that rate\n", g_r8126.path,
                g_rate * 8 / 1000);
    RatioReporter reporter("BM_nginx");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop_servers();
    std::printf("\nclients: server's cpu %% of one core, mean kbit/s, slowest/mean rate, clients closed\n");
    std::printf("%-8s | %-36s | %-36s\n", "clients", "r8126", "nginx");
    // The mean of the runs of n clients.
    auto row = [](std::vector<Result> const &runs, int n) {
        Result sum{n, 0, 0, 0, 1e18, 0};
        int count = 0;
        for (Result const &r : runs)
            if (r.clients == n) {
                sum.cpu_pct += r.cpu_pct;
                sum.mean_kbps += r.mean_kbps;
                sum.min_kbps = std::min(sum.min_kbps, r.min_kbps);
                sum.closed += r.closed;
                count++;
            }
        if (!count) {
            std::printf("%-36s", "(not run)");
            return;
        }
        double mean = sum.mean_kbps / count;
        std::printf("%5.1f%% %6.0f %4.2f closed %-3d          ", sum.cpu_pct / count, mean,
                    mean > 0 ? sum.min_kbps / mean : 0.0, sum.closed);
    };
    for (int n : {1, 50, 200}) {
        std::printf("%-8d | ", n);
        row(g_results["r8126"], n);
        std::printf(" | ");
        row(g_results["nginx"], n);
        std::printf("\n");
    }
    std::printf("\nCPU per added client (%% of one core)\n");
    std::map<std::string, double> per;
    for (auto &[name, runs] : g_results) {
        if (runs.size() < 2)
            continue;
        std::vector<std::pair<double, double>> xy, xy_thread;
        for (Result const &r : runs) {
            xy.push_back({(double)r.clients, r.cpu_pct});
            xy_thread.push_back({(double)r.clients, r.thread_pct});
        }
        per[name] = bench_slope(xy);
        std::printf("  %-8s %.4f %%\n", name.c_str(), per[name]);
        if (name == "r8126") {
            per["r8126 web thread"] = bench_slope(xy_thread);
            std::printf("  %-8s %.4f %% (its web server thread)\n", name.c_str(), per["r8126 web thread"]);
        }
    }
    if (per.count("r8126") && per.count("nginx") && per["nginx"] > 0) {
        std::printf("  r8126 / nginx: %.2f per client (target: 2 or below)\n", per["r8126"] / per["nginx"]);
        std::printf("  r8126 web thread / nginx: %.2f per client\n", per["r8126 web thread"] / per["nginx"]);
    }
    benchmark::Shutdown();
    return 0;
}
