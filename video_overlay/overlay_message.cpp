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
// overlay_wait_loaders.  A refusal says why, in words the sender is shown.
//
// Messages for the display channel are checked here too, against the
// display's picture and the sizes of the images the on-screen display was
// given (kept here per slot: it decodes them later, in its own thread), and
// then handed to the receiver it registered.
//
// Callers: the web overlay upload, the DVR upload commit and the menus.
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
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

std::atomic<OverlayDisplayReceiver> g_display_receiver{nullptr};

int send_to_display(OverlayMessage *m)
{
    OverlayDisplayReceiver receive = g_display_receiver.load(std::memory_order_acquire);
    return receive ? receive(m) : -1;
}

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
// Pixels of the images handed to the on-screen display, by slot (loader
// lock).  A slot's image stays there, shown or hidden, until another
// replaces it.
uint64_t g_display[OVERLAY_LAYERS];

// The display's picture before the display thread has said its size: the
// larger of its two standards.
constexpr uint32_t kDisplayWidth = 720, kDisplayHeight = 576;

// Writes the reason into *why (when given); -1 for the caller to return.
__attribute__((format(printf, 2, 3))) int refuse(OverlayRefusal *why, const char *format, ...)
{
    if (why) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(why->text, sizeof why->text, format, ap);
        va_end(ap);
    }
    return -1;
}

// The picture a channel's images must fit in: its width (the line length
// over the bytes a pixel when the width is not known) and height; 0 x 0
// before its first frame.
void picture_of(int channel, uint32_t *width, uint32_t *height)
{
    OverlayChannel &ch = overlay_channel(channel);
    std::lock_guard<std::mutex> g(ch.lock);
    uint32_t bytes = overlay_layout_bytes(ch.layout);
    *width = *height = 0;
    if (ch.height && (ch.width || bytes)) {
        *width = ch.width ? ch.width : ch.line_length / bytes;
        *height = ch.height;
    }
}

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
int apply_command(int channel, int slot, const OverlayMessage *m, OverlayRefusal *why)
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
            return refuse(why, "Layer %d of channel %d holds no %s to show.", slot, channel,
                          m->length == OVERLAY_LAYER_TEXT ? "text" : "image");
        l.type = m->length;
    }
    overlay_put_layer(channel, slot, std::move(l));
    return 0;
}

bool image_fits_locked(int channel, int slot, uint32_t width, uint32_t height, bool loading,
                       OverlayRefusal *why);

