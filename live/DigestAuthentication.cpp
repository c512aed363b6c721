// Digest authentication: header parsing, MD5 responses (libavutil's MD5),
// the uri check, and nonces signed with libavutil's HMAC under a key from
// getrandom.
#include "live/DigestAuthentication.hh"

#include <cstring>
#include <memory>
#include <sys/random.h>
#include "live/RTSPCommon.hh"
extern "C" {
#include <libavutil/hmac.h>
#include <libavutil/md5.h>
}

static const char kDefaultRealm[] = "Streaming Media";

UserAuthenticationDatabase::UserAuthenticationDatabase(char const *realm, Boolean passwordsAreMD5)
    : fRealm(realm ? realm : kDefaultRealm), fPasswordsAreMD5(passwordsAreMD5)
{
}

UserAuthenticationDatabase::~UserAuthenticationDatabase() {}

void UserAuthenticationDatabase::addUserRecord(char const *username, char const *password)
{
    if (username == NULL)
        return;
    fTable[username] = password ? password : "";
}

void UserAuthenticationDatabase::removeUserRecord(char const *username)
{
    if (username)
        fTable.erase(username);
}

char const *UserAuthenticationDatabase::lookupPassword(char const *username)
{
    if (username == NULL)
        return NULL;
    auto it = fTable.find(username);
    return it == fTable.end() ? NULL : it->second.c_str();
}

std::string live_md5_hex(std::string_view data)
{
    uint8_t digest[16];
    av_md5_sum(digest, (const uint8_t *)data.data(), (size_t)data.size());
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

std::string live_digest_response(std::string_view username, std::string_view realm, std::string_view password,
                                 bool passwordIsMD5, std::string_view nonce, std::string_view method,
                                 std::string_view uri)
{
    std::string ha1 = passwordIsMD5 ? std::string(password)
                                    : live_md5_hex(std::string(username) + ":" + std::string(realm) + ":" +
                                                   std::string(password));
    std::string ha2 = live_md5_hex(std::string(method) + ":" + std::string(uri));
    return live_md5_hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

int live_parse_digest_authorization(std::string_view header, LiveDigestParams *out)
{
    static const size_t kMaxValue = 512;
    std::string_view h = header;
    while (!h.empty() && h.front() == ' ')
        h.remove_prefix(1);
    if (h.size() < 7 || strncasecmp(h.data(), "Digest ", 7) != 0)
        return -1;
    h.remove_prefix(7);
    LiveDigestParams p;
    bool seen[5] = {false, false, false, false, false};
    size_t i = 0;
    int params = 0;
    while (i < h.size()) {
        while (i < h.size() && (h[i] == ' ' || h[i] == ',' || h[i] == '\t'))
            i++;
        if (i >= h.size())
            break;
        if (++params > 32)
            return -1;
        size_t nameStart = i;
        while (i < h.size() && h[i] != '=' && h[i] != ',' && h[i] != ' ')
            i++;
        std::string_view name = h.substr(nameStart, i - nameStart);
        while (i < h.size() && h[i] == ' ')
            i++;
        if (i >= h.size() || h[i] != '=')
            return -1;
        i++;
        while (i < h.size() && h[i] == ' ')
            i++;
        std::string value;
        if (i < h.size() && h[i] == '"') {
            i++;
            bool closed = false;
            while (i < h.size()) {
                char c = h[i++];
                if (c == '\\' && i < h.size()) {
                    value += h[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
                if (value.size() > kMaxValue)
                    return -1;
            }
            if (!closed)
                return -1;
        } else {
            size_t vs = i;
            while (i < h.size() && h[i] != ',' && h[i] != ' ')
                i++;
            value = std::string(h.substr(vs, i - vs));
            if (value.size() > kMaxValue)
                return -1;
        }
        static const char *const names[5] = {"username", "realm", "nonce", "uri", "response"};
        std::string *const fields[5] = {&p.username, &p.realm, &p.nonce, &p.uri, &p.response};
        for (int k = 0; k < 5; k++) {
            if (name.size() == strlen(names[k]) && strncasecmp(name.data(), names[k], name.size()) == 0) {
                // A repeated parameter is ambiguous; refuse rather than guess.
                if (seen[k])
                    return -1;
                seen[k] = true;
                *fields[k] = value;
            }
        }
    }
    for (bool s : seen)
        if (!s)
            return -1;
    *out = p;
    return 0;
}

bool live_digest_uri_matches(std::string_view digestUri, std::string_view requestUrl)
{
    if (digestUri == requestUrl)
        return true;
    std::string a, b;
    return live_rtsp_url_path(digestUri, &a) == 0 && live_rtsp_url_path(requestUrl, &b) == 0 && a == b;
}

namespace {

const char kHex[] = "0123456789abcdef";

void put_hex(std::string &out, uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        out += kHex[(v >> (4 * i)) & 15];
}

bool get_hex(std::string_view s, uint64_t *v)
{
    uint64_t r = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        r = r << 4 | (uint64_t)d;
    }
    *v = r;
    return true;
}

struct HmacDeleter {
    void operator()(AVHMAC *h) const { av_hmac_free(h); }
};

} // namespace

LiveNonceStore::LiveNonceStore()
{
    // Without randomness a nonce could be forged; the store then issues
    // nothing usable.
    fHaveKey = getrandom(fKey, sizeof fKey, 0) == (ssize_t)sizeof fKey;
}

LiveNonceStore::~LiveNonceStore() { memset(fKey, 0, sizeof fKey); }

std::string LiveNonceStore::mac(std::string_view timeAndSalt, uint32_t address) const
{
    std::unique_ptr<AVHMAC, HmacDeleter> h(av_hmac_alloc(AV_HMAC_SHA256));
    if (!h)
        return std::string();
    uint8_t msg[64];
    size_t n = timeAndSalt.size() < 56 ? timeAndSalt.size() : 56;
    memcpy(msg, timeAndSalt.data(), n);
    memcpy(msg + n, &address, sizeof address);
    uint8_t out[32];
    if (av_hmac_calc(h.get(), msg, (unsigned)(n + sizeof address), fKey, sizeof fKey, out, sizeof out) < 16)
        return std::string();
    std::string hex;
    for (int i = 0; i < 16; i++)
        put_hex(hex, out[i], 2);
    return hex;
}

std::string LiveNonceStore::issue(int64_t nowUs, uint32_t address)
{
    uint32_t salt;
    if (!fHaveKey || getrandom(&salt, sizeof salt, 0) != (ssize_t)sizeof salt)
        return std::string();
    std::string n;
    put_hex(n, (uint64_t)(nowUs < 0 ? 0 : nowUs / 1000), 12);
    put_hex(n, salt, 8);
    std::string m = mac(n, address);
    if (m.empty())
        return std::string();
    return n + m;
}

bool LiveNonceStore::check(std::string_view nonce, int64_t nowUs, uint32_t address) const
{
    uint64_t issuedMs, salt;
    if (!fHaveKey || nonce.size() != kNonceChars || !get_hex(nonce.substr(0, 12), &issuedMs) ||
        !get_hex(nonce.substr(12, 8), &salt))
        return false;
    std::string m = mac(nonce.substr(0, 20), address);
    if (m.size() != 32)
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < 32; i++)
        diff |= (unsigned char)(m[i] ^ nonce[20 + i]);
    if (diff != 0)
        return false;
    int64_t age = nowUs / 1000 - (int64_t)issuedMs;
    return age >= 0 && age * 1000 <= fLifetimeUs;
}
