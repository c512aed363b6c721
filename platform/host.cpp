// The host frame: options, the root folder, ports, the time offset and the
// command runner.  See host.h.

#include "platform/host.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

// Filled by host_parse_args; host_init replaces root with its canonical absolute path.
HostOptions host_options;

namespace fs = std::filesystem;

namespace {

struct PrepareStep {
    const char *name;
    host_prepare_fn fn;
};

// A function-local static is built on first use, so a step registered from another file's static
// initialiser finds the vector ready.
std::vector<PrepareStep> &prepare_steps()
{
    static std::vector<PrepareStep> steps;
    return steps;
}

std::mutex host_cmd_lock;
std::deque<std::string> host_cmd_log;
std::map<std::string, host_command_fn> &host_commands()
{
    static std::map<std::string, host_command_fn> m;
    return m;
}
// The command log keeps only the newest 256 lines.
constexpr size_t kCommandLogMax = 256;

std::atomic<int64_t> host_time_offset{0};

std::mutex kmsg_lock;
std::deque<std::string> kmsg_lines;
// The sum of the sizes of kmsg_lines, kept under kmsg_lock.
size_t kmsg_bytes;

uint64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}
// The kernel's clock starts with the board; here with the process.
const uint64_t kmsg_start_us = monotonic_us();

// Accepts only a whole decimal string within ±1000000: "80" gives 80, while "" and "12x" are
// refused.
bool parse_int(const char *s, int *out)
{
    if (s == nullptr || *s == 0)
        return false;
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (*end != 0 || errno != 0 || v < -1000000 || v > 1000000)
        return false;
    *out = (int)v;
    return true;
}

} // namespace

void host_print_help(const char *prog)
{
    printf("Usage: %s [options]\n"
           "Runs the r8126 encoder and recorder on this PC.\n\n"
           "  --root DIR          folder that stands for the board's file system\n"
           "                      (prepared when new or empty; default ./root)\n"
           "  --port-offset N     add N to every fixed port (80, 554, 1935, ...)\n"
           "  --standard ntsc|pal analog video standard of the synthetic source\n"
           "  --realtime          real-time FIFO scheduling when the system allows it\n"
           "  --set KEY=VALUE     option of a host device:\n"
           "                        alsa-device=NAME  sound through this ALSA device\n"
           "                                          (default: synthetic input, paced output)\n"
           "                        sound-wav=PATH    also write what the sound output plays\n"
           "                        display=window    show the video output in a window\n"
           "                        display-png=PATH  write the video output's picture as a PNG\n"
           "                                          whenever PATH (under the root) is missing\n"
           "                        keypad=1          add the I2C keypad controller\n"
           "                        pic=0             leave out the encoder microcontroller\n"
           "  test hooks (--set KEY=VALUE, for the tests only):\n"
           "                        inject.thread_fail=NAME       fail that worker's creation\n"
           "                        inject.rtsp_nonce_seconds=N   RTSP digest nonces live N s\n"
           "                        fw_kill_step=N    kill the process at step N of a firmware\n"
           "                                          update, as a power cut would\n"
           "  --help              this text\n",
           prog);
}

