// The generators of the web pages: the navigation bar, the RTSP links and
// the RTMP address, the
// users table, the option lists of the settings forms, the user name and the
// referer.  Each appends to a DynBuf for a page being expanded (through
// <include src=...>) or for a generated row fetched directly
// (get_generated_func); either way the row's level (url_table.cpp) was
// checked first, so the users table is never shown below Admin.
//
// Every text that does not come from this file (user names, the Host and
// Referer headers, setting values) is HTML-escaped; the RTSP session names
// are also percent-encoded in the links.

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/log.h"
#include "core/param_internal.h"
#include "core/params.h"
#include "core/users.h"
#include "core/stream_mode.h"
#include "platform/host.h"
#include "streaming/rtmp_conn.h"
#include "web/http_parse.h"
#include "web/template.h"

namespace {

struct NavLink {
    const char *href;
    const char *label;
};

const NavLink live_links[] = {
    {"view_streama.htm", "Stream A"}, {"view_streamb.htm", "Stream B"},
    {"rtsp_streams.htm", "RTSP streams"}, {nullptr, nullptr}};
const NavLink control_links[] = {
    {"control_streama.htm", "Stream A sender"}, {"control_streamb.htm", "Stream B sender"},
    {"control_output.htm", "Video output"},     {"control_recording.htm", "Recording"},
    {"download.htm", "Recorded files"},         {"control_serial.htm", "Serial port"},
    {"control_gpio.htm", "Inputs and outputs"}, {"keypad.htm", "Keypad"},
    {nullptr, nullptr}};
const NavLink configure_links[] = {
    {"setup_streama.htm", "Stream A"}, {"setup_streamb.htm", "Stream B"},
    {"setup_video.htm", "Video input"}, {"setup_audio.htm", "Audio"},
    {"setup_output.htm", "Video output"}, {nullptr, nullptr}};
const NavLink admin_links[] = {
    {"admin_clock.htm", "Clock"}, {"admin_network.htm", "Network"},
    {"admin_users.htm", "Users"}, {"admin_update.htm", "System"}, {nullptr, nullptr}};

const struct {
    const char *heading;
    int level;
    const NavLink *links;
} nav_menus[] = {
    {"Live View", PERM_STREAM_VIEW, live_links},
    {"Control", PERM_STREAM_VIEW, control_links},
    {"Configure", PERM_STREAM_CONFIG, configure_links},
    {"Admin", PERM_ADMIN, admin_links},
};

const char *current_page(const TemplateState *st)
{
    const char *url = st->request->url ? st->request->url : "";
    return *url == '/' ? url + 1 : url;
}

// The host part of a Host header: "[v6]" or a name or address without the
// port.
std::string host_without_port(const char *host)
{
    std::string h = host ? host : "";
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        return close == std::string::npos ? std::string() : h.substr(0, close + 1);
    }
    size_t colon = h.find(':');
    return colon == std::string::npos ? h : h.substr(0, colon);
}

void rtsp_link(DynBuf *out, const std::string &base, const char *session, const char *label,
               const char *column)
{
    // The column's heading goes with each cell: a phone shows the table as
    // a list, without the heading row.
    dynbuf_printf(out, "<td data-label=\"%s\"><a href=\"", column);
    dynbuf_append_html(out, base);
    // The session name may be the user's own (RTSP_CustomStreamName).
    DynBuf path;
    dynbuf_append_url(&path, session);
    dynbuf_append_html(out, path.view());
    dynbuf_append(out, "\">");
    if (label) {
        dynbuf_append_html(out, label);
    } else {
        dynbuf_append_html(out, base);
        dynbuf_append_html(out, session);
    }
    dynbuf_append(out, "</a></td>");
}

void permission_options(DynBuf *out, const int *levels, int count, long current, bool known)
{
    for (int i = 0; i < count; i++)
        dynbuf_printf(out, "<option value=\"%d\"%s>%s</option>\n  ", levels[i],
                      known && current == levels[i] ? " selected" : "",
                      permission_name(levels[i]));
}

