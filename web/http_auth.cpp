// Who a web request is: a session cookie, HTTP digest (preferred) or HTTP
// basic credentials against the ten users of the settings, else the guest.
// Also the 401 answer with the digest challenge and the list of digest
// nonces revoked by a log-out.
//
// Every checked password counts for the log-in throttle (core/
// login_throttle.h): failures are logged with the client's address and slow
// that address and the account down; while either is held back an attempt
// is refused without looking at its credentials, so guessing costs the
// daemon's thread nothing and never makes it wait.
//
// Owns the revoked-nonce ring.  Called by the access handler for every
// request and by the log-in pages (http_session.cpp).  Everything runs in the
// daemon's thread; the mutex only guards against a test or a rebuilt daemon
// touching the ring from another thread.

#include <arpa/inet.h>
#include <microhttpd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/digest.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "core/users.h"
#include "web/http_conn.h"
#include "web/http_digest.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {
std::mutex revoked_lock;
std::string revoked[HTTP_REVOKED_NONCES]; // whole nonces, however long
int revoked_index;

// The nonce of the request's digest header, or "".
std::string request_nonce(MHD_Connection *connection)
{
    const char *header = http_header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    std::string_view nonce;
    if (!header || digest_param(header, "nonce", &nonce) != 0)
        return {};
    return std::string(nonce);
}
} // namespace

int revoked_nonce_lookup(MHD_Connection *connection, int add)
{
    std::string nonce = request_nonce(connection);
    if (nonce.empty())
        return -1;
    std::lock_guard<std::mutex> g(revoked_lock);
    for (int i = 0; i < HTTP_REVOKED_NONCES; i++)
        if (revoked[i] == nonce)
            return i;
    if (!add)
        return -1;
    int slot = revoked_index;
    revoked[slot] = nonce;
    revoked_index = (revoked_index + 1) % HTTP_REVOKED_NONCES;
    return slot;
}

void revoked_nonce_remove(int slot)
{
    if (slot < 0 || slot >= HTTP_REVOKED_NONCES)
        return;
    std::lock_guard<std::mutex> g(revoked_lock);
    for (int i = slot; i < HTTP_REVOKED_NONCES - 1; i++)
        revoked[i] = std::move(revoked[i + 1]);
    revoked[HTTP_REVOKED_NONCES - 1].clear();
    // Moving back from slot 0 lands on the last slot, never before the ring.
    revoked_index = (revoked_index + HTTP_REVOKED_NONCES - 1) % HTTP_REVOKED_NONCES;
}

const std::string &http_revoked_nonce(int slot)
{
    static const std::string none;
    return slot >= 0 && slot < HTTP_REVOKED_NONCES ? revoked[slot] : none;
}

int http_revoked_write_index(void) { return revoked_index; }

namespace {

std::string peer_text(MHD_Connection *connection)
{
    uint32_t address = http_client_address(connection);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Checks a password through check() unless the throttle holds the address
// or the account back; the result counts for the throttle.  1 verified, 0
// failed or refused, -1 stale digest nonce (not a guess: not counted).
template <typename Check>
int throttled_check(MHD_Connection *connection, const std::string &user, Check check)
{
    std::string address = peer_text(connection);
    uint64_t now = http_now_ms();
    if (login_throttle_check(address.c_str(), user.c_str(), now) != 0)
        return 0;
    int result = check();
    if (result == 1)
        login_throttle_succeeded(address.c_str(), user.c_str(), now);
    else if (result == 0)
        login_throttle_failed("HTTP", address.c_str(), user.c_str(), now);
    return result;
}

} // namespace

std::string http_authenticate(MHD_Connection *connection, int *status, int *how)
{
    if (how)
        *how = HTTP_AUTH_NONE;
    const char *authorization = http_header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!authorization) {
        int slot = session_find_by_cookie(connection);
        std::string user;
        if (session_logged_in(slot, &user)) {
            if (status)
                *status = 1;
            if (how)
                *how = HTTP_AUTH_COOKIE;
            return user;
        }
        return {};
    }

    HttpDigestCredentials digest;
    if (http_digest_parse(authorization, &digest) == 0) {
        const char *password = get_user_password(digest.username.c_str());
        if (!password)
            return {};
        if (revoked_nonce_lookup(connection, 0) >= 0) {
            if (status)
                *status = 0;
            return {};
        }
        int result = throttled_check(connection, digest.username, [&] {
            return http_digest_verify(digest, password, http_request_method(connection),
                                      http_request_target(connection));
        });
        if (status)
            *status = result;
        else if (result != 1)
            return {};
        if (how && result == 1)
            *how = HTTP_AUTH_DIGEST;
        return digest.username;
    }

    char *password = nullptr;
    char *basic_user = MHD_basic_auth_get_username_password(connection, &password);
    if (basic_user) {
        std::string user = basic_user;
        std::string given = password ? password : "";
        MHD_free(basic_user);
        if (password)
            MHD_free(password);
        int result = throttled_check(connection, user, [&] {
            const char *stored = get_user_password(user.c_str());
            return stored && http_equal_ct(stored, given) ? 1 : 0;
        });
        if (status)
            *status = result;
        else if (result != 1)
            return {};
        if (how && result == 1)
            *how = HTTP_AUTH_BASIC;
        return user;
    }
    if (password)
        MHD_free(password);
    return {};
}

int http_request_level(const std::string &user, int status)
{
    if (user.empty())
        return get_user_permission(nullptr);
    if (status != 1)
        return -1;
    return get_user_permission(user.c_str());
}

int queue_auth_fail_response(MHD_Connection *connection, int status)
{
    const char *referer = http_header(connection, MHD_HTTP_HEADER_REFERER);
    std::string body = "<html><head>\n<meta http-equiv=\"refresh\" content=\"0;url=";
    html_escape_append(body, referer ? referer : "/index.htm");
    body += "\"><title>Access denied</title></head>\n<body>Access denied</body>\n</html>\n";
    MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    http_add_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                    http_digest_challenge(status == -1).c_str());
    return http_queue_and_release(connection, MHD_HTTP_UNAUTHORIZED, response);
}

void http_auth_reset(void)
{
    {
        std::lock_guard<std::mutex> g(revoked_lock);
        for (auto &n : revoked)
            n.clear();
        revoked_index = 0;
    }
    http_digest_reset();
    login_throttle_reset();
    http_sessions_reset();
}
