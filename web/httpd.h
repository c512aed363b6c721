// The web server: one libmicrohttpd daemon started by the "httpd" thread, its
// URL table and the records every handler works on.
//
// Every request handler runs in the daemon's own polling thread, so the
// handlers, the session table and the revoked-nonce list see one request at a
// time.  httpd.cpp owns the thread loop, http_daemon.cpp the listener, the
// daemon and its thread (http_conn.h), http_router.cpp the access handler,
// url_table.cpp the rows, http_post.cpp the form posts, http_fixed.cpp the
// small GET handlers, http_auth.cpp, http_digest.cpp and http_session.cpp the
// authentication and the log-in pages, template*.cpp the page templates and
// their generators, file_pages.cpp, log_pages.cpp, upload_rows.cpp and
// overlay_upload.cpp the file, log and upload rows, http_stream.cpp and
// http_hls.cpp the rows of live media (http_stream.h).
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct UrlEntry;
struct PostContext;
struct DynBuf;
struct TemplateState;

// How a request proved its user.
enum HttpAuthMethod { HTTP_AUTH_NONE, HTTP_AUTH_COOKIE, HTTP_AUTH_DIGEST, HTTP_AUTH_BASIC };

// One GET (or HEAD) request.
struct HttpRequest {
    MHD_Connection *connection;
    const char *url;
    std::string username;   // empty: no user (guest)
    int level;              // PermissionLevel the request runs at
    const UrlEntry *row;    // NULL when the URL names no row
    std::string location;   // Location of a 303 a handler wants
    int auth;               // HttpAuthMethod of a verified user
    bool head = false;      // a HEAD: the header alone
    void **context = nullptr; // the library's request context
};
// The request context of a connection the media sender took over: when the
// library calls again for it, the answer is over and it closes.
extern char http_answer_taken;

// GET handler: the answer's queue result when it answered, 0 when the
// resource is not found, 401 to send the authentication-failure answer.
typedef int (*url_get_fn)(HttpRequest *request);
// POST handler: receives the body chunks of its own row, or one whole form
// value when a form names its row as a key.  0 goes on, anything else stops.
typedef int (*url_post_fn)(PostContext *context, const UrlEntry *row, const char *data,
                           size_t size);
// Generators of page parts (template.h); the row keeps the pointer as its
// argument.  They append to the buffer; 0, or -1 when they could not.
typedef int (*url_generator_fn)(DynBuf *out, TemplateState *state);

enum UrlArgKind { URL_ARG_NONE, URL_ARG_TEXT, URL_ARG_NUMBER, URL_ARG_GENERATOR };

struct UrlEntry {
    const char *name;       // without the leading '/'
    int arg_kind;           // UrlArgKind
    const char *text;
    int number;
    url_generator_fn generator;
    url_get_fn get;
    url_post_fn post;
    size_t post_max;        // largest body this row takes; 0: HTTP_POST_MAX
    // Lowest PermissionLevel for the row's own GET and POST handlers (and
    // its generator when a page includes it); checked before they run.  A
    // POST of a row with a level is refused to Demo, which changes nothing.
    int level;
};

#define URL_TABLE_ROWS 95
extern UrlEntry url_table[URL_TABLE_ROWS];

// The row whose name equals url with one leading '/' removed, else NULL.
const UrlEntry *find_url_entry(const char *url);
// Replaces a row's argument text; the copy is owned by the row.  0 or -1.
int url_set_argument(const char *name, const char *text);

// Per POST request; created at the first call, freed when the request ends.
struct PostContext {
    MHD_Connection *connection;
    std::string username;
    int level;
    const UrlEntry *row;
    MHD_PostProcessor *processor;
    url_post_fn data_handler;
    void (*close_handler)(PostContext *context);
    void *handler_data;
    // Takes each whole form value of a post processor (post_processor_func)
    // in place of the settings; NULL for the settings forms.  0 goes on.
    int (*value_handler)(PostContext *context, const char *key, const char *value,
                         size_t size);
    // Frees handler_data when the request ends, whether or not the body
    // came whole (close_handler runs only then).
    void (*release_handler)(PostContext *context);
    std::string location;   // set by a "redirect" key
    size_t received;        // body bytes so far
    bool answered;          // a handler queued its own answer
    // The body went past the row's largest: the rest was dropped and the
    // row's close handler answers 413 with its reason.
    bool too_large;
    int status;             // non-zero: answer with this status at the end
    // The form value being assembled (the post processor may split it).
    std::string key;
    std::string value;
    bool value_too_long;
    bool have_key;
    bool stopped;           // a handler stopped the iteration
    int create_user_slot;   // -1 until a create_user_* key picked a slot
    int settings_changed;   // settings set by this post
    int auth;               // HttpAuthMethod of a verified user
    // Writes the post could not make: the status of the first (401, 400 or
    // 404) and one line per refusal, shown in the answer.
    unsigned refused_status;
    std::string refused;
    // The settings of a form, in order, set only when none was refused.
    std::vector<std::pair<std::string, std::string>> pending;
};
// Records a refused write of a form post.
void post_refuse(PostContext *context, unsigned status, const std::string &what);
// Sets one setting for a form post (the level was checked): counts the
// change, or records the refusal (404 unknown, 400 a value it does not
// take).  0 or -1.
int post_set_setting(PostContext *context, const char *name, const char *value, size_t size);