const int user_levels[] = {1, 3, 4, 5};
const int guest_levels[] = {0, 1, 3, 4, 5, 6};

} // namespace

int gen_nav_bar(DynBuf *out, TemplateState *st)
{
    int level = st->request->level;
    const char *here = current_page(st);
    for (const auto &menu : nav_menus) {
        if (level < menu.level)
            continue;
        // Appends, not printf: every page runs this.
        dynbuf_append(out, "<div class=\"menu\"><h6>");
        dynbuf_append_text(out, menu.heading);
        dynbuf_append(out, "</h6>\n<ul>\n");
        for (const NavLink *l = menu.links; l->href; l++) {
            dynbuf_append(out, "<li><a href=\"");
            dynbuf_append_text(out, l->href);
            dynbuf_append(out, std::strcmp(here, l->href) ? "\">" : "\" aria-current=\"page\">");
            dynbuf_append_text(out, l->label);
            dynbuf_append(out, "</a></li>\n");
        }
        dynbuf_append(out, "</ul></div>\n");
    }
    if (!st->request->username.empty()) {
        dynbuf_append(out, "<div class=\"menu user\"><h6>User:&nbsp;");
        dynbuf_append_html(out, st->request->username);
        dynbuf_append(out, "</h6>\n<a href=\"logout.htm?redirect=%2Findex.htm\">Log out</a></div>\n");
    } else {
        dynbuf_append(out, "<div class=\"menu user\"><h6>User:&nbsp;guest</h6>\n"
                           "<a href=\"login.htm\">Log in</a></div>\n");
    }
    return 0;
}

int gen_rtsp_streams(DynBuf *out, TemplateState *st)
{
    const ParamBlock *p = get_params();
    std::string host = host_without_port(http_header(st->request->connection, "Host"));
    if (host.empty())
        host = param_current_address();
    std::string base = "rtsp://" + host + ":" + std::to_string(host_port(p->RTSP_Port)) + "/";
    static const struct {
        const char *label;
        const char *a;
        const char *b;
    } rows[] = {
        {"H264 video + AAC audio", "streamA.h264_aac", "streamB.h264_aac"},
        {"H264 video + PCM audio", "streamA.h264_pcm", "streamB.h264_pcm"},
        {"Transport Stream (H264 + AAC)", "streamA.ts", "streamB.ts"},
        {"Transport Stream (H264 only)", "vstreamA.ts", "vstreamB.ts"},
        {"H264 video only", "streamA.h264", "streamB.h264"},
    };
    dynbuf_append(out, "<table id='params'>\n<tr><th scope=\"col\">Stream</th>"
                       "<th scope=\"col\">Picture A</th><th scope=\"col\">Picture B</th></tr>\n");
    for (const auto &r : rows) {
        dynbuf_printf(out, "<tr><th scope=\"row\">%s</th>", r.label);
        rtsp_link(out, base, r.a, nullptr, "Picture A");
        rtsp_link(out, base, r.b, nullptr, "Picture B");
        dynbuf_append(out, "</tr>\n");
    }
    dynbuf_append(out, "<tr><th scope=\"row\">Audio only</th>");
    rtsp_link(out, base, "streamC.aac", "Stream AAC", "AAC");
    rtsp_link(out, base, "streamC.pcm", "Stream PCM", "PCM");
    // The senders' pages are where multicast is switched on (mode Multicast
    // RTP); no page of that other name exists.
    dynbuf_append(out, "</tr>\n<tr><td colspan=\"3\">Note: Multicast streams are sent while the "
                       "<a href=\"control_streama.htm\">Stream A sender</a> or the "
                       "<a href=\"control_streamb.htm\">Stream B sender</a> runs in the mode "
                       "Multicast RTP.</td></tr>\n");
    std::string custom(p->RTSP_CustomStreamName,
                       strnlen(p->RTSP_CustomStreamName, sizeof p->RTSP_CustomStreamName));
    bool use_custom = !custom.empty();
    dynbuf_append(out, "<tr><th scope=\"row\">Multicast H264</th>");
    rtsp_link(out, base,
              use_custom && p->RTSP_CustomStreamMode == 3 ? custom.c_str() : "multicastA.h264",
              nullptr, "Picture A");
    rtsp_link(out, base,
              use_custom && p->RTSP_CustomStreamMode == 4 ? custom.c_str() : "multicastB.h264",
              nullptr, "Picture B");
    dynbuf_append(out, "</tr>\n</table>\n");
    return 0;
}

