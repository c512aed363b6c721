// Cookie sessions and the log-in, log-out and user-creation handlers.
//
// Ten session slots tie a client address to a random token and a user; a
// slot is never freed, and a session unused for HTTP_SESSION_IDLE_MS is
// logged out.  A new session takes a slot never used, else one logged out or
// unused that long, else the same user's oldest session: one user logging
// in again and again (from as many hosts as it likes) never logs another
// out.  Only when every slot holds a live session of another user does it
// take the oldest session of the user holding the most, who then still
// keeps one.  The
// log-in page walks the browser through digest credentials to a cookie; the
// log-out page revokes the request's digest nonce and ends the client's
// session, only for a request from this host's own pages (a link or an image
// on another site must not log anyone out), and sends the browser on to a
// local target only.  Runs in the daemon's thread (see httpd.h).

#include <microhttpd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/access_log.h"
#include "core/log.h"
#include "core/params.h"
#include "web/http_conn.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {
std::mutex session_lock;
HttpSession sessions[HTTP_SESSIONS];
uint64_t uses; // counts every creation and use of a session

bool live(const HttpSession &s, uint64_t now)
{
    return s.token[0] && s.state == 2 && now - s.used_ms <= HTTP_SESSION_IDLE_MS;
}

// The slot a new session of user takes (see the head of this file); -1
// when none may be taken.  Session lock held.
int pick_slot(const char *user, uint64_t now)
{
    int dead = -1, own = -1, crowded = -1, crowded_n = 1;
    for (int i = 0; i < HTTP_SESSIONS; i++) {
        const HttpSession &s = sessions[i];
        if (!s.token[0])
            return i;
        if (!live(s, now)) {
            if (dead < 0 || s.used_order < sessions[dead].used_order)
                dead = i;
            continue;
        }
        if (!std::strcmp(s.user, user) && (own < 0 || s.used_order < sessions[own].used_order))
            own = i;
        int n = 0;
        for (const HttpSession &t : sessions)
            n += live(t, now) && !std::strcmp(t.user, s.user);
        if (n > crowded_n || (n == crowded_n && crowded >= 0 && s.used_order < sessions[crowded].used_order)) {
            crowded = i;
            crowded_n = n;
        }
    }
    if (dead >= 0)
        return dead;
    return own >= 0 ? own : crowded;
}

// Where a log-in or log-out page sends the browser next: the Referer when it
// is a page of this host, else the index.
std::string login_target(MHD_Connection *connection)
{
    const char *referer = http_header(connection, MHD_HTTP_HEADER_REFERER);
    const char *host = http_header(connection, MHD_HTTP_HEADER_HOST);
    if (referer && http_referer_stays_home(referer, host ? host : ""))
        return referer;
    return "/index.htm";
}

void log_access(uint32_t event, const std::string &user, uint32_t argument)
{
    if (access_log_add(event, user.empty() ? nullptr : user.c_str(), argument) != 0)
        log_printf("%s: log write failed\n", user.c_str());
}
} // namespace

const HttpSession *http_session_slot(int slot)
{
    return slot >= 0 && slot < HTTP_SESSIONS ? &sessions[slot] : nullptr;
}

int http_sessions_in_use(void)
{
    std::lock_guard<std::mutex> g(session_lock);
    int n = 0;
    for (const HttpSession &s : sessions)
        n += s.token[0] != 0;
    return n;
}

void http_sessions_reset(void)
{
    std::lock_guard<std::mutex> g(session_lock);
    std::memset(sessions, 0, sizeof sessions);
}

int session_create(MHD_Connection *connection, const char *user)
{
    uint8_t random[8];
    if (http_random_bytes(random, sizeof random) != 0)
        return -1;
    const char *name = user ? user : "";
    uint64_t now = http_now_ms();
    std::lock_guard<std::mutex> g(session_lock);
    int slot = pick_slot(name, now);
    if (slot < 0) {
        log_printf("no session for %s: every slot holds another user's\n", name);
        return -1;
    }
    HttpSession &s = sessions[slot];
    s.address = http_client_address(connection);
    for (int i = 0; i < 8; i++)
        std::snprintf(s.token + 2 * i, 3, "%02x", random[i]);
    std::snprintf(s.user, sizeof s.user, "%s", name);
    s.state = 2;
    s.used_ms = now;
    s.used_order = ++uses;
    return slot;
}

int session_find_by_cookie(MHD_Connection *connection)
{
    const char *cookie = http_header(connection, MHD_HTTP_HEADER_COOKIE);
    std::string_view token;
    if (!cookie || http_cookie_token(cookie, &token) != 0)
        return -1;
    uint32_t address = http_client_address(connection);
    std::lock_guard<std::mutex> g(session_lock);
    for (int i = 0; i < HTTP_SESSIONS; i++)
        if (sessions[i].token[0] && sessions[i].address == address &&
            http_equal_ct(sessions[i].token, token))
            return i;
    return -2;
}

bool session_logged_in(int slot, std::string *user)
{
    if (slot < 0 || slot >= HTTP_SESSIONS)
        return false;
    std::lock_guard<std::mutex> g(session_lock);
    HttpSession &s = sessions[slot];
    if (s.state != 2)
        return false;
    uint64_t now = http_now_ms();
    if (now - s.used_ms > HTTP_SESSION_IDLE_MS) {
        s.state = 0;
        log_printf("session of %s ended after %u minutes unused\n", s.user,
                   HTTP_SESSION_IDLE_MS / 60000);
        return false;
    }
    s.used_ms = now;
    s.used_order = ++uses;
    if (user)
        *user = s.user;
    return true;
}

