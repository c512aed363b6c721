// The "capture" thread: takes the analog picture from the capture device,
// scales it for the two encoders and hands every picture to "videoA",
// "videoB" and "display" through their fifo pairs without ever waiting for
// them.
//
// It owns the three capture buffers, the five picture buffers of each
// encoder with their frame records, and the two resizer outputs.  Each pass:
// apply changed capture settings, wait for a picture (or, without a signal,
// repeat the last one at the frame rate so the encoders keep their pace),
// lend it to the display in pass-through, give each encoder that has a free
// buffer and is due by its frame divisor a copy in the geometry its buffer
// asks for, then give the capture buffer back to the device.  Started by
// main (app/startup.cpp); reads its settings from the live ParamBlock
// without a lock.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/framecopy2.h"
#include "media/stream_trace.h"
#include "platform/capture.h"
#include "platform/decoder_regs.h"
#include "platform/resizer.h"
#include "video_overlay/overlay.h"

namespace {

constexpr int kCaptureBufs = 3;
constexpr int kEncoderBufs = 5;
constexpr Int32 kBufSize = 720 * 576 * 2;
constexpr uint32_t kDisplayHeld = 2; // use-mask bit of a buffer lent to the display

int layout_of(ColorSpace_Type cs)
{
    return cs == ColorSpace_UYVY ? 2 : cs == ColorSpace_GRAY ? 9 : 0;
}

const char *cs_name(ColorSpace_Type cs)
{
    return cs == ColorSpace_UYVY ? "UYVY" : cs == ColorSpace_GRAY ? "GRAY" : "420SP";
}

struct BufTabDeleter {
    void operator()(BufTab_Object *t) const { BufTab_delete(t); }
};
using BufTabPtr = std::unique_ptr<BufTab_Object, BufTabDeleter>;

// One encoder's side of the capture: its buffers, records, resizer output
// and the geometry the resizer is set up for.
struct EncoderPath {
    VideoEnv *env = nullptr;
    const char *name = "";
    int channel = 0;
    BufTabPtr tab;
    FrameRecord records[kEncoderBufs] = {};
    Resizer_Handle rsz = nullptr;
    Framecopy_Handle fc = nullptr;
    FrameDivisor divisor{0};
    BufferGfx_Dimensions dim{};
    ColorSpace_Type cs = ColorSpace_NOTSET;
    int interpolate = -1, flip = -1;
};

struct CaptureState {
    CaptureEnv *env;
    Capture_Handle dev = nullptr;
    BufTabPtr capTab;
    int width = 720, height = 480, rate = 29970;
    uint8_t standardSetting = 0;
    int controls[CAPTURE_CID_COUNT] = {};
    int decoderLast[6] = {-1, -1, -1, -1, -1, -1};
    EncoderPath path[2];
    bool lent[kCaptureBufs] = {}; // capture buffers lent to the display
    uint32_t bytesPerLine = 1440;
    uint32_t count = 0;      // pictures captured, for the frame-count overlay
    uint32_t lastTs = 0;     // of the last picture of the device
    bool haveLastTs = false;
};

int rd_reg(uint32_t reg, uint64_t *v)
{
    int rc = DecoderRegs_read(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, v);
    if (rc != 0)
        log_printf("VIDIOC_DBG_G_REGISTER: %s\nfd=%d addr=%d\n", strerror(-rc), 0, (int)reg);
    return rc;
}

int wr_reg(uint32_t reg, uint64_t v)
{
    int rc = DecoderRegs_write(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, v);
    if (rc != 0)
        log_printf("VIDIOC_DBG_S_REGISTER: %s\nfd=%d addr=%d val=%d\n", strerror(-rc), 0, (int)reg,
                   (int)v);
    return rc;
}

int check_chains()
{
    static const char *const chains[3][4] = {
        {"video", "tvp5150", "DAVINCI CCDC", "DAVINCI VIDEO CCDC output"},
        {"resize", "DAVINCI VIDEO RSZ input", "DAVINCI RESIZER", "DAVINCI VIDEO RSZ output"},
        {"resizeb", "DAVINCI RESIZER", "DAVINCI VIDEO RSZB output", nullptr},
    };
    for (const auto &chain : chains) {
        int prev = -1;
        for (int i = 1; i < 4 && chain[i]; i++) {
            int id = 0, type = 0;
            if (Capture_findEntity(chain[i], &id, &type) != 0) {
                log_printf(i == 1 ? "Missing source entity: %s\n" : "Missing sink entity: %s\n", chain[i]);
                log_printf("media setup %s failed\n", chain[0]);
                return -1;
            }
            if (prev > 0 && Capture_setupLink(prev, id) != 0) {
                log_printf("MEDIA_IOC_SETUP_LINK: %s\n", chain[i]);
                log_printf("media setup %s failed\n", chain[0]);
                return -1;
            }
            prev = id;
        }
    }
    return 0;
}

// Standard, format, buffers and streaming of the capture device.
int start_device(CaptureState &s)
{
    ParamBlock *p = s.env->params;
    uint32_t detected = 0;
    Capture_queryStandard(s.dev, &detected);
    // The settings layer changes the live block from other threads: the
    // byte is read and fixed up with atomic accesses.
    s.standardSetting = __atomic_load_n(&p->Capture.Standard, __ATOMIC_RELAXED);
    uint8_t setting = s.standardSetting;
    uint32_t std = capture_choose_standard(&setting, detected);
    if (setting != s.standardSetting) {
        __atomic_store_n(&p->Capture.Standard, setting, __ATOMIC_RELAXED);
        s.standardSetting = setting;
    }
    if (int rc = Capture_setStandard(s.dev, std); rc != 0) {
        log_printf("VIDIOC_S_STD: %s\nvideo setup failed\n", strerror(-rc));
        return -1;
    }
    bool ntsc = (std & CAPTURE_STD_525_MASK) != 0;
    s.width = 720;
    s.height = ntsc ? 480 : 576;
    s.rate = ntsc ? 29970 : 25000;
    log_printf("video standard is %x %s, %dx%d@%d\n", std, ntsc ? "NTSC" : "PAL", s.width, s.height,
               s.rate);
    capture_publish_input(s.width, s.height, s.rate);
    set_capture_lock_status(1);
    capture_video_notify(1);

    uint32_t bpl = (uint32_t)s.width * 2, size = 0;
    if (int rc = Capture_setFormat(s.dev, s.width, s.height, &bpl, &size); rc != 0) {
        log_printf("VIDIOC_S_FMT: %s\nformat setup video failed\n", strerror(-rc));
        return -1;
    }
    log_printf("%s: s_fmt bytesperline=%u sizeimage=%u\n", "video", bpl, size);
    if (Capture_requestBuffers(s.dev, kCaptureBufs) != kCaptureBufs) {
        log_printf("%d buffers not supported by %s device, req.count=%d\n", kCaptureBufs, "video", 0);
        log_printf("buffer setup video failed\n");
        return -1;
    }
    s.bytesPerLine = bpl;
    for (int i = 0; i < kCaptureBufs; i++) {
        // A picture still lent to the display is not touched: it goes back
        // to the device, in the new geometry, once the display lets go.
        if (s.lent[i])
            continue;
        Buffer_Handle b = BufTab_getBuf(s.capTab.get(), i);
        BufferGfx_Dimensions d{0, 0, s.width, s.height, (Int32)bpl};
        BufferGfx_setDimensions(b, &d);
        if (int rc = Capture_queueBuffer(s.dev, i, Buffer_getUserPtr(b), (uint32_t)Buffer_getSize(b)); rc != 0) {
            log_printf("QBUF: %s index=%d length=%d userptr=%lx\n", "video", i, (int)Buffer_getSize(b),
                       (unsigned long)(uintptr_t)Buffer_getUserPtr(b));
            return -1;
        }
    }
    for (int c = 0; c < CAPTURE_CID_COUNT; c++)
        Capture_getControl(s.dev, c, &s.controls[c]);
    // Channel 3 draws into the capture buffers themselves.  Channels 0 and 1
    // draw into the encoders' pictures: they start as the resizer outputs
    // do, NV12 at the input size, and each path is set up again (resizer
    // input and overlay geometry) from its encoder's buffer at its next
    // picture, so a new standard never leaves an encoder's overlay in the
    // capture's layout or its resizer reading the old input size.
    overlay_set_frame_format(3, s.width, s.height, layout_of(ColorSpace_UYVY), s.width * 2);
    for (EncoderPath &e : s.path) {
        overlay_set_frame_format(e.channel, s.width, s.height, layout_of(ColorSpace_YUV420PSEMI),
                                 (s.width + 31) & ~31);
        e.dim = BufferGfx_Dimensions{};
        e.cs = ColorSpace_NOTSET;
    }
    if (int rc = Capture_streamOn(s.dev); rc != 0) {
        log_printf("video STREAMON: %s\n", strerror(-rc));
        return -1;
    }
    return 0;
}

void apply_controls(CaptureState &s)
{
    const ParamBlock *p = s.env->params;
    static const char *const fmt[CAPTURE_CID_COUNT] = {"brightness %d\n", "contrast %d\n",
                                                        "saturation %d\n", "hue %d\n"};
    int want[CAPTURE_CID_COUNT] = {p->Capture.Brightness, p->Capture.Contrast, p->Capture.Saturation,
                                   p->Capture.Hue};
    for (int c = 0; c < CAPTURE_CID_COUNT; c++) {
        if (want[c] == s.controls[c])
            continue;
        if (Capture_setControl(s.dev, c, want[c]) == 0)
            log_printf(fmt[c], want[c]);
        s.controls[c] = want[c]; // a refused value is not retried every pass
    }
    int values[6];
    capture_decoder_values(p, values);
    capture_apply_decoder_settings(values, s.decoderLast, rd_reg, wr_reg);
}

// Sets the resizer output up for the geometry of the encoder's buffer.
int setup_path(CaptureState &s, EncoderPath &e, const BufferGfx_Dimensions &d, ColorSpace_Type cs)
{
    const ParamBlock *p = s.env->params;
    int flip = p->Video[e.channel].Flip & 3;
    ResizerConfig c{s.width, s.height, s.width * 2, (int)d.width, (int)d.height, (int)d.lineLength, cs,
                    p->Capture.Interpolate ? 1 : 0, flip};
    if (Resizer_config(e.rsz, &c) != 0)
        return -1;
    e.dim = d;
    e.cs = cs;
    e.interpolate = c.interpolate;
    e.flip = flip;
    overlay_set_frame_format(e.channel, (int)d.width, (int)d.height, layout_of(cs), (int)d.lineLength);
    return 0;
}

// Gives the encoder this picture when it is due and has a free buffer.
// -1 ends the thread (a broken fifo or a record without its buffer).
int feed_encoder(CaptureState &s, EncoderPath &e, Buffer_Handle cap, uint32_t ts)
{
    const ParamBlock *p = s.env->params;
    int divisor = p->Video[e.channel].FrameRate;
    bool took = false;
    bool due = frame_divisor_due(&e.divisor);
    bool free_buf = due && Fifo_getNumEntries(e.env->hOutFifo) > 0;
    if (due && !free_buf && e.env->encoding.load())
        e.env->missedPictures.fetch_add(1); // the encoder still holds all its buffers
    if (free_buf) {
        FrameRecord *rec = nullptr;
        if (int rc = Fifo_get(e.env->hOutFifo, &rec); rc < 0) {
            if (rc != Dmai_EFLUSH) // a flush is the shutdown, not a failure
                log_printf("%s %d: Failed to read fifo from video thread\n", __FILE__, __LINE__);
            return -1;
        }
        if ((uintptr_t)rec < 256) {
            frame_divisor_advance(&e.divisor, divisor, false);
            return 0; // a token, not a record
        }
        if (rec->buf == nullptr) {
            log_printf("%s %d: Failed to get buffer from video thread\n", __FILE__, __LINE__);
            return -1;
        }
        took = true;
        Buffer_Handle b = rec->buf;
        BufferGfx_Dimensions d{};
        BufferGfx_getDimensions(b, &d);
        ColorSpace_Type cs = BufferGfx_getColorSpace(b);
        // The encoder may ask for up to 800 x 600; the picture cannot be
        // larger than the input, so the buffer's geometry is cut to it.
        if (d.width > s.width || d.height > s.height) {
            d.width = std::min<Int32>(d.width, s.width) & ~1;
            d.height = std::min<Int32>(d.height, s.height) & ~1;
            d.lineLength = BufferGfx_calcLineLength(d.width, cs);
            d.lineLength = (d.lineLength + 31) & ~31;
            BufferGfx_setDimensions(b, &d);
        }
        int flip = p->Video[e.channel].Flip & 3;
        int interp = p->Capture.Interpolate ? 1 : 0;
        if (d.width != e.dim.width || d.height != e.dim.height || d.lineLength != e.dim.lineLength ||
            cs != e.cs || flip != e.flip || interp != e.interpolate) {
            if (d.width != e.dim.width || d.height != e.dim.height || cs != e.cs)
                log_printf("Resize%c changed to %ldx%ld (%d) %s\n", 'A' + e.channel, (long)d.width,
                           (long)d.height, (int)d.lineLength, cs_name(cs));
            if (interp != e.interpolate && e.interpolate >= 0)
                log_printf("interpolate=%d 2nd-overlay=%d interp=%d\n", interp, 0, interp);
            if (setup_path(s, e, d, cs) != 0) {
                log_printf("resizeSetup failed\n");
                Fifo_put(e.env->hOutFifo, rec); // keep the buffer; try again next picture
                frame_divisor_advance(&e.divisor, divisor, false);
                return 0;
            }
        }
        bool direct = !interp && flip == 0 && cs == ColorSpace_UYVY && d.width == s.width &&
                      d.height == s.height && d.x == 0 && d.y == 0;
        int rc;
        if (direct) {
            if (e.fc == nullptr) {
                Framecopy_Attrs a = Framecopy_Attrs_DEFAULT;
                a.accel = 1;
                e.fc = Framecopy_create(&a);
                log_printf("using dma framecopy %p\n", (void *)e.fc);
            }
            rc = Framecopy_accel_execute2(e.fc, cap, b);
        } else {
            rc = Resizer_execute(e.rsz, (const uint8_t *)Buffer_getUserPtr(cap), (size_t)Buffer_getSize(cap),
                                 (uint8_t *)Buffer_getUserPtr(b), (size_t)Buffer_getSize(b));
            if (rc == 0)
                Buffer_setNumBytesUsed(b, BufferGfx_calcSize(cs, d.lineLength, d.height));
        }
        if (rc != 0) {
            log_printf("%s: picture for %s not made\n", s.env->name, e.name);
            Fifo_put(e.env->hOutFifo, rec);
        } else {
            overlay_draw_frame_count(e.channel, (uint8_t *)Buffer_getUserPtr(b), s.count);
            rec->timestamp = ts;
            rec->time2 = get_hw_timestamp();
            rec->sequence = s.count;
            rec->flags = FRAME_FLAG_CAPTURE;
            stream_trace_mark(e.channel + 1, ts, TRACE_HANDOFF);
            if (Fifo_put(e.env->hInFifo, rec) < 0)
                return -1;
        }
    }
    frame_divisor_advance(&e.divisor, divisor, took);
    return 0;
}

// The display side: in pass-through the capture buffer itself is lent.
// A lent buffer goes back to the device once the display has cleared its
// use-mask bit, whichever record carried it (the display may hand the
// record on to the file playback side).  At most two are lent, so the
// device always keeps one to fill.  Outside pass-through a free record goes
// to the display's input without a picture: the display passes it on to
// the side its mode shows.
void feed_display(CaptureState &s, Buffer_Handle cap, int index, uint32_t ts)
{
    int lent = 0;
    for (int i = 0; i < kCaptureBufs; i++) {
        if (!s.lent[i])
            continue;
        Buffer_Handle b = BufTab_getBuf(s.capTab.get(), i);
        if (Buffer_getUseMask(b) & kDisplayHeld) {
            lent++;
            continue;
        }
        s.lent[i] = false;
        BufferGfx_Dimensions d{0, 0, s.width, s.height, (Int32)s.bytesPerLine};
        BufferGfx_setDimensions(b, &d); // the standard may have changed meanwhile
        Capture_queueBuffer(s.dev, i, Buffer_getUserPtr(b), (uint32_t)Buffer_getSize(b));
    }
    DisplayEnv *d = s.env->display;
    if (d == nullptr || d->hCaptureOutFifo == nullptr || Fifo_getNumEntries(d->hCaptureOutFifo) <= 0)
        return;
    FrameRecord *rec = nullptr;
    if (Fifo_get(d->hCaptureOutFifo, &rec) < 0 || (uintptr_t)rec < 256)
        return;
    if (d->mode.load() != 1 || index < 0 || s.lent[index] || lent >= 2) {
        rec->buf = nullptr;
        rec->flags = FRAME_FLAG_CAPTURE;
        Fifo_put(d->hInFifo, rec);
        return;
    }
    rec->buf = cap;
    Buffer_setNumBytesUsed(cap, s.width * s.height * 2);
    Buffer_setUseMask(cap, kDisplayHeld);
    rec->timestamp = ts;
    rec->time2 = get_hw_timestamp();
    rec->sequence = s.count;
    rec->flags = FRAME_FLAG_CAPTURE;
    if (!s.env->params->Capture.Interpolate)
        overlay_draw_frame_count(3, (uint8_t *)Buffer_getUserPtr(cap), s.count);
    s.lent[index] = true;
    Fifo_put(d->hInFifo, rec);
}

int make_buffers(CaptureState &s)
{
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_UYVY;
    a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 1440};
    s.capTab.reset(BufTab_create(kCaptureBufs, kBufSize, reinterpret_cast<Buffer_Attrs *>(&a)));
    if (!s.capTab) {
        log_printf("failed to allocate capture buffers\n");
        return -1;
    }
    for (int n = 0; n < 2; n++) {
        EncoderPath &e = s.path[n];
        a.colorSpace = ColorSpace_YUV420PSEMI;
        a.dim = BufferGfx_Dimensions{0, 0, 720, 480, 736};
        e.tab.reset(BufTab_create(kEncoderBufs, kBufSize, reinterpret_cast<Buffer_Attrs *>(&a)));
        e.rsz = Resizer_create();
        if (!e.tab || e.rsz == nullptr) {
            log_printf(n == 0 ? "failed to allocate videoA buffers\n" : "failed to allocate videoB buffers\n");
            return -1;
        }
    }
    return 0;
}

