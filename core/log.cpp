// The logging path and the 512 KiB log ring.
//
// The ring lives in board.log and always drops whole lines from its oldest
// end: a line that would cross the end of the buffer zero-fills the rest and
// starts again at 0; a new line that would overrun the oldest text moves the
// tail past the next newline.
//
// The UDP log socket: senders hold a shared lock for the one non-blocking
// send, and a reconnect swaps and closes the socket under the exclusive lock,
// so no datagram goes out on a socket being closed (or on a descriptor
// number already reused by another open).  The new socket is connected and
// sent the backlog before it is published, without that lock: loggers never
// wait on a connect or on the backlog.

#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/gpio.h"
#include "platform/host.h"

namespace {

struct RingLock {
    RingLock() { pthread_mutex_lock(&board.log.lock); }
    ~RingLock() { pthread_mutex_unlock(&board.log.lock); }
};

std::shared_mutex log_udp_lock;   // shared: a send; exclusive: replacing the socket
std::mutex log_udp_connect_lock;  // one reconnect at a time
int log_udp_fd = -1;              // under log_udp_lock
std::atomic<bool> log_udp_first{true};
std::atomic<bool> log_udp_busy{false};

constexpr size_t kUdpBacklogDatagram = 1400;

// Standard error is a terminal a person reads: only the lines for them.
std::atomic<bool> terminal_brief{false};

size_t stamp_line(char *line)
{
    struct timeval tv;
    host_gettimeofday(&tv);
    int n = snprintf(line, LOG_LINE_MAX, "[%5ld.%06ld] ", (long)(tv.tv_sec % 100000), (long)tv.tv_usec);
    return n > 0 ? (size_t)n : 0;
}

void write_stderr(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t w = write(STDERR_FILENO, text, len);
        if (w <= 0)
            return;
        text += w;
        len -= (size_t)w;
    }
}

// The held text, oldest first, copied under the lock.
std::string ring_snapshot()
{
    RingLock l;
    std::string out;
    uint32_t head = board.log.output_head, tail = board.log.output_tail;
    if (head >= tail) {
        out.assign(board.log.text + tail, head - tail);
    } else {
        const char *from = board.log.text + tail;
        size_t n = strnlen(from, LOG_RING_SIZE - tail); // stop at the zero fill
        out.assign(from, n);
        out.append(board.log.text, head);
    }
    return out;
}