int host_parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // "--root=/r" returns the text after '=', and "--root /r" consumes the next argument by
        // advancing i. A bare "--root" as the last argument yields null and ends as an unknown
        // option.
        auto value = [&](const char *name) -> const char * {
            std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) == 0)
                return argv[i] + prefix.size();
            if (a == name && i + 1 < argc)
                return argv[++i];
            return nullptr;
        };
        const char *v;
        // Returns at once, so options after --help are not checked.
        if (a == "--help" || a == "-h") {
            host_print_help(argv[0]);
            return 1;
        } else if (a == "--realtime") {
            host_options.realtime = true;
        } else if ((v = value("--root")) != nullptr) {
            host_options.root = v;
        } else if ((v = value("--port-offset")) != nullptr) {
            int n;
            if (!parse_int(v, &n) || n < 0 || n > 60000) {
                fprintf(stderr, "%s: bad --port-offset '%s'\n", argv[0], v);
                return -1;
            }
            host_options.port_offset = n;
        } else if ((v = value("--standard")) != nullptr) {
            if (strcasecmp(v, "ntsc") == 0)
                host_options.standard = 0;
            else if (strcasecmp(v, "pal") == 0)
                host_options.standard = 1;
            else {
                fprintf(stderr, "%s: --standard takes ntsc or pal, not '%s'\n", argv[0], v);
                return -1;
            }
        } else if ((v = value("--set")) != nullptr) {
            // Only the '=' is checked; the key or the value may be empty.
            if (strchr(v, '=') == nullptr) {
                fprintf(stderr, "%s: --set takes KEY=VALUE, not '%s'\n", argv[0], v);
                return -1;
            }
            host_options.extra.emplace_back(v);
        } else {
            fprintf(stderr, "%s: unknown option '%s' (see --help)\n", argv[0], argv[i]);
            return -1;
        }
    }
    return 0;
}

// The whole list is scanned. With extra {"display=window", "display=png"}, key "display" gives
// "png", and "display-png=x" never matches because the byte after the key must be '='.
const char *host_option(const char *key)
{
    size_t kl = strlen(key);
    const char *found = nullptr;
    for (const auto &e : host_options.extra)
        if (e.size() > kl && e.compare(0, kl, key) == 0 && e[kl] == '=')
            found = e.c_str() + kl + 1; // the last one given wins
    return found;
}

// A function already registered is ignored even under another name, and its first name is kept.
void host_add_prepare_step(const char *name, host_prepare_fn fn)
{
    for (const auto &s : prepare_steps())
        if (s.fn == fn)
            return;
    prepare_steps().push_back({name, fn});
}

int host_init(const std::string &root)
{
    std::error_code ec;
    // An empty root means "root" relative to the working folder.
    fs::path p = root.empty() ? fs::path("root") : fs::path(root);
    fs::create_directories(p, ec);
    if (ec) {
        fprintf(stderr, "host_init: cannot create %s: %s\n", p.c_str(), ec.message().c_str());
        return -1;
    }
    p = fs::canonical(p, ec);
    if (ec)
        return -1;
    host_options.root = p.string();
    bool empty = fs::is_empty(p, ec);
    if (ec)
        return -1;
    // Only an empty root is prepared; any existing content is taken as a prepared root.
    if (!empty)
        return 0;
    fprintf(stderr, "host_init: preparing a new root in %s\n", p.c_str());
    for (const char *dir : {"dev", "media", "etc", "proc", "sys", "tmp", "usr", "var/log"})
        fs::create_directories(p / dir, ec);
    // Steps run in registration order and the first failure stops the rest. The folders made above
    // remain, so a later host_init sees the root as non-empty.
    for (const auto &s : prepare_steps()) {
        if (s.fn(host_options.root) != 0) {
            fprintf(stderr, "host_init: preparing %s failed\n", s.name);
            return -1;
        }
    }
    return 0;
}

std::string host_path(const char *board_path)
{
    if (board_path == nullptr)
        return std::string();
    if (board_path[0] != '/')
        return board_path;
    const std::string &root = host_options.root;
    // Already inside the root (a path handed back by the system itself).
    if (!root.empty() && strncmp(board_path, root.c_str(), root.size()) == 0 &&
        (board_path[root.size()] == '/' || board_path[root.size()] == 0))
        return board_path;
    // For root "/home/u/r", "/dev/mtd0" becomes "/home/u/r/dev/mtd0". "/home/u/rx" is not inside
    // the root (the next byte must be '/' or the end), so it gets the prefix. Before host_init the
    // prefix is the relative "root".
    return (root.empty() ? std::string("root") : root) + board_path;
}

std::string host_path(const std::string &board_path) { return host_path(board_path.c_str()); }

