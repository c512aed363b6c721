// Feeds arbitrary bytes to the parsers of a conditional request's headers:
// an HTTP-date (If-Modified-Since) in its three forms, and an If-None-Match
// list against an entity tag taken from the same bytes.  A date that parses
// is written back and must parse to the same time; the first byte chooses
// where the tag ends and the list begins.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view all((const char *)data + 1, size - 1);
    time_t t;
    if (http_parse_date(all, &t) == 0) {
        char text[32];
        http_format_date(t, text);
        time_t again;
        if (t >= 0 && t < 253402300800 && (http_parse_date(text, &again) != 0 || again != t))
            abort(); // years 1970..9999 come back as they went
    }
    size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
    std::string_view tag = all.substr(0, cut), list = all.substr(cut);
    bool listed = http_etag_listed(list, tag);
    if (list.size() > HTTP_VALIDATOR_MAX && listed)
        abort();
    std::string header(list);
    http_not_modified(header.c_str(), nullptr, tag, 0, 0);
    http_not_modified(nullptr, header.c_str(), tag, t, t);
    return 0;
}
