// The access handler of the web server: authenticates each request, routes
// GET and HEAD through the URL table, then the settings by name, then the
// files of the web root, and runs the POST flow (first call, body chunks,
// final answer).  Also the file server and its content types.
//
// A GET is answered in its second call (see http_access_handler); a POST
// keeps a PostContext in the library's request context until the request
// completes (http_request_completed frees it).  Runs in the daemon's thread.

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_peer.h"
#include "core/params.h"
#include "core/users.h"
#include "platform/host.h"
#include "web/http_conn.h"
#include "web/http_file.h"
#include "web/http_parse.h"
#include "web/httpd.h"
#include "web/template.h"

namespace {

// The request context of a GET waiting for its second call.
char answer_next_call;

bool has_body(MHD_Connection *connection)
{
    const char *length = http_header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return http_header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
           (length && std::strcmp(length, "0") != 0);
}

const struct {
    const char *ending;
    const char *type;
} mime_types[] = {
    {".css", "text/css"},
    {".gif", "image/gif"},
    {".js", "text/javascript"},
    {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".m3u", "application/x-mpegURL"},
    {".m3u8", "application/x-mpegURL"},
    {".swf", "application/x-shockwave-flash"},
    {".mp4", "video/mp4"},
    {".ts", "video/MP2T"},
};

int answer_get(MHD_Connection *connection, const char *url, bool head, void **request_context)
{
    int status = 0, how = HTTP_AUTH_NONE;
    std::string user = http_authenticate(connection, &status, &how);
    int level = http_request_level(user, status);
    if (level < 0)
        return queue_auth_fail_response(connection, status);

    HttpRequest request{connection, url, user, level, find_url_entry(url), {}, how, head, request_context};
    int r = 0;
    if (request.row && request.row->get && level < request.row->level) {
        r = 401;
    } else if (request.row && request.row->get) {
        r = request.row->get(&request);
    } else {
        const char *name = *url == '/' ? url + 1 : url;
        int can = param_can_read(name, level);
        if (can == 1) {
            char value[81];
            if (param_get(name, value, sizeof value) >= 0)
                return http_queue_text(connection, value, "text/plain");
        } else if (can == 0) {
            r = 401;
        } else {
            r = serve_html_file(&request);
        }
    }
    if (r == 401)
        return queue_auth_fail_response(connection, status);
    if (r == 0)
        return http_queue_not_found(connection, url);
    return r;
}

// True when the post comes from a page of another site.  Posts that no
// browser made (scripts, command-line clients) are let through.
bool foreign_origin(MHD_Connection *connection) { return http_request_origin(connection) < 0; }

// Rows whose whole body is one small form: it must arrive within the form
// deadline.  Uploads are not bound by it.
bool form_row(const UrlEntry *row)
{
    return row && (row->post == post_processor_func || row->post == post_action_func ||
                   row->post == post_delete_files_func || row->post == post_mixer_settings_func ||
                   row->post == post_clear_log_func);
}

// A context for a post answered at its first call: the rest of its body is
// read and dropped.
MHD_Result answered_early(int queued, MHD_Connection *connection, void **request_context)
{
    PostContext *context = new PostContext{};
    context->connection = connection;
    context->answered = true;
    context->create_user_slot = -1;
    *request_context = context;
    return (MHD_Result)queued;
}

// The body length the client declared; false without one (chunked).
bool declared_length(MHD_Connection *connection, unsigned long long *length)
{
    const char *text = http_header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!text || !*text)
        return false;
    unsigned long long n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || n > (~0ull - 9) / 10)
            return false;
        n = n * 10 + (unsigned)(*p - '0');
    }
    *length = n;
    return true;
}

// Why a body over its row's largest is refused, in the words of the row.
std::string too_large_text(const UrlEntry *row, size_t limit)
{
    if (row->post == post_firmware_func)
        return "The image is larger than the firmware region of the flash; nothing was changed.";
    if (row->post == post_customzip_func)
        return "The zip is larger than 128 KiB; nothing was changed.";
    if (row->post == post_overlay_func)
        return "The overlay is larger than " + std::to_string(limit) + " bytes; nothing was shown.";
    return "The form is larger than " + std::to_string(limit / 1024) + " KiB; nothing was saved.";
}