// With offset 10000, port 554 becomes 10554.
int host_port(int board_port) { return board_port + host_options.port_offset; }

namespace {

// The watch on "<root>/dev" behind host_dev_generation.
struct DevWatch {
    std::mutex lock;
    int fd = -1;  // inotify descriptor, -1 before the first watch
    int wd = -1;  // the folder's watch, -1 while it has none
    std::string path;
    // Starts at 1 and only grows, which keeps it away from 0.
    uint64_t generation = 1;
};
DevWatch dev_watch;

} // namespace

uint64_t host_dev_generation(void)
{
    DevWatch &w = dev_watch;
    std::lock_guard<std::mutex> g(w.lock);
    // Recomputed on each call, so a changed root drops the old watch.
    std::string path = host_path("/dev");
    if (w.wd >= 0 && path != w.path) {
        inotify_rm_watch(w.fd, w.wd);
        w.wd = -1;
    }
    if (w.fd < 0)
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without inotify every call returns a new number.
    if (w.fd < 0)
        return ++w.generation;
    if (w.wd < 0) {
        // Whatever happened before the watch is unknown: a new number.
        w.wd = inotify_add_watch(w.fd, path.c_str(),
                                 IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        // Stored even when the watch failed (wd still -1), so the next call tries again and again
        // returns a new number.
        w.path = path;
        return ++w.generation;
    }
    alignas(struct inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        // The descriptor is non-blocking, so read fails once the queue is drained, which ends the
        // loop.
        ssize_t n = read(w.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // Each record is the fixed header followed by len bytes of name.
        for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf + off);
            // The output levels the board writes there itself are nothing
            // to read again.
            if (e->len > 0 && strncmp(e->name, "gpio.out", 8) == 0 && !(e->mask & (IN_IGNORED | IN_Q_OVERFLOW))) {
                off += (ssize_t)sizeof(struct inotify_event) + e->len;
                continue;
            }
            changed = true;
            // The folder itself went away or moved: watch it afresh next time.
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
                // IN_IGNORED means the kernel already removed the watch, so it is removed here
                // only otherwise.
                if (e->wd == w.wd && w.wd >= 0 && !(e->mask & IN_IGNORED))
                    inotify_rm_watch(w.fd, w.wd);
                // After an overflow, events were lost, so the watch is rebuilt on the next call.
                if (e->wd == w.wd || (e->mask & IN_Q_OVERFLOW))
                    w.wd = -1;
            }
            off += (ssize_t)sizeof(struct inotify_event) + e->len;
        }
    }
    // Any number of events in one call raises the number by one.
    if (changed)
        ++w.generation;
    return w.generation;
}

void host_register_command(const char *program, host_command_fn fn)
{
    std::lock_guard<std::mutex> g(host_cmd_lock);
    // A later registration for the same program replaces the earlier one.
    host_commands()[program] = fn;
}

int host_run(const std::vector<std::string> &argv, std::string *output)
{
    if (output)
        output->clear();
    if (argv.empty())
        return -1;
    std::string line;
    for (const auto &a : argv) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    host_command_fn fn = nullptr;
    // Lookup is by the last path part, so "/sbin/reboot" and "reboot" find the same handler.
    std::string prog = fs::path(argv[0]).filename().string();
    {
        std::lock_guard<std::mutex> g(host_cmd_lock);
        host_cmd_log.push_back(line);
        if (host_cmd_log.size() > kCommandLogMax)
            host_cmd_log.pop_front();
        auto it = host_commands().find(prog);
        if (it != host_commands().end())
            fn = it->second;
    }
    // The handler runs outside host_cmd_lock, so it may call host_run or host_register_command
    // itself. Registered handlers take precedence over the built-in dmesg and sync.
    if (fn)
        return fn(argv, output);
    if (prog == "dmesg") {
        if (output)
            *output = host_kmsg_text();
        return 0;
    }
    if (prog == "sync") {
        sync();
        return 0;
    }
    // Everything else would act on the machine (reboot, halt, hwclock,
    // ntpd, getty, ...): the board's program would have succeeded.
    return 0;
}

