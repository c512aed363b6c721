// HTTP Digest authentication of the web server (see http_digest.h).
//
// Owns the MAC key of the nonces and the table of nonce counts seen (with
// the issue-time mark below which a nonce without a record is stale).

#include "web/http_digest.h"

extern "C" {
#include <libavutil/hmac.h>
}

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "live/DigestAuthentication.hh"
#include "web/http_conn.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {

constexpr size_t kStampDigits = 16; // issue time and random part, in hex
constexpr size_t kMacBytes = 12;

std::mutex key_lock;
uint8_t mac_key[32];
bool key_ready;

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

const char hex_digits[] = "0123456789abcdef";

void append_hex(std::string &out, const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        out += hex_digits[bytes[i] >> 4];
        out += hex_digits[bytes[i] & 15];
    }
}

bool parse_hex32(std::string_view text, uint32_t *value)
{
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return false;
        v = v << 4 | (uint32_t)d;
    }
    *value = v;
    return true;
}

std::string stamp_mac(std::string_view stamp)
{
    uint8_t mac[32];
    AVHMAC *h = av_hmac_alloc(AV_HMAC_SHA256);
    if (!h)
        return {};
    {
        std::lock_guard<std::mutex> g(key_lock);
        av_hmac_calc(h, (const uint8_t *)stamp.data(), (unsigned)stamp.size(), mac_key,
                     sizeof mac_key, mac, sizeof mac);
    }
    av_hmac_free(h);
    std::string out;
    append_hex(out, mac, kMacBytes);
    return out;
}

uint32_t now_s() { return (uint32_t)(http_now_ms() / 1000); }

// A quoted value keeps its backslash escapes in the raw view; the digest is
// computed over the value without them.
std::string unescape(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\\' && i + 1 < v.size())
            i++;
        out += v[i];
    }
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    return true;
}

} // namespace

int http_digest_parse(std::string_view header, HttpDigestCredentials *out)
{
    struct Field {
        const char *name;
        std::string HttpDigestCredentials::*member;
        bool required;
    } static const fields[] = {
        {"username", &HttpDigestCredentials::username, true},
        {"realm", &HttpDigestCredentials::realm, true},
        {"nonce", &HttpDigestCredentials::nonce, true},
        {"uri", &HttpDigestCredentials::uri, true},
        {"response", &HttpDigestCredentials::response, true},
        {"qop", &HttpDigestCredentials::qop, false},
        {"nc", &HttpDigestCredentials::nc, false},
        {"cnonce", &HttpDigestCredentials::cnonce, false},
        {"algorithm", &HttpDigestCredentials::algorithm, false},
    };
    HttpDigestCredentials c;
    for (const Field &f : fields) {
        std::string_view value;
        if (http_digest_param(header, f.name, &value) != 0) {
            if (f.required)
                return -1;
            continue;
        }
        c.*f.member = unescape(value);
    }
    if (c.username.empty() || (!c.qop.empty() && (c.nc.empty() || c.cnonce.empty())))
        return -1;
    if (out)
        *out = std::move(c);
    return 0;
}

int http_digest_init(void)
{
    std::lock_guard<std::mutex> g(key_lock);
    if (key_ready)
        return 0;
    if (http_random_bytes(mac_key, sizeof mac_key) != 0)
        return -1;
    key_ready = true;
    return 0;
}

std::string http_digest_new_nonce(void)
{
    uint8_t stamp[8];
    uint32_t issued = now_s();
    uint32_t random = 0;
    if (http_random_bytes(&random, sizeof random) != 0)
        random = (uint32_t)http_now_ms(); // still unique enough; the MAC is what counts
    for (int i = 0; i < 4; i++) {
        stamp[i] = (uint8_t)(issued >> (24 - 8 * i));
        stamp[4 + i] = (uint8_t)(random >> (24 - 8 * i));
    }
    std::string nonce;
    append_hex(nonce, stamp, sizeof stamp);
    nonce += stamp_mac(nonce);
    return nonce;
}

int http_digest_nonce_live(std::string_view nonce, uint32_t *issued_s)
{
    uint32_t issued;
    if (nonce.size() != HTTP_DIGEST_NONCE_LENGTH || !parse_hex32(nonce.substr(0, 8), &issued))
        return -1;
    std::string mac = stamp_mac(nonce.substr(0, kStampDigits));
    if (mac.empty() || !http_equal_ct(mac, nonce.substr(kStampDigits)))
        return -1;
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
    if (c.realm != HTTP_REALM || !equal_nocase(c.qop, "auth") ||
        (!c.algorithm.empty() && !equal_nocase(c.algorithm, "MD5")) ||
        !parse_hex32(c.nc, &count) || count == 0 || c.uri != target)
        return 0;
    std::string ha1 = live_md5_hex(c.username + ":" + c.realm + ":" + (password ? password : ""));
    std::string ha2 = live_md5_hex(std::string(method) + ":" + c.uri);
    std::string expected =
        live_md5_hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" + c.cnonce + ":" + c.qop + ":" + ha2);
    std::string response = c.response;
    for (char &ch : response)
        ch = (char)std::tolower((unsigned char)ch);
    if (!http_equal_ct(expected, response))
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
