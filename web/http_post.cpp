// Form posts: the POST handler of "controls" and the *_controls rows.  The
// body goes through the library's post processor; every key becomes a
// setting name (the row's prefix and the key) that is set at the request's
// permission level, or, for the few rows a form may name as keys
// ("redirect", "x", "y", "create_user_*"), runs that row's handler.
//
// The post processor hands a long value over in pieces; they are collected
// here so that each setting is set once with its whole value.  A form is
// applied all or nothing: its settings are gathered and checked first (the
// level, then each value against its row), and only a form with no refusal
// is applied.  A refused form lists what was refused and answers an error
// status; the person at a browser is sent back to the form's page, which
// shows the result (saved, or why nothing was), see post_result_store.  A
// "redirect" value that leaves this host is ignored.  Runs in the daemon's
// thread; the state of one post lives in its PostContext.

#include <microhttpd.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/log_peer.h"
#include "core/params.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {

// The results of the last form posts of people at a browser, shown once the
// browser is back on the form's page: a random token in the page's address
// names one.  Only this thread touches them.
struct PostResult {
    std::string token;
    bool ok = false;
    std::string text;
};
PostResult post_results[16];
unsigned post_result_next;

// Only these rows may be reached from inside another form: the rest take
// whole bodies (uploads) or are forms of their own.
bool form_may_run(const UrlEntry *row)
{
    return row->post == post_redirect_func || row->post == post_ignore_func ||
           row->post == post_create_user_func;
}

const char *row_prefix(const UrlEntry *row)
{
    return row && row->arg_kind == URL_ARG_TEXT && row->post == post_processor_func ? row->text
                                                                                      : nullptr;
}

// Hands the value collected so far on, once.
void flush_value(PostContext *context)
{
    if (!context->have_key)
        return;
    context->have_key = false;
    if (context->stopped)
        return;
    if (context->value_too_long) {
        log_peer_v4(http_client_address(context->connection), "Warning: value of %s too long, ignored\n",
                    context->key.c_str());
        post_refuse(context, MHD_HTTP_BAD_REQUEST, context->key + ": value too long");
        return;
    }
    int r = context->value_handler
                ? context->value_handler(context, context->key.c_str(), context->value.data(),
                                         context->value.size())
                : post_form_value(context, context->key.c_str(), context->value.data(),
                                  context->value.size());
    if (r != 0)
        context->stopped = true;
}

MHD_Result post_param_iterator(void *cls, MHD_ValueKind kind, const char *key,
                               const char *filename, const char *content_type,
                               const char *transfer_encoding, const char *data, uint64_t off,
                               size_t size)
{
    PostContext *context = static_cast<PostContext *>(cls);
    if (!key)
        return MHD_YES;
    if (off == 0 || !context->have_key || context->key != key) {
        flush_value(context);
        context->key = key;
        context->value.clear();
        context->value_too_long = false;
        context->have_key = true;
    }
    if (context->value.size() + size > HTTP_FORM_VALUE_MAX)
        context->value_too_long = true;
    else if (data && size)
        context->value.append(data, size);
    return context->stopped ? MHD_NO : MHD_YES;
}

// A body the post processor cannot read (a value holding a bare '=', a
// broken escape): nothing of the form is applied, and the client is told.
void refuse_malformed(PostContext *context)
{
    static unsigned count;
    count++;
    log_peer_v4(http_client_address(context->connection), "%s: form body does not parse, nothing saved (%u so far)\n",
                context->row ? context->row->name : "controls", count);
    post_refuse(context, MHD_HTTP_BAD_REQUEST,
                "the form does not parse (a value may hold a bare '=')");
    context->stopped = true;
}

} // namespace

void post_form_finish(PostContext *context)
{
    if (context->processor) {
        // Destroying the processor delivers the last value.
        bool whole = MHD_destroy_post_processor(context->processor) == MHD_YES;
        context->processor = nullptr;
        if (!whole && !context->stopped)
            refuse_malformed(context);
    }
    flush_value(context);
    // All or nothing: a value any row refuses keeps the whole form from
    // being applied, so a form never ends half saved.
    if (!context->refused_status)
        for (const auto &[name, value] : context->pending) {
            const char *error = nullptr;
            int code = param_check_code(name.c_str(), value.data(), value.size(), &error);
            if (code != PARAM_SET_OK)
                post_refuse(context,
                            code == PARAM_SET_NO_SUCH ? MHD_HTTP_NOT_FOUND : MHD_HTTP_BAD_REQUEST,
                            name + ": " + (error ? error : "refused"));
        }
    if (context->refused_status) {
        if (!context->pending.empty())
            log_peer_v4(http_client_address(context->connection), "%s: form not applied, %zu settings kept\n",
                        context->row ? context->row->name : "controls", context->pending.size());
    } else {
        for (const auto &[name, value] : context->pending)
            post_set_setting(context, name.c_str(), value.data(), value.size());
    }
    context->pending.clear();
    if (context->settings_changed)
        apply_params();
}

