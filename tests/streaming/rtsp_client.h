// A plain-socket RTSP client for the server tests: one request per
// connection, Digest credentials when the server asks for them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "live/DigestAuthentication.hh"
#include "tests/support/test_ports.h"

struct RtspAnswer {
    int status = 0; // 0: no answer
    std::string head, body;
};

// from: the local address to connect from (any 127.x.y.z is this host).
inline RtspAnswer rtsp_exchange(int port, const std::string &request, int timeout_ms = 8000,
                                const char *from = nullptr)
{
    RtspAnswer a;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa{};
    if (from) {
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, from, &sa.sin_addr);
        bind(s, (struct sockaddr *)&sa, sizeof sa);
    }
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(s);
        return a;
    }
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(s);
        return a;
    }
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        data.append(buf, (size_t)n);
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            std::smatch m;
            std::string head = data.substr(0, end);
            want = end + 4;
            if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                want += std::stoul(m[1]);
        }
        if (want != std::string::npos && data.size() >= want)
            break;
    }
    close(s);
    size_t end = data.find("\r\n\r\n");
    if (data.rfind("RTSP/1.0 ", 0) != 0 || end == std::string::npos)
        return a;
    a.status = std::stoi(data.substr(9, 3));
    a.head = data.substr(0, end);
    a.body = data.substr(end + 4);
    return a;
}

// DESCRIBE of a session, answering a 401 with Digest credentials when a
// user is given.
inline RtspAnswer rtsp_describe(int port, const std::string &session, const char *user = nullptr,
                                const char *password = nullptr, int timeout_ms = 8000, const char *from = nullptr)
{
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + session;
    std::string req = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n";
    RtspAnswer a = rtsp_exchange(port, req + "\r\n", timeout_ms, from);
    if (a.status != 401 || !user)
        return a;
    std::smatch realm, nonce;
    if (!std::regex_search(a.head, realm, std::regex("realm=\"([^\"]*)\"")) ||
        !std::regex_search(a.head, nonce, std::regex("nonce=\"([^\"]*)\"")))
        return a;
    std::string resp = live_digest_response(user, realm[1].str(), password, false, nonce[1].str(), "DESCRIBE", url);
    req += "Authorization: Digest username=\"" + std::string(user) + "\", realm=\"" + realm[1].str() +
           "\", nonce=\"" + nonce[1].str() + "\", uri=\"" + url + "\", response=\"" + resp + "\"\r\n\r\n";
    return rtsp_exchange(port, req, timeout_ms, from);
}

// Waits until something listens on the port (or ms pass).
inline bool rtsp_wait_listening(int port, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(s, (struct sockaddr *)&sa, sizeof sa);
        close(s);
        if (r == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A port no other test holds, this program's until it ends (a port that was
// merely free a moment ago may be taken by the time the server binds it).
inline int rtsp_free_port(void)
{
    return test_claim_port();
}
