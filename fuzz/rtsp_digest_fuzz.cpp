// Fuzzes the Digest Authorization header parser and, for headers it
// accepts, the response computation; then the nonce check and the uri
// comparison with the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "live/DigestAuthentication.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view header((const char *)data, size);
    LiveDigestParams p;
    if (live_parse_digest_authorization(header, &p) == 0) {
        std::string r = live_digest_response(p.username, p.realm, "pw", false, p.nonce, "DESCRIBE", p.uri);
        if (r.size() != 32)
            __builtin_trap();
    }
    // Whatever a client sends as a nonce or a uri is refused or matched
    // without reading past it.
    static LiveNonceStore store;
    if (store.check(header, 0, 0x0100007f))
        __builtin_trap();
    size_t half = size / 2;
    live_digest_uri_matches(header.substr(0, half), header.substr(half));
    return 0;
}
