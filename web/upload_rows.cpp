// The upload rows of the System page: the firmware image ("firmware") and
// the custom web content zip ("customzip"), both raw request bodies posted
// by an Admin.  The firmware body goes chunk by chunk into the firmware
// module's upload buffer; the zip is collected whole behind its size word
// and stored only when it checks out.  Every answer is a page in the site's
// style that says what happened (upload.js shows its message on the System
// page): installed, not needed, or refused with its reason.  A refusal
// changes nothing: the streams and recordings stop only once a whole image
// passed its checks and is being written, and a body cut off leaves nothing
// written.  The overlay upload row lives in overlay_upload.cpp.

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "media/stream.h"
#include "recording/firmware.h"
#include "web/http_parse.h"
#include "web/httpd.h"
#include "web/template.h"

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
    bool ok = status < 400;
    context->answered = http_queue_message_page(context->connection, context->username,
                                                context->level, status, title, text, ok,
                                                "/admin_update.htm") == MHD_YES;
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
        // A body too short to hold a header: the module says so in its
        // status too, so the status field shows this upload's end.
        post->refused = true;
        if (post->head.empty())
            upload_finish();
        else
            firmware_upload_init(post->head.data(), post->head.size());
        post->reason = current_status();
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
        // A whole image passed its checks and is being written: the streams
        // stop to leave the processor and memory to the update, which ends in
        // a restart.  Until here a refusal leaves them running.
        if (verdict == 1)
            stream_stop_all();
        context->answered = queue_redirect(context->connection, "/admin_update_status.htm") == MHD_YES;
        return;
    }
    std::string reason = text ? text : "Firmware upload failed";
    if (reason == "No update needed")
        answer_page(context, MHD_HTTP_OK, "Firmware",
                    "No update needed: this image is already in flash.");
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
    if (context->too_large || record->size() > CUSTOMZIP_BLOCK) {
        answer_page(context, MHD_HTTP_CONTENT_TOO_LARGE, "Custom content refused",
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
    answer_page(context, MHD_HTTP_OK, "Custom content",
                "Custom web content installed: its pages are served from now on and after "
                "every restart.");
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
