// Resident memory of the r8126 binary: idle, and while N RTSP clients play
// stream A, against GStreamer's RTSP server (gst-rtsp-server through
// /usr/bin/python3's gi, a comparable live H.264 and AAC session) measured
// in the same run.  r8126 starts with its default settings on a fresh root,
// as a new appliance would; its idle figure is taken 30 s after the start.
// Each client count then plays for a hold long enough for the stream
// queues to go round once (their memory is resident from then on), and the
// figure is the RSS at its end (the largest seen during the hold beside
// it).  Per process: RSS, and how much of it is the mapped files (program
// and libraries, shared with any other process that maps them) and how
// much anonymous memory (heap, media buffers, stacks).
//
//   memory_bench [--clients 1,1000] [--hold SECONDS] [--gst-clients MAX]
//
// GStreamer's server aborts somewhere between 100 and 300 clients
// (rtsp-stream-transport.c: queue_duration >= 0), so it gets at most
// --gst-clients (100) of them.  Ports come from the tests' port registry
// (tests/support/test_ports.h); r8126 is found from R8126_BIN or beside
// this program (../r8126).  Not a Google Benchmark table: memory has no
// time to report.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/bench_proc.h"
#include "tests/support/test_ports.h"

namespace {

constexpr int kClientsPerHost = 25; // r8126 limits the connections of one address
constexpr int kStarters = 50;
constexpr int kReaders = 3;
constexpr rlim_t kWantedFiles = 8192;

struct Client {
    int fd = -1;
    bool closed = false;
    uint64_t bytes = 0;
    void reset() { bytes = 0; }
    void feed(const char *, size_t n) { bytes += n; }
};

struct Memory {
    long rss_kb = 0, file_kb = 0, anon_kb = 0;
};

// RSS of a process and its split from smaps: mappings of a file, and the
// rest (anonymous: heap, arenas, media buffers, stacks).
Memory memory_of(pid_t pid)
{
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool file = false;
    while (std::getline(in, line)) {
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode, path;
            f >> range >> perms >> offset >> dev >> inode >> path;
            file = !path.empty() && path[0] == '/';
        } else if (line.rfind("Rss:", 0) == 0) {
            long kb = std::strtol(line.c_str() + 4, nullptr, 10);
            m.rss_kb += kb;
            (file ? m.file_kb : m.anon_kb) += kb;
        }
    }
    return m;
}

double mb(long kb) { return (double)kb / 1024; }

struct Server {
    const char *name;
    pid_t pid = -1;
    int port = 0;
    std::string path;
};

struct Row {
    int clients;
    int playing;
    Memory end;
    long max_kb;
};

// n clients of the server's session for `hold` seconds.
Row play(Server &s, int n, double hold)
{
    std::vector<Client> clients((size_t)n);
    std::atomic<int> next{0}, playing{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < std::min(n, kStarters); t++)
        starters.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < n;) {
                std::string rest;
                int fd = bench_rtsp_play(s.port, s.path, &rest, 1 + i / kClientsPerHost);
                if (fd < 0)
                    continue;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                clients[(size_t)i].fd = fd;
                playing++;
            }
        });
    for (std::thread &t : starters)
        t.join();
    std::vector<Client> live;
    for (Client &c : clients)
        if (c.fd >= 0)
            live.push_back(c);
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(hold));
    std::thread readers([&] { bench_read_clients(live, kReaders, start, deadline); });
    long max_kb = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        max_kb = std::max(max_kb, memory_of(s.pid).rss_kb);
    }
    Row r{n, playing.load(), memory_of(s.pid), 0};
    r.max_kb = std::max(max_kb, r.end.rss_kb);
    readers.join();
    for (Client &c : live)
        close(c.fd);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the teardown
    return r;
}

std::vector<int> parse_list(const char *s)
{
    std::vector<int> v;
    std::stringstream f(s);
    std::string item;
    while (std::getline(f, item, ','))
        if (!item.empty())
            v.push_back(std::atoi(item.c_str()));
    return v;
}

void print(const char *name, const Memory &idle, const std::vector<Row> &rows)
{
    std::printf("%-10s idle        RSS %6.1f MB   (files %5.1f, anonymous %5.1f)\n", name, mb(idle.rss_kb),
                mb(idle.file_kb), mb(idle.anon_kb));
    for (const Row &r : rows)
        std::printf("%-10s %5d clients RSS %6.1f MB   (files %5.1f, anonymous %5.1f)  %+6.1f MB on idle, "
                    "largest %6.1f MB, %d playing\n",
                    name, r.clients, mb(r.end.rss_kb), mb(r.end.file_kb), mb(r.end.anon_kb),
                    mb(r.end.rss_kb - idle.rss_kb), mb(r.max_kb), r.playing);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> counts = {1, 1000};
    double hold = 50; // the 1 MiB AAC queue goes round in 44 s at 192 kbit/s
    int gst_max = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--clients"))
            counts = parse_list(argv[i + 1]);
        else if (!strcmp(argv[i], "--hold"))
            hold = std::atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--gst-clients"))
            gst_max = std::atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    bench_raise_file_limit(kWantedFiles, "memory_bench");
    int offset = test_claim_offset(), gst_port = test_claim_port();
    if (offset < 0 || gst_port < 0) {
        std::fprintf(stderr, "memory_bench: no free ports\n");
        return 1;
    }
    char tmpl[] = "/tmp/memory-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    Server r8126{"r8126"}, gst{"gstreamer"};
    auto t0 = std::chrono::steady_clock::now();
    r8126.pid = bench_spawn({bench_r8126_path(), "--root", dir + "/root", "--port-offset", std::to_string(offset)},
                            (dir + "/r8126.log").c_str());
    r8126.port = 554 + offset;
    r8126.path = "streamA.h264_aac";
    gst.pid = bench_start_gstreamer(dir, gst_port);
    gst.port = gst_port;
    gst.path = "live";
    bool up = bench_wait_port(554 + offset, 30);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(30));
    Memory idle = memory_of(r8126.pid), gst_idle = memory_of(gst.pid);
    std::vector<Row> rows, gst_rows;
    for (int n : counts)
        if (up)
            rows.push_back(play(r8126, n, hold));
    for (int n : counts)
        gst_rows.push_back(play(gst, std::min(n, gst_max), hold));
    for (Server *s : {&r8126, &gst}) {
        kill(s->pid, SIGTERM);
        waitpid(s->pid, nullptr, 0);
    }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        std::fprintf(stderr, "memory_bench: %s left behind\n", dir.c_str());
    std::printf("resident memory, r8126 with default settings (hold %.0f s per client count):\n", hold);
    print("r8126", idle, rows);
    print("gstreamer", gst_idle, gst_rows);
    if (idle.rss_kb > 0 && gst_idle.rss_kb > 0)
        std::printf("idle RSS, r8126 / gstreamer: %.2f\n", (double)idle.rss_kb / (double)gst_idle.rss_kb);
    return up ? 0 : 1;
}
