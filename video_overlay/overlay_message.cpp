// Overlay messages and the image loader threads.
//
// A message addresses one layer slot of channel 0 or 1.  Payloads of 0..4
// bytes are commands (hide, show, move); longer ones start with a tag:
// "RLE "/"RLEA" (a run-length image with a 10-byte header), "TEXT" (the
// channel's text settings), "TIME" (the clock), and anything else is an
// image file that a detached loader thread decodes so that the sender does
// not wait.  Every header is checked against the payload's length before it
// is read.  At most OVERLAY_LOADERS_MAX loaders run at once; a message that
// finds none free is refused.
//
// Callers: the web overlay upload, later the DVR upload commit and the menus.
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

std::mutex g_loader_lock;
std::condition_variable g_loader_done;
int g_loaders = 0;

uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

bool tag_is(const OverlayMessage *m, const char *tag)
{
    return m->length >= 4 && std::memcmp(m->data.get(), tag, 4) == 0;
}

// Length 0..4 without payload: 3 moves the layer, the others set its type.
int apply_command(int channel, int slot, const OverlayMessage *m)
{
    OverlayLayer l = overlay_get_layer(channel, slot);
    if (m->length == 3) {
        l.z = m->z;
        l.x = m->x;
        l.y = m->y;
    } else if (m->length == 0) {
        l.type = OVERLAY_LAYER_OFF; // the payload stays for a later show
    } else {
        // Showing needs a payload of the kind asked for; the two run-length
        // kinds share their code.
        bool run_length = m->length == OVERLAY_LAYER_RLE || m->length == OVERLAY_LAYER_RLEA;
        bool fits = l.data && (run_length ? l.payload_type == OVERLAY_LAYER_RLE ||
                                                l.payload_type == OVERLAY_LAYER_RLEA
                                          : l.payload_type == m->length);
        if (!fits)
            return -1;
        l.type = m->length;
    }
    overlay_put_layer(channel, slot, std::move(l));
    return 0;
}

int apply_run_length(int channel, int slot, OverlayMessage *m, uint32_t type)
{
    if (m->length < 10)
        return -1;
    const uint8_t *p = m->data.get();
    uint32_t width = rd16(p + 4), height = rd16(p + 6);
    if (width == 0 || height == 0)
        return -1;
    std::memmove(m->data.get(), p + 10, m->length - 10);
    OverlayLayer l{};
    l.length = m->length - 10;
    l.data = OverlayPayload(std::move(m->data));
    l.x = m->x;
    l.y = m->y;
    l.width = m->width = width;
    l.height = m->height = height;
    l.z = m->z;
    l.type = l.payload_type = m->type = type;
    overlay_put_layer(channel, slot, std::move(l));
    return 0;
}

int apply_text(int channel, OverlayMessage *m)
{
    if (m->length < 6)
        return -1;
    OverlayOsdRecord *rec = overlay_channel(channel).osd;
    if (!rec)
        return -1;
    const uint8_t *p = m->data.get();
    uint16_t flags = rd16(p + 4);
    uint8_t font = flags & 3;
    // Font 3 does not exist: the text is switched off.
    __atomic_store_n(&rec->Enabled, (uint8_t)(font == 3 ? 0 : font), __ATOMIC_RELAXED);
    __atomic_store_n(&rec->Transparent, (uint8_t)(flags >> 2 & 3), __ATOMIC_RELAXED);
    __atomic_store_n(&rec->DateFormat, (uint8_t)(flags >> 4 & 0x3f), __ATOMIC_RELAXED);
    __atomic_store_n(&rec->TimeFormat, (uint8_t)(flags >> 10 & 7), __ATOMIC_RELAXED);
    __atomic_store_n(&rec->X, (uint32_t)m->x, __ATOMIC_RELAXED);
    __atomic_store_n(&rec->Y, (uint32_t)m->y, __ATOMIC_RELAXED);
    size_t n = m->length - 6;
    if (n > sizeof rec->Message)
        n = sizeof rec->Message;
    for (size_t i = 0; i < sizeof rec->Message; i++)
        __atomic_store_n(&rec->Message[i], i < n ? (char)p[6 + i] : '\0', __ATOMIC_RELAXED);
    m->data.reset();
    overlay_set_osd(channel, rec);
    return 0;
}