// ---- the daemon (http_daemon.cpp, see http_conn.h)
// Seam for tests and the network start-up: runs the daemon on the host port
// of board port 80 (plus the offset).  0 or -1.
int httpd_start(int port);
void httpd_stop(void);
int httpd_running(void);
// The port the daemon is bound to (tests start it on port 0); 0 when none.
int httpd_port(void);

// ---- the thread (httpd.cpp)
// The network start-up asks for a fresh listener and waits (up to 1 s) until
// the thread has rebuilt it.  Returns 0 when the rebuild was seen.
int httpd_request_rebuild(void);
// A settings change moved the device: the next form post answers 303 to
// "http://<host>/admin_network.htm".
void httpd_set_network_change_host(const char *host);
std::string httpd_take_network_change_host(void);
// Bytes from the system's random source (nonce keys, session tokens).
int http_random_bytes(void *buffer, size_t length);

// ---- the access handler (http_router.cpp)
MHD_Result http_access_handler(void *cls, MHD_Connection *connection, const char *url,
                               const char *method, const char *version,
                               const char *upload_data, size_t *upload_data_size,
                               void **request_context);
void http_request_completed(void *cls, MHD_Connection *connection, void **request_context,
                            MHD_RequestTerminationCode code);
const char *get_mime_type(const char *name);
int serve_html_file(HttpRequest *request);

// ---- responses (http_response.cpp)
int http_add_header(MHD_Response *response, const char *name, const char *value);
void http_add_no_cache(MHD_Response *response);
int http_queue_and_release(MHD_Connection *connection, unsigned status,
                           MHD_Response *response);
int queue_redirect(MHD_Connection *connection, const char *location);
// A text answer: 200, no-cache, content type (text/html when NULL).
int http_queue_text(MHD_Connection *connection, const std::string &text,
                    const char *content_type);
int http_queue_status(MHD_Connection *connection, unsigned status, const char *body);
int http_queue_not_found(MHD_Connection *connection, const char *url);
// 403 with a one-button form that posts to action (with a local redirect),
// for a state-changing GET that did not come from a page of this host.
int http_queue_confirm(MHD_Connection *connection, const char *action, const char *button,
                       const char *redirect);
// Where the request comes from (http_request_origin_state over its headers):
// 1 this host's pages, -1 another site, 0 not a browser.
int http_request_origin(MHD_Connection *connection);
// Whether the request's Host names this device: the address the client
// reached, the configured addresses, the host name (and its .local name)
// or "localhost", with or without a port.  A request without a Host
// (HTTP/1.0) names nothing else and passes.
bool http_host_names_device(MHD_Connection *connection);
const char *http_header(MHD_Connection *connection, const char *name);
const char *http_query(MHD_Connection *connection, const char *name);
// The client's IPv4 address in network order; 0 when not IPv4.
uint32_t http_client_address(MHD_Connection *connection);

// ---- authentication (http_auth.cpp, http_session.cpp)
#define HTTP_REALM "8126"
#define HTTP_OPAQUE "5c1e9a07d3b84f26e0a9c7b153d8f4e2a6b09c3d"
#define HTTP_NONCE_TIMEOUT 300
#define HTTP_SESSIONS 10
#define HTTP_REVOKED_NONCES 16
// A cookie session unused this long is logged out.
#define HTTP_SESSION_IDLE_MS (30u * 60u * 1000u)

// The user name, or "" for anonymous; *status 1 verified, 0 failed (or
// refused by the log-in throttle), -1 stale digest nonce (left alone when
// anonymous); *how the HttpAuthMethod of a verified user.
std::string http_authenticate(MHD_Connection *connection, int *status, int *how = nullptr);
// The level a request runs at after http_authenticate: the guest level when
// anonymous, the user's level when verified, -1 when the 401 must go out.
int http_request_level(const std::string &user, int status);
int queue_auth_fail_response(MHD_Connection *connection, int status);
int revoked_nonce_lookup(MHD_Connection *connection, int add);
void revoked_nonce_remove(int slot);
// A new session of user in the slot it may take (see http_session.cpp);
// the slot, or -1 when every slot holds another user's live session.
int session_create(MHD_Connection *connection, const char *user);
int session_find_by_cookie(MHD_Connection *connection);
// True (and the session's idle time restarts) when slot is logged in and was
// used within HTTP_SESSION_IDLE_MS; a session idle longer is logged out.
bool session_logged_in(int slot, std::string *user);
int login_set_cookie(MHD_Connection *connection, int slot, const char *redirect);
int get_login_func(HttpRequest *request);
int get_logout_func(HttpRequest *request);
int post_create_user_func(PostContext *context, const UrlEntry *row, const char *data,
                          size_t size);

