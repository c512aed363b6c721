// Parsers and checks of request bytes (see http_parse.h).  No allocation
// beyond the escaped output; every index is checked against the view.

#include "web/http_parse.h"

#include <cctype>

namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII only, as header names and tokens are: no call into the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c; }

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

int http_cookie_token(std::string_view header, std::string_view *token)
{
    static constexpr std::string_view prefix = "Token=";
    // With the six-byte prefix the header must be exactly 22 bytes. "Token=0123456789abcdef"
    // passes. Anything after the digits, such as "; x", fails on length before a single digit is
    // looked at.
    if (header.size() != prefix.size() + 16 || header.substr(0, prefix.size()) != prefix)
        return -1;
    std::string_view digits = header.substr(prefix.size());
    for (char c : digits)
        if (!is_hex(c))
            return -1;
    // A null token only checks the header. The view points into the caller's header bytes, so it
    // is valid only as long as they are.
    if (token)
        *token = digits;
    return 0;
}

bool http_origin_matches(std::string_view origin, std::string_view host)
{
    size_t scheme_end = origin.find("://");
    // A scheme_end of 0 refuses "://host". "null" has no "://" and so is refused. An empty Host
    // never matches any origin.
    if (scheme_end == std::string_view::npos || scheme_end == 0 || host.empty())
        return false;
    std::string_view rest = origin.substr(scheme_end + 3);
    if (rest.empty() || rest.find('/') != std::string_view::npos)
        return false;
    std::string_view scheme = origin.substr(0, scheme_end);
    // A default port may be written out in either header.
    auto strip_default = [&](std::string_view h) {
        if (equal_nocase(scheme, "http") && h.size() > 3 && h.substr(h.size() - 3) == ":80")
            return h.substr(0, h.size() - 3);
        if (equal_nocase(scheme, "https") && h.size() > 4 && h.substr(h.size() - 4) == ":443")
            return h.substr(0, h.size() - 4);
        return h;
    };
    return equal_nocase(strip_default(rest), strip_default(host));
}

std::string_view http_host_name(std::string_view host)
{
    if (host.empty() || host.size() > 255)
        return {};
    // Bytes up to the space cover control characters and blanks. A value holding a path, a
    // backslash or a user part ('@') does not parse.
    for (char c : host)
        if ((unsigned char)c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '@')
            return {};
    std::string_view name = host, port;
    // "[fe80::1]:8080" gives name "fe80::1" and port "8080". "[::1]x" fails because what follows
    // the bracket must start with ':'. "[]" gives an empty name, which callers read as a failure.
    if (host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos)
            return {};
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return {};
            port = rest.substr(1);
            if (port.empty())
                return {};
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty() || name.find(':') != std::string_view::npos)
            return {};
    }
    if (port.size() > 5)
        return {};
    for (char c : port)
        if (c < '0' || c > '9')
            return {};
    // "dev." and "dev.:80" both give "dev".
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

bool http_host_is_device(std::string_view host, const std::string_view *names, size_t count)
{
    std::string_view name = http_host_name(host);
    if (name.empty())
        return false;
    // Empty entries are skipped, so an empty configured name never matches. With count 0 the
    // result is false.
    for (size_t i = 0; i < count; i++)
        if (!names[i].empty() && equal_nocase(name, names[i]))
            return true;
    return false;
}

int http_request_origin_state(const char *origin, const char *fetch_site, const char *referer,
                              const char *host)
{
    // A missing Host becomes empty, and http_origin_matches refuses an empty host. A request that
    // has an Origin but no Host therefore gives -1.
    std::string_view h = host ? host : "";
    if (origin)
        return http_origin_matches(origin, h) ? 1 : -1;
    // This branch is reached only when Origin is absent. Values such as "same-site" or
    // "cross-site" give -1.
    if (fetch_site) {
        // "none": typed into the address bar or opened from a bookmark.
        return equal_nocase(fetch_site, "same-origin") || equal_nocase(fetch_site, "none") ? 1
                                                                                           : -1;
    }
    if (referer) {
        std::string_view r = referer;
        // A Referer with no scheme, such as a relative one, gives -1.
        size_t scheme_end = r.find("://");
        if (scheme_end == std::string_view::npos)
            return -1;
        size_t path = r.find_first_of("/?#", scheme_end + 3);
        return http_origin_matches(r.substr(0, path), h) ? 1 : -1;
    }
    return 0;
}

bool http_local_target(std::string_view target)
{
    if (target.empty() || target.size() > 512)
        return false;
    for (char c : target)
        if ((unsigned char)c <= ' ' || c == 0x7f || c == '\\')
            return false;
    // "//other/x" is a scheme-relative reference that names another host.
    if (target.size() >= 2 && target[0] == '/' && target[1] == '/')
        return false;
    size_t colon = target.find(':');
    size_t stop = target.find_first_of("/?#");
    // A colon before any '/', '?' or '#' marks a scheme, so "javascript:x" and "mailto:a" are
    // refused. "/a:b" and "page?x=a:b" pass because the stop comes first.
    return colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon);
}

bool http_referer_stays_home(std::string_view referer, std::string_view host)
{
    if (!http_header_value_safe(referer) || referer.size() > 512)
        return false;
    // Local targets are accepted before any scheme parsing is done.
    if (http_local_target(referer))
        return true;
    size_t scheme_end = referer.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    size_t path = referer.find_first_of("/?#", scheme_end + 3);
    // http_header_value_safe lets blanks and backslashes through, so absolute addresses are
    // checked for them here.
    for (char c : referer)
        if (c == '\\' || c == ' ')
            return false;
    return http_origin_matches(referer.substr(0, path), host);
}

