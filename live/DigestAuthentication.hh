// HTTP Digest authentication as RTSP uses it (RFC 2617 without qop, which
// is what RTSP clients speak): the user database, the Authorization header
// parser, the response computation and the server's nonce store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>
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

struct LiveDigestParams {
    std::string username, realm, nonce, uri, response;
};

// Parses `Digest name="value", ...` (values quoted or plain tokens, with
// backslash escapes).  0 when username, realm, nonce, uri and response are
// all present; -1 otherwise (not Digest, malformed, or over-long).
int live_parse_digest_authorization(std::string_view header, LiveDigestParams *out);

// The lowercase hex response RFC 2617 defines for a request without qop:
// MD5(HA1 ":" nonce ":" MD5(method ":" uri)).
std::string live_digest_response(std::string_view username, std::string_view realm, std::string_view password,
                                 bool passwordIsMD5, std::string_view nonce, std::string_view method,
                                 std::string_view uri);
std::string live_md5_hex(std::string_view data);

// Nonces the server handed out.  Each is random (128 bits), lives for a
// while after its last use, and only a bounded number are kept.
class LiveNonceStore {
public:
    std::string issue(int64_t nowUs);
    // True (and refreshed) when the nonce was issued and has not expired.
    bool check(std::string const &nonce, int64_t nowUs);
    size_t size() const { return fNonces.size(); }

    static constexpr int64_t kLifetimeUs = 300LL * 1000000;
    static constexpr size_t kMaxNonces = 64;

private:
    std::map<std::string, int64_t> fNonces;  // nonce -> last use
};
