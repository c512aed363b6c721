// The parsers of what RTSP clients send (RFC 2326): a request head with its
// body, the Transport header of SETUP, the request URL, and the Session and
// Range headers.  They are pure functions over bounded input, so they can be
// fuzzed and tested alone; the server only acts on what they accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Limits on one request: bigger is refused, never buffered without end.
constexpr size_t kLiveRtspMaxHeadBytes = 8192;
constexpr size_t kLiveRtspMaxLineBytes = 2048;
constexpr size_t kLiveRtspMaxHeaders = 48;
constexpr size_t kLiveRtspMaxBodyBytes = 4096;

struct LiveRtspRequest {
    std::string method;
    std::string url;
    std::string cseq;  // empty when absent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of a header (case-insensitive name), or NULL.
    const std::string *header(std::string_view name) const;
};

// Parses one request at the front of data.  Returns the bytes it takes
// (head and body), 0 when more bytes are needed, or -1 when the request is
// bad; *status is then the RTSP status to answer with (400, 413, 431 or
// 505).  A request that can never complete within the limits is refused as
// soon as that is certain.
long live_parse_rtsp_request(std::span<const uint8_t> data, LiveRtspRequest *out, int *status);

struct LiveRtspTransport {
    bool tcp = false;        // RTP/AVP/TCP (interleaved)
    bool multicast = false;  // the client asks for multicast
    bool haveClientPorts = false;
    uint16_t clientRtpPort = 0, clientRtcpPort = 0;
    bool haveChannels = false;
    uint8_t rtpChannel = 0, rtcpChannel = 0;
};

// Parses a Transport header and keeps the first alternative this server can
// serve (RTP/AVP over UDP unicast or multicast, RTP/AVP/TCP interleaved).
// Parameters the server decides itself (destination, source, ttl, ssrc) are
// accepted and ignored: a client never directs media to another host.
// 0, or -1 when no alternative is usable (answer 461).
int live_parse_transport(std::string_view header, LiveRtspTransport *out);

// Splits a request URL ("rtsp://host[:port]/a/b", "/a/b" or "a/b") into its
// path without the leading and trailing '/'.  -1 when it is no RTSP URL or
// holds bytes that cannot be in a path.
int live_rtsp_url_path(std::string_view url, std::string *path);

// The session id of a Session header ("12AB34CD;timeout=60"), or "".
std::string live_rtsp_session_id(std::string_view header);

// Case-insensitive comparison of ASCII strings.
bool live_iequals(std::string_view a, std::string_view b);
