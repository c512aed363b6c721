// HTTP Digest authentication of the web server (see http_digest.h).
//
// Owns the MAC key of the nonces and the table of nonce counts seen (with
// the issue-time mark below which a nonce without a record is stale).

#include "web/http_digest.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/digest.h"
#include "core/log.h"
#include "web/http_conn.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {

std::mutex key_lock;
DigestNonceKey nonce_key;

struct Seen {
    char nonce[HTTP_DIGEST_NONCE_LENGTH + 1]; // empty: free
    uint32_t issued_s;
    uint32_t top;      // highest count seen
    uint64_t below;    // bit i: count top-1-i seen
};

std::mutex seen_lock;
Seen seen[HTTP_DIGEST_SEEN_MAX];
// Nonces issued at or before this time whose record is gone are stale.
uint32_t dropped_up_to;
bool dropped_any;

// Web nonces are bound to no address: a browser's address may change
// between the challenge and its requests.
constexpr uint32_t kBinding = 0;

uint32_t now_s() { return (uint32_t)(http_now_ms() / 1000); }

} // namespace

int http_digest_parse(std::string_view header, HttpDigestCredentials *out)
{
    HttpDigestCredentials c;
    // No bound of a value's own: the header's bound is the one (a uri is a
    // whole request target, query included).
    if (digest_credentials_parse(header, DIGEST_HEADER_MAX, &c) != 0)
        return -1;
    if (c.username.empty() || (!c.qop.empty() && (c.nc.empty() || c.cnonce.empty())))
        return -1;
    if (out)
        *out = std::move(c);
    return 0;
}

int http_digest_init(void)
{
    std::lock_guard<std::mutex> g(key_lock);
    if (nonce_key.ready)
        return 0;
    return digest_nonce_key_init(&nonce_key);
}

std::string http_digest_new_nonce(void)
{
    std::lock_guard<std::mutex> g(key_lock);
    return digest_nonce_issue(nonce_key, http_now_ms(), kBinding);
}

int http_digest_nonce_live(std::string_view nonce, uint32_t *issued_s)
{
    uint64_t issued_ms;
    {
        std::lock_guard<std::mutex> g(key_lock);
        if (digest_nonce_check(nonce_key, nonce, kBinding, &issued_ms) != 0)
            return -1;
    }
    uint32_t issued = (uint32_t)(issued_ms / 1000);
    uint32_t now = now_s();
    if (issued > now || now - issued > HTTP_NONCE_TIMEOUT)
        return -1;
    if (issued_s)
        *issued_s = issued;
    return 1;
}

int http_digest_count_use(std::string_view nonce, uint32_t issued_s, uint32_t count,
                          uint32_t now)
{
    std::lock_guard<std::mutex> g(seen_lock);
    Seen *free_slot = nullptr;
    Seen *oldest = nullptr;
    for (Seen &s : seen) {
        if (!s.nonce[0] || (now > s.issued_s && now - s.issued_s > HTTP_NONCE_TIMEOUT)) {
            if (!free_slot)
                free_slot = &s;
            continue;
        }
        if (nonce == s.nonce) {
            if (count > s.top) {
                uint32_t shift = count - s.top;
                s.below = shift >= 64 ? 0 : s.below << shift;
                if (shift <= 64)
                    s.below |= 1ull << (shift - 1); // the old top
                s.top = count;
                return 1;
            }
            uint32_t back = s.top - count; // 0: the top itself
            if (back == 0 || back > 64 || (s.below >> (back - 1) & 1))
                return 0;
            s.below |= 1ull << (back - 1);
            return 1;
        }
        if (!oldest || s.issued_s < oldest->issued_s)
            oldest = &s;
    }
    if (dropped_any && issued_s <= dropped_up_to)
        return -1;
    Seen *slot = free_slot;
    if (!slot) {
        // Every record is of a live nonce: the oldest goes, and its nonce
        // with every older one becomes stale.
        slot = oldest;
        if (!dropped_any || slot->issued_s > dropped_up_to)
            dropped_up_to = slot->issued_s;
        dropped_any = true;
        if (issued_s <= dropped_up_to)
            return -1;
    }
    std::snprintf(slot->nonce, sizeof slot->nonce, "%.*s", (int)nonce.size(), nonce.data());
    slot->issued_s = issued_s;
    slot->top = count;
    slot->below = 0;
    return 1;
}

void http_digest_reset(void)
{
    std::lock_guard<std::mutex> g(seen_lock);
    std::memset(seen, 0, sizeof seen);
    dropped_up_to = 0;
    dropped_any = false;
}

int http_digest_verify(const HttpDigestCredentials &c, const char *password,
                       std::string_view method, std::string_view target)
{
    // A nonce that is not (or no longer) ours only asks for a fresh one.
    uint32_t issued;
    if (http_digest_nonce_live(c.nonce, &issued) != 1)
        return -1;
    uint32_t count = 0;
    // Without qop there is no nonce count, hence nothing against replays.
    if (c.realm != HTTP_REALM || !http_equal_nocase(c.qop, "auth") ||
        (!c.algorithm.empty() && !http_equal_nocase(c.algorithm, "MD5")) ||
        digest_nc_parse(c.nc, &count) != 0 || count == 0 || c.uri != target)
        return 0;
    std::string expected = digest_response(digest_ha1(c.username, c.realm, password ? password : ""),
                                           c.nonce, c.nc, c.cnonce, c.qop, method, c.uri);
    if (!digest_response_equal(expected, c.response))
        return 0;
    int fresh = http_digest_count_use(c.nonce, issued, count, now_s());
    if (fresh == 0)
        log_printf("httpd: digest count %s of user %.31s used again, refused as stale\n",
                   c.nc.c_str(), c.username.c_str());
    return fresh == 1 ? 1 : -1;
}

std::string http_digest_challenge(bool stale)
{
    std::string value = "Digest realm=\"" HTTP_REALM "\", qop=\"auth\", nonce=\"";
    value += http_digest_new_nonce();
    value += "\", opaque=\"" HTTP_OPAQUE "\", algorithm=MD5";
    if (stale)
        value += ", stale=true";
    return value;
}
