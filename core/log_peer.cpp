// Peer-caused log lines on one budget, with summary counts (see log_peer.h).
//
// The table of kinds is a fixed array searched by the format pointer: the
// call sites are a few dozen string literals, so the search is short and
// nothing is allocated on a path a flood runs.  A kind whose slot is needed
// again is one with nothing counted; when every slot counts something, the
// lines of a new kind are counted in one slot shared by the rest.
#include "core/log_peer.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"

namespace {

constexpr size_t kSample = 64;  // characters of a line a summary quotes
constexpr size_t kAddress = 48;

struct Kind {
    const char *format;        // NULL: a free slot
    double tokens;
    uint64_t refill_ms;
    uint64_t used_ms;          // last line of this kind, logged or counted
    // What the current summary counts.
    uint32_t counted;          // lines not logged
    uint64_t since_ms;         // the first of them
    uint64_t last_ms;          // the last line counted
    uint64_t period_ms;        // this kind's summary period
    char sample[kSample];      // the start of a line of this kind
    // Addresses of the lines counted: a small open hash of (hash, count),
    // and the address with the most so far.
    uint32_t hash[LOG_PEER_ADDRESSES];
    uint32_t count[LOG_PEER_ADDRESSES];
    uint32_t distinct;
    bool more;                 // more distinct addresses than the table holds
    char top[kAddress];
    uint32_t top_count;
};

struct State {
    State() { kinds[LOG_PEER_KINDS].period_ms = LOG_PEER_SUMMARY_MS; }
    std::mutex lock;
    double tokens = LOG_PEER_BURST;
    uint64_t refill_ms = 0;
    Kind kinds[LOG_PEER_KINDS + 1]; // the last: kinds that found no slot
} g;

uint64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void copy_text(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    while (n > 0 && (src[n - 1] == '\n' || src[n - 1] == '\r'))
        n--;
    memcpy(dst, src, n);
    dst[n] = 0;
}

uint32_t hash_of(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++)
        h = (h ^ uint8_t(*s)) * 16777619u;
    return h ? h : 1; // 0 marks a free entry
}

void refill(double *tokens, uint64_t *at, uint64_t now, double per_ms, double cap)
{
    if (now > *at) {
        *tokens += double(now - *at) * per_ms;
        if (*tokens > cap)
            *tokens = cap;
    }
    *at = now;
}

void note_address(Kind &k, const char *address)
{
    if (!address || !*address)
        return;
    uint32_t h = hash_of(address);
    uint32_t i = h % LOG_PEER_ADDRESSES;
    for (uint32_t probe = 0; probe < LOG_PEER_ADDRESSES; probe++, i = (i + 1) % LOG_PEER_ADDRESSES) {
        if (k.hash[i] == 0) {
            k.hash[i] = h;
            k.distinct++;
        } else if (k.hash[i] != h) {
            continue;
        }
        if (++k.count[i] > k.top_count) {
            k.top_count = k.count[i];
            copy_text(k.top, sizeof k.top, address);
        }
        return;
    }
    k.more = true;
}

// The summary of what a kind counted, and a fresh count.
void summarize(Kind &k, uint64_t now)
{
    unsigned long long secs = (now - k.since_ms + 999) / 1000;
    char from[128] = "";
    if (k.distinct == 1 && !k.more)
        snprintf(from, sizeof from, " from %s", k.top);
    else if (k.distinct > 1)
        snprintf(from, sizeof from, " from %s and %s%u other addresses", k.top, k.more ? "more than " : "",
                 k.distinct - 1);
    log_printf("log: %u more like \"%s\"%s in %llu s\n", k.counted, k.sample, from, secs ? secs : 1);
    k.counted = 0;
    k.period_ms = k.period_ms * 2 < LOG_PEER_SUMMARY_MAX_MS ? k.period_ms * 2 : LOG_PEER_SUMMARY_MAX_MS;
    memset(k.hash, 0, sizeof k.hash);
    memset(k.count, 0, sizeof k.count);
    k.distinct = 0;
    k.more = false;
    k.top[0] = 0;
    k.top_count = 0;
}

