// Overlay messages and the image loader threads.
//
// A message addresses one layer slot of channel 0 or 1.  Payloads of 0..4
// bytes are commands (hide, show, move); longer ones start with a tag:
// "RLE "/"RLEA" (a run-length image with a 10-byte header), "TEXT" (the
// channel's text settings), "TIME" (the clock), and anything else is an
// image file that a loader thread decodes so that the sender does not wait.
// Every header is checked against the payload's length before it is read.
// At most OVERLAY_LOADERS_MAX loaders run at once; a message that finds none
// free is refused.  A loader that ended is joined by the next start and by
// overlay_wait_loaders.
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

#include "platform/bytes.h"
#include "core/log.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

// A loader's slot: in use from its start until it is joined; done once its
// thread has let go of the lock for the last time.
struct LoaderSlot {
    pthread_t tid;
    bool used;
    bool done;
};

std::mutex g_loader_lock; // the fields below
std::condition_variable g_loader_done;
int g_loaders = 0; // loaders started and not yet done
LoaderSlot g_loader_slots[OVERLAY_LOADERS_MAX];
// Pixels of the images being loaded, by channel and slot (loader lock).
uint64_t g_loading[2][OVERLAY_LAYERS];

void join_done_loaders_locked()
{
    for (LoaderSlot &l : g_loader_slots)
        if (l.used && l.done) {
            pthread_join(l.tid, nullptr);
            l = LoaderSlot{};
        }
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

bool image_fits_locked(int channel, int slot, uint32_t width, uint32_t height, bool loading);

int apply_run_length(int channel, int slot, OverlayMessage *m, uint32_t type)
{
    if (m->length < 10)
        return -1;
    const uint8_t *p = m->data.get();
    uint32_t width = bytes_rl16(p + 4), height = bytes_rl16(p + 6);
    if (width == 0 || height == 0)
        return -1;
    {
        // Run-length images are held to the same bounds as image files.
        std::lock_guard<std::mutex> g(g_loader_lock);
        if (!image_fits_locked(channel, slot, width, height, false))
            return -1;
    }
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
    uint16_t flags = bytes_rl16(p + 4);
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
    tv.tv_sec = (time_t)bytes_rl32(p + 4);
    tv.tv_usec = (suseconds_t)bytes_rl32(p + 12);
    m->data.reset();
    if (int rc = host_settimeofday(&tv); rc != 0) {
        log_printf("tv: %llx s %lx us\n", (unsigned long long)tv.tv_sec, (unsigned long)tv.tv_usec);
        log_printf("settimeofday: %s\n", strerror(-rc));
        return -1;
    }
    return 0;
}

// Whether an image of width x height may go into the slot: no wider or
// taller than the channel's picture, and the channel's layers together
// within their pixel budget, counting the images still being loaded.  The
// image's pixels are then counted as loading when it goes to a loader
// (loader lock held).
bool image_fits_locked(int channel, int slot, uint32_t width, uint32_t height, bool loading)
{
    uint32_t picture_w = 0, picture_h = 0;
    OverlayLayer layers[OVERLAY_LAYERS];
    {
        OverlayChannel &ch = overlay_channel(channel);
        std::lock_guard<std::mutex> g(ch.lock);
        uint32_t bytes = overlay_layout_bytes(ch.layout);
        if (bytes && ch.height) {
            picture_w = ch.line_length / bytes;
            picture_h = ch.height;
        }
        for (int i = 0; i < OVERLAY_LAYERS; i++) {
            layers[i].width = ch.layers[i].data ? ch.layers[i].width : 0;
            layers[i].height = ch.layers[i].data ? ch.layers[i].height : 0;
        }
    }
    // Before the first frame says its size, the decoder's own bound holds.
    if (!picture_w || !picture_h)
        picture_w = picture_h = OVERLAY_IMAGE_MAX_SIDE;
    if (width > picture_w || height > picture_h) {
        log_printf("overlay: image of %ux%u refused, the picture is %ux%u\n", width, height,
                   picture_w, picture_h);
        return false;
    }
    uint64_t total = (uint64_t)width * height;
    for (int i = 0; i < OVERLAY_LAYERS; i++) {
        uint64_t held = i == slot ? 0 : (uint64_t)layers[i].width * layers[i].height;
        total += held + g_loading[channel][i];
    }
    uint64_t budget = (uint64_t)OVERLAY_LAYER_PICTURES * picture_w * picture_h;
    if (total > budget) {
        log_printf("overlay: image of %ux%u refused, the layers of channel %d would hold %llu "
                   "pixels (at most %llu)\n",
                   width, height, channel, (unsigned long long)total, (unsigned long long)budget);
        return false;
    }
    if (loading)
        g_loading[channel][slot] += (uint64_t)width * height;
    return true;
}

// The loader's last step.  The starter holds the lock until the slot has
// its thread id, so the calling thread always finds its own slot.
void loader_finished()
{
    std::lock_guard<std::mutex> g(g_loader_lock);
    for (LoaderSlot &l : g_loader_slots)
        if (l.used && !l.done && pthread_equal(l.tid, pthread_self()))
            l.done = true;
    g_loaders--;
    g_loader_done.notify_all();
}

void loading_done_locked(int channel, int slot, uint64_t pixels)
{
    uint64_t &n = g_loading[channel & 1][slot & 15];
    n = n > pixels ? n - pixels : 0;
}

int start_loader(OverlayMessage *m)
{
    int channel = (m->flags >> 4) & 1, slot = m->flags & 15;
    // A payload whose header gives no size is no image the decoders read:
    // its loader switches the layer off.
    uint32_t width = 0, height = 0;
    bool sized = overlay_image_size(m->data.get(), m->length, &width, &height) == 0;
    std::lock_guard<std::mutex> g(g_loader_lock);
    join_done_loaders_locked();
    LoaderSlot *free_slot = nullptr;
    for (LoaderSlot &l : g_loader_slots)
        if (!l.used) {
            free_slot = &l;
            break;
        }
    if (!free_slot) {
        log_printf("overlay: %d images are being loaded, image refused\n", g_loaders);
        return -1;
    }
    if (sized && !image_fits_locked(channel, slot, width, height, true))
        return -1;
    m->width = width;
    m->height = height;
    OverlayMessage *copy = new (std::nothrow) OverlayMessage;
    if (!copy) {
        loading_done_locked(channel, slot, (uint64_t)width * height);
        return -1;
    }
    *copy = std::move(*m);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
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
        loading_done_locked(channel, slot, (uint64_t)width * height);
        return -1;
    }
    *free_slot = LoaderSlot{tid, true, false};
    g_loaders++;
    return 0;
}

} // namespace