// Sends the backlog oldest first, in datagrams split at line ends.
void send_backlog(int fd)
{
    std::string text = ring_snapshot();
    size_t pos = 0;
    unsigned sent = 0;
    while (pos < text.size()) {
        size_t len = std::min(kUdpBacklogDatagram, text.size() - pos);
        if (pos + len < text.size()) {
            size_t nl = text.rfind('\n', pos + len - 1);
            if (nl != std::string::npos && nl >= pos)
                len = nl - pos + 1;
        }
        if (send(fd, text.data() + pos, len, MSG_NOSIGNAL) < 0)
            return;
        pos += len;
        // A burst of hundreds of datagrams overflows a listener's socket
        // buffer: give it a moment every few dozen.
        if (++sent % 32 == 0) {
            struct timespec ts = {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
}

} // namespace

void log_it(const char *text, size_t length)
{
    if (text == nullptr || length == 0)
        return;
    if (length >= LOG_RING_SIZE)
        length = LOG_RING_SIZE - 1;
    RingLock l;
    LogRing &r = board.log;
    if (r.output_head + length >= LOG_RING_SIZE) {
        memset(r.text + r.output_head, 0, LOG_RING_SIZE - r.output_head);
        if (r.output_tail == r.output_head)
            r.output_tail = 0; // the ring was empty: it stays empty until the copy
        else if (r.output_tail > r.output_head || r.output_tail == 0)
            r.output_tail = (uint32_t)length;
        r.output_head = 0;
    }
    if (r.output_tail > r.output_head && r.output_tail <= r.output_head + length) {
        uint32_t t = r.output_head + (uint32_t)length;
        while (t < LOG_RING_SIZE && r.text[t] != '\n')
            t++;
        t++;
        // Landing on the zero fill before the wrap means no older text is left.
        r.output_tail = (t >= LOG_RING_SIZE || r.text[t] == 0) ? 0 : t;
    }
    memcpy(r.text + r.output_head, text, length);
    r.output_head += (uint32_t)length;
    if (r.output_head == r.output_tail) {
        // Cannot happen with a non-empty append; keep the newest text if it does.
        r.output_tail = 0;
    }
}

void log_ring_reset(void)
{
    RingLock l;
    board.log.output_head = 0;
    board.log.output_tail = 0;
    memset(board.log.text, 0, LOG_RING_SIZE);
}

// The position readers take no lock: a word read atomically is a position
// that held at that instant, which is all a page that shows the log needs.
uint32_t log_ring_head(void) { return board.log.output_head.load(std::memory_order_relaxed); }
uint32_t log_ring_tail(void) { return board.log.output_tail.load(std::memory_order_relaxed); }

uint32_t log_ring_used(void)
{
    uint32_t head = log_ring_head(), tail = log_ring_tail();
    return head >= tail ? head - tail : head - tail + LOG_RING_SIZE;
}

// Copies under the ring's lock: a copy taken while a writer moves the text
// would otherwise mix old and new bytes (and is a data race).
size_t log_ring_copy(uint32_t position, char *buffer, size_t n)
{
    if (buffer == nullptr || position >= LOG_RING_SIZE)
        return 0;
    RingLock l;
    uint32_t head = board.log.output_head;
    size_t copied = 0;
    if (head < position) {
        size_t first = std::min<size_t>(n, LOG_RING_SIZE - position);
        memcpy(buffer, board.log.text + position, first);
        copied = first;
        size_t second = std::min<size_t>(n - copied, head);
        memcpy(buffer + copied, board.log.text, second);
        copied += second;
    } else {
        copied = std::min<size_t>(n, head - position);
        memcpy(buffer, board.log.text + position, copied);
    }
    return copied;
}

size_t log_ring_consume(char *buffer, size_t n)
{
    if (buffer == nullptr)
        return 0;
    RingLock l;
    LogRing &r = board.log;
    size_t taken = 0;
    while (taken < n && r.output_tail != r.output_head) {
        if (r.output_tail >= LOG_RING_SIZE) {
            r.output_tail = 0;
            continue;
        }
        char c = r.text[r.output_tail];
        if (c == 0) {
            r.output_tail = 0;
            continue;
        }
        buffer[taken++] = c;
        r.output_tail++;
    }
    if (taken < n)
        memset(buffer + taken, 0, n - taken);
    return taken;
}

int log_ring_save(const char *path)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return -1;
    std::string text = ring_snapshot();
    size_t w = fwrite(text.data(), 1, text.size(), f);
    int rc = fclose(f);
    return (w == text.size() && rc == 0) ? 0 : -1;
}

void log_udp(const char *text)
{
    if (text == nullptr || log_udp_busy.load())
        return;
    ssize_t r;
    {
        std::shared_lock<std::shared_mutex> g(log_udp_lock);
        if (log_udp_fd < 0)
            return;
        r = send(log_udp_fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Logged after the lock is let go: the line comes back through here.
    if (r < 0) {
        log_udp_busy.store(true);
        log_printf("%s: write failed\n", "log_udp");
        log_udp_busy.store(false);
    }
}

namespace {
// Publishes fd (or -1) as the log socket and closes the one it replaces once
// no send uses it.
void log_udp_publish(int fd)
{
    int old;
    {
        std::unique_lock<std::shared_mutex> g(log_udp_lock);
        old = log_udp_fd;
        log_udp_fd = fd;
    }
    if (old >= 0)
        close(old);
}
} // namespace

int log_udp_connect(uint32_t addr_be, uint16_t port)
{
    std::lock_guard<std::mutex> g(log_udp_connect_lock);
    // The old destination stops at once, whatever becomes of the new one.
    log_udp_publish(-1);
    if (addr_be == 0)
        return 0;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr_be, dotted, sizeof dotted);
    log_printf("%s: LogUDPAddr=%s\n", "init_log_udp", dotted);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port ? port : LOG_UDP_PORT);
    sa.sin_addr.s_addr = addr_be;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno;
        perror("connect");
        close(fd);
        log_printf("%s: %s\n", "init_log_udp", strerror(e));
        return -1;
    }
    log_printf("%s: connected\n", "init_log_udp");
    if (log_udp_first.exchange(false))
        send_backlog(fd);
    log_udp_publish(fd);
    return 0;
}

