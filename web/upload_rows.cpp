// The upload rows of the System page: the firmware image ("firmware") and
// the custom web content zip ("customzip"), both raw request bodies posted
// by an Admin.  The firmware body goes chunk by chunk into the firmware
// module's upload buffer; the zip is collected whole behind its size word
// and stored only when it checks out.  A refusal is answered with its
// reason; a body cut off leaves nothing written.  The overlay upload row
// lives in overlay_upload.cpp.

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "media/stream.h"
#include "recording/firmware.h"
#include "web/http_parse.h"
#include "web/httpd.h"

namespace {

// How long the answer to a whole image waits for its checks (a CRC pass
// over at most 15 MiB); past it the status page follows the update.
constexpr int kVerdictWaitMs = 10000;

struct FirmwarePost {
    // The header is gathered whole before the upload starts, however the
    // body is cut into chunks.
    std::vector<uint8_t> head;
    bool started = false;    // firmware_upload_init took the header
    bool refused = false;
    bool finished = false;   // upload_finish ran
    std::string reason;
};

int answer_page(PostContext *context, unsigned status, const std::string &title,
                const std::string &text)
{
    std::string page = "<html><head><title>" + title + "</title></head><body>\n<p>";
    html_escape_append(page, text);
    page += "</p>\n<p><a href=\"/admin_update.htm\">Back</a></p>\n</body></html>\n";
    context->answered = http_queue_status(context->connection, status, page.c_str()) == MHD_YES;
    return 0;
}

std::string current_status(void)
{
    const char *text = nullptr;
    firmware_wait_verdict(0, &text);
    return text ? text : "Firmware upload failed";
}

void firmware_close(PostContext *context)
{
    auto *post = static_cast<FirmwarePost *>(context->handler_data);
    if (!post->refused && !post->started) {
        // A body too short to hold a header.
        post->refused = true;
        post->reason = post->head.empty() ? "Firmware upload failed" : "firmware file too small";
    }
    if (post->refused) {
        answer_page(context, MHD_HTTP_BAD_REQUEST, "Firmware refused",
                    post->reason + "; nothing was changed.");
        return;
    }
    upload_finish();
    post->finished = true;
    const char *text = nullptr;
    int verdict = firmware_wait_verdict(kVerdictWaitMs, &text);
    if (verdict != 0) {
        context->answered = queue_redirect(context->connection, "/admin_update_status.htm") == MHD_YES;
        return;
    }
    std::string reason = text ? text : "Firmware upload failed";
    if (reason == "No update needed")
        answer_page(context, MHD_HTTP_OK, "Firmware", reason);
    else
        answer_page(context, MHD_HTTP_BAD_REQUEST, "Firmware refused",
                    reason + "; nothing was changed.");
}

void firmware_release(PostContext *context)
{
    auto *post = static_cast<FirmwarePost *>(context->handler_data);
    // A body cut off mid-way: the partial image is dropped.
    if (post->started && !post->finished)
        upload_finish();
    delete post;
    context->handler_data = nullptr;
}

void customzip_release(PostContext *context)
{
    delete static_cast<std::vector<uint8_t> *>(context->handler_data);
    context->handler_data = nullptr;
}

void customzip_close(PostContext *context)
{
    auto *record = static_cast<std::vector<uint8_t> *>(context->handler_data);
    if (record->size() > CUSTOMZIP_BLOCK) {
        answer_page(context, MHD_HTTP_BAD_REQUEST, "Custom content refused",
                    "The zip is larger than 128 KiB; nothing was changed.");
        return;
    }
    uint32_t size = (uint32_t)(record->size() - 4);
    for (int i = 0; i < 4; i++)
        (*record)[i] = (uint8_t)(size >> (8 * i));
    if (const char *err = customzip_store(record->data(), record->size())) {
        answer_page(context, MHD_HTTP_BAD_REQUEST, "Custom content refused",
                    std::string(err) + "; nothing was changed.");
        return;
    }
    answer_page(context, MHD_HTTP_OK, "Custom content", "Custom web content stored.");
}

} // namespace

int post_firmware_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    if (context->level != PERM_ADMIN)
        return -1;
    auto *post = static_cast<FirmwarePost *>(context->handler_data);
    if (!post) {
        post = new FirmwarePost;
        context->handler_data = post;
        context->close_handler = firmware_close;
        context->release_handler = firmware_release;
    }
    if (post->refused)
        return -1;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    if (!post->started) {
        size_t take = std::min(size, (size_t)FW_HEADER_SIZE - post->head.size());
        post->head.insert(post->head.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (post->head.size() < FW_HEADER_SIZE)
            return 0;
        if (firmware_upload_init(post->head.data(), post->head.size()) != 0) {
            post->refused = true;
            post->reason = current_status();
            return -1;
        }
        post->started = true;
        // The image is on its way: the streams stop to leave the processor
        // and memory to the update.  A refused header leaves them running.
        stream_stop_all();
        if (firmware_upload_data(post->head.data(), post->head.size()) != 0)
            return -1;
    }
    if (size && firmware_upload_data(bytes, size) != 0)
        return -1;
    return 0;
}

int post_customzip_func(PostContext *context, const UrlEntry *row, const char *data,
                        size_t size)
{
    if (context->level != PERM_ADMIN)
        return -1;
    auto *record = static_cast<std::vector<uint8_t> *>(context->handler_data);
    if (!record) {
        log_printf("%s: index=%d size=%d\n", __func__, 0, (int)size);
        record = new std::vector<uint8_t>(4, 0);
        context->handler_data = record;
        context->close_handler = customzip_close;
        context->release_handler = customzip_release;
    }
    if (record->size() > CUSTOMZIP_BLOCK)
        return -1;
    if (size > CUSTOMZIP_BLOCK - record->size()) {
        record->resize(CUSTOMZIP_BLOCK + 1);
        return -1;
    }
    record->insert(record->end(), data, data + size);
    return 0;
}
