// Pure parsers and checks of request bytes for the web server: the session
// cookie, where a request comes from (Origin,
// Sec-Fetch-Site, Referer), redirect targets, safe header values and paths,
// the framing of a request, HTML escaping and a constant-time text compare.
//
// Everything here takes bounded views of outside bytes and owns nothing, so
// each function can be fuzzed and tested without a daemon
// (fuzz/http_header_fuzz.cpp).  Callers: http_auth.cpp, http_session.cpp,
// http_router.cpp, http_post.cpp and the fixed handlers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// A web path this long or longer is never served.
#define HTTP_PATH_MAX 71

// "Token=" followed by exactly 16 hexadecimal digits and nothing else.  0
// and the 16 digits in *token, else -1.
int http_cookie_token(std::string_view header, std::string_view *token);

// Origin "scheme://host[:port]" against the Host header: true when the
// host and port are the same (case-insensitive).  "null" and anything that
// does not parse are other hosts.
bool http_origin_matches(std::string_view origin, std::string_view host);

// The name part of a Host header value: "name", "name:port",
// "[v6]:port" or "[v6]" give "name" or "v6" (brackets and port taken off,
// one trailing dot too).  Empty when the value does not parse: a port that
// is not all digits, an unclosed bracket, blanks or control characters.
std::string_view http_host_name(std::string_view host);

// Whether a Host header value names this device: its name part equals one
// of names ignoring case, with or without a port.  A page served under any
// other name (a DNS name an attacker points at the device) is not this
// device's page.
bool http_host_is_device(std::string_view host, const std::string_view *names, size_t count);

// Where a request comes from, by the headers browsers set and pages cannot:
// 1 a page of this host (or the user's own address bar), -1 a page of
// another site, 0 no browser said (scripts and command-line clients).
// Any argument may be NULL (header absent).  Origin decides when present,
// then Sec-Fetch-Site, then the Referer.
int http_request_origin_state(const char *origin, const char *fetch_site, const char *referer,
                              const char *host);

// A redirect target that stays on this host: a path or a relative
// reference, without a scheme, without a leading "//", without backslashes,
// blanks or control characters, and at most 512 bytes.
bool http_local_target(std::string_view target);

// A Referer the browser may be sent back to: a local target, or an
// absolute address on the request's own Host (compared as
// http_origin_matches does).  Off-site addresses are not.
bool http_referer_stays_home(std::string_view referer, std::string_view host);

// No control characters (CR and LF above all) and not empty.
bool http_header_value_safe(std::string_view value);

// A path the file server may open: no "..", shorter than HTTP_PATH_MAX.
bool http_path_allowed(std::string_view path);

// The Content-Disposition value of a download: "attachment;filename=NAME"
// for a name of letters, digits and "-_.+", else a quoted name (control
// characters, quotes and backslashes as '_') with its UTF-8 form beside it.
// Never holds a control character, whatever the name.
std::string http_attachment_header(std::string_view name);

// Appends text with ' < > " & as entities.
void html_escape_append(std::string &out, std::string_view text);
std::string html_escape(std::string_view text);

// Compares without an early exit, so the time does not tell how much of a
// password matched.
bool http_equal_ct(std::string_view a, std::string_view b);

// True when a and b are equal ignoring ASCII case.
bool http_equal_nocase(std::string_view a, std::string_view b);

// True when text ends with suffix, ignoring case.
bool http_ends_with_nocase(std::string_view text, std::string_view suffix);

// One header field of a request as received: its name and its value.
struct HttpField {
    std::string_view name;
    std::string_view value;
};

// Whether the framing of a request can be read only one way (RFC 9112
// sections 3.2, 6.1 and 6.3): one Host (none only for HTTP/1.0), at most one
// Content-Length of digits only, and a Transfer-Encoding only alone, in
// HTTP/1.1, ending in chunked.  A request a proxy in front might frame
// differently (two lengths, a length beside chunked) is refused rather than
// guessed at.  0 when sound; else the status to answer before closing the
// connection, 400, or 501 for a transfer coding other than chunked, with
// the reason in *why.  http11: the request said HTTP/1.1 (or a later 1.x).
unsigned http_framing_check(std::span<const HttpField> fields, bool http11, const char **why);
