// Log-in throttling (see login_throttle.h).
#include "core/login_throttle.h"

#include "core/log.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kAddrSlots = 256;
constexpr int kAccountSlots = 64;
constexpr int kGoodSlots = 64;

struct Counter {
    char key[64];        // address or account name; empty when the slot is free
    uint32_t failures;   // checked failures since the last success or forget
    uint64_t until_ms;   // no attempt is checked before this time
    uint64_t last_ms;    // last failure, for forgetting and reuse
    uint32_t refused;    // attempts refused inside the window, not yet logged
};

// An address that logged in to an account: the account window spares it.
struct Good {
    char address[48];
    char user[32];
    uint64_t last_ms;
};

std::mutex lock;
Counter addrs[kAddrSlots];
Counter accounts[kAccountSlots];
Good goods[kGoodSlots];
// Log budget across all addresses: many hosts failing once each must not
// fill the log ring either.  Refills one line a second, holds up to 20.
double log_tokens = 20;
uint64_t log_refill_ms;
uint32_t log_suppressed;

bool take_log_token(uint64_t now)
{
    if (now > log_refill_ms) {
        log_tokens += (double)(now - log_refill_ms) / 1000.0;
        if (log_tokens > 20)
            log_tokens = 20;
        log_refill_ms = now;
    }
    if (log_tokens < 1) {
        log_suppressed++;
        return false;
    }
    log_tokens -= 1;
    if (log_suppressed) {
        log_printf("login_throttle: %u more failed log-ins not logged\n", log_suppressed);
        log_suppressed = 0;
    }
    return true;
}

void copy_key(char *dst, size_t size, const char *src)
{
    std::strncpy(dst, src ? src : "", size - 1);
    dst[size - 1] = 0;
}

// The slot of key, or a free or the least recently used one (reset).
Counter *find(Counter *table, int n, const char *key, uint64_t now, bool create)
{
    Counter *victim = nullptr;
    for (int i = 0; i < n; i++) {
        Counter &c = table[i];
        if (c.key[0] && std::strncmp(c.key, key, sizeof c.key - 1) == 0) {
            if (now - c.last_ms > LOGIN_THROTTLE_FORGET_MS && now >= c.until_ms) {
                c.failures = 0;
                c.until_ms = 0;
            }
            return &c;
        }
        if (!victim || !c.key[0] || (victim->key[0] && c.last_ms < victim->last_ms))
            victim = &c;
    }
    if (!create || !victim)
        return nullptr;
    std::memset(victim, 0, sizeof *victim);
    copy_key(victim->key, sizeof victim->key, key);
    victim->last_ms = now;
    return victim;
}

bool is_good(const char *address, const char *user)
{
    for (auto &g : goods)
        if (g.address[0] && std::strncmp(g.address, address, sizeof g.address - 1) == 0 &&
            std::strncmp(g.user, user, sizeof g.user - 1) == 0)
            return true;
    return false;
}

uint64_t window_ms(uint32_t failures, uint32_t cap)
{
    if (failures < LOGIN_THROTTLE_FREE_FAILURES)
        return 0;
    uint32_t shift = failures - LOGIN_THROTTLE_FREE_FAILURES;
    uint64_t ms = shift >= 20 ? cap : 1000ull << shift;
    return ms < cap ? ms : cap;
}

// Logs what was refused in a window that has ended.
void summarize(Counter *c, const char *what, uint64_t now)
{
    if (c && c->refused && now >= c->until_ms) {
        log_printf("login_throttle: %u log-in attempts refused for %s %s\n", c->refused, what, c->key);
        c->refused = 0;
    }
}

} // namespace

uint32_t login_throttle_check(const char *address, const char *user, uint64_t now_ms)
{
    std::lock_guard<std::mutex> g(lock);
    address = address ? address : "";
    user = user ? user : "";
    Counter *a = find(addrs, kAddrSlots, address, now_ms, false);
    Counter *u = user[0] && !is_good(address, user) ? find(accounts, kAccountSlots, user, now_ms, false) : nullptr;
    summarize(a, "address", now_ms);
    summarize(u, "account", now_ms);
    uint64_t wait = 0;
    if (a && a->until_ms > now_ms)
        wait = a->until_ms - now_ms;
    if (u && u->until_ms > now_ms && u->until_ms - now_ms > wait)
        wait = u->until_ms - now_ms;
    if (wait) {
        if (a && a->until_ms > now_ms)
            a->refused++;
        else if (u)
            u->refused++;
    }
    return (uint32_t)wait;
}

void login_throttle_failed(const char *service, const char *address, const char *user, uint64_t now_ms)
{
    std::lock_guard<std::mutex> g(lock);
    address = address ? address : "";
    user = user ? user : "";
    Counter *a = find(addrs, kAddrSlots, address, now_ms, true);
    a->failures++;
    a->last_ms = now_ms;
    a->until_ms = now_ms + window_ms(a->failures, LOGIN_THROTTLE_ADDR_MAX_MS);
    uint32_t account_failures = 0;
    if (user[0]) {
        Counter *u = find(accounts, kAccountSlots, user, now_ms, true);
        u->failures++;
        u->last_ms = now_ms;
        // Spread over hosts, so the account tolerates more before it slows.
        u->until_ms = now_ms + window_ms(u->failures / 4, LOGIN_THROTTLE_ACCOUNT_MAX_MS);
        account_failures = u->failures;
    }
    // Only the first failures and then every tenth are logged one by one.
    if ((a->failures <= LOGIN_THROTTLE_FREE_FAILURES + 3 || a->failures % 10 == 0) && take_log_token(now_ms))
        log_printf("login_throttle: %s log-in failed for \"%.31s\" from %s (%u from this address, %u for this "
                   "account)\n",
                   service ? service : "?", user, address, a->failures, account_failures);
}

void login_throttle_succeeded(const char *address, const char *user, uint64_t now_ms)
{
    std::lock_guard<std::mutex> g(lock);
    address = address ? address : "";
    user = user ? user : "";
    if (Counter *a = find(addrs, kAddrSlots, address, now_ms, false)) {
        summarize(a, "address", now_ms);
        a->failures = 0;
        a->until_ms = 0;
    }
    if (!user[0] || is_good(address, user))
        return;
    Good *victim = &goods[0];
    for (auto &g : goods) {
        if (!g.address[0]) {
            victim = &g;
            break;
        }
        if (g.last_ms < victim->last_ms)
            victim = &g;
    }
    copy_key(victim->address, sizeof victim->address, address);
    copy_key(victim->user, sizeof victim->user, user);
    victim->last_ms = now_ms;
}

uint64_t login_throttle_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void login_throttle_reset(void)
{
    std::lock_guard<std::mutex> g(lock);
    std::memset(addrs, 0, sizeof addrs);
    std::memset(accounts, 0, sizeof accounts);
    std::memset(goods, 0, sizeof goods);
    log_tokens = 20;
    log_refill_ms = 0;
    log_suppressed = 0;
}
