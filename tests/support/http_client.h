// A small HTTP/1.1 client for the web server tests: sends raw request bytes
// from a chosen local address, reads the whole answer (the server closes or
// the length is reached) and splits it; computes digest credentials.
#pragma once

#include <map>
#include <string>

struct HttpReply {
    int status = 0;                             // 0: no answer at all
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string &name) const;
};

// Sends raw (a whole request) to 127.0.0.1:port from local address from
// (NULL: any) and reads the reply, giving up after timeout_ms.
// split > 0 sends the first split bytes, pauses, then the rest, so that the
// server sees the body in two pieces.
HttpReply http_raw(int port, const std::string &raw, const char *from = nullptr,
                   int timeout_ms = 5000, size_t split = 0);
// A GET (or another method) with extra header lines ("Name: value\r\n" each).
HttpReply http_get(int port, const std::string &path, const std::string &headers = "",
                   const char *from = nullptr);
HttpReply http_post(int port, const std::string &path, const std::string &body,
                    const std::string &headers = "", size_t split_body_at = 0);
// "Basic ..." for user and password.
std::string http_basic(const std::string &user, const std::string &password);
// The parameter of a WWW-Authenticate digest challenge ("nonce", "opaque",
// "realm", "stale"), unquoted; "" when missing.
std::string http_challenge_param(const std::string &challenge, const std::string &name);
// "Digest ..." answering the challenge (MD5, qop auth) for method and uri.
std::string http_digest(const std::string &challenge, const std::string &user,
                        const std::string &password, const std::string &method,
                        const std::string &uri, int nc = 1);