void log_udp_close(void) { log_udp_connect(0, 0); }

namespace {

void log_line(bool for_terminal, const char *format, va_list ap)
{
    char line[LOG_LINE_MAX];
    size_t n = stamp_line(line);
    vsnprintf(line + n, sizeof line - n, format, ap);
    size_t len = strnlen(line, sizeof line);
    if (len == 0)
        return;
    if (!terminal_brief.load())
        write_stderr(line, len);
    else if (for_terminal)
        write_stderr(line + n, len - n); // a person needs no time stamp
    log_it(line, len);
    log_udp(line);
}

} // namespace

void log_vprintf(const char *format, va_list ap) { log_line(false, format, ap); }

void log_terminal(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_line(true, format, ap);
    va_end(ap);
}

void log_terminal_init(void) { terminal_brief.store(isatty(STDERR_FILENO) == 1); }

void log_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_vprintf(format, ap);
    va_end(ap);
}

namespace {
// The platform layer logs through here.
const int log_host_hooked = (host_set_log(log_vprintf), 0);
} // namespace

void log_stderr(const char *format, ...)
{
    char line[LOG_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    size_t len = strnlen(line, sizeof line);
    if (len == 0)
        return;
    log_it(line, len);
    if (!terminal_brief.load())
        write_stderr(line, len);
}

void set_error_message(int level, const char *format, ...)
{
    if (level == 0)
        return;
    char text[sizeof board.last_error];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (level > 1)
        log_printf("%s", text);
    // The breadcrumb says where the failure happened; never past 159 characters.
    size_t n = strnlen(text, sizeof text - 1);
    memcpy(board.last_error, text, n);
    size_t room = sizeof board.last_error - 1 - n;
    size_t b = strnlen(board.breadcrumb, room);
    memcpy(board.last_error + n, board.breadcrumb, b);
    board.last_error[n + b] = 0;
}

void log_error(const char *format, ...)
{
    char text[sizeof board.last_error];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Formatted once: the text may hold '%' (a URL) and is passed as data.
    set_error_message(2, "%s", text);
    fputs(text, stdout);
    fflush(stdout);
    gpio_set_output(GPIO_PIN_ERROR_LED, 1);
}

const char *get_error_message(void) { return board.last_error; }

void set_breadcrumb(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(board.breadcrumb, sizeof board.breadcrumb, format, ap);
    va_end(ap);
}

void print_breadcrumb(void)
{
    puts(board.breadcrumb);
}

int read_kmsg_line(char *buffer, size_t size)
{
    static int fd = -2;
    if (fd == -2)
        fd = open(host_path("/proc/kmsg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || buffer == nullptr || size == 0)
        return -1;
    size_t n = 0;
    ssize_t r;
    char c;
    while ((r = read(fd, &c, 1)) == 1) {
        if (n < size)
            buffer[n++] = c;
        if (c == '\n')
            break;
    }
    if (n < size)
        buffer[n] = 0;
    else
        buffer[size - 1] = 0;
    return (int)r;
}
