// Process-level helpers: see process.h.

#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/quit.h"
#include "platform/host.h"

namespace fs = std::filesystem;

namespace {

// The command line of a process as its words.
std::vector<std::string> proc_cmdline(const char *pid)
{
    // Reads at most 4095 bytes of /proc/<pid>/cmdline, where the arguments are separated by NUL
    // bytes; an unreadable or empty file gives no words.
    std::vector<std::string> words;
    std::string path = std::string("/proc/") + pid + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return words;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return words;
    // The added NUL lets the last argument be read as a C string even when the file does not end
    // in one.
    buf[n] = 0;
    // Each word is read up to its NUL and the index skips past it: for "a\0bc\0" (n = 5) the words
    // are "a" then "bc", with i going 0, 2, 5.
    for (ssize_t i = 0; i < n;) {
        words.emplace_back(buf + i);
        i += (ssize_t)words.back().size() + 1;
    }
    return words;
}

// The root folder another instance runs on, from its --root argument and
// its working folder.
std::string proc_root(const char *pid, const std::vector<std::string> &words)
{
    // Without a --root argument the other instance counts as running on the relative folder
    // "root"; when several are given, the last --root or --root= wins.
    std::string root = "root";
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i] == "--root" && i + 1 < words.size())
            root = words[i + 1];
        else if (words[i].rfind("--root=", 0) == 0)
            root = words[i].substr(7);
    }
    std::error_code ec;
    fs::path p(root);
    // A relative root is resolved against the other process's working folder, read from its /proc
    // cwd link, so it compares with this process's root wherever each one was started.
    if (p.is_relative())
        p = fs::read_symlink(std::string("/proc/") + pid + "/cwd", ec) / p;
    fs::path c = fs::weakly_canonical(p, ec);
    // When canonicalising fails, the path is returned as built.
    return ec ? p.string() : c.string();
}

// A leading '^' anchors the pattern at the start of the first word; otherwise any substring
// matches.
bool cmdline_matches(const std::string &first, const char *pattern)
{
    if (pattern[0] == '^')
        return first.rfind(pattern + 1, 0) == 0;
    return first.find(pattern) != std::string::npos;
}

} // namespace

int find_process(const char *pattern, int signal)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return -1;
    pid_t self = getpid();
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        // Only /proc entries that start with a digit are processes; this skips "self", "sys" and
        // the like.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::vector<std::string> words = proc_cmdline(e->d_name);
        if (words.empty() || !cmdline_matches(words[0], pattern))
            continue;
        // Only instances of this program: the first word's file name is r8126.
        if (fs::path(words[0]).filename() != "r8126")
            continue;
        if (proc_root(e->d_name, words) != host_options.root)
            continue;
        pid_t pid = (pid_t)atoi(e->d_name);
        // With signal 0 this process itself can match and is returned like any other.
        if (signal == 0) {
            found = pid;
            break;
        }
        // When signalling, this process is skipped so it never signals itself.
        if (pid == self)
            continue;
        log_printf("killing pid %d %s\n", (int)pid, words[0].c_str());
        kill(pid, signal);
        waitpid(pid, nullptr, WNOHANG);
        found = pid;
        break;
    }
    closedir(d);
    return found;
}

