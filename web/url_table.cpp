// The URL table: the 89 fixed rows of the web server in their lookup order.
// A row names a path (without the leading '/'), what it carries (a text, a
// stream code or a generator) and its GET and POST handlers.  Rows whose
// pages come with later modules (generated lists, downloads, logs, the mixer,
// uploads, live media) keep their place and argument and answer 404 through
// the not-built handlers until then.
//
// The two rows whose GET changes state (log-out, default settings) also
// take a POST, so that a page can reach them with a form.
//
// Read by the access handler, the form iterator and the fixed handlers.

#include <cstring>
#include <memory>
#include <string>

#include "video_overlay/overlay.h"
#include "web/httpd.h"

#define ROW(name, get, post) {name, URL_ARG_NONE, nullptr, 0, nullptr, get, post}
#define TEXT(name, text, get, post) {name, URL_ARG_TEXT, text, 0, nullptr, get, post}
#define CODE(name, code) {name, URL_ARG_NUMBER, nullptr, code, nullptr, get_not_built_func, nullptr}
#define GEN(name) {name, URL_ARG_GENERATOR, nullptr, 0, nullptr, get_not_built_func, nullptr}
#define LATER(name) ROW(name, get_not_built_func, nullptr)
#define LATER_POST(name) ROW(name, nullptr, post_not_built_func)

static const char unauthorized_template[] =
    "<include src='header.htm' title='Unauthorized'>\n"
    "<h2>Unauthorized</h2>\n"
    "<p>Your user may not use this page. <a href='login.htm'>Log in</a> as a user with more "
    "rights, or go back to the <a href='index.htm'>main page</a>.</p>\n"
    "<include src='footer.htm'>\n";

UrlEntry url_table[URL_TABLE_ROWS] = {
    TEXT("", "/index.htm", get_redirect_func, nullptr),
    GEN("capture_input_options"),
    GEN("display_output_options"),
    GEN("resolutionA_options"),
    GEN("resolutionB_options"),
    GEN("frame_rate_options"),
    GEN("permission_options"),
    GEN("users_table"),
    GEN("nav_bar"),
    GEN("username"),
    GEN("referer"),
    GEN("filelist"),
    LATER("download"),
    GEN("filelist_int"),
    GEN("filelist_ext"),
    GEN("filelist_mmc"),
    TEXT("delete_files_int", "int", get_controls_redirect_func, post_not_built_func),
    TEXT("delete_files_ext", "ext", get_controls_redirect_func, post_not_built_func),
    TEXT("delete_files_mmc", "mmc", get_controls_redirect_func, post_not_built_func),
    LATER("log.txt"),
    LATER("debuglog.txt"),
    LATER("dmesg.txt"),
    ROW("mixer_settings", get_not_built_func, post_not_built_func),
    GEN("audio_input_options"),
    GEN("rtsp_streams"),
    GEN("stream_mode_options"),
    ROW("login.htm", get_login_func, nullptr),
    ROW("logout.htm", get_logout_func, post_action_func),
    TEXT("unauthorized.htm", unauthorized_template, get_inline_template_func, nullptr),
    ROW("load_default_params", get_load_default_params_func, post_action_func),
    ROW("debug.htm", get_debug_func, nullptr),
    ROW("config.txt", get_config_txt_func, nullptr),
    ROW("view_streama.htm", get_view_stream_func, nullptr),
    ROW("view_streamb.htm", get_view_stream_func, nullptr),
    ROW("controls", nullptr, post_processor_func),
    TEXT("streamA_controls", "Video[0].", get_controls_redirect_func, post_processor_func),
    TEXT("streamB_controls", "Video[1].", get_controls_redirect_func, post_processor_func),
    TEXT("capture_controls", "Capture.", get_controls_redirect_func, post_processor_func),
    TEXT("display_controls", "Display.", get_controls_redirect_func, post_processor_func),
    TEXT("udpA_controls", "UDP[0].", get_controls_redirect_func, post_processor_func),
    TEXT("udpB_controls", "UDP[1].", get_controls_redirect_func, post_processor_func),
    ROW("redirect", nullptr, post_redirect_func),
    ROW("x", nullptr, post_ignore_func),
    ROW("y", nullptr, post_ignore_func),
    ROW("create_user_name", nullptr, post_create_user_func),
    ROW("create_user_perm", nullptr, post_create_user_func),
    ROW("create_user_pass", nullptr, post_create_user_func),
    LATER_POST("firmware"),
    LATER_POST("customzip"),
    LATER_POST("clear_log"),
    TEXT("admin_update_status.htm", "admin_update.htm", get_update_status_func, nullptr),
    LATER("streamA.jpg"),
    LATER("streamA.mjpg"),
    LATER("streamB.jpg"),
    LATER("streamB.mjpg"),
    CODE("streamA.h264", 0x102),
    CODE("streamA_vid.ts", 0x101),
    CODE("streamA.ts", 0x100),
    CODE("streamA.aac", 0x511),
    CODE("streamB.h264", 0x202),
    CODE("streamB_vid.ts", 0x201),
    CODE("streamB.ts", 0x200),
    CODE("streamB.aac", 0x511),
    CODE("streamC.pcm", 0x412),
    CODE("streamA.flv", 0x10F),
    CODE("streamB.flv", 0x20F),
    GEN("streamA.m3u8"),
    GEN("streamB.m3u8"),
    GEN("streamA0.ts"), GEN("streamA1.ts"), GEN("streamA2.ts"), GEN("streamA3.ts"),
    GEN("streamA4.ts"), GEN("streamA5.ts"), GEN("streamA6.ts"), GEN("streamA7.ts"),
    GEN("streamA8.ts"), GEN("streamA9.ts"),
    GEN("streamB0.ts"), GEN("streamB1.ts"), GEN("streamB2.ts"), GEN("streamB3.ts"),
    GEN("streamB4.ts"), GEN("streamB5.ts"), GEN("streamB6.ts"), GEN("streamB7.ts"),
    GEN("streamB8.ts"), GEN("streamB9.ts"),
    {"overlay", URL_ARG_NONE, nullptr, 0, nullptr, nullptr, post_overlay_func,
     OVERLAY_UPLOAD_MAX + 10},
};

const UrlEntry *find_url_entry(const char *url)
{
    if (!url)
        return nullptr;
    if (*url == '/')
        url++;
    for (const UrlEntry &row : url_table)
        if (!std::strcmp(row.name, url))
            return &row;
    return nullptr;
}

int url_set_argument(const char *name, const char *text)
{
    static std::unique_ptr<std::string> copies[URL_TABLE_ROWS];
    for (int i = 0; i < URL_TABLE_ROWS; i++) {
        if (std::strcmp(url_table[i].name, name))
            continue;
        copies[i] = std::make_unique<std::string>(text ? text : "");
        url_table[i].arg_kind = URL_ARG_TEXT;
        url_table[i].text = copies[i]->c_str();
        return 0;
    }
    return -1;
}
