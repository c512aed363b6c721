// Digest access authentication as the web server and the RTSP server both
// speak it: the parser of an `Authorization: Digest ...` header, the MD5
// response, and the servers' nonces.  What differs between the two servers
// (realm, qop, nonce lifetime, stale answers, replay records) stays with
// each of them; this is the part that is the same.
//
// The parser is a pure function of the header bytes: it takes a bounded
// view and hands back views into it (or copies of bounded size), so it is
// fuzzed as it is (fuzz/rtsp_digest_fuzz.cpp, fuzz/http_header_fuzz.cpp).
//
// A nonce is DIGEST_NONCE_LENGTH lowercase hexadecimal digits: its issue
// time in milliseconds (12 digits), 32 random bits (8) and a MAC (HMAC-
// SHA-256 cut to 128 bits, 32 digits) of both and of a caller's binding word
// (the RTSP server binds its nonces to the client's address, the web server
// to nothing) under a key drawn once per key holder.  A server recognises
// its own nonces without storing them and reads their age from them; how
// long one lives is the server's rule.
//
// HMAC-SHA256 (libavutil's) is here for every part that signs: the nonces
// and the digests of the RTMP handshake (streaming/rtmp_handshake.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// Longest header value looked at; longer ones do not parse.
#define DIGEST_HEADER_MAX 4096
// Most parameters one header may carry.
#define DIGEST_PARAMS_MAX 32
#define DIGEST_NONCE_LENGTH 52

// One `name=value` of a header.  value is the raw text: a quoted value
// without its quotes but with its backslash escapes (see digest_unescape).
struct DigestParam {
    std::string_view name, value;
    bool quoted;
};

// Splits `Digest name=value, name="value", ...` (the scheme's name in any
// case, after optional blanks; parameters separated by commas with optional
// blanks; empty list elements allowed) into out.  The number of parameters,
// or -1 when the header is not a digest header, is longer than
// DIGEST_HEADER_MAX, is malformed (a name missing, not a token or without
// '=', an unterminated quote, text after a value before the next comma),
// holds more parameters than out has room for, or names a parameter twice
// (which of two values counts is a guess; a client never sends both).
int digest_params_split(std::string_view header, std::span<DigestParam> out);

// The raw value of parameter key (case-insensitive) of a well-formed
// header.  0 when found, -1 when the header does not split or lacks it.
int digest_param(std::string_view header, std::string_view key, std::string_view *value);

// The value a raw quoted value stands for: every backslash escape replaced
// by the character it escapes.
std::string digest_unescape(std::string_view raw);

// The parameters of a digest header the servers look at, unquoted and
// unescaped.  Those a header does not carry are empty.
struct DigestCredentials {
    std::string username, realm, nonce, uri, response, qop, nc, cnonce, algorithm;
};

// 0 when the header splits, carries username, realm, nonce, uri and
// response, and no value of those (unescaped) is longer than value_max; -1
// otherwise.  *out is only written on success.
int digest_credentials_parse(std::string_view header, size_t value_max, DigestCredentials *out);

// A nonce count: one to eight hexadecimal digits of either case.  0 and the
// count in *count, or -1.
int digest_nc_parse(std::string_view nc, uint32_t *count);

// Lowercase hexadecimal MD5 of data.
std::string digest_md5_hex(std::string_view data);
// MD5(username ":" realm ":" password) in hex: what a response is keyed by.
std::string digest_ha1(std::string_view username, std::string_view realm, std::string_view password);
// The response to a request of method on uri: MD5(ha1 ":" nonce ":"
// MD5(method ":" uri)) without a qop, MD5(ha1 ":" nonce ":" nc ":" cnonce
// ":" qop ":" MD5(method ":" uri)) with one.
std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop, std::string_view method,
                            std::string_view uri);
// Whether a client's response equals the expected one, ignoring the case
// of its hex digits, in a time that does not tell how much matched.
bool digest_response_equal(std::string_view expected, std::string_view given);

// The secret behind a server's nonces.
struct DigestNonceKey {
    uint8_t key[32];
    bool ready;
};

// Draws a key from the kernel's random source.  0, or -1 (key not ready:
// nothing issued under it ever checks).
int digest_nonce_key_init(DigestNonceKey *key);
// Wipes the key.
void digest_nonce_key_clear(DigestNonceKey *key);

// A fresh nonce issued at now_ms for binding; "" when the key is not ready
// or no random bits could be drawn.
std::string digest_nonce_issue(const DigestNonceKey &key, uint64_t now_ms, uint32_t binding);
// 0 when nonce was issued under key for binding (its issue time in
// *issued_ms), -1 when it is malformed, altered, for another binding or of
// another key.  Says nothing about its age.
int digest_nonce_check(const DigestNonceKey &key, std::string_view nonce, uint32_t binding,
                       uint64_t *issued_ms);

// ---- HMAC-SHA256
#define DIGEST_SHA256_SIZE 32

using DigestPiece = std::span<const uint8_t>;

// HMAC-SHA256 (RFC 2104; a key longer than the 64-byte block is hashed
// first) of the pieces one after another, so that a message with a hole in
// it (the handshake signs all but its own 32 bytes) needs no copy.  0, or -1
// when libavutil cannot allocate its context (out is then untouched).
int hmac_sha256(DigestPiece key, std::initializer_list<DigestPiece> pieces, uint8_t out[DIGEST_SHA256_SIZE]);
