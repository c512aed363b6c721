// Feeds arbitrary bytes to the web server's parsers of request headers: the
// session cookie, every parameter of a digest Authorization header and the
// whole credentials, the Origin of a post against a Host, where a request
// comes from, redirect targets, the Host's name and whether it names the
// device, a Referer that stays home, the path check, the HTML escape and the
// framing check over the input read as header lines.  The first byte chooses
// how the rest splits into two header values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "web/http_digest.h"
#include "web/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view all((const char *)data + 1, size - 1);
    size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
    std::string_view a = all.substr(0, cut), b = all.substr(cut);

    std::string_view token;
    if (http_cookie_token(all, &token) == 0 && token.size() != 16)
        abort();
    static const char *const keys[] = {"username", "nonce", "uri", "response", "realm", "nc"};
    for (const char *key : keys) {
        std::string_view value;
        if (digest_param(all, key, &value) == 0 &&
            (value.data() < all.data() || value.data() + value.size() > all.data() + all.size()))
            abort(); // a value always lies inside the header
    }
    HttpDigestCredentials credentials;
    if (http_digest_parse(all, &credentials) == 0 &&
        (credentials.username.empty() || credentials.username.size() > all.size() ||
         credentials.nonce.size() > all.size()))
        abort();
    if (http_origin_matches(a, b) != http_origin_matches(a, b))
        abort();
    // Header values reach the origin check as C strings: cut at a NUL.
    std::string sa(a.substr(0, a.find('\0'))), sb(b.substr(0, b.find('\0')));
    int from = http_request_origin_state(nullptr, nullptr, sa.c_str(), sb.c_str());
    if (from < -1 || from > 1 ||
        http_request_origin_state(sa.c_str(), nullptr, nullptr, sb.c_str()) !=
            (http_origin_matches(sa, sb) ? 1 : -1))
        abort();
    if (http_local_target(all) &&
        (all.find("//") == 0 || all.find('\\') != std::string_view::npos ||
         all.find('\n') != std::string_view::npos))
        abort(); // a target that may leave the host is never local
    std::string_view name = http_host_name(all);
    if (!name.empty() && (name.data() < all.data() || name.data() + name.size() > all.data() + all.size() ||
                          name.find_first_of("/@\\ ") != std::string_view::npos))
        abort(); // a name lies inside the header and holds no separator
    const std::string_view names[] = {b};
    if (http_host_is_device(a, names, 1) && !http_equal_nocase(http_host_name(a), b))
        abort(); // a Host names the device only by one of its names
    if (http_referer_stays_home(a, b)) {
        size_t scheme = a.find("://");
        bool home = http_local_target(a) ||
                    (scheme != std::string_view::npos &&
                     http_origin_matches(a.substr(0, a.find_first_of("/?#", scheme + 3)), b));
        if (!home || a.find('\n') != std::string_view::npos || a.find('\\') != std::string_view::npos)
            abort(); // a Referer kept is local or on the request's own host
    }
    // The input as header lines "name: value": whatever they hold, the
    // framing check answers 0, 400 or 501, with a reason for a refusal.
    std::vector<HttpField> fields;
    for (size_t at = 0; at < all.size() && fields.size() < 64;) {
        size_t end = all.find('\n', at);
        std::string_view line = all.substr(at, end == std::string_view::npos ? all.npos : end - at);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            fields.push_back({line.substr(0, colon), line.substr(colon + 1)});
        at = end == std::string_view::npos ? all.size() : end + 1;
    }
    const char *why = nullptr;
    unsigned framing = http_framing_check(fields, data[0] & 1, &why);
    if ((framing != 0 && framing != 400 && framing != 501) || (framing && (!why || !*why)))
        abort();
    http_path_allowed(all);
    http_header_value_safe(all);
    std::string escaped = html_escape(all);
    if (escaped.find_first_of("<>\"'") != std::string::npos)
        abort();
    if (http_equal_ct(a, b) != (a == b))
        abort();
    return 0;
}