namespace {

// The layer an image message decodes to: an RLEA layer, or a layer switched
// off when the payload is no image it can read.
OverlayLayer decode_image_layer(OverlayMessage *m)
{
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
    return l;
}

} // namespace

// Decodes an image message into its layer.
void overlay_load_image(OverlayMessage *m)
{
    int channel = (m->flags >> 4) & 3, slot = m->flags & 15;
    OverlayLayer l = decode_image_layer(m);
    overlay_put_layer(channel, slot, std::move(l));
}

void *overlay_image_thread(void *arg)
{
    OverlayMessage *m = static_cast<OverlayMessage *>(arg);
    uint64_t pixels = (uint64_t)m->width * m->height;
    int channel = (m->flags >> 4) & 1, slot = m->flags & 15;
    OverlayLayer l = decode_image_layer(m);
    {
        // The layer goes in and stops counting as loading in one step: a
        // budget check between the two would count its pixels twice (or
        // not at all) and refuse an image that fits.
        std::lock_guard<std::mutex> g(g_loader_lock);
        overlay_put_layer(channel, slot, std::move(l));
        loading_done_locked(channel, slot, pixels);
    }
    delete m;
    loader_finished();
    return nullptr;
}

int overlay_wait_loaders(int timeout_ms)
{
    std::unique_lock<std::mutex> g(g_loader_lock);
    bool done = g_loader_done.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                       [] { return g_loaders == 0; });
    join_done_loaders_locked();
    return done ? 0 : -1;
}

int overlay_image_size(const uint8_t *data, size_t length, uint32_t *width, uint32_t *height)
{
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!data)
        return -1;
    // A PNG starts with its IHDR chunk: length 13, the type, width, height.
    if (length >= 24 && std::memcmp(data, png_signature, 8) == 0) {
        if (std::memcmp(data + 12, "IHDR", 4) != 0)
            return -1;
        *width = bytes_rb32(data + 16);
        *height = bytes_rb32(data + 20);
        return *width && *height && *width <= OVERLAY_IMAGE_MAX_SIDE &&
                       *height <= OVERLAY_IMAGE_MAX_SIDE
                   ? 0
                   : -1;
    }
    // A BMP's width and height are signed words at 18 and 22 (a negative
    // height: rows top-down).  Whether its pixels are all there is for the
    // decoder to find.
    if (length >= 26 && data[0] == 'B' && data[1] == 'M') {
        int32_t w = (int32_t)bytes_rl32(data + 18);
        int32_t h = (int32_t)bytes_rl32(data + 22);
        if (w <= 0 || h == 0 || h == INT32_MIN)
            return -1;
        *width = (uint32_t)w;
        *height = (uint32_t)(h < 0 ? -h : h);
        return 0;
    }
    return -1;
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
