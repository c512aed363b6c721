// The template engine: expands a page of the web root (or an inline template
// row) for one request.  See template.h for the tags and the rules; the tag
// reader is template_parse.cpp, the generators template_gen.cpp.
//
// A page comes split into pieces (template_cache.cpp keeps each page so):
// text is copied to the output, a tag the engine acts on is rewritten
// (attributes it does not touch are copied as written).  A form whose
// required level the request does not reach stops the expansion, and the
// page is replaced by the "unauthorized.htm" row's template.  Includes share the state of the page
// (its form prefix and its user) and nest at most TEMPLATE_INCLUDE_DEPTH
// deep, so a page that includes itself ends with a logged error.

#include "web/template.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "core/users.h"
#include "web/http_parse.h"
#include "web/template_parse.h"

namespace {

// Declared ahead because do_include calls it for an included page, and it calls do_include in
// turn; st->depth bounds that recursion.
void expand_pieces(DynBuf *out, TemplateState *st, std::string_view text,
                   const TemplatePieces &pieces);

// Lowercases byte by byte, so do_input can compare the type attribute in any case ("Checkbox"
// matches "checkbox"). The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}


// An attribute set to a value (escaped when written), replacing one of the
// same name or added at the end of the tag.
struct AttrSet {
    const char *name;
    // Held raw; write_tag escapes it with dynbuf_append_html when the attribute is written.
    std::string value;
};

// Writes tag t again: attributes named in drop are left out, those in set
// get their new value, the rest are copied as written; flag (" checked")
// goes last.
void write_tag(DynBuf *out, std::string_view t, const TemplateTag &tag,
               std::initializer_list<const char *> drop, std::vector<AttrSet> set,
               const char *flag)
{
    // Copies the start of the tag through its name, such as "<input". For `<input type="number"
    // value="3">` with set {value "7"}, the output is "<input", then type as written, then `
    // value="7"`, then the tag's ending.
    dynbuf_append(out, t.substr(0, tag.name_end));
    // Marks which set entries were already written in place of an existing attribute, so none is
    // written twice and none is appended again after the loop.
    std::vector<bool> used(set.size());
    for (int i = 0; i < tag.count; i++) {
        const TemplateAttr &a = tag.attrs[i];
        bool dropped = false;
        for (const char *d : drop)
            dropped = dropped || http_equal_nocase(a.name, d);
        if (dropped)
            continue;
        // Linear search of set by name without regard to case; k == set.size() means the attribute
        // is not replaced.
        size_t k = 0;
        while (k < set.size() && !http_equal_nocase(a.name, set[k].name))
            k++;
        if (k < set.size()) {
            // A repeated attribute is written once, with the new value.
            if (!used[k]) {
                dynbuf_append(out, " ");
                dynbuf_append(out, a.name);
                dynbuf_append(out, "=\"");
                dynbuf_append_html(out, set[k].value);
                dynbuf_append(out, "\"");
            }
            used[k] = true;
            continue;
        }
        dynbuf_append(out, t.substr(a.start, a.end - a.start));
    }
    // Set entries the tag did not already have are added after the copied attributes, in the order
    // of set.
    for (size_t k = 0; k < set.size(); k++) {
        if (used[k])
            continue;
        dynbuf_append(out, " ");
        dynbuf_append_text(out, set[k].name);
        dynbuf_append(out, "=\"");
        dynbuf_append_html(out, set[k].value);
        dynbuf_append(out, "\"");
    }
    // The flag, such as " checked disabled", goes just before the tag's ending, which runs from
    // attrs_end to the tag's length.
    dynbuf_append_text(out, flag);
    dynbuf_append(out, t.substr(tag.attrs_end, tag.length - tag.attrs_end));
}

const char *inline_text_of(const UrlEntry *row)
{
    // A row counts as an inline template only when its GET handler is get_inline_template_func; a
    // null row or any other row gives nullptr.
    return row && row->get == get_inline_template_func ? row->text : nullptr;
}

void do_form(DynBuf *out, TemplateState *st, std::string_view t, const TemplateTag &tag)
{
    const UrlEntry *row = find_url_entry(template_attr_value(&tag, "action").c_str());
    // The prefix comes only from a row whose POST handler is post_processor_func and whose
    // argument is text; otherwise the form's controls name their settings in full.
    st->prefix = row && row->post == post_processor_func && row->arg_kind == URL_ARG_TEXT
                     ? row->text
                     : nullptr;
    if (template_attr(&tag, "require") || template_attr(&tag, "permission")) {
        int need = get_permission(template_attr_value(&tag, "permission").c_str());
        // A refused form writes nothing. Setting replaced stops expand_pieces at the next piece,
        // and expand_source then discards the output.
        if (st->request->level < need) {
            st->replaced = true;
            return;
        }
    }
    // Where the form starts in the output, so end_form can cut it out or rewrite its fieldset. The
    // counters start again for each form.
    st->form_start = out->length;
    st->form_settings = st->form_writable = st->form_values = 0;
    // require and permission are for the engine only and are left out of the tag the browser gets.
    write_tag(out, t, tag, {"require", "permission"}, {}, nullptr);
}

// A control of the current form that names a setting: counted, and true
// when the user may not change it (the control is then written disabled).
bool control_locked(TemplateState *st, const std::string &setting, bool shows_value)
{
    // Outside a form, or for a name that is not a setting, a control is neither counted nor
    // locked.
    if (st->form_start == std::string::npos || param_find(setting.c_str()) < 0)
        return false;
    st->form_settings++;
    if (shows_value && param_can_read(setting.c_str(), st->request->level) == 1)
        st->form_values++;
    // One control the user may write is enough for end_form to keep the whole form as written.
    if (param_can_write(setting.c_str(), st->request->level) == 1) {
        st->form_writable++;
        return false;
    }
    return true;
}

// The end of a form: one whose settings the user may change none of is
// left out when it only holds buttons, else shown as a disabled fieldset.
void end_form(DynBuf *out, TemplateState *st, std::string_view t)
{
    size_t start = st->form_start;
    // Cleared first, so controls after this closing tag are not counted toward a form.
    st->form_start = std::string::npos;
    // The form stays as written when no form was open, when its start lies past the output, when
    // it names no setting, or when the user may change any of them.
    if (start == std::string::npos || start > out->length || !st->form_settings ||
        st->form_writable) {
        dynbuf_append(out, t);
        return;
    }
    // The user may neither change nor read anything here, as with a form of buttons only. The
    // output is cut back to the form's start, which also drops the closing tag t.
    if (!st->form_values) {
        out->length = start;
        return;
    }
    // The rest of the form is copied into a std::string first, because appending after shortening
    // out overwrites the bytes the view points at. Only the first "<fieldset" (9 characters) gets
    // " disabled". Without a fieldset, the controls stay disabled one by one.
    std::string_view form = out->view().substr(start);
    size_t fieldset = form.find("<fieldset");
    if (fieldset != std::string_view::npos) {
        std::string rest(form.substr(fieldset + 9));
        out->length = start + fieldset + 9;
        dynbuf_append(out, " disabled");
        dynbuf_append(out, rest);
    }
    dynbuf_append(out, t);
}

void do_input(DynBuf *out, TemplateState *st, std::string_view t, const TemplateTag &tag)
{
    std::string type = lower(template_attr_value(&tag, "type"));
    std::string name = template_attr_value(&tag, "name");
    // Only these types get the setting's value; other inputs are at most disabled.
    bool filled = type == "text" || type == "number" || type == "range" || type == "checkbox";
    std::string full = std::string(st->prefix ? st->prefix : "") + name;
    std::string value;
    // Submit and button inputs are never counted or locked.
    bool locked = !name.empty() && type != "submit" && type != "button" &&
                  control_locked(st, full, filled);
    const char *lock = locked ? " disabled" : nullptr;
    // Unnamed inputs, unfilled types, and names that are not settings (template_setting_value
    // gives -1) are copied unchanged, or rewritten only to add " disabled".
    if (!filled || name.empty() || template_setting_value(st->request, full, &value) != 0) {
        if (locked)
            write_tag(out, t, tag, {"disabled"}, {}, lock);
        else
            dynbuf_append(out, t);
        return;
    }
    if (type == "checkbox") {
        // Checked when the tag's own value equals the setting's value: value="1" with setting "1"
        // gives " checked". Any checked attribute already in the tag is dropped.
        bool on = template_attr(&tag, "value") && template_attr_value(&tag, "value") == value;
        std::string flags = std::string(on ? " checked" : "") + (lock ? lock : "");
        write_tag(out, t, tag, {"checked", "disabled"}, {}, flags.c_str());
        return;
    }
    std::vector<AttrSet> set;
    // The value is replaced only when the tag already has a value attribute.
    if (template_attr(&tag, "value"))
        set.push_back({"value", value});
    int row = param_find(full.c_str());
    if (type != "text" && row >= 0) {
        const ParamDef &d = param_table[row];
        char v[48];
        // Limits are added only for non-text inputs that name a setting. A step of 0 in the table
        // is written as 1.
        if (d.type == PARAM_INT) {
            set.push_back({"min", std::to_string(d.minimum)});
            set.push_back({"max", std::to_string(d.maximum)});
            set.push_back({"step", std::to_string(d.step ? d.step : 1)});
        } else if (d.type == PARAM_FLOAT) {
            // For float settings, the limits are stored in the integer fields' bytes and copied
            // out with memcpy. %g writes 0.5 as "0.5", and step "any" lets the browser accept any
            // fraction.
            float lo, hi;
            std::memcpy(&lo, &d.minimum, sizeof lo);
            std::memcpy(&hi, &d.maximum, sizeof hi);
            std::snprintf(v, sizeof v, "%g", lo);
            set.push_back({"min", v});
            std::snprintf(v, sizeof v, "%g", hi);
            set.push_back({"max", v});
            set.push_back({"step", "any"});
        }
    }
    write_tag(out, t, tag, {"disabled"}, std::move(set), lock);
}

// A button that sets a setting (name and value) is disabled like an input.
void do_button(DynBuf *out, TemplateState *st, std::string_view t, const TemplateTag &tag)
{
    std::string name = template_attr_value(&tag, "name");
    std::string full = std::string(st->prefix ? st->prefix : "") + name;
    // A button counts toward the form's settings but never toward the values shown.
    if (!name.empty() && control_locked(st, full, false))
        write_tag(out, t, tag, {"disabled"}, {}, " disabled");
    else
        dynbuf_append(out, t);
}

void do_select(DynBuf *out, TemplateState *st, std::string_view t, const TemplateTag &tag)
{
    std::string name = template_attr_value(&tag, "name");
    // The state is reset first, so an earlier select's value never marks this select's options.
    st->select_known = false;
    st->select_value.clear();
    if (name.empty()) {
        log_printf("%s: select tag without name property\n", "expand_template");
    } else {
        st->select_name = std::string(st->prefix ? st->prefix : "") + name;
        // Known whenever the name is a setting, even when the value is "" because the user may not
        // read it.
        st->select_known =
            template_setting_value(st->request, st->select_name, &st->select_value) == 0;
        // A locked select keeps select_known, so its options are still marked.
        if (control_locked(st, st->select_name, true)) {
            write_tag(out, t, tag, {"disabled"}, {}, " disabled");
            return;
        }
    }
    dynbuf_append(out, t);
}

void do_option(DynBuf *out, TemplateState *st, std::string_view t, const TemplateTag &tag)
{
    // Options outside a known select, and options without a value, are copied unchanged.
    if (!st->select_known || !template_attr(&tag, "value")) {
        dynbuf_append(out, t);
        return;
    }
    // Exact text match: with select_value "2", only the option with value="2" gets " selected".
    // Every other option loses any selected attribute it had.
    bool on = template_attr_value(&tag, "value") == st->select_value;
    write_tag(out, t, tag, {"selected"}, {}, on ? " selected" : nullptr);
}

void do_include(DynBuf *out, TemplateState *st, const TemplateTag &tag)
{
    std::string src = template_attr_value(&tag, "src");
    // Checked before the lookup, so a page that includes itself stops at TEMPLATE_INCLUDE_DEPTH
    // with one log line.
    if (st->depth >= TEMPLATE_INCLUDE_DEPTH) {
        log_printf("failed to include resource %s: includes nested deeper than %d\n", src.c_str(),
                   TEMPLATE_INCLUDE_DEPTH);
        return;
    }
    const UrlEntry *row = find_url_entry(src.c_str());
    // Generator rows go through template_run_generator, which checks the request's level against
    // the row's.
    if (row && row->arg_kind == URL_ARG_GENERATOR && row->generator) {
        template_run_generator(out, st, row);
        return;
    }
    const char *inline_text = inline_text_of(row);
    std::shared_ptr<const TemplatePage> page;
    // A text row with no inline template is written as text, not expanded.
    if (!inline_text && row && row->arg_kind == URL_ARG_TEXT && row->text) {
        dynbuf_append_text(out, row->text);
        return;
    }
    // A known row of any other kind is refused. An unknown src is tried as a page file under the
    // web root.
    if (!inline_text && (row || !(page = template_page(src)))) {
        log_printf("failed to include resource %s\n", src.c_str());
        return;
    }
    // The page's title is saved and restored, so the included part sees its own tag's title and
    // later pieces of the page see the page's title again.
    std::string title = std::move(st->title);
    st->title = template_attr_value(&tag, "title");
    st->depth++;
    if (page)
        expand_pieces(out, st, page->text, page->pieces);
    else
        template_expand_text(out, st, inline_text);
    st->depth--;
    st->title = std::move(title);
}

int expand_source(DynBuf *buffer, HttpRequest *request, const char *inline_text)
{
    TemplateState st{request};
    if (inline_text) {
        template_expand_text(buffer, &st, inline_text);
    } else {
        std::shared_ptr<const TemplatePage> page = template_page(request->url ? request->url : "");
        // No such page: 0 with no location, which the caller answers as not found.
        if (!page)
            return 0;
        expand_pieces(buffer, &st, page->text, page->pieces);
    }
    if (!st.replaced)
        return 1;
    // A form of the page needs more than this user has.
    const char *referer = http_header(request->connection, MHD_HTTP_HEADER_REFERER);
    // A refused page reached right after logging out sends the user to the home page instead of
    // the refusal.
    if (referer && http_ends_with_nocase(referer, "/logout.htm")) {
        request->location = "/index.htm";
        return 0;
    }
    // The partial output of the refused page is dropped. A fresh state keeps its prefix and form
    // counts out of the refusal page. "Unauthorized" is used when no inline row of that name
    // exists.
    dynbuf_reset(buffer);
    TemplateState refused{request};
    const char *unauthorized = inline_text_of(find_url_entry("unauthorized.htm"));
    template_expand_text(buffer, &refused, unauthorized ? unauthorized : "Unauthorized");
    return 1;
}

void expand_pieces(DynBuf *out, TemplateState *st, std::string_view text,
                   const TemplatePieces &pieces)
{
    TemplateTag tag;
    for (const TemplatePiece &piece : pieces.pieces) {
        // Checked before every piece. The state is shared with the including pages, so a refusal
        // inside an include also stops every page around it.
        if (st->replaced)
            return;
        std::string_view t = text.substr(piece.start, piece.length);
        if (piece.kind == TAG_OTHER) {
            dynbuf_append(out, t);
            continue;
        }
        template_piece_tag(pieces, piece, &tag);
        switch (piece.kind) {
        case TAG_TITLE:
            dynbuf_append(out, t);
            // After the "<title>" tag comes "Included title - ", before the page's own title text.
            if (!st->title.empty()) {
                dynbuf_append(out, st->title);
                dynbuf_append(out, " - ");
            }
            break;
        case TAG_FORM:
            do_form(out, st, t, tag);
            break;
        case TAG_FORM_END:
            // The prefix ends with the form, so controls after it name settings in full.
            st->prefix = nullptr;
            end_form(out, st, t);
            break;
        case TAG_BUTTON:
            do_button(out, st, t, tag);
            break;
        case TAG_INPUT:
            do_input(out, st, t, tag);
            break;
        case TAG_SELECT:
            do_select(out, st, t, tag);
            break;
        case TAG_SELECT_END:
            st->select_known = false;
            dynbuf_append(out, t);
            break;
        case TAG_OPTION:
            do_option(out, st, t, tag);
            break;
        case TAG_INCLUDE:
            do_include(out, st, tag);
            break;
        }
    }
}

} // namespace