// The RTMP address of the stream the page shows ("rtmp_streamb.htm": B,
// else A), in the form every player takes: VLC would take a name ending in
// ".m3u8" for a playlist.
int gen_rtmp_address(DynBuf *out, TemplateState *st)
{
    std::string host = host_without_port(http_header(st->request->connection, "Host"));
    if (host.empty())
        host = param_current_address();
    char letter = strcasestr(current_page(st), "streamb") ? 'B' : 'A';
    std::string url = "rtmp://" + host + ":" + std::to_string(host_port(RTMP_PORT)) + "/live/stream" + letter;
    dynbuf_append(out, "<a href=\"");
    dynbuf_append_html(out, url);
    dynbuf_append(out, "\">");
    dynbuf_append_html(out, url);
    dynbuf_append(out, "</a>");
    return 0;
}

int gen_users_table(DynBuf *out, TemplateState *st)
{
    const ParamBlock *p = get_params();
    for (int i = 0; i < 10; i++) {
        const UserRecord &u = p->User[i];
        std::string name(u.Name, strnlen(u.Name, sizeof u.Name));
        if (name.empty())
            continue;
        dynbuf_printf(out, "<tr id='tr_User%d'><td><input type='text' name='User[%d].Name' "
                           "aria-label='Name of user %d' value='",
                      i, i, i + 1);
        dynbuf_append_html(out, name);
        dynbuf_printf(out,
                      "' size='10' style='width: 100px;'></td>\n<td><input type='password' "
                      "size='10' name='User[%d].Password' aria-label='Password of user %d' "
                      "value='password' style='width: 100px;'></td>\n<td><select "
                      "name='User[%d].Permission' aria-label='Level of user %d'>\n",
                      i, i + 1, i, i + 1);
        permission_options(out, user_levels, 4, (long)u.Permission, true);
        dynbuf_printf(out, "</select></td>\n<td><input type='checkbox' name='User[%d].Delete' "
                           "aria-label='Delete user %d'></td></tr>\n",
                      i, i + 1);
    }
    dynbuf_append(out, "<tr><td><input type='text' value='guest' readonly size='10' "
                       "aria-label='Guest' style='width: 100px;'></td>\n<td style='width: "
                       "111px;'></td>\n<td><select name='GuestPermission' "
                       "aria-label='Level of the guest'>\n");
    permission_options(out, guest_levels, 6, (long)p->GuestPermission, true);
    dynbuf_append(out, "</select></td>\n<td></td></tr>\n");
    return 0;
}

