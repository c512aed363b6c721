// The host's video output device (see platform/video_out.h): buffer slots,
// the queue of buffers waiting for a sync, the one on screen and the ones
// done, advanced lazily from the clock.
//
// Nothing runs per sync unless somebody looks: every call first replays the
// syncs that passed since the last one (a buffer becomes shown only at a
// sync later than its queueing), so the state is always what a device
// scanning out in real time would have.  The views (PNG on request, the
// window) run on one viewer thread that the first open starts when a host
// option asks for them (VideoOut_stopViewer ends it); it copies the shown buffer under the device lock,
// which is safe because the writer cannot get a shown buffer back before a
// newer one replaces it.
#include "platform/video_out.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/video_out_view.h"

namespace {

constexpr int kMaxBuffers = 8;
constexpr const char *kNode = "/dev/video6";

enum SlotState { SLOT_APP, SLOT_QUEUED, SLOT_SHOWN, SLOT_DONE };

struct Slot {
    void *ptr = nullptr;
    uint32_t length = 0;
    SlotState state = SLOT_APP;
    int64_t queued_ns = 0;
};

struct Device {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool output_set = false;
    uint64_t std = VIDEO_OUT_STD_NTSC;
    VideoOutFormat fmt{720, 480, VIDEO_OUT_UYVY, 1440, 1440 * 480, VIDEO_OUT_FIELD_INTERLACED};
    int nbufs = 0;
    Slot slots[kMaxBuffers];
    bool streaming = false;
    int64_t t0_ns = 0;
    int64_t next_sync = 1; // index of the first sync not yet replayed
    std::deque<int> queued, done;
    int shown = -1;
    uint64_t generation = 0; // changes whenever another buffer is shown
    std::atomic<uint64_t> frames_shown{0};
    std::atomic<int> fail[VIDEO_OUT_OP_COUNT] = {};
    bool viewer_started = false;
    std::thread viewer;                 // joined by VideoOut_stopViewer
    std::atomic<uint64_t> viewer_gen{0}; // a viewer runs while this is its own
};

// Never destroyed: a viewer thread not stopped may still look at it while
// the process exits.
Device &dev()
{
    static Device *d = new Device;
    return *d;
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// 3003 ticks of 90 kHz (NTSC) or 3600 (PAL) per sync, in nanoseconds:
// sync k is k x ticks x 100000 / 9 after stream-on, exact for every k.
int64_t sync_time(const Device &d, int64_t k)
{
    int64_t ticks = d.std == VIDEO_OUT_STD_NTSC ? 3003 : 3600;
    return d.t0_ns + k * ticks * 100000 / 9;
}

int take_failure(VideoOutTestOp op)
{
    return dev().fail[op].exchange(0);
}

// Replays the syncs up to now.  Caller holds the lock.
void advance(Device &d, int64_t now)
{
    if (!d.streaming)
        return;
    bool changed = false;
    while (sync_time(d, d.next_sync) <= now) {
        int64_t at = sync_time(d, d.next_sync);
        if (d.queued.empty() || d.slots[d.queued.front()].queued_ns >= at) {
            // Nothing new for this sync.  With nothing queued at all the
            // syncs up to now change nothing: skip them at once.
            if (d.queued.empty()) {
                int64_t ticks = d.std == VIDEO_OUT_STD_NTSC ? 3003 : 3600;
                int64_t k = (now - d.t0_ns) * 9 / (ticks * 100000);
                d.next_sync = std::max(d.next_sync + 1, k + 1);
                while (sync_time(d, d.next_sync) <= now)
                    d.next_sync++;
                break;
            }
            d.next_sync++;
            continue;
        }
        int n = d.queued.front();
        d.queued.pop_front();
        if (d.shown >= 0) {
            d.slots[d.shown].state = SLOT_DONE;
            d.done.push_back(d.shown);
        }
        d.shown = n;
        d.slots[n].state = SLOT_SHOWN;
        d.generation++;
        d.frames_shown++;
        d.next_sync++;
        changed = true;
    }
    if (changed)
        d.cv.notify_all();
}

bool is_open(VideoOut_Handle h)
{
    return h != nullptr && dev().open;
}

uint32_t min_line(int width, int pixelformat)
{
    return (uint32_t)width * (pixelformat == VIDEO_OUT_UYVY ? 2 : 1);
}

uint32_t image_size(int pixelformat, uint32_t bpl, int height)
{
    uint64_t s = (uint64_t)bpl * (uint64_t)height;
    return (uint32_t)(pixelformat == VIDEO_OUT_NV12 ? s * 3 / 2 : s);
}

void release_buffers(Device &d)
{
    d.streaming = false;
    d.queued.clear();
    d.done.clear();
    d.shown = -1;
    for (Slot &s : d.slots)
        s = Slot{};
    d.cv.notify_all();
}

// The viewer: looks at the output about every sync and serves the PNG
// request file and the window.
void viewer_main(std::string png_path, bool window, uint64_t viewer)
{
    uint64_t shown_gen = 0;
    int64_t last_png_check = 0;
    std::vector<uint8_t> frame;
    while (dev().viewer_gen.load() == viewer) {
        int64_t now = now_ns();
        bool want_png = false;
        if (!png_path.empty() && now - last_png_check >= 100000000) {
            struct stat st;
            want_png = stat(png_path.c_str(), &st) != 0;
            last_png_check = now;
        }
        if (want_png && VideoOut_savePng(png_path.c_str()) != 0)
            last_png_check = now; // nothing on screen yet: ask again later
        if (window) {
            VideoOutFormat f{};
            uint64_t gen = 0;
            {
                Device &d = dev();
                std::lock_guard<std::mutex> g(d.m);
                advance(d, now);
                gen = d.generation;
                if (d.shown >= 0 && gen != shown_gen) {
                    f = d.fmt;
                    frame.assign((const uint8_t *)d.slots[d.shown].ptr,
                                 (const uint8_t *)d.slots[d.shown].ptr + d.fmt.sizeimage);
                }
            }
            if (gen != shown_gen && !frame.empty()) {
                video_out_window_show(&f, frame.data());
                shown_gen = gen;
            }
            if (!video_out_window_poll())
                window = false; // closed: the output goes on headless
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(window ? 10 : 50));
    }
}

void start_viewer_locked(Device &d)
{
    if (d.viewer_started)
        return;
    d.viewer_started = true;
    std::string png;
    // A path is always one under the root, written with or without its
    // leading slash.
    if (const char *p = host_option("display-png"))
        png = host_path(p[0] == '/' ? std::string(p) : "/" + std::string(p));
    const char *w = host_option("display");
    bool window = w && strcmp(w, "window") == 0;
    if (w && !window && strcmp(w, "none") != 0)
        host_log("display: unknown display option '%s', running headless\n", w);
    if (png.empty() && !window)
        return;
    d.viewer = std::thread(viewer_main, png, window, ++d.viewer_gen);
}

} // namespace

VideoOut_Handle VideoOut_open(const char *path)
{
    Device &d = dev();
    if (path == nullptr || strcmp(path, kNode) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    if (int err = take_failure(VIDEO_OUT_OP_OPEN)) {
        errno = -err;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(d.m);
    if (d.open) {
        errno = EBUSY;
        return nullptr;
    }
    d.open = true;
    d.output_set = false;
    d.nbufs = 0;
    release_buffers(d);
    start_viewer_locked(d);
    return reinterpret_cast<VideoOut_Handle>(&d);
}

int VideoOut_close(VideoOut_Handle h)
{
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    if (!is_open(h))
        return -EBADF;
    release_buffers(d);
    d.nbufs = 0;
    d.open = false;
    return 0;
}

void VideoOut_stopViewer(void)
{
    Device &d = dev();
    std::thread viewer;
    {
        std::lock_guard<std::mutex> g(d.m);
        d.viewer_gen++;
        viewer = std::move(d.viewer);
        d.viewer_started = false;
    }
    if (viewer.joinable())
        viewer.join();
}

int VideoOut_querycap(VideoOut_Handle h, VideoOutCaps *caps)
{
    if (!is_open(h) || caps == nullptr)
        return -EINVAL;
    *caps = VideoOutCaps{};
    snprintf(caps->driver, sizeof caps->driver, "%s", "vpbe_display");
    snprintf(caps->card, sizeof caps->card, "%s", "DaVinci_VPBE");
    caps->capabilities = VIDEO_OUT_CAP_VIDEO_OUTPUT | VIDEO_OUT_CAP_STREAMING;
    return 0;
}

int VideoOut_enumOutput(VideoOut_Handle h, int index, char *name, size_t name_size, uint32_t *caps)
{
    if (!is_open(h) || index != 0)
        return -EINVAL;
    if (name && name_size)
        snprintf(name, name_size, "%s", "Composite");
    if (caps)
        *caps = 1; // analog standards
    return 0;
}

int VideoOut_setOutput(VideoOut_Handle h, int index)
{
    if (!is_open(h) || index != 0)
        return -EINVAL;
    if (int err = take_failure(VIDEO_OUT_OP_S_OUTPUT))
        return err;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    d.output_set = true;
    return 0;
}

int VideoOut_setStd(VideoOut_Handle h, uint64_t std)
{
    if (!is_open(h))
        return -EINVAL;
    if (std != VIDEO_OUT_STD_NTSC && std != VIDEO_OUT_STD_PAL)
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    if (d.nbufs > 0)
        return -EBUSY;
    d.std = std;
    d.fmt.height = std == VIDEO_OUT_STD_NTSC ? 480 : 576;
    d.fmt.sizeimage = image_size(d.fmt.pixelformat, d.fmt.bytesperline, d.fmt.height);
    return 0;
}

int VideoOut_getFormat(VideoOut_Handle h, VideoOutFormat *f)
{
    if (!is_open(h) || f == nullptr)
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    *f = d.fmt;
    return 0;
}

int VideoOut_setFormat(VideoOut_Handle h, VideoOutFormat *f)
{
    if (!is_open(h) || f == nullptr)
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    if (d.nbufs > 0)
        return -EBUSY;
    int height = d.std == VIDEO_OUT_STD_NTSC ? 480 : 576;
    if (f->width != 720 || f->height != height ||
        (f->pixelformat != VIDEO_OUT_UYVY && f->pixelformat != VIDEO_OUT_NV12))
        return -EINVAL;
    uint32_t bpl = f->bytesperline ? f->bytesperline : (min_line(f->width, f->pixelformat) + 31) & ~31u;
    if (bpl < min_line(f->width, f->pixelformat) || bpl > 8192)
        return -EINVAL;
    f->bytesperline = bpl;
    f->sizeimage = image_size(f->pixelformat, bpl, f->height);
    f->field = (d.std == VIDEO_OUT_STD_NTSC || d.std == VIDEO_OUT_STD_PAL) ? VIDEO_OUT_FIELD_INTERLACED
                                                                           : VIDEO_OUT_FIELD_NONE;
    d.fmt = *f;
    return 0;
}

int VideoOut_requestBuffers(VideoOut_Handle h, int count)
{
    if (!is_open(h) || count < 0)
        return -EINVAL;
    if (int err = take_failure(VIDEO_OUT_OP_REQBUFS))
        return err;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    if (d.streaming)
        return -EBUSY;
    release_buffers(d);
    d.nbufs = count > kMaxBuffers ? kMaxBuffers : count;
    return d.nbufs;
}

int VideoOut_queueBuffer(VideoOut_Handle h, int index, void *ptr, uint32_t length)
{
    if (!is_open(h))
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    advance(d, now_ns());
    if (index < 0 || index >= d.nbufs || d.slots[index].state != SLOT_APP)
        return -EINVAL; // no such buffer, or it is still with the device
    if (ptr == nullptr)
        return -EFAULT;
    if (length < d.fmt.sizeimage)
        return -EINVAL;
    Slot &s = d.slots[index];
    s.ptr = ptr;
    s.length = length;
    s.state = SLOT_QUEUED;
    s.queued_ns = now_ns();
    d.queued.push_back(index);
    return 0;
}

int VideoOut_dequeueBuffer(VideoOut_Handle h, int timeout_ms, int *index)
{
    if (!is_open(h) || index == nullptr)
        return -EINVAL;
    if (int err = take_failure(VIDEO_OUT_OP_DQBUF))
        return err;
    Device &d = dev();
    std::unique_lock<std::mutex> g(d.m);
    int64_t deadline = now_ns() + (int64_t)(timeout_ms < 0 ? 0 : timeout_ms) * 1000000;
    for (;;) {
        if (!d.streaming)
            return -EINVAL;
        int64_t now = now_ns();
        advance(d, now);
        if (!d.done.empty()) {
            *index = d.done.front();
            d.done.pop_front();
            d.slots[*index].state = SLOT_APP;
            return 0;
        }
        if (now >= deadline)
            return -ETIMEDOUT;
        int64_t until = std::min(deadline, sync_time(d, d.next_sync));
        d.cv.wait_for(g, std::chrono::nanoseconds(std::max<int64_t>(until - now, 100000)));
    }
}

int VideoOut_streamOn(VideoOut_Handle h)
{
    if (!is_open(h))
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    if (d.nbufs == 0)
        return -EINVAL;
    if (!d.streaming) {
        d.streaming = true;
        d.t0_ns = now_ns();
        d.next_sync = 1;
    }
    return 0;
}

int VideoOut_streamOff(VideoOut_Handle h)
{
    if (!is_open(h))
        return -EINVAL;
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    int n = d.nbufs;
    release_buffers(d);
    d.nbufs = n;
    return 0;
}

int VideoOut_snapshot(VideoOutFormat *f, uint8_t *dst, size_t room)
{
    Device &d = dev();
    std::lock_guard<std::mutex> g(d.m);
    advance(d, now_ns());
    if (d.shown < 0)
        return -ENODATA;
    if (f)
        *f = d.fmt;
    if (dst) {
        if (room < d.fmt.sizeimage)
            return -ENOSPC;
        memcpy(dst, d.slots[d.shown].ptr, d.fmt.sizeimage);
    }
    return 0;
}

int VideoOut_savePng(const char *path)
{
    if (path == nullptr || *path == '\0')
        return -EINVAL;
    VideoOutFormat f{};
    if (int rc = VideoOut_snapshot(&f, nullptr, 0); rc != 0)
        return rc;
    std::vector<uint8_t> frame(f.sizeimage);
    if (int rc = VideoOut_snapshot(&f, frame.data(), frame.size()); rc != 0)
        return rc;
    return video_out_write_png(path, &f, frame.data());
}

uint64_t VideoOut_framesShown(void)
{
    return dev().frames_shown.load();
}

void VideoOut_testFailNext(VideoOutTestOp op, int err)
{
    if (op >= 0 && op < VIDEO_OUT_OP_COUNT)
        dev().fail[op] = err;
}
