// Log-in throttling (see login_throttle.h).
#include "core/login_throttle.h"

#include "core/log.h"
#include "core/users.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kAddrSlots = 1024;
constexpr int kAccounts = PARAM_USER_COUNT;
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
// One per user record, and the last for every name that is no user.
Counter accounts[kAccounts + 1];
Good goods[kGoodSlots];
uint64_t lane_next_ms;
// Log budget across all addresses: many hosts failing once each must not
// fill the log ring either.  Refills one line a second, holds up to 20.
double log_tokens = 20;
uint64_t log_refill_ms;
uint32_t log_suppressed;
// What the next summary line counts.
uint64_t summary_start_ms;
uint64_t summary_period_ms = LOGIN_THROTTLE_SUMMARY_MS;
uint32_t summary_checked, summary_refused;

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

// Counts one checked failure or one refused attempt, and logs the counts
// of the period when it is over.  While attempts go on the periods double
// (up to 64 times the first), so a long attack adds few lines; a quiet
// period brings them back to the first length.
void count(bool checked, uint64_t now)
{
    if ((summary_checked || summary_refused) && now - summary_start_ms >= summary_period_ms) {
        log_printf("login_throttle: %u failed log-ins checked and %u attempts refused in %llu ms\n",
                   summary_checked, summary_refused, (unsigned long long)(now - summary_start_ms));
        summary_checked = summary_refused = 0;
        bool quiet = now - summary_start_ms >= 2 * summary_period_ms;
        summary_period_ms = quiet ? LOGIN_THROTTLE_SUMMARY_MS
                                  : std::min<uint64_t>(summary_period_ms * 2, 64ull * LOGIN_THROTTLE_SUMMARY_MS);
    }
    if (!summary_checked && !summary_refused)
        summary_start_ms = now;
    (checked ? summary_checked : summary_refused)++;
}

void copy_key(char *dst, size_t size, const char *src)
{
    std::strncpy(dst, src ? src : "", size - 1);
    dst[size - 1] = 0;
}

void forget_if_quiet(Counter &c, uint64_t now)
{
    if (now - c.last_ms > LOGIN_THROTTLE_FORGET_MS && now >= c.until_ms) {
        c.failures = 0;
        c.until_ms = 0;
    }
}

// The address's slot, or a free or the least recently used one (reset).
Counter *find_address(const char *key, uint64_t now, bool create)
{
    Counter *victim = nullptr;
    for (Counter &c : addrs) {
        if (c.key[0] && std::strncmp(c.key, key, sizeof c.key - 1) == 0) {
            forget_if_quiet(c, now);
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

// The counter of the user record with this name, or the one of names that
// are no user.  A record renamed since starts from nothing.
Counter *find_account(const char *user, uint64_t now)
{
    int index = get_user_index(user);
    Counter &c = accounts[index < 0 ? kAccounts : index];
    const char *key = index < 0 ? "" : user;
    if (std::strncmp(c.key, key, sizeof c.key - 1) != 0) {
        std::memset(&c, 0, sizeof c);
        copy_key(c.key, sizeof c.key, key);
    }
    forget_if_quiet(c, now);
    return &c;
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
        log_printf("login_throttle: %u log-in attempts refused for %s %s\n", c->refused, what,
                   c->key[0] ? c->key : "(names that are no user)");
        c->refused = 0;
    }
}

} // namespace

uint32_t login_throttle_check(const char *address, const char *user, uint64_t now_ms)
{
    std::lock_guard<std::mutex> g(lock);
    address = address ? address : "";
    user = user ? user : "";
    Counter *a = find_address(address, now_ms, false);
    Counter *u = user[0] && !is_good(address, user) ? find_account(user, now_ms) : nullptr;
    summarize(a, "address", now_ms);
    summarize(u, "account", now_ms);
    uint64_t address_wait = a && a->until_ms > now_ms ? a->until_ms - now_ms : 0;
    uint64_t account_wait = u && u->until_ms > now_ms ? u->until_ms - now_ms : 0;
    // A real account held by a spread attack: an address that has not
    // failed may try now and then, all such addresses sharing one rate.
    if (account_wait && !address_wait && u->key[0] && (!a || a->failures == 0) &&
        now_ms >= lane_next_ms) {
        lane_next_ms = now_ms + LOGIN_THROTTLE_LANE_MS;
        account_wait = 0;
    }
    uint64_t wait = address_wait > account_wait ? address_wait : account_wait;
    if (wait) {
        if (address_wait)
            a->refused++;
        else
            u->refused++;
        count(false, now_ms);
    }
    return (uint32_t)wait;
}

void login_throttle_failed(const char *service, const char *address, const char *user, uint64_t now_ms)
{
    std::lock_guard<std::mutex> g(lock);
    address = address ? address : "";
    user = user ? user : "";
    count(true, now_ms);
    Counter *a = find_address(address, now_ms, true);
    a->failures++;
    a->last_ms = now_ms;
    a->until_ms = now_ms + window_ms(a->failures, LOGIN_THROTTLE_ADDR_MAX_MS);
    uint32_t account_failures = 0;
    if (user[0]) {
        Counter *u = find_account(user, now_ms);
        u->failures++;
        u->last_ms = now_ms;
        // Spread over hosts, so a real account tolerates more before it
        // slows; the names that are no user do not.
        uint32_t counted = u->key[0] ? u->failures / 4 : u->failures;
        uint64_t until = now_ms + window_ms(counted, LOGIN_THROTTLE_ACCOUNT_MAX_MS);
        if (until > u->until_ms)
            u->until_ms = until;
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
    if (Counter *a = find_address(address, now_ms, false)) {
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
    lane_next_ms = 0;
    log_tokens = 20;
    log_refill_ms = 0;
    log_suppressed = 0;
    summary_start_ms = 0;
    summary_period_ms = LOGIN_THROTTLE_SUMMARY_MS;
    summary_checked = summary_refused = 0;
}