void host_kmsg(const char *format, ...)
{
    // 3250000 microseconds since start gives the prefix "[    3.250000] ".
    uint64_t us = monotonic_us() - kmsg_start_us;
    char line[256];
    int n = snprintf(line, sizeof line, "[%5llu.%06llu] ", (unsigned long long)(us / 1000000u),
                     (unsigned long long)(us % 1000000u));
    va_list ap;
    va_start(ap, format);
    // The whole line, prefix included, is cut to 255 bytes; a newline is then added when missing.
    vsnprintf(line + n, sizeof line - (size_t)n, format, ap);
    va_end(ap);
    std::string text = line;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    std::lock_guard<std::mutex> g(kmsg_lock);
    kmsg_bytes += text.size();
    kmsg_lines.push_back(std::move(text));
    // Drops the oldest whole lines until the total is at most HOST_KMSG_MAX.
    while (kmsg_bytes > HOST_KMSG_MAX && !kmsg_lines.empty()) {
        kmsg_bytes -= kmsg_lines.front().size();
        kmsg_lines.pop_front();
    }
}

std::string host_kmsg_text(void)
{
    std::lock_guard<std::mutex> g(kmsg_lock);
    std::string text;
    text.reserve(kmsg_bytes);
    for (const auto &l : kmsg_lines)
        text += l;
    return text;
}

std::vector<std::string> host_command_log(void)
{
    std::lock_guard<std::mutex> g(host_cmd_lock);
    return std::vector<std::string>(host_cmd_log.begin(), host_cmd_log.end());
}

void host_set_time_offset_us(int64_t offset_us) { host_time_offset.store(offset_us); }
int64_t host_time_offset_us(void) { return host_time_offset.load(); }

int host_gettimeofday(struct timeval *tv)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // An offset of -5000000 makes the clock read 5 s early.
    int64_t us = (int64_t)now.tv_sec * 1000000 + now.tv_usec + host_time_offset.load();
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
    // Division truncates toward zero: -1500000 gives -1 s and -500000 us, which is corrected to -2
    // s and 500000 us.
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec--;
    }
    return 0;
}

int host_settimeofday(const struct timeval *tv)
{
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return -EINVAL;
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t real = (int64_t)now.tv_sec * 1000000 + now.tv_usec;
    // Stores the requested time minus the real one: asking for 1000 s when the real clock reads
    // 1500 s gives an offset of -500000000.
    host_time_offset.store((int64_t)tv->tv_sec * 1000000 + tv->tv_usec - real);
    return 0;
}

uint32_t host_program_time(void)
{
    struct stat st;
    // stat follows the /proc/self/exe link to the running program's file.
    if (stat("/proc/self/exe", &st) != 0 || st.st_mtime <= 0)
        return 0;
    return (uint32_t)st.st_mtime;
}

long host_time(void)
{
    struct timeval tv;
    host_gettimeofday(&tv);
    return (long)tv.tv_sec;
}

int host_exit_status(int quit_code)
{
    switch (quit_code) {
    // Codes 2 and 3 pass through; every other code gives 0.
    case 2: return 2; // the board would reboot
    case 3: return 3; // the board would halt
    default: return 0;
    }
}

namespace {
// Atomic, so a printer can be set while other threads log.
std::atomic<HostLogFn> host_log_fn{nullptr};
} // namespace

void host_set_log(HostLogFn fn) { host_log_fn.store(fn); }

void host_log(const char *format, ...)
{
    HostLogFn fn = host_log_fn.load();
    if (!fn)
        return;
    va_list ap;
    va_start(ap, format);
    // The printer receives the va_list itself; with no printer set, the message is dropped above.
    fn(format, ap);
    va_end(ap);
}