int apply_time(OverlayMessage *m)
{
    if (m->length != 16)
        return -1;
    const uint8_t *p = m->data.get();
    struct timeval tv;
    tv.tv_sec = (time_t)rd32(p + 4);
    tv.tv_usec = (suseconds_t)rd32(p + 12);
    m->data.reset();
    if (int rc = host_settimeofday(&tv); rc != 0) {
        log_printf("tv: %llx s %lx us\n", (unsigned long long)tv.tv_sec, (unsigned long)tv.tv_usec);
        log_printf("settimeofday: %s\n", strerror(-rc));
        return -1;
    }
    return 0;
}

void loader_finished()
{
    std::lock_guard<std::mutex> g(g_loader_lock);
    g_loaders--;
    g_loader_done.notify_all();
}

int start_loader(OverlayMessage *m)
{
    {
        std::lock_guard<std::mutex> g(g_loader_lock);
        if (g_loaders >= OVERLAY_LOADERS_MAX) {
            log_printf("overlay: %d images are being loaded, image refused\n", g_loaders);
            return -1;
        }
        g_loaders++;
    }
    OverlayMessage *copy = new (std::nothrow) OverlayMessage;
    if (!copy) {
        loader_finished();
        return -1;
    }
    *copy = std::move(*m);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Below the video threads when real-time scheduling is allowed.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param sp = {};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 12;
    pthread_attr_setschedparam(&attr, &sp);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, overlay_image_thread, copy);
    if (rc == EPERM) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&tid, &attr, overlay_image_thread, copy);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_printf("freeing %p %p\n", (void *)copy->data.get(), (void *)copy);
        delete copy;
        loader_finished();
        return -1;
    }
    return 0;
}

} // namespace

// Decodes an image message into its layer: an RLEA layer, or the layer
// switched off when the payload is no image it can read.
void overlay_load_image(OverlayMessage *m)
{
    int channel = (m->flags >> 4) & 3, slot = m->flags & 15;
    m->type = OVERLAY_LAYER_RLEA;
    RleCanvas canvas;
    canvas.type = OVERLAY_LAYER_RLEA;
    const uint8_t *p = m->data.get();
    bool ok = p && (png_decode_rle(p, m->length, &canvas) == 0 ||
                    bmp_decode_rle(p, m->length, &canvas) == 0);
    OverlayLayer l{};
    l.x = m->x;
    l.y = m->y;
    l.z = m->z;
    if (ok && !canvas.buffer.empty()) {
        auto code = std::make_shared<std::vector<uint8_t>>(std::move(canvas.buffer));
        l.data = OverlayPayload(code, code->data());
        l.length = (uint32_t)code->size();
        l.width = canvas.width;
        l.height = canvas.height;
        l.type = l.payload_type = OVERLAY_LAYER_RLEA;
    } else {
        log_printf("overlay data=%p len=%d size=%dx%d\n", (void *)p, (int)m->length, (int)canvas.width,
                   (int)canvas.height);
    }
    m->data.reset();
    overlay_put_layer(channel, slot, std::move(l));
}

void *overlay_image_thread(void *arg)
{
    OverlayMessage *m = static_cast<OverlayMessage *>(arg);
    overlay_load_image(m);
    delete m;
    loader_finished();
    return nullptr;
}

int overlay_wait_loaders(int timeout_ms)
{
    std::unique_lock<std::mutex> g(g_loader_lock);
    bool done = g_loader_done.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                       [] { return g_loaders == 0; });
    return done ? 0 : -1;
}

int overlay_message(OverlayMessage *m)
{
    if (!m)
        return -1;
    int channel = (m->flags >> 4) & 3, slot = m->flags & 15;
    if (channel > 1)
        return -1; // the display's messages go to the framebuffer display
    if (m->length <= 4)
        return apply_command(channel, slot, m);
    if (!m->data || m->length > OVERLAY_UPLOAD_MAX) {
        m->data.reset();
        return -1;
    }
    int rc;
    if (tag_is(m, "RLE "))
        rc = apply_run_length(channel, slot, m, OVERLAY_LAYER_RLE);
    else if (tag_is(m, "RLEA"))
        rc = apply_run_length(channel, slot, m, OVERLAY_LAYER_RLEA);
    else if (tag_is(m, "TEXT"))
        rc = apply_text(channel, m);
    else if (tag_is(m, "TIME"))
        rc = apply_time(m);
    else
        rc = start_loader(m);
    m->data.reset(); // whatever was not taken over is freed
    return rc;
}
