// Feeds arbitrary bytes to the web server's parsers of request headers: the
// session cookie, every parameter of a digest Authorization header, the
// Origin of a post against a Host, the path check and the HTML escape.  The
// first byte chooses how the rest splits into two header values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
        if (http_digest_param(all, key, &value) == 0 &&
            (value.data() < all.data() || value.data() + value.size() > all.data() + all.size()))
            abort(); // a value always lies inside the header
    }
    if (http_origin_matches(a, b) != http_origin_matches(a, b))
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
