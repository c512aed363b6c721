// RTSP request, Transport, URL and Session parsing.  Every index is checked
// against the span; numbers are parsed digit by digit with range checks.
#include "live/RTSPCommon.hh"

#include <cctype>

bool live_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// Scans the headers in arrival order, so when a name appears twice the first value wins; the
// returned pointer stays valid only while the request's header vector is not changed.
const std::string *LiveRtspRequest::header(std::string_view name) const
{
    for (auto &h : headers)
        if (live_iequals(h.first, name))
            return &h.second;
    return nullptr;
}

// Strips spaces and tabs only, not CR or LF, so callers remove line ends first.
static std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

static bool is_token_char(unsigned char c)
{
    // True for printable ASCII other than space and the separator characters, so method and header
    // names cannot carry spaces, colons, quotes or control bytes.
    return c > 32 && c < 127 && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' && c != ';' &&
           c != ':' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' &&
           c != '{' && c != '}';
}

// Parses a decimal number of at most maxDigits digits no greater than max.
static bool parse_uint(std::string_view s, unsigned long max, unsigned long *out)
{
    // Ten digits at most; an empty string is refused, so a "client_port=" with no value fails
    // here.
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (unsigned long)(c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// The status starts at 400, so every plain -1 return below answers Bad Request unless a branch
// sets 413, 431 or 505 first.
long live_parse_rtsp_request(std::span<const uint8_t> data, LiveRtspRequest *out, int *status)
{
    *status = 400;
    // Find the end of the head (an empty line); accept bare LF line ends too.
    size_t limit = data.size() < kLiveRtspMaxHeadBytes ? data.size() : kLiveRtspMaxHeadBytes;
    size_t headEnd = 0, bodyStart = 0;
    for (size_t i = 0; i < limit; i++) {
        if (data[i] != '\n')
            continue;
        // "\n\n" ends the head with bare LF line ends; headEnd then points at the first of the two
        // newlines, so the head keeps no empty line.
        if (i >= 1 && data[i - 1] == '\n') {
            headEnd = i - 1;
            bodyStart = i + 1;
            break;
        }
        // For "A\r\n\r\n" (bytes 0 to 4) this matches at i=4, giving headEnd=2 and bodyStart=5;
        // the head is "A\r", and the loop below strips that final '\r'.
        if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') {
            headEnd = i - 2;
            bodyStart = i + 1;
            break;
        }
    }
    // No blank line yet: only wait (return 0) if the bytes so far could still become a valid head.
    if (bodyStart == 0) {
        if (data.size() >= kLiveRtspMaxHeadBytes) {
            *status = 431;
            return -1;
        }
        // A line already longer than allowed will never become valid.
        size_t lineStart = 0;
        // A line is refused once it already holds more than kLiveRtspMaxLineBytes bytes without a
        // newline, and a NUL byte is refused at once, instead of waiting for more data that could
        // not make the request valid.
        for (size_t i = 0; i < data.size(); i++) {
            if (data[i] == '\n')
                lineStart = i + 1;
            else if (i - lineStart >= kLiveRtspMaxLineBytes) {
                *status = 431;
                return -1;
            }
            if (data[i] == 0) {
                *status = 400;
                return -1;
            }
        }
        return 0;
    }

    std::string_view head((const char *)data.data(), headEnd);
    LiveRtspRequest req;
    size_t pos = 0;
    bool first = true;
    // Using <= makes the text after the last newline (or a head with no newline) count as a line
    // too.
    while (pos <= head.size()) {
        size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = head.size();
        std::string_view line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        if (line.size() > kLiveRtspMaxLineBytes) {
            *status = 431;
            return -1;
        }
        // Control bytes other than tab, including a stray '\r' inside a line, make the request a
        // 400.
        for (char c : line)
            if ((unsigned char)c < 32 && c != '\t')
                return -1;
        if (first) {
            first = false;
            // Method SP Request-URI SP RTSP/1.0
            size_t sp1 = line.find(' ');
            // Both spaces must exist with non-empty method and URL between them; the version is
            // whatever follows the second space, so "RTSP/1.0 x" fails the exact match below.
            if (sp1 == std::string_view::npos || sp1 == 0)
                return -1;
            size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || sp2 == sp1 + 1)
                return -1;
            std::string_view method = line.substr(0, sp1);
            std::string_view url = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string_view version = line.substr(sp2 + 1);
            for (char c : method)
                if (!is_token_char((unsigned char)c))
                    return -1;
            if (url.find(' ') != std::string_view::npos)
                return -1;
            // Any other protocol gets 400; only an RTSP version other than 1.0 gets 505.
            if (version.substr(0, 5) != "RTSP/") {
                return -1;
            }
            if (version != "RTSP/1.0") {
                *status = 505;
                return -1;
            }
            req.method = std::string(method);
            req.url = std::string(url);
            continue;
        }
        // The head was cut before the blank line, so an empty line here can only come from a lone
        // "\r" line and is skipped.
        if (line.empty())
            continue;
        if (line[0] == ' ' || line[0] == '\t') {
            // Folded continuation lines are obsolete; refusing them keeps a
            // header from hiding behind another.
            return -1;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return -1;
        std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!is_token_char((unsigned char)c))
                return -1;
        // The cap is checked before adding, so at most kLiveRtspMaxHeaders headers are kept and
        // one more gives 431.
        if (req.headers.size() >= kLiveRtspMaxHeaders) {
            *status = 431;
            return -1;
        }
        // Names keep their case; lookups go through header(), which compares them without regard
        // to case.
        req.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    if (req.method.empty())
        return -1;

    size_t contentLength = 0;
    if (const std::string *cl = req.header("Content-Length")) {
        unsigned long v;
        // A number too long or above the bound is a 400; one that parses but exceeds
        // kLiveRtspMaxBodyBytes is a 413.
        if (!parse_uint(*cl, 1000000000UL, &v))
            return -1;
        if (v > kLiveRtspMaxBodyBytes) {
            *status = 413;
            return -1;
        }
        contentLength = v;
    }
    // The head is whole but the body is not: wait without building anything, and parse the head
    // again when more bytes come.
    if (data.size() - bodyStart < contentLength)
        return 0;
    req.body.assign((const char *)data.data() + bodyStart, contentLength);
    if (const std::string *cseq = req.header("CSeq")) {
        unsigned long v;
        // CSeq must be a decimal of at most 2^32-1, but the trimmed text is stored as sent, so it
        // can be echoed back unchanged.
        if (!parse_uint(*cseq, 4294967295UL, &v))
            return -1;
        req.cseq = *cseq;
    }
    *out = std::move(req);
    *status = 200;
    // The byte count covers head, blank line and body, so the caller can drop that much and parse
    // the next request from the rest.
    return (long)(bodyStart + contentLength);
}

static bool parse_pair(std::string_view v, unsigned long max, unsigned long *a, unsigned long *b, bool *haveB)
{
    // With no dash, substr(0, npos) is the whole value: "5000" gives a=5000 and haveB false;
    // "5000-5001" gives a=5000, b=5001.
    size_t dash = v.find('-');
    *haveB = dash != std::string_view::npos;
    if (!parse_uint(v.substr(0, dash), max, a))
        return false;
    if (*haveB && !parse_uint(v.substr(dash + 1), max, b))
        return false;
    return true;
}

static int parse_one_transport(std::string_view alt, LiveRtspTransport *out)
{
    LiveRtspTransport t;
    bool haveProfile = false, unicastSeen = false;
    size_t pos = 0;
    bool firstParam = true;
    while (pos <= alt.size()) {
        size_t semi = alt.find(';', pos);
        if (semi == std::string_view::npos)
            semi = alt.size();
        std::string_view p = trim(alt.substr(pos, semi - pos));
        pos = semi + 1;
        // The first parameter must be the profile; anything else rejects this alternative at once.
        if (firstParam) {
            firstParam = false;
            if (p == "RTP/AVP" || p == "RTP/AVP/UDP")
                haveProfile = true;
            else if (p == "RTP/AVP/TCP") {
                haveProfile = true;
                t.tcp = true;
            } else
                return -1;
            continue;
        }
        if (p.empty())
            continue;
        size_t eq = p.find('=');
        std::string_view name = p.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
        if (name == "unicast") {
            unicastSeen = true;
        } else if (name == "multicast") {
            t.multicast = true;
        } else if (name == "client_port") {
            unsigned long a, b = 0;
            bool haveB;
            // "client_port=5000" becomes ports 5000 and 5001; "65535" would give an RTCP port of
            // 65536 and is refused; port 0 is refused too.
            if (!parse_pair(value, 65535, &a, &b, &haveB) || a == 0)
                return -1;
            if (!haveB)
                b = a + 1;
            if (b == 0 || b > 65535)
                return -1;
            t.haveClientPorts = true;
            t.clientRtpPort = (uint16_t)a;
            t.clientRtcpPort = (uint16_t)b;
        } else if (name == "interleaved") {
            unsigned long a, b = 0;
            bool haveB;
            if (!parse_pair(value, 255, &a, &b, &haveB))
                return -1;
            // A single channel n takes n+1 for RTCP, so "interleaved=255" is refused since 256
            // does not fit a channel number.
            if (!haveB)
                b = a + 1;
            if (b > 255)
                return -1;
            t.haveChannels = true;
            t.rtpChannel = (uint8_t)a;
            t.rtcpChannel = (uint8_t)b;
        } else if (name == "mode") {
            // Only playing is served; "record" is refused.
            std::string_view m = value;
            if (!m.empty() && m.front() == '"' && m.size() >= 2 && m.back() == '"')
                m = m.substr(1, m.size() - 2);
            if (!live_iequals(m, "play"))
                return -1;
        }
        // destination, source, ttl, port, ssrc, layers, append: decided by
        // the server, never by the client.
    }
    // The profile must be present, and multicast may not be combined with unicast or with TCP.
    if (!haveProfile || (t.multicast && unicastSeen) || (t.multicast && t.tcp))
        return -1;
    // UDP unicast needs client ports to send to; TCP without interleaved channels is still
    // accepted here.
    if (!t.tcp && !t.multicast && !t.haveClientPorts)
        return -1;
    *out = t;
    return 0;
}

int live_parse_transport(std::string_view header, LiveRtspTransport *out)
{
    if (header.size() > kLiveRtspMaxLineBytes)
        return -1;
    size_t pos = 0;
    // At most 16 comma-separated alternatives are tried; out is written only by the first one that
    // parses, and stays untouched when all fail.
    for (int n = 0; pos <= header.size() && n < 16; n++) {
        size_t comma = header.find(',', pos);
        if (comma == std::string_view::npos)
            comma = header.size();
        std::string_view alt = trim(header.substr(pos, comma - pos));
        pos = comma + 1;
        if (parse_one_transport(alt, out) == 0)
            return 0;
    }
    return -1;
}

int live_rtsp_url_path(std::string_view url, std::string *path)
{
    if (url.size() > kLiveRtspMaxLineBytes)
        return -1;
    std::string_view p = url;
    size_t scheme = p.find("://");
    // The scheme is compared without regard to case; the host and port are dropped, and a URL with
    // no '/' after the host yields an empty path.
    if (scheme != std::string_view::npos) {
        std::string_view s = p.substr(0, scheme);
        if (!live_iequals(s, "rtsp") && !live_iequals(s, "rtspu") && !live_iequals(s, "rtsps"))
            return -1;
        p.remove_prefix(scheme + 3);
        size_t slash = p.find('/');
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
    // Query strings carry nothing this server uses.
    size_t q = p.find('?');
    if (q != std::string_view::npos)
        p = p.substr(0, q);
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    // Space, control and non-ASCII bytes are refused; an empty path is accepted.
    for (char c : p)
        if ((unsigned char)c <= 32 || (unsigned char)c >= 127)
            return -1;
    *path = std::string(p);
    return 0;
}

std::string live_rtsp_session_id(std::string_view header)
{
    std::string_view v = trim(header);
    // "12AB34CD;timeout=60" keeps only "12AB34CD"; parameters after the first ';' are ignored.
    size_t semi = v.find(';');
    if (semi != std::string_view::npos)
        v = trim(v.substr(0, semi));
    // Ids longer than 64 characters or holding other characters give "", the same result as an
    // absent id.
    if (v.size() > 64)
        return "";
    for (char c : v)
        if (!isalnum((unsigned char)c) && c != '$' && c != '-' && c != '_' && c != '.' && c != '+')
            return "";
    return std::string(v);
}