void summarize_due(uint64_t now)
{
    for (Kind &k : g.kinds)
        if (k.counted && now - k.since_ms >= k.period_ms)
            summarize(k, now);
}

Kind &kind_of(const char *format, uint64_t now)
{
    Kind *spare = nullptr;
    for (int i = 0; i < LOG_PEER_KINDS; i++) {
        Kind &k = g.kinds[i];
        if (k.format == format)
            return k;
        // A slot counting nothing, the one unused the longest.
        if (!k.counted && (!spare || !k.format || (spare->format && k.used_ms < spare->used_ms)))
            spare = &k;
    }
    if (!spare)
        return g.kinds[LOG_PEER_KINDS];
    *spare = Kind{};
    spare->format = format;
    spare->tokens = LOG_PEER_KIND_BURST;
    spare->refill_ms = now;
    spare->period_ms = LOG_PEER_SUMMARY_MS;
    return *spare;
}

void log_peer_line(uint64_t now, const char *address, const char *prefix, const char *format, va_list ap)
{
    char text[LOG_LINE_MAX];
    int n = prefix ? snprintf(text, sizeof text, "%s", prefix) : 0;
    n = n < 0 ? 0 : n >= int(sizeof text) ? int(sizeof text) - 1 : n;
    vsnprintf(text + n, sizeof text - size_t(n), format, ap);
    std::lock_guard<std::mutex> l(g.lock);
    summarize_due(now);
    Kind &k = kind_of(format, now);
    k.used_ms = now;
    refill(&g.tokens, &g.refill_ms, now, LOG_PEER_RATE / 1000.0, LOG_PEER_BURST);
    if (k.format)
        refill(&k.tokens, &k.refill_ms, now, 1.0 / LOG_PEER_KIND_PERIOD_MS, LOG_PEER_KIND_BURST);
    if (k.format && k.tokens >= 1 && g.tokens >= 1) {
        k.tokens -= 1;
        g.tokens -= 1;
        copy_text(k.sample, sizeof k.sample, text);
        log_printf("%s", text); // the ring's lock is the only one taken inside this one
        return;
    }
    if (!k.counted) {
        // A whole period with nothing counted starts the periods from the
        // first length again.
        if (now - k.last_ms >= k.period_ms)
            k.period_ms = LOG_PEER_SUMMARY_MS;
        k.since_ms = now;
        if (!k.sample[0] || !k.format)
            copy_text(k.sample, sizeof k.sample, text);
    }
    k.counted++;
    k.last_ms = now;
    note_address(k, address);
}

} // namespace

void log_peer(const char *address, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_peer_line(now_ms(), address, nullptr, format, ap);
    va_end(ap);
}

void log_peer_v4(uint32_t address, const char *format, ...)
{
    char text[INET_ADDRSTRLEN] = "";
    if (address)
        inet_ntop(AF_INET, &address, text, sizeof text);
    va_list ap;
    va_start(ap, format);
    log_peer_line(now_ms(), address ? text : nullptr, nullptr, format, ap);
    va_end(ap);
}

void log_peer_va(const char *address, const char *prefix, const char *format, va_list ap)
{
    log_peer_line(now_ms(), address, prefix, format, ap);
}

void log_peer_at(uint64_t now, const char *address, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_peer_line(now, address, nullptr, format, ap);
    va_end(ap);
}

void log_peer_tick_at(uint64_t now)
{
    std::lock_guard<std::mutex> l(g.lock);
    summarize_due(now);
}

void log_peer_tick(void) { log_peer_tick_at(now_ms()); }

void log_peer_reset(void)
{
    std::lock_guard<std::mutex> l(g.lock);
    g.tokens = LOG_PEER_BURST;
    g.refill_ms = 0;
    for (Kind &k : g.kinds)
        k = Kind{};
    g.kinds[LOG_PEER_KINDS].period_ms = LOG_PEER_SUMMARY_MS;
}
