// Digest authentication of the RTSP server: the user database, responses
// without qop, the uri check, and the nonce store over the shared digest
// code.
#include "live/DigestAuthentication.hh"

#include "live/RTSPCommon.hh"

static const char kDefaultRealm[] = "Streaming Media";

UserAuthenticationDatabase::UserAuthenticationDatabase(char const *realm, Boolean passwordsAreMD5)
    : fRealm(realm ? realm : kDefaultRealm), fPasswordsAreMD5(passwordsAreMD5)
{
}

UserAuthenticationDatabase::~UserAuthenticationDatabase() {}

void UserAuthenticationDatabase::addUserRecord(char const *username, char const *password)
{
    if (username == NULL)
        return;
    // A NULL password is stored as the empty string, and adding a username that is already there
    // replaces its password.
    fTable[username] = password ? password : "";
}

void UserAuthenticationDatabase::removeUserRecord(char const *username)
{
    if (username)
        fTable.erase(username);
}

char const *UserAuthenticationDatabase::lookupPassword(char const *username)
{
    if (username == NULL)
        return NULL;
    auto it = fTable.find(username);
    // The pointer points into the map's own string, so it stays valid only until that user's
    // record is removed or replaced.
    return it == fTable.end() ? NULL : it->second.c_str();
}

std::string live_digest_response(std::string_view username, std::string_view realm, std::string_view password,
                                 bool passwordIsMD5, std::string_view nonce, std::string_view method,
                                 std::string_view uri)
{
    // With MD5 passwords the stored value already is HA1 and is used as it stands; otherwise HA1
    // is computed from username, realm and password.
    std::string ha1 = passwordIsMD5 ? std::string(password) : digest_ha1(username, realm, password);
    return digest_response(ha1, nonce, "", "", "", method, uri);
}

bool live_digest_uri_matches(std::string_view digestUri, std::string_view requestUrl)
{
    if (digestUri == requestUrl)
        return true;
    std::string a, b;
    // Different text still matches when both parse as RTSP URLs (a result of 0) and give the same
    // path; if either fails to parse, there is no match.
    return live_rtsp_url_path(digestUri, &a) == 0 && live_rtsp_url_path(requestUrl, &b) == 0 && a == b;
}

LiveNonceStore::LiveNonceStore()
{
    // Without randomness a nonce could be forged; the store then issues
    // nothing usable.
    digest_nonce_key_init(&fKey);
}

LiveNonceStore::~LiveNonceStore() { digest_nonce_key_clear(&fKey); }

std::string LiveNonceStore::issue(int64_t nowUs, uint32_t address)
{
    // Nonces carry milliseconds, and a negative clock is clamped to 0; for example, nowUs 1234567
    // is issued as 1234.
    return digest_nonce_issue(fKey, (uint64_t)(nowUs < 0 ? 0 : nowUs / 1000), address);
}

bool LiveNonceStore::check(std::string_view nonce, int64_t nowUs, uint32_t address) const
{
    uint64_t issuedMs;
    if (digest_nonce_check(fKey, nonce, address, &issuedMs) != 0)
        return false;
    // Age is in milliseconds and is scaled back to µs for the test: with the default lifetime of
    // 300000000 µs, a nonce 300000 ms old passes and one 300001 ms old fails; a negative age
    // (issued later than now) fails too.
    int64_t age = nowUs / 1000 - (int64_t)issuedMs;
    return age >= 0 && age * 1000 <= fLifetimeUs;
}