bool http_header_value_safe(std::string_view value)
{
    if (value.empty())
        return false;
    for (char c : value)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool http_path_allowed(std::string_view path)
{
    // HTTP_PATH_MAX of 71 allows at most 70 bytes. ".." is refused anywhere, including inside a
    // name like "a..b". A view may hold NUL bytes, so they are checked for explicitly.
    return path.size() < HTTP_PATH_MAX && path.find("..") == std::string_view::npos &&
           path.find('\0') == std::string_view::npos;
}

void html_escape_append(std::string &out, std::string_view text)
{
    // Every other byte, non-ASCII ones included, is copied unchanged.
    for (char c : text) {
        switch (c) {
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
}

std::string html_escape(std::string_view text)
{
    std::string out;
    html_escape_append(out, text);
    return out;
}

bool http_equal_ct(std::string_view a, std::string_view b)
{
    // The loop runs over the longer length and pads the shorter side with zero bytes. The length
    // mismatch is folded into diff first, so "ab" and "ab\0" still differ. The time depends on the
    // lengths, not on where the first difference is.
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < a.size() ? (unsigned char)a[i] : 0;
        unsigned char y = i < b.size() ? (unsigned char)b[i] : 0;
        diff |= (unsigned)(x ^ y);
    }
    return diff == 0;
}

bool http_ends_with_nocase(std::string_view text, std::string_view suffix)
{
    // An empty suffix always matches.
    return text.size() >= suffix.size() &&
           equal_nocase(text.substr(text.size() - suffix.size()), suffix);
}

std::string http_attachment_header(std::string_view name)
{
    auto plain_char = [](unsigned char c) {
        // The cast to unsigned char keeps isalnum defined for bytes from 0x80 up.
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+';
    };
    bool plain = !name.empty();
    for (unsigned char c : name)
        plain = plain && plain_char(c);
    if (plain)
        return "attachment;filename=" + std::string(name);
    static const char hex[] = "0123456789ABCDEF";
    std::string quoted, encoded;
    for (unsigned char c : name) {
        // Non-ASCII bytes also become '_' in the quoted form. "ä", two UTF-8 bytes, gives "__"
        // there and "%C3%A4" in the encoded form.
        quoted += c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '_' : (char)c;
        // '+' is plain for the bare form but percent-encoded in filename*. "a+b c" gives
        // filename="a+b c";filename*=UTF-8''a%2Bb%20c.
        if (plain_char(c) && c != '+') {
            encoded += (char)c;
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "attachment;filename=\"" + quoted + "\";filename*=UTF-8''" + encoded;
}

bool http_equal_nocase(std::string_view a, std::string_view b) { return equal_nocase(a, b); }

unsigned http_framing_check(std::span<const HttpField> fields, bool http11, const char **why)
{
    const char *unused;
    // A null why is pointed at a local sink, so the assignments below need no checks.
    if (!why)
        why = &unused;
    unsigned hosts = 0, lengths = 0, codings = 0;
    std::string_view length, coding;
    // Names are matched ignoring case. Only the last Content-Length and Transfer-Encoding values
    // are kept, which is enough because duplicates are refused below.
    for (const HttpField &f : fields) {
        if (equal_nocase(f.name, "Host")) {
            hosts++;
        } else if (equal_nocase(f.name, "Content-Length")) {
            lengths++;
            length = f.value;
        } else if (equal_nocase(f.name, "Transfer-Encoding")) {
            codings++;
            coding = f.value;
        }
    }
    if (hosts > 1) {
        *why = "more than one Host header";
        return 400;
    }
    if (!hosts && http11) {
        *why = "an HTTP/1.1 request without a Host header";
        return 400;
    }
    if (lengths > 1) {
        *why = "more than one Content-Length header";
        return 400;
    }
    if (lengths) {
        // At most 19 digits keeps any accepted value below 10^19, within an unsigned 64-bit
        // integer. Leading zeros pass, while "+5", " 5" and an empty value do not.
        bool digits = !length.empty() && length.size() <= 19;
        for (char c : length)
            digits = digits && c >= '0' && c <= '9';
        if (!digits) {
            *why = "a Content-Length that is not a number";
            return 400;
        }
    }
    if (!codings)
        return 0;
    // Duplicate codings and a length beside a coding are refused before the HTTP version is looked
    // at.
    if (codings > 1 || lengths) {
        *why = codings > 1 ? "more than one Transfer-Encoding header"
                           : "both Content-Length and Transfer-Encoding";
        return 400;
    }
    if (!http11) {
        *why = "a Transfer-Encoding in an HTTP/1.0 request";
        return 400;
    }
    // The codings in order, blanks around the commas; the last one must
    // be chunked or the body's end cannot be found.
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        return t;
    };
    // Only the last coding is read. "chunked" gives 0, "gzip, chunked" gives 501, and "chunked,
    // gzip" gives 400. Blanks such as "chunked " are trimmed first.
    size_t comma = coding.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? coding : coding.substr(comma + 1));
    if (!equal_nocase(last, "chunked")) {
        *why = "a Transfer-Encoding that does not end in chunked";
        return 400;
    }
    if (comma != std::string_view::npos) {
        *why = "a transfer coding other than chunked";
        return 501;
    }
    return 0;
}
