// The upload rows whose receivers are not built yet: the firmware image
// ("firmware") and the custom web content ("customzip").  Each takes the
// raw body an Admin posts, up to the row's size (url_table.cpp), without
// keeping it, and answers 503 with a page that says the update is not
// available, so an upload never looks like it worked.  The firmware module
// replaces these handlers with ones that hand the chunks to its upload
// functions.  The overlay upload row lives in overlay_upload.cpp.

#include <string>

#include "core/log.h"
#include "web/httpd.h"

namespace {

void not_available_close(PostContext *context)
{
    const char *what = context->row->name;
    log_printf("%s: %zu bytes received, no receiver for them in this build\n", what,
               context->received);
    std::string page = "<html><head><title>Not available</title></head><body>\n<p>";
    page += std::string(what) == "firmware" ? "Firmware update" : "Custom web content upload";
    page += " is not available in this build; nothing was changed.</p>\n"
            "<p><a href=\"/admin_update.htm\">Back</a></p>\n</body></html>\n";
    context->answered = http_queue_status(context->connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                          page.c_str()) == MHD_YES;
}

int take_body(PostContext *context)
{
    context->close_handler = not_available_close;
    return 0;
}

} // namespace

int post_firmware_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    return take_body(context);
}

int post_customzip_func(PostContext *context, const UrlEntry *row, const char *data,
                        size_t size)
{
    return take_body(context);
}
