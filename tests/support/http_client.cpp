// Test HTTP client (see http_client.h).  Plain sockets; MD5 from libavutil.

#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

namespace {

// A small blocking HTTP/1.1 client for tests against a loopback server. http_raw opens one
// connection per request, sends the given bytes, half-closes, and reads until the server closes or
// the timeout passes; parse_reply then splits the answer into the status, headers and body of an
// HttpReply. http_get and http_post only build the request text. http_basic, http_digest and
// http_challenge_param build Authorization values, the last two from a WWW-Authenticate challenge.
// Header names are stored lowercased through lower, so HttpReply::header looks them up without
// regard to case, and any failure returns a reply left unfilled.
std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// MD5 of text as 32 lowercase hex digits, two for each digest byte.
std::string md5_hex(const std::string &text)
{
    uint8_t digest[16];
    av_md5_sum(digest, (const uint8_t *)text.data(), (int)text.size());
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

void parse_reply(const std::string &raw, HttpReply *reply)
{
    // Nothing is filled unless the reply starts with HTTP/ and has a blank line ending the
    // headers, so a reply cut short leaves reply as it was.
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0)
        return;
    // Offset 9 skips "HTTP/1.1 " to reach the status code, so "HTTP/1.1 200 OK" gives 200.
    reply->status = std::atoi(raw.c_str() + 9);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        size_t next = raw.find("\r\n", line);
        std::string h = raw.substr(line, next - line);
        size_t colon = h.find(':');
        // Lines without a colon are skipped, spaces after the colon are dropped, and a repeated
        // header keeps its last value.
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ')
                v++;
            reply->headers[lower(h.substr(0, colon))] = h.substr(v);
        }
        line = next + 2;
    }
    // The body is everything after the blank line as read, with no chunked decoding or
    // Content-Length check.
    reply->body = raw.substr(end + 4);
}

} // namespace

std::string HttpReply::header(const std::string &name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
}

HttpReply http_raw(int port, const std::string &raw, const char *from, int timeout_ms,
                   size_t split)
{
    HttpReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    // Binding to from before connect makes the server see that local address as the client's.
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, (sockaddr *)&local, sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    size_t sent = 0;
    // With split set, the first split bytes go out alone and a 200 ms pause follows, so the server
    // receives the request in at least two reads.
    if (split && split < raw.size()) {
        ssize_t n = send(fd, raw.data(), split, MSG_NOSIGNAL);
        sent = n > 0 ? (size_t)n : 0;
        usleep(200 * 1000);
    }
    while (sent < raw.size()) {
        ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may close early; read what it answered
        sent += (size_t)n;
    }
    // Half-closing tells the server the request is complete while its answer can still be read.
    shutdown(fd, SHUT_WR);
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[8192];
    for (;;) {
        // The time left is worked out again on each pass, so timeout_ms bounds the whole wait, not
        // each read.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, (size_t)n);
    }
    close(fd);
    parse_reply(in, &reply);
    return reply;
}

HttpReply http_get(int port, const std::string &path, const std::string &headers, const char *from)
{
    // Each line in headers must end with CRLF; the CRLF appended here closes the header block.
    return http_raw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              headers + "\r\n",
                    from);
}

HttpReply http_post(int port, const std::string &path, const std::string &body,
                    const std::string &headers, size_t split_body_at)
{
    std::string head = "POST " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n" + headers + "\r\n";
    // split_body_at counts from the start of the body, so the head size is added to it; 0 sends
    // the whole request at once.
    return http_raw(port, head + body, nullptr, 5000,
                    split_body_at ? head.size() + split_body_at : 0);
}

std::string http_basic(const std::string &user, const std::string &password)
{
    std::string plain = user + ":" + password;
    char out[512];
    av_base64_encode(out, sizeof out, (const uint8_t *)plain.data(), (int)plain.size());
    // For example, user a and password b give "Basic YTpi".
    return std::string("Basic ") + out;
}

std::string http_challenge_param(const std::string &challenge, const std::string &name)
{
    size_t at = 0;
    while ((at = challenge.find(name + "=", at)) != std::string::npos) {
        // The name must start the text or follow a space or comma, so looking up nonce does not
        // match inside cnonce=; a false hit moves the search on by one.
        if (at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',') {
            size_t v = at + name.size() + 1;
            // A quoted value runs to the next quote; an unquoted one runs to the next comma or
            // space or to the end, so "qop=auth, ..." gives auth.
            if (v < challenge.size() && challenge[v] == '"') {
                size_t e = challenge.find('"', v + 1);
                return challenge.substr(v + 1, e - v - 1);
            }
            size_t e = challenge.find_first_of(", ", v);
            return challenge.substr(v, e == std::string::npos ? std::string::npos : e - v);
        }
        at++;
    }
    return "";
}

std::string http_digest(const std::string &challenge, const std::string &user,
                        const std::string &password, const std::string &method,
                        const std::string &uri, int nc)
{
    std::string realm = http_challenge_param(challenge, "realm");
    std::string nonce = http_challenge_param(challenge, "nonce");
    std::string opaque = http_challenge_param(challenge, "opaque");
    char ncs[9];
    // nc is written as eight hex digits, so 1 gives 00000001.
    std::snprintf(ncs, sizeof ncs, "%08x", nc);
    // A fixed client nonce, so the same inputs always give the same header.
    std::string cnonce = "0a4f113b";
    // Digest with qop=auth: the response hashes HA1 (user, realm, password), the nonce, nc,
    // cnonce, "auth" and HA2 (method, uri), each joined by colons.
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string response = md5_hex(ha1 + ":" + nonce + ":" + ncs + ":" + cnonce + ":auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=" + ncs + ", cnonce=\"" + cnonce +
           "\", response=\"" + response + "\", opaque=\"" + opaque + "\"";
}