namespace {

bool an_admin_exists(const ParamBlock *p)
{
    for (const UserRecord &u : p->User)
        if (u.Name[0] && u.Permission > PERM_STREAM_CONFIG)
            return true;
    return false;
}

// The warning of the home and users pages: guests above viewing although an
// administrator exists (an appliance without one keeps its guests at Admin
// on purpose), with a button for those who may lower the level.
void guest_level_notice(DynBuf *out, TemplateState *st)
{
    const ParamBlock *p = get_params();
    const char *here = current_page(st);
    if (std::strcmp(here, "index.htm") && std::strcmp(here, "admin_users.htm"))
        return;
    uint32_t guest = p->GuestPermission;
    if (guest <= PERM_STREAM_VIEW || !an_admin_exists(p))
        return;
    const char *name = permission_name((int)guest);
    dynbuf_printf(out, "<div class=\"notice warn\" id=\"guest-level\"><p>Anyone who has not "
                       "logged in works at the level &ldquo;%s&rdquo;: %s</p>\n",
                  name ? name : "?",
                  guest == PERM_DEMO ? "guests may read every setting."
                                     : "guests may change settings and control the appliance "
                                       "without a password.");
    if (param_can_write("GuestPermission", st->request->level) == 1) {
        dynbuf_printf(out, "<form method=\"post\" action=\"controls\"><input type=\"hidden\" "
                           "name=\"redirect\" value=\"/%s\"><button type=\"submit\" "
                           "name=\"GuestPermission\" value=\"%d\">Let guests only view "
                           "(%s)</button></form>\n",
                      here, PERM_STREAM_VIEW, permission_name(PERM_STREAM_VIEW));
    }
    dynbuf_append(out, "</div>\n");
}

// RTSP asks every player for a user's name and password once any user
// may stream by name (the guest level does not count there): the home and
// users pages say so, beside what they say about guests.
void rtsp_credentials_notice(DynBuf *out, TemplateState *st)
{
    const ParamBlock *p = get_params();
    const char *here = current_page(st);
    if ((std::strcmp(here, "index.htm") && std::strcmp(here, "admin_users.htm")) || p->RTSP_DisableAuth)
        return;
    bool named = false;
    for (const UserRecord &u : p->User)
        if (u.Name[0] && (int32_t)u.Permission >= PERM_STREAM_VIEW)
            named = true;
    if (!named)
        return;
    dynbuf_append(out, "<div class=\"notice\" id=\"rtsp-login\"><p>RTSP players need the name and "
                       "password of a user, as in rtsp://NAME:PASSWORD@address/streamA.h264_aac: "
                       "while any user exists, RTSP plays nothing to guests.</p></div>\n");
}

} // namespace

int gen_page_notices(DynBuf *out, TemplateState *st)
{
    bool ok = false;
    std::string text;
    if (post_result_find(http_query(st->request->connection, "result"), &ok, &text)) {
        dynbuf_printf(out, "<p id=\"result\" class=\"notice %s\" role=\"status\">",
                      ok ? "ok" : "error");
        dynbuf_append_html(out, text);
        dynbuf_append(out, "</p>\n");
    }
    guest_level_notice(out, st);
    rtsp_credentials_notice(out, st);
    return 0;
}

int gen_username(DynBuf *out, TemplateState *st)
{
    dynbuf_append_html(out, st->request->username.empty() ? "guest" : st->request->username);
    return 0;
}

int gen_referer(DynBuf *out, TemplateState *st)
{
    const char *referer = http_header(st->request->connection, MHD_HTTP_HEADER_REFERER);
    dynbuf_append_html(out, referer ? referer : "");
    return 0;
}

int gen_param_options(DynBuf *out, TemplateState *st, const char *name,
                      const char *const *values, const char *const *labels, int count)
{
    const char *prefix = st->prefix ? st->prefix : "";
    std::string current;
    if (template_setting_value(st->request, std::string(prefix) + name, &current) != 0) {
        log_printf("Failed to get param %s%s\n", prefix, name);
        return -1;
    }
    bool found = false;
    for (int i = 0; i < count; i++) {
        // "auto" reads back in lower case from the resolution rows.
        bool on = !current.empty() && strcasecmp(current.c_str(), values[i]) == 0;
        found = found || on;
        dynbuf_append(out, "<option value=\"");
        dynbuf_append_html(out, values[i]);
        dynbuf_printf(out, "\"%s>", on ? " selected" : "");
        dynbuf_append_html(out, labels && labels[i] ? labels[i] : values[i]);
        dynbuf_append(out, "</option>\n  ");
    }
    // A value set elsewhere (config.txt, the menus) that the list lacks is
    // offered too: otherwise the browser would post the first choice and
    // saving the form would change a setting nobody touched.
    if (!found && !current.empty()) {
        dynbuf_append(out, "<option value=\"");
        dynbuf_append_html(out, current);
        dynbuf_append(out, "\" selected>");
        dynbuf_append_html(out, current);
        dynbuf_append(out, "</option>\n  ");
    }
    return 0;
}

