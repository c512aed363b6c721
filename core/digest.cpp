// Digest authentication shared by the web and RTSP servers (see digest.h):
// the header parser, MD5 responses (libavutil's MD5), nonces signed under a
// key from getrandom, and libavutil's HMAC-SHA256 behind them.

#include "core/digest.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/hmac.h>
#include <libavutil/md5.h>
}

namespace {

// The 12 time digits and 8 salt digits make the 20-digit stamp that is signed; the first 16 HMAC
// bytes add 32 digits, so a nonce is 20 + 32 = 52 characters, the value DIGEST_NONCE_LENGTH must
// hold.
constexpr size_t kTimeDigits = 12;
constexpr size_t kSaltDigits = 8;
constexpr size_t kStampDigits = kTimeDigits + kSaltDigits;
constexpr size_t kMacBytes = 16;

const char kHex[] = "0123456789abcdef";

char lower(char c) { return (char)std::tolower((unsigned char)c); }

bool equal_nocase(std::string_view a, std::string_view b)
{
    // Views of different lengths compare unequal, so "Dig" never matches "Digest".
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A character of a parameter's name (an HTTP token).
bool is_name_char(char c)
{
    // The '\0' test matters because strchr finds the string's own terminator, which would make a
    // NUL byte count as a token character.
    return std::isalnum((unsigned char)c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

void skip_blanks(std::string_view s, size_t *i)
{
    while (*i < s.size() && is_blank(s[*i]))
        (*i)++;
}

void put_hex(std::string &out, uint64_t v, size_t digits)
{
    // Digits are emitted from the most significant down, and anything above the requested count is
    // dropped: put_hex(out, 0x1234, 2) appends "34".
    for (size_t i = digits; i-- > 0;)
        out += kHex[(v >> (4 * i)) & 15];
}

// A nonce is only ever written in lowercase digits, so one in uppercase is
// not ours; a client's nonce count may be in either case.
bool get_hex(std::string_view s, bool any_case, uint64_t *v)
{
    // An empty view yields 0 and true; callers bound the length (at most 8 digits, or exactly 12
    // or 8) so no digit is shifted out of the 64 bits.
    uint64_t r = 0;
    for (char c : s) {
        char l = any_case ? lower(c) : c;
        int d = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (d < 0)
            return false;
        r = r << 4 | (uint64_t)d;
    }
    *v = r;
    return true;
}

// Reads of up to 256 bytes are never cut short: all or nothing.
int random_bytes(void *buffer, size_t length)
{
    // A short read counts as failure and is not retried, so a caller never works with a partly
    // filled buffer.
    return getrandom(buffer, length, 0) == (ssize_t)length ? 0 : -1;
}

// The MAC of a nonce's time and salt digits and the binding, in hex; ""
// when it cannot be computed.
std::string stamp_mac(const DigestNonceKey &key, std::string_view stamp, uint32_t binding)
{
    // Checking the size here lets digest_nonce_check pass any 20-character slice without
    // validating it first.
    if (stamp.size() != kStampDigits)
        return {};
    uint8_t mac[DIGEST_SHA256_SIZE];
    // The binding is signed as its four bytes in memory order, so issue and check must run on the
    // same host to agree.
    if (hmac_sha256(key.key, {DigestPiece((const uint8_t *)stamp.data(), stamp.size()),
                              DigestPiece((const uint8_t *)&binding, sizeof binding)},
                    mac) != 0)
        return {};
    std::string out;
    // Only the first 16 of the 32 HMAC bytes are kept, giving the 32 hex digits at the nonce's
    // end.
    for (size_t i = 0; i < kMacBytes; i++)
        put_hex(out, mac[i], 2);
    return out;
}

// Lets unique_ptr free the libavutil context on every return path of hmac_sha256.
struct HmacDeleter {
    void operator()(AVHMAC *h) const { av_hmac_free(h); }
};

} // namespace

int digest_params_split(std::string_view header, std::span<DigestParam> out)
{
    static constexpr std::string_view scheme = "Digest";
    // The length cap comes before any scanning, so the work per header stays bounded.
    if (header.size() > DIGEST_HEADER_MAX)
        return -1;
    size_t i = 0;
    skip_blanks(header, &i);
    // At least one character must follow the scheme, and it must be a blank: "Digest" (6 of 6
    // characters) and "Digestx" both fail; the size test also keeps header[i + 6] in range.
    if (header.size() - i <= scheme.size() || !equal_nocase(header.substr(i, scheme.size()), scheme) ||
        !is_blank(header[i + scheme.size()]))
        return -1;
    i += scheme.size();
    size_t count = 0;
    for (;;) {
        // Commas and blanks are skipped together, so "a=1,, b=2" yields two parameters.
        while (i < header.size() && (is_blank(header[i]) || header[i] == ','))
            i++;
        if (i >= header.size())
            break;
        size_t name_start = i;
        while (i < header.size() && is_name_char(header[i]))
            i++;
        std::string_view name = header.substr(name_start, i - name_start);
        skip_blanks(header, &i);
        // A name is empty when the first character is not a token character, as in "=x".
        if (name.empty() || i >= header.size() || header[i] != '=')
            return -1;
        i++;
        skip_blanks(header, &i);
        DigestParam p{name, {}, false};
        if (i < header.size() && header[i] == '"') {
            size_t start = ++i;
            while (i < header.size() && header[i] != '"')
                i += header[i] == '\\' ? 2 : 1; // the escaped character is part of the value
            if (i >= header.size())
                return -1; // unterminated, or the escape took the closing quote
            p.value = header.substr(start, i - start);
            p.quoted = true;
            // Steps over the closing quote.
            i++;
        } else {
            size_t start = i;
            // An unquoted value stops at a comma or blank and may be empty, as in "nc=,".
            while (i < header.size() && header[i] != ',' && !is_blank(header[i]))
                i++;
            p.value = header.substr(start, i - start);
        }
        skip_blanks(header, &i);
        // Anything but a comma after a value is malformed: "nc=1 2" fails here.
        if (i < header.size() && header[i] != ',')
            return -1;
        // Running out of room fails the whole header instead of silently dropping the remaining
        // parameters.
        if (count == out.size())
            return -1;
        // The quadratic duplicate search stays small because count never exceeds out.size(), at
        // most DIGEST_PARAMS_MAX here.
        for (size_t k = 0; k < count; k++)
            if (equal_nocase(out[k].name, name))
                return -1;
        out[count++] = p;
    }
    return (int)count;
}

int digest_param(std::string_view header, std::string_view key, std::string_view *value)
{
    DigestParam params[DIGEST_PARAMS_MAX];
    // On a failed split n is -1, the loop never runs and the key counts as absent.
    int n = digest_params_split(header, params);
    for (int k = 0; k < n; k++) {
        if (equal_nocase(params[k].name, key)) {
            if (value)
                *value = params[k].value;
            return 0;
        }
    }
    return -1;
}

std::string digest_unescape(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        // The character after a backslash is taken literally: a\"b becomes a"b and a\\b becomes
        // a\b; a lone final backslash is kept.
        if (raw[i] == '\\' && i + 1 < raw.size())
            i++;
        out += raw[i];
    }
    return out;
}

int digest_credentials_parse(std::string_view header, size_t value_max, DigestCredentials *out)
{
    // Each field names its DigestCredentials member through a pointer to member, so one loop fills
    // them all in table order.
    struct Field {
        const char *name;
        std::string DigestCredentials::*member;
        bool required;
    } static const fields[] = {
        {"username", &DigestCredentials::username, true},
        {"realm", &DigestCredentials::realm, true},
        {"nonce", &DigestCredentials::nonce, true},
        {"uri", &DigestCredentials::uri, true},
        {"response", &DigestCredentials::response, true},
        {"qop", &DigestCredentials::qop, false},
        {"nc", &DigestCredentials::nc, false},
        {"cnonce", &DigestCredentials::cnonce, false},
        {"algorithm", &DigestCredentials::algorithm, false},
    };
    DigestParam params[DIGEST_PARAMS_MAX];
    int n = digest_params_split(header, params);
    if (n < 0)
        return -1;
    DigestCredentials c;
    for (const Field &f : fields) {
        const DigestParam *found = nullptr;
        for (int k = 0; k < n && !found; k++)
            if (equal_nocase(params[k].name, f.name))
                found = &params[k];
        if (!found) {
            if (f.required)
                return -1;
            continue;
        }
        // The length limit is checked after unescaping, on the value the servers will actually
        // compare.
        std::string value = found->quoted ? digest_unescape(found->value) : std::string(found->value);
        if (value.size() > value_max)
            return -1;
        // Values collect in the local c, so *out stays as it was when any field fails.
        c.*f.member = std::move(value);
    }
    if (out)
        *out = std::move(c);
    return 0;
}

int digest_nc_parse(std::string_view nc, uint32_t *count)
{
    uint64_t v;
    // At most eight hex digits fit in 32 bits, so the cast below loses nothing.
    if (nc.empty() || nc.size() > 8 || !get_hex(nc, true, &v))
        return -1;
    *count = (uint32_t)v;
    return 0;
}

std::string digest_md5_hex(std::string_view data)
{
    uint8_t digest[16];
    av_md5_sum(digest, (const uint8_t *)data.data(), data.size());
    std::string out;
    out.reserve(32);
    for (uint8_t b : digest)
        put_hex(out, b, 2);
    return out;
}

std::string digest_ha1(std::string_view username, std::string_view realm, std::string_view password)
{
    std::string text;
    text.reserve(username.size() + realm.size() + password.size() + 2);
    text.append(username).append(":").append(realm).append(":").append(password);
    return digest_md5_hex(text);
}

std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop, std::string_view method,
                            std::string_view uri)
{
    std::string ha2 = digest_md5_hex(std::string(method) + ":" + std::string(uri));
    std::string text(ha1);
    text.append(":").append(nonce).append(":");
    // With no qop the nc and cnonce arguments are ignored entirely.
    if (!qop.empty())
        text.append(nc).append(":").append(cnonce).append(":").append(qop).append(":");
    text.append(ha2);
    return digest_md5_hex(text);
}

bool digest_response_equal(std::string_view expected, std::string_view given)
{
    if (expected.size() != given.size())
        return false;
    unsigned char diff = 0;
    // Every byte is folded in without an early exit, so the time depends only on the length;
    // lower() makes "AB" match "ab".
    for (size_t i = 0; i < expected.size(); i++)
        diff |= (unsigned char)(lower(expected[i]) ^ lower(given[i]));
    return diff == 0;
}

int digest_nonce_key_init(DigestNonceKey *key)
{
    // The key is ready only when all 32 bytes came from getrandom.
    key->ready = random_bytes(key->key, sizeof key->key) == 0;
    return key->ready ? 0 : -1;
}

void digest_nonce_key_clear(DigestNonceKey *key)
{
    std::memset(key->key, 0, sizeof key->key);
    key->ready = false;
}

std::string digest_nonce_issue(const DigestNonceKey &key, uint64_t now_ms, uint32_t binding)
{
    uint32_t salt;
    if (!key.ready || random_bytes(&salt, sizeof salt) != 0)
        return {};
    std::string nonce;
    put_hex(nonce, now_ms, kTimeDigits);
    put_hex(nonce, salt, kSaltDigits);
    std::string mac = stamp_mac(key, nonce, binding);
    if (mac.empty())
        return {};
    return nonce + mac;
}

int digest_nonce_check(const DigestNonceKey &key, std::string_view nonce, uint32_t binding,
                       uint64_t *issued_ms)
{
    uint64_t issued, salt;
    // Uppercase digits fail here because nonces are issued in lowercase; the salt is parsed only
    // to reject non-hex text.
    if (!key.ready || nonce.size() != DIGEST_NONCE_LENGTH ||
        !get_hex(nonce.substr(0, kTimeDigits), false, &issued) ||
        !get_hex(nonce.substr(kTimeDigits, kSaltDigits), false, &salt))
        return -1;
    std::string mac = stamp_mac(key, nonce.substr(0, kStampDigits), binding);
    // An empty MAC means the HMAC could not be computed, and the nonce is then refused.
    if (mac.size() != 2 * kMacBytes)
        return -1;
    // Both sides are lowercase hex, so a plain byte comparison without early exit suffices.
    unsigned char diff = 0;
    for (size_t i = 0; i < mac.size(); i++)
        diff |= (unsigned char)(mac[i] ^ nonce[kStampDigits + i]);
    if (diff != 0)
        return -1;
    if (issued_ms)
        *issued_ms = issued;
    return 0;
}

int hmac_sha256(DigestPiece key, std::initializer_list<DigestPiece> pieces, uint8_t out[DIGEST_SHA256_SIZE])
{
    std::unique_ptr<AVHMAC, HmacDeleter> h(av_hmac_alloc(AV_HMAC_SHA256));
    // av_hmac_init takes an unsigned length, so a key too long for it is refused instead of
    // truncated.
    if (!h || key.size() > UINT32_MAX)
        return -1;
    av_hmac_init(h.get(), key.data(), (unsigned)key.size());
    for (DigestPiece piece : pieces) {
        // libavutil counts in unsigned int: larger pieces go in parts.
        while (!piece.empty()) {
            // Chunks of 2^30 bytes always fit the unsigned length that av_hmac_update takes.
            size_t n = std::min<size_t>(piece.size(), 1u << 30);
            av_hmac_update(h.get(), piece.data(), (unsigned)n);
            piece = piece.subspan(n);
        }
    }
    // av_hmac_final returns the number of bytes written, 32 for SHA-256.
    return av_hmac_final(h.get(), out, DIGEST_SHA256_SIZE) == DIGEST_SHA256_SIZE ? 0 : -1;
}