MHD_Result post_first_call(MHD_Connection *connection, const char *url, void **request_context)
{
    if (firmware_upload_active())
        return answered_early(queue_redirect(connection, "/admin_update_status.htm"), connection,
                              request_context);
    const UrlEntry *row = find_url_entry(url);
    if (!row || !row->post)
        return MHD_NO; // no answer: the connection is closed
    if (foreign_origin(connection)) {
        const char *origin = http_header(connection, "Origin");
        const char *referer = http_header(connection, MHD_HTTP_HEADER_REFERER);
        log_peer_v4(http_client_address(connection), "%s: refused post from another site (%s)\n", url,
                   origin ? origin : referer ? referer : "Sec-Fetch-Site");
        return answered_early(http_queue_status(connection, MHD_HTTP_FORBIDDEN,
                                                "<html><body>Forbidden</body></html>"),
                              connection, request_context);
    }
    int status = 0, how = HTTP_AUTH_NONE;
    std::string user = http_authenticate(connection, &status, &how);
    int level = http_request_level(user, status);
    if (level >= 0 && level < row->level && !user.empty()) {
        // Logged in, but the user's level is too low: asking for the
        // credentials again would not help.
        std::string text = "Your user may not use /" + std::string(row->name) + "; it needs the " +
                           permission_name(row->level) + " level or more.";
        return answered_early(http_queue_message_page(connection, user, level, MHD_HTTP_FORBIDDEN,
                                                      "Forbidden", text, false, nullptr),
                              connection, request_context);
    }
    if (level < 0 || level < row->level)
        return answered_early(queue_auth_fail_response(connection, status), connection,
                              request_context);
    if (row->level && level == PERM_DEMO)
        return answered_early(http_queue_status(connection, MHD_HTTP_FORBIDDEN,
                                                "<html><body>Not allowed for the demo "
                                                "user</body></html>"),
                              connection, request_context);

    size_t limit = row->post_max ? row->post_max : HTTP_POST_MAX;
    unsigned long long declared = 0;
    if (declared_length(connection, &declared) && declared > limit) {
        // Said before a byte of it is read: the client learns why at once,
        // and nothing holds the connection for a body that is refused.
        log_peer_v4(http_client_address(connection), "%s: body of %llu bytes refused, the most is %zu\n", url,
                    declared, limit);
        return answered_early(http_queue_message_page(connection, user, level,
                                                      MHD_HTTP_CONTENT_TOO_LARGE, "Too large",
                                                      too_large_text(row, limit), false, nullptr),
                              connection, request_context);
    }

    PostContext *context = new PostContext{};
    context->connection = connection;
    context->username = user;
    context->level = level;
    context->auth = how;
    context->row = row;
    context->data_handler = row->post;
    context->create_user_slot = -1;
    if (row->post == post_action_func)
        context->close_handler = post_action_close;
    *request_context = context;
    return MHD_YES;
}

// The refusals of a post, one after the other.
std::string refused_list(const PostContext *context)
{
    std::string list = context->refused;
    while (!list.empty() && list.back() == '\n')
        list.pop_back();
    for (size_t at = list.find('\n'); at != std::string::npos; at = list.find('\n', at))
        list.replace(at, 1, "; ");
    return list + ".";
}

// The text a person reads about a refused form.
std::string refusal_text(const PostContext *context)
{
    std::string text;
    if (context->refused_status == MHD_HTTP_UNAUTHORIZED)
        text = "Your user may not make this change; log in as a user with more rights. ";
    return text + "Nothing was saved: " + refused_list(context);
}

// The answer of a post that could not make every write: when the level was
// too low, the log-in challenge for a guest and 403 with the reason for a
// user who is logged in; else the status with the list.
int answer_refused(PostContext *context, const char *back)
{
    unsigned status = context->refused_status;
    if (status == MHD_HTTP_UNAUTHORIZED) {
        if (context->username.empty())
            return queue_auth_fail_response(context->connection, 0);
        status = MHD_HTTP_FORBIDDEN;
    }
    return http_queue_message_page(context->connection, context->username, context->level, status,
                                   "Not saved", refusal_text(context), false, back);
}

// A settings form from a guest that changed nothing: a client that sends
// its credentials only when challenged (curl --digest sends an empty body
// first) must be asked for them, not told the form was done.
bool guest_changed_nothing(const PostContext *context)
{
    return context->username.empty() && context->row &&
           context->row->post == post_processor_func && !context->settings_changed &&
           (!context->refused_status || context->refused_status == MHD_HTTP_UNAUTHORIZED) &&
           !context->status && !context->answered;
}

