// The URL table: the fixed rows of the web server in their lookup order.
// A row names a path (without the leading '/'), what it carries (a text, a
// stream code or a generator), its GET and POST handlers, the largest body
// it takes and the lowest level that may use it.  The rows of live media
// (http_stream.h) need the viewing level.
//
// The two rows whose GET changes state (log-out, default settings) also
// take a POST, so that a page can reach them with a form.
//
// Read by the access handler, the form iterator, the template engine and
// the fixed handlers.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/params.h"
#include "video_overlay/overlay.h"
#include "web/http_stream.h"
#include "web/httpd.h"
#include "web/template.h"

#define ROW(name, get, post) {name, URL_ARG_NONE, nullptr, 0, nullptr, get, post, 0, 0}
#define LEVEL_ROW(name, get, post, level) \
    {name, URL_ARG_NONE, nullptr, 0, nullptr, get, post, 0, level}
#define TEXT(name, text, get, post) {name, URL_ARG_TEXT, text, 0, nullptr, get, post, 0, 0}
#define CODE(name, code) \
    {name, URL_ARG_NUMBER, nullptr, code, nullptr, get_stream_func, nullptr, 0, PERM_STREAM_VIEW}
#define GEN(name, fn, level) \
    {name, URL_ARG_GENERATOR, nullptr, 0, fn, get_generated_func, nullptr, 0, level}
#define JPEG(name) LEVEL_ROW(name, get_jpeg_func, nullptr, PERM_STREAM_VIEW)
#define PLAYLIST(name) \
    {name, URL_ARG_GENERATOR, nullptr, 0, get_hls_playlist_func, get_hls_playlist_row, nullptr, 0, \
     PERM_STREAM_VIEW}
#define SEGMENT(name) \
    {name, URL_ARG_GENERATOR, nullptr, 0, get_hls_segment_func, get_hls_segment_row, nullptr, 0, \
     PERM_STREAM_VIEW}
#define UPLOAD(name, post, max) {name, URL_ARG_NONE, nullptr, 0, nullptr, nullptr, post, max, PERM_ADMIN}
// The deletion rows check their level in their POST handler: their GET is
// only the redirect to the file list.
#define DELETE_ROW(name, which) \
    {name, URL_ARG_TEXT, which, 0, nullptr, get_controls_redirect_func, post_delete_files_func, 0, 0}

static const char unauthorized_template[] =
    "<include src='header.htm' title='Unauthorized'>\n"
    "<h1>Unauthorized</h1>\n"
    "<p>Your user may not use this page. <a href='login.htm'>Log in</a> as a user with more "
    "rights, or go back to the <a href='index.htm'>main page</a>.</p>\n"
    "<include src='footer.htm'>\n";