std::string post_result_store(bool ok, const std::string &text)
{
    uint8_t bytes[8];
    if (http_random_bytes(bytes, sizeof bytes) != 0)
        return "";
    static const char hex[] = "0123456789abcdef";
    PostResult &r = post_results[post_result_next++ % (sizeof post_results / sizeof post_results[0])];
    r.token.clear();
    for (uint8_t b : bytes) {
        r.token += hex[b >> 4];
        r.token += hex[b & 15];
    }
    r.ok = ok;
    r.text = text;
    return r.token;
}

std::string post_result_address(std::string page, const std::string &token)
{
    size_t hash = page.find('#');
    if (hash != std::string::npos)
        page.resize(hash);
    size_t old = page.find("?result=");
    if (old == std::string::npos)
        old = page.find("&result=");
    if (old != std::string::npos)
        page.resize(old);
    page += (page.find('?') == std::string::npos ? "?result=" : "&result=") + token;
    return page;
}

bool post_result_find(const char *token, bool *ok, std::string *text)
{
    if (!token || !*token)
        return false;
    for (const PostResult &r : post_results)
        if (!r.token.empty() && r.token == token) {
            *ok = r.ok;
            *text = r.text;
            return true;
        }
    return false;
}

void post_refuse(PostContext *context, unsigned status, const std::string &what)
{
    constexpr int kListed = 16;
    if (!context->refused_status)
        context->refused_status = status;
    int lines = 0;
    for (char c : context->refused)
        lines += c == '\n';
    if (lines < kListed)
        context->refused += what + "\n";
    else if (lines == kListed)
        context->refused += "...\n";
}

int post_form_value(PostContext *context, const char *key, const char *value, size_t size)
{
    const char *prefix = row_prefix(context->row);
    bool action = context->row && context->row->post == post_action_func;
    if ((prefix || action) && !std::strcmp(key, "redirect"))
        return post_redirect_func(context, nullptr, value, size);
    if (action)
        return 0; // nothing else of such a form is needed
    std::string name = prefix ? std::string(prefix) + key : std::string(key);
    const UrlEntry *row = find_url_entry(name.c_str());
    if (row && row->post && form_may_run(row))
        return row->post(context, row, value, size);

    int can = param_can_write(name.c_str(), context->level);
    if (can < 0) {
        log_peer_v4(http_client_address(context->connection), "Warning: param %s doesn't exist\n", name.c_str());
        post_refuse(context, MHD_HTTP_NOT_FOUND, "No setting " + name);
    } else if (can == 0) {
        log_peer_v4(http_client_address(context->connection),
                    "Warning: user %s does not have permission to set param %s\n",
                    context->username.empty() ? "guest" : context->username.c_str(), name.c_str());
        post_refuse(context, MHD_HTTP_UNAUTHORIZED, "Not allowed to change " + name);
    } else {
        // Set once the whole form is in and checked (post_form_finish).
        context->pending.emplace_back(std::move(name), std::string(value, size));
    }
    return 0;
}

int post_set_setting(PostContext *context, const char *name, const char *value, size_t size)
{
    const char *error = nullptr;
    int code = param_set_code(name, value, size, &error);
    if (code == PARAM_SET_OK) {
        context->settings_changed++;
        return 0;
    }
    log_peer_v4(http_client_address(context->connection), "%s: %s\n", name, error ? error : "refused");
    post_refuse(context, code == PARAM_SET_NO_SUCH ? MHD_HTTP_NOT_FOUND : MHD_HTTP_BAD_REQUEST,
                std::string(name) + ": " + (error ? error : "refused"));
    return -1;
}

int post_processor_func(PostContext *context, const UrlEntry *row, const char *data,
                        size_t size)
{
    if (!context->processor) {
        context->processor =
            MHD_create_post_processor(context->connection, 1024, post_param_iterator, context);
        if (!context->processor) {
            log_printf("%s: Failed to create post processor\n", __func__);
            context->status = MHD_HTTP_BAD_REQUEST;
            return 1;
        }
        context->close_handler = post_form_finish;
    }
    if (context->stopped)
        return 0; // the rest of the body is read and dropped
    if (MHD_post_process(context->processor, data, size) != MHD_YES && !context->stopped)
        refuse_malformed(context);
    return 0;
}

int post_redirect_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    std::string target(data, size);
    if (http_local_target(target))
        context->location = std::move(target);
    else if (!target.empty())
        log_peer_v4(http_client_address(context->connection), "%s: redirect off this host ignored\n", __func__);
    return 0;
}

int post_ignore_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    return 0;
}

int post_action_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    post_processor_func(context, row, data, size);
    // The action runs at the end even when the body was empty.
    context->close_handler = post_action_close;
    return 0;
}

void post_action_close(PostContext *context)
{
    post_form_finish(context);
    const char *redirect = context->location.empty() ? nullptr : context->location.c_str();
    int queued = context->row->get == get_logout_func
                     ? logout_answer(context->connection, context->username, context->auth,
                                     redirect)
                     : load_defaults_answer(context->connection, context->username,
                                            context->level, redirect);
    context->answered = queued == MHD_YES;
}
