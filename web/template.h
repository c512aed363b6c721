// The template engine of the web pages and the generators it inserts.
//
// Every ".htm" or ".html" page under "/usr/html" is expanded per request:
// <include> inserts page parts and generated rows, <title> gets the title of
// the including tag, <form action=... require permission=...> sets the
// settings prefix of the form's row and refuses the page to a user below
// the level named, and <input>, <select> and <option> are filled with the
// current values and limits of the settings they name.  A value is shown
// only to a user who may read the setting.  Everything written into the
// page from outside the templates (settings, user names, headers, file
// names) is HTML-escaped.
//
// template.cpp owns the expansion, template_gen.cpp the generators of the
// URL rows (navigation bar, RTSP links, users table, option lists, user
// name, referer); file_pages.cpp adds the file lists.  All of it runs in the
// web server's handler thread; the state of one expansion lives in its
// TemplateState.
#pragma once

#include <string>

#include "web/dynbuf.h"
#include "web/httpd.h"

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
    const UrlEntry *row = nullptr;  // the generator row being run
};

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

// Answers a buffer: status, "Cache-Control: no-cache" and its content type.
int http_queue_dynbuf(MHD_Connection *connection, unsigned status, DynBuf *buffer);

// ---- generators (template_gen.cpp); each appends to the buffer, 0 or -1
int gen_nav_bar(DynBuf *out, TemplateState *state);
int gen_rtsp_streams(DynBuf *out, TemplateState *state);
int gen_users_table(DynBuf *out, TemplateState *state);
int gen_username(DynBuf *out, TemplateState *state);
int gen_referer(DynBuf *out, TemplateState *state);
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

// ---- file pages (file_pages.cpp)
int gen_filelist(DynBuf *out, TemplateState *state);
