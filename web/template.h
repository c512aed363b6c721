// The template engine of the web pages and the generators it inserts.
//
// Every ".htm" or ".html" page under "/usr/html" is expanded per request:
// (the controls of a form that name settings the user may not change are
// disabled; a form with none the user may change is shown disabled when it
// shows values, and left out when it holds only buttons)
// <include> inserts page parts and generated rows, <title> gets the title of
// the including tag, <form action=... require permission=...> sets the
// settings prefix of the form's row and refuses the page to a user below
// the level named, and <input>, <select> and <option> are filled with the
// current values and limits of the settings they name.  A value is shown
// only to a user who may read the setting.  Everything written into the
// page from outside the templates (settings, user names, headers, file
// names) is HTML-escaped.
//
// template.cpp owns the expansion, template_cache.cpp the pages read and
// split once (only the parse is kept, never a filled page), template_gen.cpp
// the generators of the
// URL rows (navigation bar, RTSP links, users table, option lists, user
// name, referer); file_pages.cpp adds the file lists.  All of it runs in the
// web server's handler thread; the state of one expansion lives in its
// TemplateState.
#pragma once

#include <memory>
#include <string>

#include "web/dynbuf.h"
#include "web/httpd.h"
#include "web/template_parse.h"

// Includes nest at most this deep; a deeper one is logged and left out.
#define TEMPLATE_INCLUDE_DEPTH 8
// Largest page file read.
#define TEMPLATE_FILE_MAX (1u << 20)

struct TemplateState {
    HttpRequest *request;
    const char *prefix = nullptr;   // form prefix ("Video[0]."), NULL outside one
    std::string title;              // of the including tag
    std::string select_name;        // setting of the current <select>
    std::string select_value;       // its value ("" when not readable)
    bool select_known = false;      // the <select> names a setting
    int depth = 0;
    bool replaced = false;          // a form required more: expansion stops
    // The form being written: where it starts in the output (npos outside
    // one), and how many of its controls name a setting, how many of those
    // this user may change, and how many show a value the user may read.
    size_t form_start = std::string::npos;
    int form_settings = 0;
    int form_writable = 0;
    int form_values = 0;
    const UrlEntry *row = nullptr;  // the generator row being run
};

// A page of the web root split into its pieces (template_cache.cpp).
struct TemplatePage {
    std::string text;
    TemplatePieces pieces; // views into text
};
// The page at path under "/usr/html", split; split again only when the file
// changed.  NULL (logged unless it does not exist) when it is not a page.
std::shared_ptr<const TemplatePage> template_page(const std::string &path);

// Expands the page of the request's path, or the inline template of its row,
// into buffer.  1 when the page is to be shown; 0 when it is not (no such
// page, or a refused form after a log-out: the caller answers a 303 to
// request->location when set, else 404).
int expand_template(DynBuf *buffer, HttpRequest *request);
// Expands text into buffer with the given state (includes, generators).
void template_expand_text(DynBuf *buffer, TemplateState *state, std::string_view text);

// A setting's value for a page: the formatted value when the request's
// level may read it, else "".  0 when name is a setting, -1 otherwise.
int template_setting_value(const HttpRequest *request, const std::string &name,
                           std::string *value);

// Runs a generator row for a page: nothing (and a log line) when the
// request's level is below the row's.
void template_run_generator(DynBuf *buffer, TemplateState *state, const UrlEntry *row);

// A page in the style of the site that says one thing: the header and menus
// of the user, title as heading, the message (escaped) in a box with the id
// "result" marked "ok" or "error", and a link back to back (a local path;
// none when NULL).  Answered with status.
int http_queue_message_page(MHD_Connection *connection, const std::string &user, int level,
                            unsigned status, const std::string &title,
                            const std::string &message, bool ok, const char *back);

// Answers a buffer: status, "Cache-Control: no-cache" and its content type.
int http_queue_dynbuf(MHD_Connection *connection, unsigned status, DynBuf *buffer);

// ---- generators (template_gen.cpp); each appends to the buffer, 0 or -1
int gen_nav_bar(DynBuf *out, TemplateState *state);
int gen_rtsp_streams(DynBuf *out, TemplateState *state);
int gen_rtmp_address(DynBuf *out, TemplateState *state);
int gen_users_table(DynBuf *out, TemplateState *state);
int gen_username(DynBuf *out, TemplateState *state);
// The notices at the top of every page: the result of the form post that
// led here ("?result=TOKEN") and, on the home and users pages, guests
// working above viewing while an administrator exists.
int gen_page_notices(DynBuf *out, TemplateState *state);
int gen_referer(DynBuf *out, TemplateState *state);
// Status rows (status_gen.cpp): what the video output shows; where
// recordings go and each drive.
int gen_output_status(DynBuf *out, TemplateState *state);
int gen_drive_status(DynBuf *out, TemplateState *state);
int gen_serial_status(DynBuf *out, TemplateState *state);
int gen_stream_mode_options(DynBuf *out, TemplateState *state);
int gen_permission_options(DynBuf *out, TemplateState *state);
int gen_audio_input_options(DynBuf *out, TemplateState *state);
int gen_display_output_options(DynBuf *out, TemplateState *state);
int gen_capture_input_options(DynBuf *out, TemplateState *state);
int gen_frame_rate_options(DynBuf *out, TemplateState *state);
int gen_resolution_a_options(DynBuf *out, TemplateState *state);
int gen_resolution_b_options(DynBuf *out, TemplateState *state);
// One "<option value=...>" per value (labels optional), " selected" on the
// current value of the setting prefix + name.  -1 (logged) for an unknown
// setting.
int gen_param_options(DynBuf *out, TemplateState *state, const char *name,
                      const char *const *values, const char *const *labels, int count);

// ---- named values of settings (setting_choices.cpp)
struct SettingChoice {
    int value;
    const char *label;
};
struct SettingChoices {
    const char *family;     // "Keys.Map[n]": indexes in brackets may differ
    const SettingChoice *choices;
    int count;
};
// The named values of a setting, or NULL when its numbers are plain numbers.
const SettingChoices *setting_choices(const char *name);
// Every family with named values (tests walk them against the pages).
int setting_choice_families(const SettingChoices **list);
// The options of the current <select>: the named values of its setting
// within the setting's range (the playback format: the stream modes).
int gen_setting_options(DynBuf *out, TemplateState *state);

// ---- file pages (file_pages.cpp)
int gen_filelist(DynBuf *out, TemplateState *state);