void template_expand_text(DynBuf *out, TemplateState *st, std::string_view text)
{
    TemplatePieces pieces;
    // Split again on every call; only template_page keeps a parse.
    template_split(text, &pieces);
    expand_pieces(out, st, text, pieces);
}

int template_setting_value(const HttpRequest *request, const std::string &name, std::string *value)
{
    // Cleared first, so an unreadable setting, or a failing param_get, leaves "" with a result of
    // 0.
    value->clear();
    if (param_find(name.c_str()) < 0)
        return -1;
    if (param_can_read(name.c_str(), request->level) != 1)
        return 0;
    char text[256];
    if (param_get(name.c_str(), text, sizeof text) >= 0)
        *value = text;
    return 0;
}

void template_run_generator(DynBuf *buffer, TemplateState *state, const UrlEntry *row)
{
    if (state->request->level < row->level) {
        log_printf("%s: %s needs level %d, the request has %d\n", __func__, row->name, row->level,
                   state->request->level);
        return;
    }
    // The outer row is restored after the call, so a generator that runs another generator gets
    // its own row back.
    const UrlEntry *outer = state->row;
    state->row = row;
    row->generator(buffer, state);
    state->row = outer;
}

int expand_template(DynBuf *buffer, HttpRequest *request)
{
    // The inline template of the request's row if it has one, else the page file at its URL.
    return expand_source(buffer, request, inline_text_of(request->row));
}

