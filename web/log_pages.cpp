// The diagnostic rows of the web interface: the log ring ("log.txt"), the
// log saved on a drive ("debuglog.txt"), the kernel messages ("dmesg.txt"),
// the audio codec's mixer page read and set ("mixer_settings") and the
// access log cleared ("clear_log").  Levels are on the rows (url_table.cpp):
// logs and clearing need Admin, the mixer Stream Config.  Every answer
// carries "Cache-Control: no-cache".  Runs in the web server's handler
// thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/access_log.h"
#include "core/log.h"
#include "media/mixer.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "web/template.h"

namespace {

constexpr size_t kDmesgMax = 262144;
constexpr size_t kMixerPageMax = 65536;

int queue_plain(MHD_Connection *c, std::string text)
{
    return http_queue_text(c, text, "text/plain");
}

int mixer_value(PostContext *c, const char *key, const char *value, size_t size)
{
    std::string v(value, size);
    if (setMixerFromForm(key, v.c_str()) != 0)
        post_refuse(c, MHD_HTTP_BAD_REQUEST, std::string(key) + ": not set");
    return 0;
}

struct ClearLog {
    bool confirmed = false;
};

int clear_log_value(PostContext *c, const char *key, const char *value, size_t size)
{
    // The whole word: an empty or cut value is no confirmation.
    if (!std::strcmp(key, "confirm") && ((size == 7 && !strncasecmp(value, "checked", 7)) ||
                                         (size == 2 && !strncasecmp(value, "on", 2)))) {
        log_printf("Clearing access log!\n");
        access_log_clear();
        static_cast<ClearLog *>(c->handler_data)->confirmed = true;
    }
    return 0;
}

void clear_log_close(PostContext *c)
{
    post_form_finish(c);
    if (!static_cast<ClearLog *>(c->handler_data)->confirmed)
        post_refuse(c, MHD_HTTP_BAD_REQUEST, "The access log was not cleared: tick the box.");
}

void clear_log_release(PostContext *c)
{
    delete static_cast<ClearLog *>(c->handler_data);
    c->handler_data = nullptr;
}

} // namespace

int get_log_txt_func(HttpRequest *request)
{
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(log_ring_tail(), text.data(), text.size()));
    // After a wrap the ring's end is zero-filled.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return queue_plain(request->connection, std::move(text));
}

int get_debuglog_func(HttpRequest *request)
{
    char board_path[256];
    if (filesys_find_file("log.txt", board_path, sizeof board_path) < 0)
        return http_queue_status(request->connection, MHD_HTTP_NOT_FOUND,
                                 "<html><body>No log has been saved on a drive.</body></html>");
    int fd = open(host_path(board_path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        perror(board_path);
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // A saved log is the ring's text; anything longer is shown from its start.
    uint64_t size = (uint64_t)st.st_size < 2 * LOG_RING_SIZE ? (uint64_t)st.st_size
                                                             : 2 * LOG_RING_SIZE;
    MHD_Response *response = MHD_create_response_from_fd(size, fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    return http_queue_and_release(request->connection, MHD_HTTP_OK, response);
}

int get_dmesg_func(HttpRequest *request)
{
    std::string out;
    if (host_run({"dmesg"}, &out) < 0) {
        log_printf("can't open %s\n", "dmesg");
        return 0;
    }
    if (out.size() > kDmesgMax)
        out.resize(kDmesgMax);
    return queue_plain(request->connection, std::move(out));
}

int get_mixer_settings_func(HttpRequest *request)
{
    std::string page(kMixerPageMax, '\0');
    int n = printMixerForm(page.data(), page.size());
    page.resize(n > 0 ? (size_t)n : 0);
    if (page.empty())
        page = "<html><body><p>The mixer cannot be opened.</p></body></html>\n";
    return http_queue_text(request->connection, page, "text/html");
}

int post_mixer_settings_func(PostContext *context, const UrlEntry *row, const char *data,
                             size_t size)
{
    context->value_handler = mixer_value;
    int r = post_processor_func(context, row, data, size);
    context->close_handler = post_form_finish;
    return r;
}

int post_clear_log_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    if (!context->handler_data) {
        context->handler_data = new ClearLog;
        context->release_handler = clear_log_release;
        context->value_handler = clear_log_value;
    }
    int r = post_processor_func(context, row, data, size);
    context->close_handler = clear_log_close;
    return r;
}
