// HTTP Digest authentication of the web server (MD5 with qop "auth"), done
// here rather than by libmicrohttpd, whose nonce handling lets a captured
// header be replayed and lets any client without credentials overwrite the
// nonce counts of logged-in ones.
//
//  - A nonce is of the shared digest form (core/digest.h: issue time,
//    random bits and a keyed MAC, key drawn once per process, bound to no
//    address).  The server recognises its own nonces without storing them,
//    so challenges cost no memory, and a nonce lives a fixed
//    HTTP_NONCE_TIMEOUT seconds from its issue however often it is used.
//  - A verified request's nonce count must not have been seen before for
//    that nonce (a window of 64 below the highest one, for browsers whose
//    parallel requests arrive out of order).  Only verified requests make a
//    record; at most HTTP_DIGEST_SEEN_MAX are kept, and a nonce whose record
//    had to be dropped is stale from then on, never accepted again.
//  - The digest's uri must be the request's own target, byte for byte.
//
// http_digest_parse is a pure function of the header bytes over the shared
// parser (fuzzed by fuzz/http_header_fuzz.cpp).  The count records are guarded by a mutex.
// Called by http_auth.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest.h"

#define HTTP_DIGEST_NONCE_LENGTH DIGEST_NONCE_LENGTH
#define HTTP_DIGEST_SEEN_MAX 512

// The parameters of a digest Authorization header, unquoted and unescaped.
using HttpDigestCredentials = DigestCredentials;

// 0 when the header is a well-formed digest header with a non-empty
// username, a realm, nonce, uri and response (and, when a qop is given, nc
// and cnonce); -1 otherwise.  Every value is bounded by the header's bound.
int http_digest_parse(std::string_view header, HttpDigestCredentials *out);

// Draws the MAC key (once per process).  0 or -1.
int http_digest_init(void);

// A fresh nonce issued now.
std::string http_digest_new_nonce(void);
// 1 when nonce is one of ours and younger than HTTP_NONCE_TIMEOUT (its issue
// time in *issued_s), -1 otherwise (expired, forged or malformed).
int http_digest_nonce_live(std::string_view nonce, uint32_t *issued_s = nullptr);

// Checks credentials against a user's password for a request of method on
// target: 1 verified, 0 wrong (bad response, realm, uri or qop), -1 stale
// nonce (expired, not ours, its count already used or its record dropped).
int http_digest_verify(const HttpDigestCredentials &credentials, const char *password,
                       std::string_view method, std::string_view target);

// The value of a WWW-Authenticate header with a fresh nonce.
std::string http_digest_challenge(bool stale);

// Nonce counts: 1 when count is new for nonce (and is recorded), 0 when it
// was seen, -1 when the nonce's record was dropped.  Exposed for tests.
int http_digest_count_use(std::string_view nonce, uint32_t issued_s, uint32_t count,
                          uint32_t now_s);
void http_digest_reset(void); // tests: forget every count record