// Hands the encoders their free buffers (the records go into the return
// fifos, as if the encoders had just given them back).
void prime_encoders(CaptureState &s)
{
    for (int n = 0; n < 2; n++) {
        EncoderPath &e = s.path[n];
        for (int i = 0; i < kEncoderBufs; i++) {
            e.records[i] = FrameRecord{BufTab_getBuf(e.tab.get(), i), e.env->hOutFifo, 0, 0, 0, FRAME_FLAG_CAPTURE};
            Fifo_put(e.env->hOutFifo, &e.records[i]);
        }
    }
}

void run_loop(CaptureState &s)
{
    int timeout_ms = 1000;
    int last = -1;
    while (get_quit_code() == 0 && !quit_shutdown_begun()) {
        ParamBlock *p = s.env->params;
        if (__atomic_load_n(&p->Capture.Standard, __ATOMIC_RELAXED) != s.standardSetting) {
            log_printf("video STREAMOFF\n");
            Capture_streamOff(s.dev);
            if (start_device(s) != 0)
                return;
            last = -1;
            s.haveLastTs = false;
        }
        apply_controls(s);

        int index = -1;
        uint32_t ts = 0;
        bool substitute = false;
        int rc = Capture_dequeueBuffer(s.dev, timeout_ms, &index, &ts);
        if (rc == 0) {
            if (get_capture_lock_status() == 0) {
                set_capture_lock_status(1);
                capture_video_notify(1);
            }
            timeout_ms = 150;
            last = index;
            if (s.haveLastTs)
                capture_count_lost(s.lastTs, ts, s.rate);
            s.lastTs = ts;
            s.haveLastTs = true;
        } else if (rc == -EAGAIN) {
            continue;
        } else if (rc == -ETIMEDOUT) {
            // No signal: repeat the last picture at the frame rate so the
            // encoders keep their pace.  The substitute stays with the
            // device: it was never dequeued, so it is never queued again.
            if (get_capture_lock_status() != 0) {
                set_capture_lock_status(0);
                capture_video_notify(0);
            }
            timeout_ms = 1000000 / s.rate;
            index = (last + 1) % kCaptureBufs;
            last = index;
            ts = get_hw_timestamp();
            substitute = true;
            s.haveLastTs = false;
        } else {
            log_printf("video DQBUF: %s\n", strerror(-rc));
            return;
        }
        Buffer_Handle cap = BufTab_getBuf(s.capTab.get(), index);
        Buffer_setNumBytesUsed(cap, s.width * s.height * 2);
        s.count++;

        feed_display(s, cap, substitute ? -1 : index, ts);
        for (EncoderPath &e : s.path)
            if (feed_encoder(s, e, cap, ts) != 0)
                return;
        if (!substitute && !s.lent[index]) {
            if (int q = Capture_queueBuffer(s.dev, index, Buffer_getUserPtr(cap), (uint32_t)Buffer_getSize(cap)); q != 0) {
                log_printf("video QBUF: %s\n", strerror(-q));
                return;
            }
        }
    }
}

} // namespace

