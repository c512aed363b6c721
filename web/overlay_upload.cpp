// The "overlay" upload row: an overlay message or image posted as a raw body.
//
// The body is a 10-byte header (u32 little-endian payload length, a flags
// byte (bits 0-3 layer, bits 4-5 channel), a z byte, i16 X, i16 Y) and the
// payload.  A length below 5 is a command without payload, handed on as
// soon as the header is complete.  Longer payloads (at most
// OVERLAY_UPLOAD_MAX bytes) are collected whole, across as many chunks as the
// client sends them in (the header too may come in pieces), and handed on
// at the end of the body to the overlay channels (which hand channel 2 on
// to the on-screen display).  A body shorter or longer than its header says
// is refused, so a cut upload never shows half an image; every refusal is
// answered with its reason.  Only levels 4 and 5 may post.  Runs in the web server's thread; the state of one upload lives
// in its PostContext and is freed when the request ends, however it ends.
#include <microhttpd.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/bytes.h"
#include "core/log.h"
#include "video_overlay/overlay.h"
#include "web/httpd.h"

namespace {

struct OverlayUpload {
    uint8_t header[10];
    size_t header_have = 0;
    OverlayMessage message{};
    size_t filled = 0;
    bool command = false; // a payload-less message, already handed on
};

OverlayUpload *upload_of(PostContext *context)
{
    return static_cast<OverlayUpload *>(context->handler_data);
}

void upload_release(PostContext *context)
{
    delete upload_of(context);
    context->handler_data = nullptr;
}

// The status and reason of a refused upload, for its answer.
void refuse(PostContext *context, unsigned status, const std::string &why)
{
    context->status = status;
    context->refused = why;
}

void hand_on(PostContext *context, OverlayMessage *m)
{
    OverlayRefusal why;
    if (overlay_message(m, &why) != 0)
        refuse(context, MHD_HTTP_BAD_REQUEST, why.text[0] ? why.text : "The overlay was refused.");
}

void upload_close(PostContext *context)
{
    OverlayUpload *u = upload_of(context);
    if (!u || u->command || context->status)
        return;
    if (u->header_have < sizeof u->header || u->filled != u->message.length) {
        log_printf("overlay: upload of %zu bytes cut short\n", u->filled);
        refuse(context, MHD_HTTP_BAD_REQUEST,
               u->header_have < sizeof u->header
                   ? "The body ended inside its 10-byte header."
                   : "The body ended after " + std::to_string(u->filled) + " of the " +
                         std::to_string(u->message.length) + " bytes its header gives.");
        return;
    }
    hand_on(context, &u->message);
}

// The header is complete: make the message, or hand a command on at once.
int start_message(PostContext *context, OverlayUpload *u)
{
    const uint8_t *h = u->header;
    OverlayMessage &m = u->message;
    m.length = bytes_rl32(h);
    m.flags = h[4];
    m.z = h[5];
    m.x = (int16_t)bytes_rl16(h + 6);
    m.y = (int16_t)bytes_rl16(h + 8);
    if (m.length < 5) {
        u->command = true;
        hand_on(context, &m);
        return 0;
    }
    if (m.length > OVERLAY_UPLOAD_MAX) {
        log_printf("overlay: payload of %u bytes refused\n", m.length);
        refuse(context, MHD_HTTP_CONTENT_TOO_LARGE,
               "The payload is larger than " + std::to_string(OVERLAY_UPLOAD_MAX) + " bytes.");
        return 1;
    }
    m.data.reset(new (std::nothrow) uint8_t[m.length]);
    if (!m.data) {
        refuse(context, MHD_HTTP_INTERNAL_SERVER_ERROR, "No memory for the payload.");
        return 1;
    }
    return 0;
}

} // namespace

int post_overlay_func(PostContext *context, const UrlEntry *row, const char *data, size_t size)
{
    OverlayUpload *u = upload_of(context);
    if (!u) {
        if (context->level != 4 && context->level != 5) {
            refuse(context, MHD_HTTP_FORBIDDEN,
                   "Only the Stream Config and Admin levels may post overlays.");
            return 1;
        }
        u = new (std::nothrow) OverlayUpload;
        if (!u) {
            refuse(context, MHD_HTTP_INTERNAL_SERVER_ERROR, "No memory for the upload.");
            return 1;
        }
        context->handler_data = u;
        context->release_handler = upload_release;
        context->close_handler = upload_close;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    if (u->header_have < sizeof u->header) {
        size_t take = sizeof u->header - u->header_have;
        take = take < size ? take : size;
        std::memcpy(u->header + u->header_have, p, take);
        u->header_have += take;
        p += take;
        size -= take;
        if (u->header_have < sizeof u->header)
            return 0;
        if (start_message(context, u) != 0)
            return 1;
    }
    if (u->command || size == 0)
        return 0; // what follows a command is not read
    if (size > u->message.length - u->filled) {
        log_printf("overlay: body longer than its payload of %u bytes\n", u->message.length);
        refuse(context, MHD_HTTP_BAD_REQUEST,
               "The body is longer than the " + std::to_string(u->message.length) +
                   " bytes its header gives.");
        return 1;
    }
    std::memcpy(u->message.data.get() + u->filled, p, size);
    u->filled += size;
    return 0;
}