// A form a person sent from a page in a browser (the browser says it loads
// the answer as a document): the answer takes the browser back to that page,
// which shows the result.  Scripts get the status and the text instead.
bool browser_form(MHD_Connection *connection, const PostContext *context)
{
    const char *dest = http_header(connection, "Sec-Fetch-Dest");
    return dest && http_equal_nocase(dest, "document") && context->row &&
           context->row->post == post_processor_func && http_request_origin(connection) == 1;
}

MHD_Result post_final_call(PostContext *context)
{
    MHD_Connection *connection = context->connection;
    // A row's handler sees an empty body too, so an upload or a form that
    // came without one is refused by its handler rather than answered as done.
    if (!context->received && !context->answered && !context->status && !context->close_handler &&
        context->data_handler && context->data_handler(context, context->row, "", 0))
        context->stopped = true;
    if (context->close_handler) {
        context->close_handler(context);
        context->close_handler = nullptr;
    }
    std::string host = httpd_take_network_change_host();
    if (!host.empty())
        context->location = "http://" + host + "/admin_network.htm";
    if (guest_changed_nothing(context)) {
        context->answered = true;
        return (MHD_Result)queue_auth_fail_response(connection, 0);
    }
    if (context->answered)
        return MHD_YES;
    context->answered = true;
    if (context->status == MHD_HTTP_NOT_FOUND)
        return (MHD_Result)http_queue_not_found(connection, context->row->name);
    if (context->status) {
        // An upload refused by its handler: the reason it gave, if any.
        std::string body;
        if (!context->refused.empty())
            body = "<html><body>" + html_escape(context->refused) + "</body></html>\n";
        return (MHD_Result)http_queue_status(connection, context->status, body.c_str());
    }
    const char *referer = http_header(connection, MHD_HTTP_HEADER_REFERER);
    const char *location = !context->location.empty() ? context->location.c_str() : referer;
    std::string back;
    if (location && http_header_value_safe(location) && browser_form(connection, context)) {
        std::string token =
            context->refused_status
                ? post_result_store(false, refusal_text(context))
                : post_result_store(true, context->settings_changed ? "Saved." : "Done.");
        if (!token.empty()) {
            back = post_result_address(location, token);
            location = back.c_str();
        }
    }
    if (context->refused_status && back.empty())
        return (MHD_Result)answer_refused(context, location);
    MHD_Response *response =
        MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    unsigned code = MHD_HTTP_OK;
    if (location && http_header_value_safe(location)) {
        http_add_header(response, MHD_HTTP_HEADER_LOCATION, location);
        code = MHD_HTTP_SEE_OTHER;
    }
    return (MHD_Result)http_queue_and_release(connection, code, response);
}

// The answer to a request for another name than this device's: a page that
// a DNS name of another site points at this device (DNS rebinding) must
// not read or write anything here.  The refusals are logged a few at a time.
MHD_Result answer_other_host(MHD_Connection *connection, bool post, void **request_context)
{
    static unsigned refused;
    refused++;
    log_peer_v4(http_client_address(connection), "httpd: refused a request for host \"%.64s\" (%u so far)\n",
                http_header(connection, MHD_HTTP_HEADER_HOST), refused);
    int queued = http_queue_status(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                                   "<html><body>This device does not answer to that name; "
                                   "use its address.</body></html>");
    if (post)
        return answered_early(queued, connection, request_context);
    return (MHD_Result)queued;
}

MHD_Result collect_field(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto *fields = static_cast<std::vector<HttpField> *>(cls);
    fields->push_back({key ? key : "", value ? value : ""});
    return MHD_YES;
}

// A request whose framing could be read more than one way (RFC 9112 section
// 6.3): what a proxy in front took for its body might run here as another
// request.  It is answered with the reason and the connection closed before
// anything of it is acted on.  MHD_NO when the framing is sound.
MHD_Result answer_bad_framing(MHD_Connection *connection, const char *version, bool post,
                              void **request_context, bool *refused)
{
    std::vector<HttpField> fields;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_field, &fields);
    bool http11 = version && !std::strncmp(version, "HTTP/1.", 7) && version[7] >= '1' &&
                  version[7] <= '9';
    const char *why = "";
    unsigned status = http_framing_check(fields, http11, &why);
    *refused = status != 0;
    if (!status)
        return MHD_NO;
    static unsigned count;
    count++;
    log_peer_v4(http_client_address(connection), "httpd: refused a request with %s (%u so far)\n", why, count);
    std::string body = std::string("<html><body>Bad request: ") + why + ".</body></html>";
    MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    http_add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    int queued = http_queue_and_release(connection, status, response);
    if (post)
        return answered_early(queued, connection, request_context);
    return (MHD_Result)queued;
}

} // namespace