int gen_stream_mode_options(DynBuf *out, TemplateState *st)
{
    static const char *const names[] = {"H.264+AAC MPEG-TS", "H.264 MPEG-TS", "H.264 VES",
                                        "MJPEG VES"};
    std::string current;
    std::string name = std::string(st->prefix ? st->prefix : "") + "StreamMode";
    bool known = template_setting_value(st->request, name, &current) == 0 && !current.empty();
    for (int i = 0; i < 4; i++)
        dynbuf_printf(out, "<option value='%d'%s>%s</option>\n", i,
                      known && current == std::to_string(i) ? " selected" : "", names[i]);
    // Another mode (set from config.txt) stays what it is when the form is saved.
    int mode = known ? std::atoi(current.c_str()) : 0;
    if (known && (mode < 0 || mode > 3))
        dynbuf_printf(out, "<option value='%d' selected>%s</option>\n", mode,
                      stream_mode_name(mode) ? stream_mode_name(mode) : current.c_str());
    return 0;
}

int gen_permission_options(DynBuf *out, TemplateState *st)
{
    long current = st->select_known && !st->select_value.empty()
                       ? std::strtol(st->select_value.c_str(), nullptr, 10)
                       : -1;
    permission_options(out, user_levels, 4, current, st->select_known);
    return 0;
}

int gen_audio_input_options(DynBuf *out, TemplateState *st)
{
    static const char *const values[] = {"2", "1", "0"};
    static const char *const labels[] = {"Digital", "Line", "Mic"};
    // Only the inputs the setting's range takes are offered.
    int lo = 0, hi = 0;
    param_get_limits("Audio.Input", &lo, &hi, nullptr);
    int first = 0;
    while (first < 3 && std::atoi(values[first]) > hi)
        first++;
    int count = 0;
    while (first + count < 3 && std::atoi(values[first + count]) >= lo)
        count++;
    TemplateState whole = *st;
    whole.prefix = nullptr; // the setting is named in full
    return gen_param_options(out, &whole, "Audio.Input", values + first, labels + first, count);
}

int gen_display_output_options(DynBuf *out, TemplateState *st)
{
    static const char *const values[] = {"0", "2"};
    static const char *const labels[] = {"Composite", "DVI"};
    return gen_param_options(out, st, "Output", values, labels, 2);
}

int gen_capture_input_options(DynBuf *out, TemplateState *st)
{
    static const char *const values[] = {"0", "1"};
    static const char *const labels[] = {"Composite", "S-Video"};
    TemplateState whole = *st;
    whole.prefix = nullptr;
    return gen_param_options(out, &whole, "Capture.Input", values, labels, 2);
}

int gen_frame_rate_options(DynBuf *out, TemplateState *st)
{
    // The rates of the divisors a person would pick, written as the
    // setting writes them so that the current one is found.
    static const uint8_t ntsc[] = {1, 2, 3, 4, 5, 6, 10, 15, 30};
    static const uint8_t pal[] = {1, 2, 3, 4, 5, 10, 25};
    bool is_ntsc = param_base_frame_rate() == 30;
    const uint8_t *divisors = is_ntsc ? ntsc : pal;
    int count = is_ntsc ? (int)sizeof ntsc : (int)sizeof pal;
    std::string texts[16], labels[16];
    const char *values[16], *label_ptrs[16];
    for (int i = 0; i < count; i++) {
        char text[32];
        uint8_t d = divisors[i];
        if (param_fmt_framerate(text, sizeof text, &d, 0) < 0)
            text[0] = 0;
        texts[i] = text;
        labels[i] = texts[i] + " fps";
        values[i] = texts[i].c_str();
        label_ptrs[i] = labels[i].c_str();
    }
    return gen_param_options(out, st, "FrameRate", values, label_ptrs, count);
}

namespace {
int resolution_options(DynBuf *out, TemplateState *st)
{
    const char *const *list = get_resolution_options();
    int count = 0;
    while (list[count])
        count++;
    return gen_param_options(out, st, "Resolution", list, nullptr, count);
}
} // namespace

int gen_resolution_a_options(DynBuf *out, TemplateState *st) { return resolution_options(out, st); }

// Picture B takes the same sizes: the second picture is reduced only from
// inputs larger than 768 x 576, which the capture never gives.
int gen_resolution_b_options(DynBuf *out, TemplateState *st) { return resolution_options(out, st); }