void stop_other_instance(void)
{
    // When neither the installed path nor any r8126 command line matches, nothing is signalled and
    // no rebooting marker is written.
    if (find_process("^/usr/bin/r8126", 0) < 0 && find_process("r8126", 0) < 0)
        return;
    // The rebooting marker is created before any signal is sent; reboot_or_halt creates the same
    // file.
    int fd = open(host_path("/rebooting").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    // Each pass signals one matching instance and waits for it; the loop ends only when no match
    // is left.
    for (;;) {
        int pid = find_process("^/usr/bin/r8126", SIGINT);
        if (pid < 0)
            pid = find_process("r8126", SIGINT);
        if (pid < 0)
            return;
        // One SIGINT starts its shutdown; a second would cut it short and
        // lose the recording it is finalising.  Wait for it to finish.
        for (int i = 0; i < 300 && kill(pid, 0) == 0; i++) {
            waitpid(pid, nullptr, WNOHANG);
            char stat[64];
            std::string path = "/proc/" + std::to_string(pid) + "/stat";
            // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ")
            // Z" marks a zombie.
            if (read_first_line(path.c_str(), stat, sizeof stat) == 0 && strstr(stat, ") Z"))
                break; // a zombie has finished
            msleep(100);
        }
    }
}

int read_first_line(const char *path, char *buf, size_t size)
{
    // Returns 0 with the line, stripped of CR/LF, in buf; on any failure it returns -1 and leaves
    // buf empty.
    if (buf == nullptr || size == 0)
        return -1;
    buf[0] = 0;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char *r = fgets(buf, (int)size, f);
    fclose(f);
    if (r == nullptr || buf[0] == 0) {
        buf[0] = 0;
        return -1;
    }
    buf[strcspn(buf, "\r\n")] = 0;
    return 0;
}

int has_suffix_nocase(const char *text, const char *suffix)
{
    if (text == nullptr || suffix == nullptr)
        return 0;
    size_t tl = strlen(text), sl = strlen(suffix);
    // Compares only the last strlen(suffix) bytes, ignoring case: "CLIP.MP4" ends with ".mp4".
    return tl >= sl && strcasecmp(text + tl - sl, suffix) == 0;
}

void msleep(unsigned ms)
{
    // 1500 ms gives {1 s, 500000000 ns}.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so after a signal the loop sleeps only for
    // the time left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void reboot_or_halt(void)
{
    // ntpd is stopped and buffers are synced before the code is read; for QUIT_RUN or QUIT_EXIT
    // these two steps are all that happens.
    host_run({"killall", "ntpd"});
    host_run({"sync"});
    int code = get_quit_code();
    if (code == QUIT_HALT) {
        host_run({"halt"});
        log_terminal("%s: the board halts now\n", __func__);
    } else if (code == QUIT_REBOOT) {
        int fd = open(host_path("/rebooting").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        host_run({"reboot"});
        log_terminal("%s: the board reboots now\n", __func__);
    }
}

int get_cpu_load(void)
{
    int load = 0;
    // Gives 0 both when there is no CPU handle and when the query fails.
    if (board.hCpu == nullptr || Cpu_getLoad(board.hCpu, &load) < 0)
        return 0;
    return load;
}

namespace {
int64_t clock_ns(clockid_t c)
{
    struct timespec ts;
    if (clock_gettime(c, &ts) != 0)
        return 0;
    // Converts the clock to nanoseconds in 64 bits; 0 when the clock cannot be read.
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Threads register their clocks from their own start-up while the monitor
// may be printing the shares: the slots, their count and the stamp change
// only under this lock.
std::mutex cpu_clock_lock;
} // namespace

void register_thread_cpuclock(const char *name)
{
    std::lock_guard<std::mutex> g(cpu_clock_lock);
    // The count is raised only after the slot is written, and registrations past
    // BOARD_MAX_CPU_CLOCKS are dropped.
    int i = board.num_cpu_clocks.load();
    if (i >= BOARD_MAX_CPU_CLOCKS)
        return;
    clockid_t c;
    if (pthread_getcpuclockid(pthread_self(), &c) != 0)
        c = CLOCK_THREAD_CPUTIME_ID;
    // The thread's current CPU time is the baseline, so its first share counts only time after
    // registration.
    board.cpu_clocks[i] = {c, name, clock_ns(c)};
    board.num_cpu_clocks.store(i + 1); // counted once the slot is filled
    // Resetting the stamp starts a new window for every thread, so all shares in a line cover the
    // same interval.
    clock_gettime(CLOCK_MONOTONIC, &board.cpu_shares_stamp);
}

void print_cpu_shares(void)
{
    char line[LOG_LINE_MAX];
    line[0] = 0;
    {
        std::lock_guard<std::mutex> g(cpu_clock_lock);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double elapsed = (double)(now.tv_sec - board.cpu_shares_stamp.tv_sec) +
                         (double)(now.tv_nsec - board.cpu_shares_stamp.tv_nsec) / 1e9;
        // A zero or negative window prints nothing and avoids a division by zero.
        if (elapsed <= 0)
            return;
        int n = std::min(board.num_cpu_clocks.load(), BOARD_MAX_CPU_CLOCKS);
        size_t used = 0;
        for (int i = 0; i < n; i++) {
            ThreadCpuClock &c = board.cpu_clocks[i];
            int64_t ns = clock_ns(c.clock);
            // 0.5 s of CPU is 5e8 ns; divided by 1e7 that is 50, and over a 1 s window the share
            // is 50 percent.
            double share = (double)(ns - c.last_ns) / 1e7 / elapsed; // percent
            c.last_ns = ns;
            int w = snprintf(line + used, sizeof line - used, "%s:%.2f ", c.name, share);
            // When an entry would not fit, the line ends at the last whole entry.
            if (w < 0 || (size_t)w >= sizeof line - used)
                break;
            used += (size_t)w;
        }
        // The stamp moves forward, so the next print covers only the new interval.
        board.cpu_shares_stamp = now;
    }
    // The line is logged after the lock is released.
    log_printf("%s\n", line);
}

long get_thread_cputime_us(pthread_t tid)
{
    clockid_t c;
    if (pthread_getcpuclockid(tid, &c) != 0)
        return 0;
    return (long)(clock_ns(c) / 1000);
}

void print_thread_cputime(pthread_t tid, const char *name)
{
    long us = get_thread_cputime_us(tid);
    // Prints whole seconds and milliseconds: 1234567 us prints "1.234".
    log_printf("%s: %ld.%03ld\n", name, us / 1000000, (us / 1000) % 1000);
}
