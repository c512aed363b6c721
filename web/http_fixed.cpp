// The small GET handlers of the URL table: redirects of the form rows and
// viewers, the defaults reset (only for the administrator and only from this
// host's own pages), the settings as config.txt, the debug page,
// the update status page and the inline template row, and the handlers that
// stand for pages not built yet.  Each returns the queue result, 0 for "not
// found" or 401 for the authentication answer (see httpd.h).

#include <microhttpd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config_text.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/param_block.h"
#include "core/params.h"
#include "web/template.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "web/http_parse.h"
#include "web/httpd.h"

int get_redirect_func(HttpRequest *request)
{
    return queue_redirect(request->connection, request->row->text);
}

int get_controls_redirect_func(HttpRequest *request)
{
    static const struct {
        const char *row;
        const char *page;
    } pages[] = {
        {"streamA_controls", "setup_streama.htm"}, {"streamB_controls", "setup_streamb.htm"},
        {"capture_controls", "setup_video.htm"},   {"display_controls", "setup_output.htm"},
        {"udpA_controls", "control_streama.htm"},  {"udpB_controls", "control_streamb.htm"},
        {"delete_files_int", "download.htm"},      {"delete_files_ext", "download.htm"},
        {"delete_files_mmc", "download.htm"},
    };
    log_peer_v4(http_client_address(request->connection), "%s: url=%s\n", __func__, request->url);
    for (const auto &p : pages)
        if (!std::strcmp(request->row->name, p.row))
            return queue_redirect(request->connection, p.page);
    log_peer_v4(http_client_address(request->connection), "%s: unknown redirect for %s\n", __func__, request->url);
    return 0;
}

int get_view_stream_func(HttpRequest *request)
{
    int index = !std::strcmp(request->row->name, "view_streamb.htm") ? 1 : 0;
    char letter = index ? 'b' : 'a';
    int es = stream_mode_es_mode(get_params()->Video[index].StreamMode);
    char page[32];
    if (es == ES_H264)
        std::snprintf(page, sizeof page, "rtmp_stream%c.htm", letter);
    else if (es == ES_JPEG)
        std::snprintf(page, sizeof page, "jpeg_stream%c.htm", letter);
    else
        std::snprintf(page, sizeof page, "invalid_stream.htm");
    return queue_redirect(request->connection, page);
}

int load_defaults_answer(MHD_Connection *connection, const std::string &user, int level,
                         const char *redirect)
{
    // Only exactly Admin: Demo reads like an administrator but writes nothing.
    // A guest is asked to log in; a user who is logged in is told why not.
    if (level != PERM_ADMIN && user.empty())
        return queue_auth_fail_response(connection, 0);
    if (level != PERM_ADMIN)
        return http_queue_message_page(connection, user, level, MHD_HTTP_FORBIDDEN, "Forbidden",
                                       "Only an administrator may load the default settings.",
                                       false, nullptr);
    bool from_file = access(host_path("/usr/http/config.txt").c_str(), R_OK) == 0;
    if (from_file)
        load_config_file("/usr/http/config.txt");
    else
        restore_defaults_keep_network();
    // Saved and acted on like any other change: the RTSP server forgets the
    // users that are gone, a stream whose settings changed starts again.
    apply_params();
    log_printf("%s: settings reset to the defaults\n", __func__);
    const char *target = http_header(connection, MHD_HTTP_HEADER_REFERER);
    if (redirect && http_local_target(redirect))
        target = redirect;
    std::string back = target && *target ? target : "/index.htm";
    // The page the browser comes back to says what happened.
    std::string token = post_result_store(
        true, from_file ? "The settings of the stored config.txt are loaded."
                        : "The default settings are loaded: every user and password is removed, "
                          "so anyone may change settings without a password until you add an "
                          "administrator. The network settings are kept.");
    if (!token.empty() && http_header_value_safe(back))
        back = post_result_address(back, token);
    return queue_redirect(connection, back.c_str());
}

int get_load_default_params_func(HttpRequest *request)
{
    if (request->level != PERM_ADMIN)
        return 401;
    // A link or an image on another site, sent with the browser's cached
    // credentials, must not reset the appliance.
    if (http_request_origin(request->connection) != 1)
        return http_queue_confirm(request->connection, "/load_default_params",
                                  "Load the default settings (every user and password is removed)",
                                  nullptr);
    return load_defaults_answer(request->connection, request->username, request->level, nullptr);
}

std::string http_config_text(int level)
{
    std::string text;
    char value[256];
    for (int row = 0; row < PARAM_COUNT; row++) {
        const char *name = param_name(row);
        if (param_can_read(name, level) != 1 || param_format(row, value, sizeof value) < 0)
            continue;
        text += name;
        text += " = ";
        text += value;
        text += "\r\n";
    }
    return text;
}

int get_config_txt_func(HttpRequest *request)
{
    return http_queue_text(request->connection, http_config_text(request->level), "text/plain");
}

namespace {
MHD_Result debug_value(void *cls, MHD_ValueKind kind, const char *key, const char *value)
{
    std::string *page = static_cast<std::string *>(cls);
    *page += "<pre>";
    html_escape_append(*page, key ? key : "");
    *page += kind == MHD_GET_ARGUMENT_KIND ? " = " : ": ";
    html_escape_append(*page, value ? value : "");
    *page += "</pre>\n";
    return MHD_YES;
}
} // namespace

int get_debug_func(HttpRequest *request)
{
    static std::atomic<int> requests;
    // The page shows request headers and credentials: administrators only.
    if (request->level < PERM_ADMIN)
        return 401;
    MHD_Connection *c = request->connection;
    const char *user = http_query(c, "user");
    std::string page =
        "<html><head><title>Debug page</title></head>\n<style>\npre {white-space: "
        "pre-wrap;}\n</style><body>\n";
    page += "<pre>User: ";
    html_escape_append(page, user ? user : "");
    page += " (" + std::to_string(++requests) + ")</pre>\n";
    page += "<pre>req-&gt;username: ";
    html_escape_append(page, request->username);
    page += "</pre>\n";
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, debug_value, &page);
    MHD_get_connection_values(c, MHD_HEADER_KIND, debug_value, &page);
    page += "<a href='login.htm'>login</a> <a href='logout.htm'>logout</a>\n";
    page += "</body></html>\n";
    return http_queue_text(c, page, "text/html");
}

int get_update_status_func(HttpRequest *request)
{
    if (!firmware_upload_active())
        return queue_redirect(request->connection, request->row->text);
    std::string path = std::string("/") + request->row->text;
    HttpRequest page = *request;
    page.url = path.c_str();
    return http_serve_template(&page, nullptr);
}

int get_inline_template_func(HttpRequest *request)
{
    return http_serve_template(request, request->row->text);
}
