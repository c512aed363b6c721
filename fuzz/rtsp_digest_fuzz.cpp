// Fuzzes the Digest Authorization header parser and, for headers it
// accepts, the response computation.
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
    LiveNonceStore store;
    store.check(std::string(header), 0);
    return 0;
}