void *captureThrFxn(void *arg)
{
    CaptureEnv *env = static_cast<CaptureEnv *>(arg);
    auto s = std::make_unique<CaptureState>();
    s->env = env;
    for (int n = 0; n < 2; n++) {
        s->path[n].env = env->video[n];
        s->path[n].channel = n;
        s->path[n].name = n == 0 ? "videoA" : "videoB";
    }
    log_printf("%s: starting up\n", env->name);
    bool ok = make_buffers(*s) == 0 && check_chains() == 0;
    if (ok) {
        s->dev = Capture_open();
        if (s->dev == nullptr) {
            log_printf("open capture device: %s\n", strerror(errno));
            ok = false;
        }
    }
    ok = ok && start_device(*s) == 0;
    if (ok)
        prime_encoders(*s);
    else
        board.startup_failed = 1;
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (ok)
        run_loop(*s);
    if (get_quit_code() == 0 && !quit_shutdown_begun())
        log_printf("%s: capture ended\n", env->name);
    if (s->dev) {
        Capture_streamOff(s->dev);
        Capture_close(s->dev);
    }
    // The encoders may still hold records: the buffers go only after every
    // thread has met the clean-up rendezvous.
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    for (EncoderPath &e : s->path) {
        Resizer_delete(e.rsz);
        if (e.fc)
            Framecopy_delete(e.fc);
    }
    return nullptr;
}