int login_set_cookie(MHD_Connection *connection, int slot, const char *redirect)
{
    const HttpSession *s = http_session_slot(slot);
    if (!s)
        return http_queue_status(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "<html><body>No session is free for this log-in; try again "
                                 "later.</body></html>");
    std::string body = "<html><head>\n<meta http-equiv=\"refresh\" content=\"0;url=";
    html_escape_append(body, redirect && *redirect ? redirect : "/index.htm");
    body += "\"><title>Logging in</title></head>\n<body>Logging in</body>\n</html>\n";
    MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    http_add_no_cache(response);
    // Scripts never need the token, and no other site may make the browser
    // send it.
    std::string cookie = std::string("Token=") + s->token + "; HttpOnly; SameSite=Strict";
    http_add_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
    return http_queue_and_release(connection, MHD_HTTP_OK, response);
}

int get_login_func(HttpRequest *request)
{
    MHD_Connection *c = request->connection;
    const char *a = http_query(c, "a");
    const char *referer = http_header(c, MHD_HTTP_HEADER_REFERER);
    std::string target = login_target(c);
    const std::string &user = request->username;

    if (!a) {
        if (user.empty()) {
            // Coming from the log-out (or this page) the browser would ask
            // for the credentials it just gave up; a person who typed the
            // address or followed a link gets the prompt.
            if (referer && (http_ends_with_nocase(referer, "logout.htm") ||
                            http_ends_with_nocase(referer, "login.htm")))
                return queue_redirect(c, "/index.htm");
            // A browser that logged out still offers the revoked nonce; take
            // it out so that the credentials it asks for next are accepted.
            // Another site's link must not undo a log-out.
            if (http_request_origin(c) == 1)
                revoked_nonce_remove(revoked_nonce_lookup(c, 0));
            return queue_auth_fail_response(c, 0);
        }
        log_access(ACCESS_EVENT_LOGIN, user, 6);
        int slot = session_find_by_cookie(c);
        if (slot == -2)
            return login_set_cookie(c, session_create(c, user.c_str()), target.c_str());
        if (slot == -1)
            return queue_redirect(c, "/login.htm?a=verify");
        std::unique_lock<std::mutex> g(session_lock);
        HttpSession &s = sessions[slot];
        if (s.state == 0) {
            s.state = 1;
            g.unlock();
            return queue_auth_fail_response(c, 0);
        }
        s.state = 2;
        s.used_ms = http_now_ms();
        s.used_order = ++uses;
        std::snprintf(s.user, sizeof s.user, "%s", user.c_str());
        g.unlock();
        return queue_redirect(c, target.c_str());
    }
    if (!std::strcmp(a, "verify"))
        return queue_redirect(c, user.empty() ? "/login.htm?a=cookie" : target.c_str());
    if (!std::strcmp(a, "cookie")) {
        if (user.empty())
            return queue_auth_fail_response(c, 0);
        return login_set_cookie(c, session_create(c, user.c_str()), target.c_str());
    }
    return queue_redirect(c, target.c_str());
}

int logout_answer(MHD_Connection *connection, const std::string &user, int auth,
                  const char *redirect)
{
    std::string target = login_target(connection);
    if (redirect && *redirect) {
        if (http_local_target(redirect))
            target = redirect;
        else
            log_printf("%s: redirect off this host ignored\n", __func__);
    }
    log_access(ACCESS_EVENT_LOGIN, user, 7);
    // Only a nonce that proved the user is revoked: nobody can push the
    // revocations of others out of the list with made-up nonces.
    if (auth == HTTP_AUTH_DIGEST)
        revoked_nonce_lookup(connection, 1);
    int slot = session_find_by_cookie(connection);
    if (slot >= 0) {
        std::lock_guard<std::mutex> g(session_lock);
        sessions[slot].state = sessions[slot].state == 2 ? 0 : 1;
    }
    return queue_redirect(connection, target.c_str());
}

int get_logout_func(HttpRequest *request)
{
    MHD_Connection *c = request->connection;
    const char *redirect = http_query(c, "redirect");
    if (http_request_origin(c) != 1)
        return http_queue_confirm(c, "/logout.htm", "Log out", redirect);
    return logout_answer(c, request->username, request->auth, redirect);
}

int post_create_user_func(PostContext *context, const UrlEntry *row, const char *data,
                          size_t size)
{
    if (context->level != PERM_ADMIN) {
        post_refuse(context, MHD_HTTP_UNAUTHORIZED, "Only an administrator may create users");
        return 1;
    }
    if (context->create_user_slot < 0) {
        char name[64];
        for (int i = 0; i < 10 && context->create_user_slot < 0; i++) {
            char key[32];
            std::snprintf(key, sizeof key, "User[%d].Name", i);
            name[0] = 1;
            if (param_get(key, name, sizeof name) >= 0 && !name[0])
                context->create_user_slot = i;
        }
        if (context->create_user_slot < 0) {
            post_refuse(context, MHD_HTTP_BAD_REQUEST, "No free user slot");
            return 1;
        }
        log_access(ACCESS_EVENT_USER_ADMIN, context->username, 5);
    }
    const char *field = !std::strcmp(row->name, "create_user_name")   ? "Name"
                        : !std::strcmp(row->name, "create_user_perm") ? "Permission"
                                                                      : "Password";
    char key[40];
    std::snprintf(key, sizeof key, "User[%d].%s", context->create_user_slot, field);
    post_set_setting(context, key, data, size);
    return 0;
}
