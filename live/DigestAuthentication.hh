// HTTP Digest authentication as RTSP uses it (RFC 2617 without qop, which
// is what RTSP clients speak): the user database, the response computation,
// the check of the digest's uri against the request's, and the server's
// nonces.  The header parser, MD5 and the nonce format are the ones the web
// server uses too (core/digest.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include "core/digest.h"
#include "live/Boolean.hh"

class UserAuthenticationDatabase {
public:
    // realm NULL: the library's default realm.  passwordsAreMD5: the stored
    // "password" is already MD5(username:realm:password) in hex.
    explicit UserAuthenticationDatabase(char const *realm = NULL, Boolean passwordsAreMD5 = False);
    virtual ~UserAuthenticationDatabase();

    virtual void addUserRecord(char const *username, char const *password);
    virtual void removeUserRecord(char const *username);
    virtual char const *lookupPassword(char const *username);  // NULL when unknown

    char const *realm() const { return fRealm.c_str(); }
    Boolean passwordsAreMD5() const { return fPasswordsAreMD5; }
    unsigned numUsers() const { return (unsigned)fTable.size(); }

private:
    std::string fRealm;
    Boolean fPasswordsAreMD5;
    std::map<std::string, std::string> fTable;
};

// Longest value of a digest parameter an RTSP request may carry.
#define LIVE_DIGEST_VALUE_MAX 512

// The lowercase hex response RFC 2617 defines for a request without qop:
// MD5(HA1 ":" nonce ":" MD5(method ":" uri)).
std::string live_digest_response(std::string_view username, std::string_view realm, std::string_view password,
                                 bool passwordIsMD5, std::string_view nonce, std::string_view method,
                                 std::string_view uri);

// Whether the uri a digest was computed over names what the request does:
// the same text, or a URL of the same path (clients differ on the host part
// and a trailing '/').  A digest made for one stream is no good for another.
bool live_digest_uri_matches(std::string_view digestUri, std::string_view requestUrl);

// The nonces the server hands out.  Nothing is stored: a nonce carries its
// issue time, a random salt, and a MAC over both and the client's address
// under a key drawn when the store is made (core/digest.h).
// So a flood of unauthenticated requests has no table to evict the nonces
// of playing clients from, a nonce lives a fixed time from its issue however
// often it is used, and it is good only from the address it was given to:
// headers captured on the way cannot be replayed from elsewhere.
class LiveNonceStore {
public:
    LiveNonceStore();
    ~LiveNonceStore();
    LiveNonceStore(LiveNonceStore const &) = delete;
    LiveNonceStore &operator=(LiveNonceStore const &) = delete;

    // "" when no key could be drawn (such a nonce never checks).
    std::string issue(int64_t nowUs, uint32_t address);
    // True when this store issued the nonce for address and it has not
    // outlived the lifetime.
    bool check(std::string_view nonce, int64_t nowUs, uint32_t address) const;

    void setLifetime(int64_t us) { fLifetimeUs = us; }
    int64_t lifetime() const { return fLifetimeUs; }

    static constexpr int64_t kDefaultLifetimeUs = 300LL * 1000000;
    static constexpr size_t kNonceChars = DIGEST_NONCE_LENGTH;

private:
    DigestNonceKey fKey;
    int64_t fLifetimeUs = kDefaultLifetimeUs;
};
