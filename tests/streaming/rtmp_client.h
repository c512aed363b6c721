// A small RTMP player for the server tests: handshake (signed or plain C1,
// a C2 that echoes S1 or not), commands built with the server's own AMF0
// builder, and every message the server sends collected with its body.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"
#include "streaming/rtmp_handshake.h"
#include "core/digest.h"

// One message as the player got it: its header and a copy of its body, parsed after the whole
// message arrived.
struct RtmpGot {
    RtmpHeader h;
    std::vector<uint8_t> body;
    // The first AMF0 string of a command or data message ("_result", "onStatus", ...).
    std::string name() const
    {
        AmfReader r{body};
        AmfValue v;
        // An empty string whenever the body does not open with an AMF0 string or cannot be read.
        return amf_read(&r, &v) == 0 && v.type == AMF0_STRING ? std::string(v.text) : "";
    }
    // The "code" of an onStatus or _result information object.
    std::string code() const
    {
        AmfReader r{body};
        AmfValue v;
        // Looks for "code" at up to four positions, stepping over one value with amf_read each
        // time it is not found. An onStatus body of name, transaction number, null and information
        // object puts the object fourth, the last place tried.
        for (int i = 0; i < 4 && !r.at_end(); i++) {
            if (amf_object_get(&r, "code", &v) == 0)
                return std::string(v.text);
            if (amf_read(&r, &v) != 0)
                break;
        }
        return "";
    }
};

// Owns the socket and closes it on destruction. `pending` holds received bytes not yet parsed into
// whole messages, and `got` keeps every message across calls to read.
struct RtmpTestClient {
    int fd;
    RtmpChunkReader reader;
    std::vector<uint8_t> pending;
    std::vector<RtmpGot> got;
    bool closed = false;
    uint8_t s1[RTMP_HANDSHAKE_SIZE] = {};

    explicit RtmpTestClient(int socket) : fd(socket) {}
    ~RtmpTestClient()
    {
        if (fd >= 0)
            close(fd);
    }

    // Polls in 50 ms slices until all n bytes arrive or the deadline passes. It returns false on
    // peer close or error, or when only part arrived in time.
    bool recv_exact(uint8_t *p, size_t n, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t have = 0;
        while (have < n && std::chrono::steady_clock::now() < deadline) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t k = recv(fd, p + have, n - have, 0);
            if (k <= 0)
                return false;
            have += size_t(k);
        }
        return have == n;
    }

    // scheme -1: a plain C1.  Returns whether S0, S1 and S2 arrived.
    bool handshake(int scheme = -1, bool echo = true)
    {
        std::vector<uint8_t> c0c1(1 + RTMP_HANDSHAKE_SIZE);
        c0c1[0] = 3;
        // C1's first eight bytes (its time and zero fields) stay zero. The rest is a fixed pattern
        // of i * 7 + 3 cut to a byte.
        for (size_t i = 9; i < c0c1.size(); i++)
            c0c1[i] = uint8_t(i * 7 + 3);
        uint8_t *c1 = c0c1.data() + 1;
        if (scheme >= 0) {
            std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> sig(c1, RTMP_HANDSHAKE_SIZE);
            // The offset is read from C1's own pattern bytes before the digest goes in. The HMAC
            // covers everything but the 32 bytes at that offset, which then receive it.
            unsigned at = rtmp_digest_offset(sig, scheme);
            uint8_t d[32];
            hmac_sha256(std::span<const uint8_t>(rtmp_client_key, 30), {sig.first(at), sig.subspan(at + 32)}, d);
            memcpy(c1 + at, d, 32);
        }
        if (send(fd, c0c1.data(), c0c1.size(), MSG_NOSIGNAL) != ssize_t(c0c1.size()))
            return false;
        uint8_t s0;
        uint8_t s2[RTMP_HANDSHAKE_SIZE];
        if (!recv_exact(&s0, 1, 5000) || !recv_exact(s1, sizeof s1, 5000) || !recv_exact(s2, sizeof s2, 5000))
            return false;
        uint8_t c2[RTMP_HANDSHAKE_SIZE];
        memcpy(c2, s1, sizeof c2);
        // Flipping a byte past the eight-byte header makes C2 differ from S1, which the server
        // answers with handshake error -3.
        if (!echo)
            c2[100] ^= 0x5A;
        return send(fd, c2, sizeof c2, MSG_NOSIGNAL) == ssize_t(sizeof c2);
    }

    void command(uint32_t csid, uint32_t stream_id, const char *format, std::initializer_list<RtmpArg> args,
                 uint8_t type = RTMP_MSG_AMF0_COMMAND)
    {
        std::vector<uint8_t> body;
        amf_build(body, format, args);
        raw(csid, stream_id, type, body);
    }

    void raw(uint32_t csid, uint32_t stream_id, uint8_t type, const std::vector<uint8_t> &body)
    {
        std::vector<uint8_t> out;
        // The whole body goes out as one message, split into chunks at the default chunk size.
        RtmpChunkWriter w(out, {csid, 0, uint32_t(body.size()), type, stream_id}, RTMP_DEFAULT_CHUNK_SIZE);
        w.put(body.data(), body.size());
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    static int collect(void *arg, const RtmpMessage &m)
    {
        // Called by rtmp_chunk_parse once per complete message; it returns 0 each time.
        static_cast<RtmpTestClient *>(arg)->got.push_back({m.header, {m.body.begin(), m.body.end()}});
        return 0;
    }

    // Reads for up to ms; true once `until` holds for a message that came
    // during this call.
    bool read(int ms, const std::function<bool(const RtmpGot &)> &until = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Starting at the current size means only messages parsed during this call are tested by
        // `until`.
        size_t checked = got.size();
        while (std::chrono::steady_clock::now() < deadline) {
            for (; until && checked < got.size(); checked++)
                if (until(got[checked]))
                    return true;
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            // On close or error, reading stops but the messages already parsed are still checked
            // below.
            if (k <= 0) {
                closed = true;
                break;
            }
            pending.insert(pending.end(), buf, buf + k);
            // Returns how many bytes it consumed. A trailing partial chunk stays in `pending` for
            // the next recv. A negative result ends the call with false and leaves `closed` unset.
            long used = rtmp_chunk_parse(&reader, pending, collect, this);
            if (used < 0)
                return false;
            pending.erase(pending.begin(), pending.begin() + used);
        }
        // Covers messages parsed in the last pass before the deadline, or before the close.
        for (; until && checked < got.size(); checked++)
            if (until(got[checked]))
                return true;
        return false;
    }

    // connect, createStream and play of `name` on message stream 1.
    void play(const char *name)
    {
        // All three go out without waiting for replies. The play is sent on message stream 1,
        // assuming createStream answers with that id.
        command(3, 0, "sn{ss}", {"connect", 1, "app", "live", "tcUrl", "rtmp://127.0.0.1/live"});
        command(3, 0, "sn0", {"createStream", 2});
        command(8, 1, "sn0s", {"play", 3, name});
    }

    // The pointers point into `got`, so they dangle once a later read makes the vector reallocate.
    std::vector<const RtmpGot *> of_type(uint8_t type) const
    {
        std::vector<const RtmpGot *> v;
        for (const RtmpGot &g : got)
            if (g.h.type == type)
                v.push_back(&g);
        return v;
    }
};