// Tests: the session and revoked-nonce tables.
struct HttpSession {
    uint32_t address;       // network order
    char token[17];
    char user[21];
    uint32_t state;         // 0 logged out, 1 log-in asked, 2 logged in
    uint64_t used_ms;       // last use (http_now_ms)
    uint64_t used_order;    // last use, counted: the oldest has the least
};
const HttpSession *http_session_slot(int slot);
// Slots that hold a session (of any state).
int http_sessions_in_use(void);
const std::string &http_revoked_nonce(int slot);
int http_revoked_write_index(void);
void http_auth_reset(void);
void http_sessions_reset(void);

// ---- form posts (http_post.cpp)
int post_processor_func(PostContext *context, const UrlEntry *row, const char *data,
                        size_t size);
int post_redirect_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);
int post_ignore_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);
// POST handler of the rows whose GET changes state (log-out, default
// settings): takes only a "redirect" key and runs the row's action at the end.
int post_action_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);
void post_action_close(PostContext *context);
// The actions, run by their GET handler (for a request from this host's
// pages) or their POST.  redirect: a target asked for (checked to be local).
int logout_answer(MHD_Connection *connection, const std::string &user, int auth,
                  const char *redirect);
int load_defaults_answer(MHD_Connection *connection, const std::string &user, int level,
                         const char *redirect);
// One whole form value, as the post processor's iterator hands it on.
int post_form_value(PostContext *context, const char *key, const char *value, size_t size);
// Ends a post processor's form: the last value is handed on, and the
// settings of the form are checked and applied when none was refused.  The
// close handler of post_processor_func.
void post_form_finish(PostContext *context);
// Keeps the result of a post for the page the browser goes back to: the
// token that names it in that page's address ("?result=TOKEN"), "" when no
// random token could be had.  The newest 16 are kept.
std::string post_result_store(bool ok, const std::string &text);
// The address of page with the result that token names last in it: a
// fragment is cut and the result of an earlier post replaced.
std::string post_result_address(std::string page, const std::string &token);
// The result a token names; false when none (unknown or pushed out).
bool post_result_find(const char *token, bool *ok, std::string *text);
// ---- uploads (overlay_upload.cpp, upload_rows.cpp)
int post_overlay_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);
int post_firmware_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);
int post_customzip_func(PostContext *context, const UrlEntry *row, const char *data,
                        size_t size);
// Largest bodies of the upload rows: a firmware image, and the custom
// content record (0x20000 bytes with its 4-byte size word).
#define FIRMWARE_UPLOAD_MAX 0xF00000u
#define CUSTOMZIP_UPLOAD_MAX (0x20000u - 4u)

// ---- files and logs (file_pages.cpp, log_pages.cpp, template.cpp)
int get_generated_func(HttpRequest *request);
int get_download_func(HttpRequest *request);
int post_delete_files_func(PostContext *context, const UrlEntry *row, const char *data,
                           size_t size);
int get_log_txt_func(HttpRequest *request);
int get_debuglog_func(HttpRequest *request);
int get_dmesg_func(HttpRequest *request);
int get_mixer_settings_func(HttpRequest *request);
int post_mixer_settings_func(PostContext *context, const UrlEntry *row, const char *data,
                             size_t size);
int post_clear_log_func(PostContext *context, const UrlEntry *row, const char *data, size_t size);

// Upper bound of a form post body; a longer one is cut off.
#define HTTP_POST_MAX (256 * 1024)
// How far past its row's largest an upload is still read (and dropped) so
// that its answer can say why it was refused.
#define HTTP_DRAIN_MAX (1024 * 1024)
#define HTTP_FORM_VALUE_MAX 1024

// ---- fixed GET handlers (http_fixed.cpp)
int get_redirect_func(HttpRequest *request);
int get_controls_redirect_func(HttpRequest *request);
int get_view_stream_func(HttpRequest *request);
int get_load_default_params_func(HttpRequest *request);
int get_config_txt_func(HttpRequest *request);
int get_debug_func(HttpRequest *request);
int get_update_status_func(HttpRequest *request);
int get_inline_template_func(HttpRequest *request);
// The settings a level may read, one "name = value" line each.
std::string http_config_text(int level);

// ---- templates (template.cpp): answers a .htm page of the web root, or
// inline_text when given; 0 when there is no such page.
int http_serve_template(HttpRequest *request, const char *inline_text);

// Elsewhere: the firmware module's upload flag and the storage tick.
int firmware_upload_active(void);
void fileSysTick(void);
