// The "overlay" upload row: an overlay message or image posted as a raw body.
//
// The body is a 10-byte header (u32 little-endian payload length, a flags
// byte (bits 0-3 layer, bits 4-5 channel), a z byte, i16 X, i16 Y) and the
// payload.  A length below 5 is a command without payload, handed on as
// soon as the header is complete.  Longer payloads (at most
// OVERLAY_UPLOAD_MAX bytes) are collected whole, across as many chunks as the
// client sends them in (the header too may come in pieces), and handed on
// at the end of the body: to the framebuffer display for channel 2, else to
// the overlay channels.  A body shorter or longer than its header says is
// refused, so a cut upload never shows half an image.  Only levels 4 and 5
// may post.  Runs in the web server's thread; the state of one upload lives
// in its PostContext and is freed when the request ends, however it ends.
#include <microhttpd.h>

#include <cstring>
#include <new>

#include "platform/bytes.h"
#include "core/log.h"
#include "core/uplinks.h"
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

int hand_on(OverlayMessage *m)
{
    int channel = (m->flags >> 4) & 3;
    return channel == 2 ? uplink_overlay_send_message(m) : overlay_message(m);
}

void upload_close(PostContext *context)
{
    OverlayUpload *u = upload_of(context);
    if (!u || u->command || context->status)
        return;
    if (u->header_have < sizeof u->header || u->filled != u->message.length) {
        log_printf("overlay: upload of %zu bytes cut short\n", u->filled);
        context->status = MHD_HTTP_BAD_REQUEST;
        return;
    }
    if (hand_on(&u->message) != 0)
        context->status = MHD_HTTP_BAD_REQUEST;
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
        if (hand_on(&m) != 0)
            context->status = MHD_HTTP_BAD_REQUEST;
        return 0;
    }
    if (m.length > OVERLAY_UPLOAD_MAX) {
        log_printf("overlay: payload of %u bytes refused\n", m.length);
        context->status = MHD_HTTP_CONTENT_TOO_LARGE;
        return 1;
    }
    m.data.reset(new (std::nothrow) uint8_t[m.length]);
    if (!m.data) {
        context->status = MHD_HTTP_INTERNAL_SERVER_ERROR;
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
            context->status = MHD_HTTP_FORBIDDEN;
            return 1;
        }
        u = new (std::nothrow) OverlayUpload;
        if (!u) {
            context->status = MHD_HTTP_INTERNAL_SERVER_ERROR;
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
        context->status = MHD_HTTP_BAD_REQUEST;
        return 1;
    }
    std::memcpy(u->message.data.get() + u->filled, p, size);
    u->filled += size;
    return 0;
}