UrlEntry url_table[URL_TABLE_ROWS] = {
    TEXT("", "/index.htm", get_redirect_func, nullptr),
    GEN("capture_input_options", gen_capture_input_options, PERM_STREAM_VIEW),
    GEN("display_output_options", gen_display_output_options, PERM_STREAM_VIEW),
    GEN("resolutionA_options", gen_resolution_a_options, PERM_STREAM_VIEW),
    GEN("resolutionB_options", gen_resolution_b_options, PERM_STREAM_VIEW),
    GEN("frame_rate_options", gen_frame_rate_options, PERM_STREAM_VIEW),
    GEN("permission_options", gen_permission_options, PERM_ADMIN),
    GEN("users_table", gen_users_table, PERM_ADMIN),
    GEN("nav_bar", gen_nav_bar, PERM_NONE),
    GEN("username", gen_username, PERM_NONE),
    GEN("referer", gen_referer, PERM_NONE),
    GEN("page_notices", gen_page_notices, PERM_NONE),
    GEN("output_status", gen_output_status, PERM_STREAM_VIEW),
    GEN("drive_status", gen_drive_status, PERM_STREAM_VIEW),
    GEN("serial_status", gen_serial_status, PERM_STREAM_VIEW),
    GEN("setting_options", gen_setting_options, PERM_NONE),
    GEN("filelist", gen_filelist, PERM_STREAM_VIEW),
    LEVEL_ROW("download", get_download_func, nullptr, PERM_STREAM_VIEW),
    GEN("filelist_int", gen_filelist, PERM_STREAM_VIEW),
    GEN("filelist_ext", gen_filelist, PERM_STREAM_VIEW),
    GEN("filelist_mmc", gen_filelist, PERM_STREAM_VIEW),
    DELETE_ROW("delete_files_int", "int"),
    DELETE_ROW("delete_files_ext", "ext"),
    DELETE_ROW("delete_files_mmc", "mmc"),
    LEVEL_ROW("log.txt", get_log_txt_func, nullptr, PERM_ADMIN),
    LEVEL_ROW("debuglog.txt", get_debuglog_func, nullptr, PERM_ADMIN),
    LEVEL_ROW("dmesg.txt", get_dmesg_func, nullptr, PERM_ADMIN),
    LEVEL_ROW("mixer_settings", get_mixer_settings_func, post_mixer_settings_func,
              PERM_STREAM_CONFIG),
    GEN("audio_input_options", gen_audio_input_options, PERM_STREAM_VIEW),
    GEN("rtsp_streams", gen_rtsp_streams, PERM_STREAM_VIEW),
    GEN("rtmp_address", gen_rtmp_address, PERM_STREAM_VIEW),
    GEN("stream_mode_options", gen_stream_mode_options, PERM_STREAM_VIEW),
    ROW("login.htm", get_login_func, nullptr),
    ROW("logout.htm", get_logout_func, post_action_func),
    TEXT("unauthorized.htm", unauthorized_template, get_inline_template_func, nullptr),
    ROW("load_default_params", get_load_default_params_func, post_action_func),
    LEVEL_ROW("debug.htm", get_debug_func, nullptr, PERM_ADMIN),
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
    UPLOAD("firmware", post_firmware_func, FIRMWARE_UPLOAD_MAX),
    UPLOAD("customzip", post_customzip_func, CUSTOMZIP_UPLOAD_MAX),
    LEVEL_ROW("clear_log", nullptr, post_clear_log_func, PERM_ADMIN),
    TEXT("admin_update_status.htm", "admin_update.htm", get_update_status_func, nullptr),
    JPEG("streamA.jpg"),
    JPEG("streamA.mjpg"),
    JPEG("streamB.jpg"),
    JPEG("streamB.mjpg"),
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
    PLAYLIST("streamA.m3u8"),
    PLAYLIST("streamB.m3u8"),
    SEGMENT("streamA0.ts"), SEGMENT("streamA1.ts"), SEGMENT("streamA2.ts"),
    SEGMENT("streamA3.ts"), SEGMENT("streamA4.ts"), SEGMENT("streamA5.ts"),
    SEGMENT("streamA6.ts"), SEGMENT("streamA7.ts"), SEGMENT("streamA8.ts"),
    SEGMENT("streamA9.ts"),
    SEGMENT("streamB0.ts"), SEGMENT("streamB1.ts"), SEGMENT("streamB2.ts"),
    SEGMENT("streamB3.ts"), SEGMENT("streamB4.ts"), SEGMENT("streamB5.ts"),
    SEGMENT("streamB6.ts"), SEGMENT("streamB7.ts"), SEGMENT("streamB8.ts"),
    SEGMENT("streamB9.ts"),
    // Levels 4 and 5 only (Demo is refused as for every row with a level),
    // decided when the headers are in; the upload checks them again.
    {"overlay", URL_ARG_NONE, nullptr, 0, nullptr, nullptr, post_overlay_func,
     OVERLAY_UPLOAD_MAX + 10, PERM_STREAM_CONFIG},
};

const UrlEntry *find_url_entry(const char *url)
{
    // Every request and every include of a page looks its name up: an index
    // made once (the names never change; a name written twice finds its
    // first row).
    static const std::unordered_map<std::string_view, const UrlEntry *> index = [] {
        std::unordered_map<std::string_view, const UrlEntry *> m;
        for (const UrlEntry &row : url_table)
            m.emplace(row.name, &row);
        return m;
    }();
    if (!url)
        return nullptr;
    if (*url == '/')
        url++;
    auto it = index.find(url);
    return it == index.end() ? nullptr : it->second;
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
