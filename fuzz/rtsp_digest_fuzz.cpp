// Fuzzes the shared Digest Authorization header parser (the split into
// parameters and the credentials the servers read) and, for headers it
// accepts, the RTSP response computation; then the nonce check and the uri
// comparison with the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/digest.h"
#include "live/DigestAuthentication.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view header((const char *)data, size);
    DigestParam params[DIGEST_PARAMS_MAX];
    int n = digest_params_split(header, params);
    if (n > DIGEST_PARAMS_MAX)
        __builtin_trap();
    for (int i = 0; i < n; i++) {
        for (std::string_view v : {params[i].name, params[i].value})
            if (v.data() < header.data() || v.data() + v.size() > header.data() + header.size())
                __builtin_trap(); // every view lies inside the header
        if (params[i].name.empty())
            __builtin_trap();
    }
    DigestCredentials p;
    if (digest_credentials_parse(header, LIVE_DIGEST_VALUE_MAX, &p) == 0) {
        if (n < 5 || p.username.size() > LIVE_DIGEST_VALUE_MAX || p.uri.size() > LIVE_DIGEST_VALUE_MAX)
            __builtin_trap();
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