MHD_Result http_access_handler(void *cls, MHD_Connection *connection, const char *url,
                               const char *method, const char *version,
                               const char *upload_data, size_t *upload_data_size,
                               void **request_context)
{
    if (!*request_context) {
        // The headers are in: the header deadline ends, a form's body is due.
        bool post = !std::strcmp(method, MHD_HTTP_METHOD_POST);
        http_conn_request_started(connection, method, post && form_row(find_url_entry(url)));
        bool refused = false;
        MHD_Result framing = answer_bad_framing(connection, version, post, request_context, &refused);
        if (refused)
            return framing;
        if (!http_host_names_device(connection))
            return answer_other_host(connection, post, request_context);
    }
    if (!std::strcmp(method, MHD_HTTP_METHOD_POST)) {
        PostContext *context = static_cast<PostContext *>(*request_context);
        if (!context)
            return post_first_call(connection, url, request_context);
        if (*upload_data_size) {
            size_t size = *upload_data_size;
            *upload_data_size = 0;
            http_conn_body_received(connection, size, false);
            context->received += size;
            size_t limit = context->row && context->row->post_max ? context->row->post_max
                                                                  : HTTP_POST_MAX;
            if (context->received > limit) {
                // An upload a little too large is read to its end and dropped,
                // so that the browser gets the row's answer saying why; past
                // that the connection is cut.
                if (!context->close_handler || context->received > limit + HTTP_DRAIN_MAX) {
                    log_peer_v4(http_client_address(connection), "%s: post body over %zu bytes, closing\n", url,
                                limit);
                    return MHD_NO;
                }
                if (!context->too_large)
                    log_peer_v4(http_client_address(connection), "%s: post body over %zu bytes, dropping the rest\n",
                                url, limit);
                context->too_large = true;
                return MHD_YES;
            }
            if (!context->answered && !context->status &&
                context->data_handler(context, context->row, upload_data, size))
                context->stopped = true;
            return MHD_YES;
        }
        http_conn_body_received(connection, 0, true);
        return post_final_call(context);
    }
    if (*request_context == &http_answer_taken)
        return MHD_NO; // the media sender ended the answer: close
    if (!std::strcmp(method, MHD_HTTP_METHOD_GET) || !std::strcmp(method, MHD_HTTP_METHOD_HEAD)) {
        // The library keeps a connection open for the client's next request
        // only when the answer is queued after the first call, so a GET is
        // answered in its second call.  One that announces a body is answered
        // at once: the library then drops the body and closes.
        if (!*request_context && !has_body(connection)) {
            *request_context = &answer_next_call;
            return MHD_YES;
        }
        if (*upload_data_size) {
            *upload_data_size = 0;
            return MHD_YES;
        }
        return (MHD_Result)answer_get(connection, url, !std::strcmp(method, MHD_HTTP_METHOD_HEAD),
                                      request_context);
    }
    return (MHD_Result)http_queue_not_found(connection, url);
}

void http_request_completed(void *cls, MHD_Connection *connection, void **request_context,
                            MHD_RequestTerminationCode code)
{
    http_conn_request_ended(connection);
    if (*request_context == &answer_next_call || *request_context == &http_answer_taken) {
        *request_context = nullptr;
        return;
    }
    PostContext *context = static_cast<PostContext *>(*request_context);
    if (!context)
        return;
    // A post cut off before its end still gets its processor freed; the
    // settings it set so far are not applied.
    if (context->processor)
        MHD_destroy_post_processor(context->processor);
    if (context->release_handler)
        context->release_handler(context);
    delete context;
    *request_context = nullptr;
}

const char *get_mime_type(const char *name)
{
    for (const auto &m : mime_types)
        if (http_ends_with_nocase(name, m.ending))
            return m.type;
    log_printf("%s: unhandled MIME Type: %s\n", __func__, name);
    return nullptr;
}

int serve_html_file(HttpRequest *request)
{
    const char *path = request->url;
    if (!http_path_allowed(path))
        return 0;
    if (http_ends_with_nocase(path, ".htm") || http_ends_with_nocase(path, ".html"))
        return http_serve_template(request, nullptr);
    std::string file = "/usr/html";
    if (*path != '/')
        file += '/';
    file += path;
    return http_queue_web_file(request->connection, host_path(file), path);
}
