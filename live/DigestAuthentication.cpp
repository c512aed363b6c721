// Digest authentication: header parsing, MD5 responses (libavutil's MD5),
// nonces from getrandom, and a constant-time comparison of responses.
#include "live/DigestAuthentication.hh"

#include <cstring>
#include <sys/random.h>
extern "C" {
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

std::string LiveNonceStore::issue(int64_t nowUs)
{
    for (auto it = fNonces.begin(); it != fNonces.end();) {
        if (nowUs - it->second > kLifetimeUs)
            it = fNonces.erase(it);
        else
            ++it;
    }
    while (fNonces.size() >= kMaxNonces) {
        auto oldest = fNonces.begin();
        for (auto it = fNonces.begin(); it != fNonces.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        fNonces.erase(oldest);
    }
    uint8_t r[16];
    if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
        // Without randomness a nonce could be predicted; make it unusable.
        return std::string();
    }
    static const char hex[] = "0123456789abcdef";
    std::string n(32, '0');
    for (int i = 0; i < 16; i++) {
        n[2 * i] = hex[r[i] >> 4];
        n[2 * i + 1] = hex[r[i] & 15];
    }
    fNonces[n] = nowUs;
    return n;
}

bool LiveNonceStore::check(std::string const &nonce, int64_t nowUs)
{
    auto it = fNonces.find(nonce);
    if (it == fNonces.end())
        return false;
    if (nowUs - it->second > kLifetimeUs) {
        fNonces.erase(it);
        return false;
    }
    it->second = nowUs;
    return true;
}
