// What the load benchmarks share: starting a server process with its output
// in a log, the CPU time it has used, connecting to it on the loopback and
// waiting for its port, and the open-file limit for many clients.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline pid_t bench_spawn(const std::vector<std::string> &argv, const char *log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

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
// thread when comm is empty), from the scheduler's nanosecond run times:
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
            if (name != comm)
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

// A blocking TCP connection to 127.0.0.1:port with a 5 s receive timeout, or -1.
inline int bench_connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool bench_wait_port(int port, int seconds)
{
    for (int i = 0; i < seconds * 10; i++) {
        int s = bench_connect(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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
