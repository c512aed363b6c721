// What the load benchmarks share besides starting and reaching a server
// (bench/rtsp_bench_client.h): the CPU time a process and its threads used,
// reading many clients with epoll, CPU windows and their medians, the slope
// over client counts, and the open-file limit for many clients.
#pragma once

#include "bench/rtsp_bench_client.h"

#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// User and system CPU seconds of a process so far.
inline double bench_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::istringstream f(s.substr(p + 2));
    std::string tok;
    unsigned long ut = 0, st = 0;
    for (int i = 3; i <= 15 && f >> tok; i++) {
        if (i == 14)
            ut = std::stoul(tok);
        if (i == 15)
            st = std::stoul(tok);
    }
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The CPU seconds of the threads of a process whose name is `comm` (every
// thread when comm is empty; several names separated by commas), from the
// scheduler's nanosecond run times:
// the tick counts of /proc/.../stat round a thread that runs for a few
// microseconds at a time down to nothing.  Threads alive now only: read it
// at both ends of a window they all span.
inline double bench_thread_cpu_seconds(pid_t pid, const std::string &comm)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    unsigned long long ns = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = dir + "/" + e->d_name;
        if (!comm.empty()) {
            std::ifstream c(task + "/comm");
            std::string name;
            std::getline(c, name);
            if (("," + comm + ",").find("," + name + ",") == std::string::npos)
                continue;
        }
        std::ifstream in(task + "/schedstat");
        unsigned long long run = 0;
        if (in >> run)
            ns += run;
    }
    closedir(d);
    return (double)ns / 1e9;
}

// Raises the soft open-file limit (within the hard one) before the servers
// start, so that they inherit it too.
inline void bench_raise_file_limit(rlim_t wanted, const char *who)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted)
        return;
    rl.rlim_cur = std::min(wanted, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < wanted)
        fprintf(stderr, "%s: open-file limit %lu, not all clients may fit\n", who, (unsigned long)rl.rlim_cur);
}

// Reads every client's socket on `readers` threads with epoll until the
// deadline.  Each thread calls c.reset() for its clients when the measured
// window opens (so no client counts what queued before it), c.feed(data, n)
// for what arrives, and sets c.closed when the server closes it.  Clients
// have an fd, a closed flag, reset() and feed(const char *, size_t).
template <typename Client>
void bench_read_clients(std::vector<Client> &clients, int readers, std::chrono::steady_clock::time_point open_at,
                        std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::thread> threads;
    const int n = (int)clients.size();
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&clients, r, n, readers, open_at, deadline] {
            int ep = epoll_create1(0);
            for (int i = r; i < n; i += readers) {
                struct epoll_event ev = {EPOLLIN, {.u32 = (uint32_t)i}};
                epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
            }
            std::vector<char> buf(65536);
            bool open = false;
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now >= deadline)
                    break;
                if (!open && now >= open_at) {
                    open = true;
                    for (int i = r; i < n; i += readers)
                        clients[i].reset();
                }
                struct epoll_event evs[64];
                int k = epoll_wait(ep, evs, 64, 10);
                for (int e = 0; e < k; e++) {
                    Client &c = clients[evs[e].data.u32];
                    for (;;) {
                        ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
                        if (got > 0) {
                            c.feed(buf.data(), (size_t)got);
                            continue;
                        }
                        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                            c.closed = true;
                            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        }
                        break;
                    }
                }
            }
            close(ep);
        });
    for (std::thread &t : threads)
        t.join();
}

// The medians, over `windows` windows of `seconds` (the last one ending at
// the deadline at the latest), of a process's CPU load and of its threads
// named `comm` (every thread when empty), in CPU seconds per second.
struct BenchLoad {
    double process;
    double threads;
};
inline BenchLoad bench_measure_load(pid_t pid, const std::string &comm, int windows, double seconds,
                                    std::chrono::steady_clock::time_point deadline)
{
    std::vector<double> loads, thread_loads;
    for (int w = 0; w < windows; w++) {
        double c0 = bench_cpu_seconds(pid), t0 = bench_thread_cpu_seconds(pid, comm);
        auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(std::min(deadline, w0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(seconds))));
        double ws = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        loads.push_back(ws > 0 ? (bench_cpu_seconds(pid) - c0) / ws : 0.0);
        thread_loads.push_back(ws > 0 ? (bench_thread_cpu_seconds(pid, comm) - t0) / ws : 0.0);
    }
    std::sort(loads.begin(), loads.end());
    std::sort(thread_loads.begin(), thread_loads.end());
    return {loads[loads.size() / 2], thread_loads[thread_loads.size() / 2]};
}

// The least-squares slope of y over x.
inline double bench_slope(const std::vector<std::pair<double, double>> &xy)
{
    if (xy.size() < 2)
        return 0.0;
    double mx = 0, my = 0;
    for (auto [x, y] : xy)
        mx += x, my += y;
    mx /= (double)xy.size();
    my /= (double)xy.size();
    double sxy = 0, sxx = 0;
    for (auto [x, y] : xy) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}
