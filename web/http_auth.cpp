// Who a web request is: a session cookie, HTTP digest (preferred) or HTTP
// basic credentials against the ten users of the settings, else the guest.
// Also the 401 answer with the digest challenge and the list of digest
// nonces revoked by a log-out.
//
// Owns the revoked-nonce ring.  Called by the access handler for every
// request and by the log-in pages (http_session.cpp).  Everything runs in the
// daemon's thread; the mutex only guards against a test or a rebuilt daemon
// touching the ring from another thread.

#include <microhttpd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/params.h"
#include "core/users.h"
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
    if (!header || http_digest_param(header, "nonce", &nonce) != 0)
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

std::string http_authenticate(MHD_Connection *connection, int *status)
{
    const char *authorization = http_header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!authorization) {
        int slot = session_find_by_cookie(connection);
        const HttpSession *s = http_session_slot(slot);
        if (s && s->state == 2) {
            if (status)
                *status = 1;
            return s->user;
        }
        return {};
    }

    char *digest_user = MHD_digest_auth_get_username(connection);
    if (digest_user) {
        std::string user = digest_user;
        MHD_free(digest_user);
        const char *password = get_user_password(user.c_str());
        if (password) {
            if (revoked_nonce_lookup(connection, 0) >= 0) {
                if (status)
                    *status = 0;
                return {};
            }
            int r = MHD_digest_auth_check2(connection, HTTP_REALM, user.c_str(), password,
                                           HTTP_NONCE_TIMEOUT, MHD_DIGEST_ALG_MD5);
            int result = r == MHD_YES ? 1 : r == MHD_INVALID_NONCE ? -1 : 0;
            if (status)
                *status = result;
            else if (result != 1)
                return {};
            return user;
        }
        return {};
    }

    char *password = nullptr;
    char *basic_user = MHD_basic_auth_get_username_password(connection, &password);
    if (basic_user) {
        std::string user = basic_user;
        const char *stored = get_user_password(user.c_str());
        bool ok = stored && http_equal_ct(stored, password ? password : "");
        MHD_free(basic_user);
        if (password)
            MHD_free(password);
        if (status)
            *status = ok ? 1 : 0;
        else if (!ok)
            return {};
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
    int r = MHD_queue_auth_fail_response2(connection, HTTP_REALM, HTTP_OPAQUE, response,
                                          status == -1 ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    MHD_destroy_response(response);
    return r;
}

void http_auth_reset(void)
{
    {
        std::lock_guard<std::mutex> g(revoked_lock);
        for (auto &n : revoked)
            n.clear();
        revoked_index = 0;
    }
    http_sessions_reset();
}