int http_serve_template(HttpRequest *request, const char *inline_text)
{
    DynBuf page;
    // 0 from expand_source means either a redirect to request->location or, with no location,
    // returning 0 to the caller.
    if (!expand_source(&page, request, inline_text)) {
        if (!request->location.empty())
            return queue_redirect(request->connection, request->location.c_str());
        return 0;
    }
    return http_queue_dynbuf(request->connection, MHD_HTTP_OK, &page);
}

int http_queue_message_page(MHD_Connection *connection, const std::string &user, int level,
                            unsigned status, const std::string &title,
                            const std::string &message, bool ok, const char *back)
{
    // The texts are escaped before expansion, so they hold no tag the engine
    // would act on.
    DynBuf escaped_title, escaped_message;
    // Both texts are escaped before being placed in the template, so neither can add a tag the
    // engine would act on.
    dynbuf_append_html(&escaped_title, title);
    dynbuf_append_html(&escaped_message, message);
    std::string text = "<include src='header.htm' title='" + std::string(escaped_title.view()) +
                       "'>\n<h1>" + std::string(escaped_title.view()) +
                       "</h1>\n<p id=\"result\" class=\"notice " + (ok ? "ok" : "error") +
                       "\" role=\"status\">" + std::string(escaped_message.view()) + "</p>\n";
    // A page address of a Referer is taken as its path on this host.
    std::string_view target = back ? back : "";
    for (std::string_view scheme : {"http://", "https://"})
        if (target.substr(0, scheme.size()) == scheme) {
            size_t path = target.find('/', scheme.size());
            target = path == std::string_view::npos ? "/" : target.substr(path);
        }
    // The Back link is written only for a target that http_local_target accepts.
    if (http_local_target(target)) {
        DynBuf href;
        dynbuf_append_html(&href, target);
        text += "<p><a href=\"" + std::string(href.view()) + "\">Back</a></p>\n";
    }
    text += "<include src='footer.htm'>\n";
    // A request built from the user and level alone, so the header's menus match that user.
    HttpRequest request{connection, "", user, level, nullptr, {}, HTTP_AUTH_NONE};
    DynBuf page;
    TemplateState st{&request};
    template_expand_text(&page, &st, text);
    return http_queue_dynbuf(connection, status, &page);
}

int http_queue_dynbuf(MHD_Connection *connection, unsigned status, DynBuf *buffer)
{
    const char *type = buffer->content_type ? buffer->content_type : "text/html";
    MHD_Response *response;
    size_t length = 0;
    // An owned buffer hands its memory to the response, which frees it. An empty one is answered
    // with a static "". When no response is made, the memory is freed here. A buffer that is not
    // owned is copied.
    if (buffer->owned) {
        char *data = dynbuf_release(buffer, &length);
        response = MHD_create_response_from_buffer(length, data ? data : (void *)"",
                                                    data ? MHD_RESPMEM_MUST_FREE
                                                         : MHD_RESPMEM_PERSISTENT);
        if (!response)
            std::free(data);
    } else {
        response = MHD_create_response_from_buffer(buffer->length, buffer->data,
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return http_queue_and_release(connection, status, response);
}

int get_generated_func(HttpRequest *request)
{
    DynBuf out;
    TemplateState st{request};
    st.row = request->row;
    // Only a failing generator with no output goes unanswered; one that fails after writing still
    // gets its output sent.
    if (request->row->generator(&out, &st) < 0 && out.length == 0)
        return 0;
    return http_queue_dynbuf(request->connection, MHD_HTTP_OK, &out);
}
