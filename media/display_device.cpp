// The display object: the video output node opened and set up for one
// standard and one buffer geometry, and the queue/dequeue of the display
// buffers on it.  The display thread makes one at its first pass and again
// at every change of standard or colour space.
//
// The node refuses buffers it cannot show; set-up failures of the output
// selection and the buffer request are retried every 100 ms (another user of
// the node may still be letting go of it) until quit; any other failure is
// fatal and logged with a process listing, as the board's log needs it.
#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/quit.h"
#include "media/display.h"
#include "platform/host.h"
#include "platform/video_out.h"

struct Display_Object {
    VideoOut_Handle fd = nullptr;
    BufTab_Handle tab = nullptr;
    int numBufs = 0;
    int handed = 0;     // buffers queued since opening
    bool streaming = false;
};

namespace {

const char *const kNode = "/dev/video6";

void fatal(const char *what)
{
    log_printf("%s %d: Failed to create display device %s\n", "Display_create", __LINE__, what);
    std::string listing;
    host_run({"ps", "-o", "pid,user,time,comm,ppid"}, &listing);
    if (!listing.empty())
        log_printf("%s", listing.c_str());
}

// Steps 1 to 5 once.  1 means "retry": the node was closed again.
int try_open(Display_Object *d, int std, ColorSpace_Type cs, const BufferGfx_Dimensions *dim)
{
    d->fd = VideoOut_open(kNode);
    if (!d->fd) {
        log_printf("%s: %s\n", kNode, strerror(errno));
        return -1;
    }
    VideoOutCaps caps{};
    if (VideoOut_querycap(d->fd, &caps) != 0) {
        log_printf("VIDIOC_QUERYCAP\n");
    } else {
        log_printf("%s: %s %s %x\n", kNode, caps.card, caps.driver, caps.capabilities);
        if (!(caps.capabilities & VIDEO_OUT_CAP_VIDEO_OUTPUT)) {
            log_printf("%s is not a video output device!\n", kNode);
            return -1;
        }
    }
    char name[32];
    uint32_t ocaps = 0;
    for (int i = 0; VideoOut_enumOutput(d->fd, i, name, sizeof name, &ocaps) == 0; i++)
        log_printf("output %d, name %s, caps %x\n", i, name, ocaps);
    log_printf("%s: output index=%d videoStd=%d fd=%d\n", "Display_create", 0, std, 6);
    if (VideoOut_setOutput(d->fd, 0) != 0) {
        log_printf("VIDIOC_S_OUTPUT\n");
        return 1;
    }
    // Only the analog standards reach here: the thread replaces any other.
    uint64_t id = std == DISPLAY_STD_PAL ? VIDEO_OUT_STD_PAL : VIDEO_OUT_STD_NTSC;
    log_printf("videoStd=%d v4l2_std_id=0x%llx\n", std, (unsigned long long)id);
    if (VideoOut_setStd(d->fd, id) != 0)
        log_printf("VIDIOC_S_STD\n");
    VideoOutFormat f{};
    VideoOut_getFormat(d->fd, &f);
    if (cs != ColorSpace_UYVY && cs != ColorSpace_YUV420PSEMI) {
        log_printf("%s: unsupported colorSpace\n", "Display_create");
        return -1;
    }
    f.width = dim->width;
    f.height = dim->height;
    f.pixelformat = cs == ColorSpace_UYVY ? VIDEO_OUT_UYVY : VIDEO_OUT_NV12;
    f.bytesperline = (uint32_t)((dim->lineLength + 31) & ~31);
    if (int rc = VideoOut_setFormat(d->fd, &f); rc != 0) {
        log_printf("VIDIOC_S_FMT: %s\n", strerror(-rc));
        return -1;
    }
    log_printf("display S_FMT %dx%d %d %s field=%d sizeimage=%d\n", f.width, f.height, (int)f.bytesperline,
               cs == ColorSpace_UYVY ? "UYVY" : "NV12", f.field, (int)f.sizeimage);
    int granted = VideoOut_requestBuffers(d->fd, d->numBufs);
    if (granted != d->numBufs) {
        log_printf("VIDIOC_REQBUFS\n");
        return 1;
    }
    log_printf("display gfxAttrs %ldx%ld %ld\n", (long)dim->width, (long)dim->height, (long)dim->lineLength);
    return 0;
}

} // namespace

Display_Handle Display_create(BufTab_Handle tab, int std, ColorSpace_Type cs, const BufferGfx_Dimensions *dim)
{
    if (!tab || !dim)
        return nullptr;
    auto *d = new (std::nothrow) Display_Object;
    if (!d)
        return nullptr;
    d->tab = tab;
    d->numBufs = BufTab_getNumBufs(tab);
    for (;;) {
        int rc = try_open(d, std, cs, dim);
        if (rc == 0)
            return d;
        if (d->fd) {
            VideoOut_close(d->fd);
            d->fd = nullptr;
        }
        if (rc < 0 || get_quit_code() != QUIT_RUN || quit_shutdown_begun())
            break;
        display_sleep_ms(100);
    }
    fatal(kNode);
    delete d;
    return nullptr;
}

int Display_put(Display_Handle d, Buffer_Handle b)
{
    if (!d || !b)
        return -1;
    int index = Buffer_getId(b);
    void *ptr = Buffer_getUserPtr(b);
    int len = Buffer_getNumBytesUsed(b);
    if (VideoOut_queueBuffer(d->fd, index, ptr, (uint32_t)len) != 0) {
        log_printf("Display VIDIOC_QBUF\n");
        log_printf("vb: %d %p %d\n", index, ptr, len);
        return -1;
    }
    if (d->handed < d->numBufs)
        d->handed++;
    if (!d->streaming && d->handed >= d->numBufs) {
        log_printf("display streamon\n");
        if (VideoOut_streamOn(d->fd) != 0) {
            log_printf("Display VIDIOC_STREAMON\n");
            return -1;
        }
        d->streaming = true;
    }
    return 0;
}

int Display_get(Display_Handle d, Buffer_Handle *b, int timeout_ms)
{
    if (!d || !b)
        return -1;
    int index = -1;
    int rc = VideoOut_dequeueBuffer(d->fd, timeout_ms, &index);
    if (rc == -ETIMEDOUT)
        return 1;
    if (rc != 0) {
        log_printf("VIDIOC_DQBUF: %s\n", strerror(-rc));
        return -1;
    }
    *b = BufTab_getBuf(d->tab, index);
    return *b ? 0 : -1;
}

int Display_handedOver(Display_Handle d)
{
    return d ? d->handed : 0;
}

int Display_delete(Display_Handle d)
{
    if (!d)
        return -1;
    log_printf("%s: fd=%d\n", "Display_delete", 6);
    VideoOut_streamOff(d->fd);
    VideoOut_close(d->fd);
    delete d;
    return 0;
}