int apply_run_length(int channel, int slot, OverlayMessage *m, uint32_t type, OverlayRefusal *why)
{
    if (m->length < 10)
        return refuse(why, "A run-length image needs its 10-byte header.");
    const uint8_t *p = m->data.get();
    uint32_t width = bytes_rl16(p + 4), height = bytes_rl16(p + 6);
    if (width == 0 || height == 0)
        return refuse(why, "The run-length image's header gives no size.");
    {
        // Run-length images are held to the same bounds as image files.
        std::lock_guard<std::mutex> g(g_loader_lock);
        if (!image_fits_locked(channel, slot, width, height, false, why))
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

int apply_text(int channel, OverlayMessage *m, OverlayRefusal *why)
{
    if (m->length < 6)
        return refuse(why, "A TEXT message needs its 6-byte header.");
    OverlayOsdRecord *rec = overlay_channel(channel).osd;
    if (!rec)
        return refuse(why, "Channel %d has no text settings.", channel);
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

int apply_time(OverlayMessage *m, OverlayRefusal *why)
{
    if (m->length != 16)
        return refuse(why, "A TIME message is 16 bytes, not %u.", m->length);
    const uint8_t *p = m->data.get();
    struct timeval tv;
    tv.tv_sec = (time_t)bytes_rl32(p + 4);
    tv.tv_usec = (suseconds_t)bytes_rl32(p + 12);
    m->data.reset();
    if (int rc = host_settimeofday(&tv); rc != 0) {
        log_printf("tv: %llx s %lx us\n", (unsigned long long)tv.tv_sec, (unsigned long)tv.tv_usec);
        log_printf("settimeofday: %s\n", strerror(-rc));
        return refuse(why, "The clock could not be set.");
    }
    return 0;
}

// Whether an image of width x height may go into the slot: no wider or
// taller than the channel's picture, and the channel's layers together
// within their pixel budget, counting the images still being loaded.  The
// image's pixels are then counted as loading when it goes to a loader
// (loader lock held).
// The bounds of image_fits_locked for a picture of picture_w x picture_h and
// the pixels the other slots hold: false, with the reason, when past them.
bool within_bounds(int channel, uint32_t width, uint32_t height, uint32_t picture_w,
                   uint32_t picture_h, uint64_t others, OverlayRefusal *why)
{
    if (width > picture_w || height > picture_h) {
        log_printf("overlay: image of %ux%u refused, the picture is %ux%u\n", width, height,
                   picture_w, picture_h);
        refuse(why, "The image is %ux%u pixels, larger than the %ux%u picture of channel %d.",
               width, height, picture_w, picture_h, channel);
        return false;
    }
    uint64_t total = (uint64_t)width * height + others;
    uint64_t budget = (uint64_t)OVERLAY_LAYER_PICTURES * picture_w * picture_h;
    if (total > budget) {
        log_printf("overlay: image of %ux%u refused, the layers of channel %d would hold %llu "
                   "pixels (at most %llu)\n",
                   width, height, channel, (unsigned long long)total, (unsigned long long)budget);
        refuse(why,
               "With this %ux%u image the layers of channel %d would hold %llu pixels, more "
               "than %d pictures (%llu).",
               width, height, channel, (unsigned long long)total, OVERLAY_LAYER_PICTURES,
               (unsigned long long)budget);
        return false;
    }
    return true;
}

bool image_fits_locked(int channel, int slot, uint32_t width, uint32_t height, bool loading,
                       OverlayRefusal *why)
{
    uint32_t picture_w = 0, picture_h = 0;
    picture_of(channel, &picture_w, &picture_h);
    OverlayLayer layers[OVERLAY_LAYERS];
    {
        OverlayChannel &ch = overlay_channel(channel);
        std::lock_guard<std::mutex> g(ch.lock);
        for (int i = 0; i < OVERLAY_LAYERS; i++) {
            layers[i].width = ch.layers[i].data ? ch.layers[i].width : 0;
            layers[i].height = ch.layers[i].data ? ch.layers[i].height : 0;
        }
    }
    // Before the first frame says its size, the decoder's own bound holds.
    if (!picture_w || !picture_h)
        picture_w = picture_h = OVERLAY_IMAGE_MAX_SIDE;
    uint64_t others = 0;
    for (int i = 0; i < OVERLAY_LAYERS; i++) {
        uint64_t held = i == slot ? 0 : (uint64_t)layers[i].width * layers[i].height;
        others += held + g_loading[channel][i];
    }
    if (!within_bounds(channel, width, height, picture_w, picture_h, others, why))
        return false;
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

int start_loader(OverlayMessage *m, OverlayRefusal *why)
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
        return refuse(why, "%d images are being loaded; send this one again when they are done.",
                      g_loaders);
    }
    if (sized && !image_fits_locked(channel, slot, width, height, true, why))
        return -1;
    m->width = width;
    m->height = height;
    OverlayMessage *copy = new (std::nothrow) OverlayMessage;
    if (!copy) {
        loading_done_locked(channel, slot, (uint64_t)width * height);
        return refuse(why, "No memory for the image.");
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
        return refuse(why, "No thread could be started to load the image.");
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

namespace {

bool tagged(const OverlayMessage *m)
{
    return tag_is(m, "RLE ") || tag_is(m, "RLEA") || tag_is(m, "TEXT") || tag_is(m, "TIME");
}

// A message for the display channel: checked as an image file for the
// display's picture and the images its slots hold, then handed on.
int display_message(int slot, OverlayMessage *m, OverlayRefusal *why)
{
    if (m->length > 4) {
        if (!m->data)
            return refuse(why, "The message has no payload.");
        if (tagged(m))
            return refuse(why, "The display (channel 2) shows PNG and BMP images only.");
        uint32_t width = 0, height = 0;
        if (overlay_image_size(m->data.get(), m->length, &width, &height) != 0)
            return refuse(why, "The payload is no PNG or BMP image whose size can be read.");
        uint32_t picture_w = 0, picture_h = 0;
        picture_of(2, &picture_w, &picture_h);
        if (!picture_w || !picture_h) {
            picture_w = kDisplayWidth;
            picture_h = kDisplayHeight;
        }
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(g_loader_lock);
            uint64_t others = 0;
            for (int i = 0; i < OVERLAY_LAYERS; i++)
                others += i == slot ? 0 : g_display[i];
            if (!within_bounds(2, width, height, picture_w, picture_h, others, why))
                return -1;
            before = g_display[slot];
            g_display[slot] = (uint64_t)width * height;
        }
        // Handed on without the lock: the display takes locks of its own.
        if (send_to_display(m) != 0) {
            std::lock_guard<std::mutex> g(g_loader_lock);
            g_display[slot] = before;
            return refuse(why, "The display is busy with earlier images; send this one again.");
        }
        return 0;
    }
    if (send_to_display(m) != 0)
        return refuse(why, "The display is busy with earlier images; send this one again.");
    return 0;
}

} // namespace

void overlay_display_images_reset(void)
{
    std::lock_guard<std::mutex> g(g_loader_lock);
    for (uint64_t &n : g_display)
        n = 0;
}

void overlay_display_receiver(OverlayDisplayReceiver receive)
{
    g_display_receiver.store(receive, std::memory_order_release);
}

int overlay_message(OverlayMessage *m, OverlayRefusal *why)
{
    if (!m)
        return refuse(why, "No message.");
    int channel = (m->flags >> 4) & 3, slot = m->flags & 15;
    int rc;
    if (channel == 3)
        rc = refuse(why, "Channel 3 shows the layers of channel 0: send them to channel 0.");
    else if (channel == 2)
        rc = display_message(slot, m, why);
    else if (m->length <= 4)
        rc = apply_command(channel, slot, m, why);
    else if (!m->data || m->length > OVERLAY_UPLOAD_MAX)
        rc = refuse(why, "The payload is larger than %d bytes.", OVERLAY_UPLOAD_MAX);
    else if (tag_is(m, "RLE "))
        rc = apply_run_length(channel, slot, m, OVERLAY_LAYER_RLE, why);
    else if (tag_is(m, "RLEA"))
        rc = apply_run_length(channel, slot, m, OVERLAY_LAYER_RLEA, why);
    else if (tag_is(m, "TEXT"))
        rc = apply_text(channel, m, why);
    else if (tag_is(m, "TIME"))
        rc = apply_time(m, why);
    else
        rc = start_loader(m, why);
    m->data.reset(); // whatever was not taken over is freed
    return rc;
}
