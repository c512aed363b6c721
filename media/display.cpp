// The "display" thread: drives the video output.  By the mode word of its
// DisplayEnv it shows the live picture the capture thread lends it
// (pass-through), colour bars, one white frame with a test tone on the sound
// output (flash), or the pictures the file playback thread decodes (output
// stream), with overlay channel 2 drawn into every picture it queues.
//
// Owns the three display buffers, the pattern buffer, the five carrier
// records it primes its input fifo with, and the output device object.  The
// device is opened at the first pass and again whenever the standard or the
// colour space changes; a picture of another colour space makes the display
// take that colour space.  Pictures are centred (and clipped when larger than
// the display).  In the output stream with sound, each picture waits until
// the sound output reaches its time (the sound playback thread publishes
// its clock offset in SoundStatus); otherwise the device's
// one-buffer-per-sync dequeue paces everything.
//
// The thread never blocks on another thread: it waits only on its input fifo
// (10 ms at a time), on the device and on short sleeps that display_wakeup
// cuts short.  Started by main (app/startup.cpp); other threads write the
// mode, sync, catch-up and colour-space words at any time.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/display.h"
#include "media/playback.h"
#include "media/sound.h"
#include "video_overlay/overlay.h"

namespace {

constexpr int kDisplayBufs = 3;
constexpr Int32 kDisplayBufSize = 884736; // 0xd8000: a 720 x 576 UYVY picture and more
constexpr int kCarriers = 5;
constexpr uint32_t kLentToDisplay = 2; // use-mask bit of a picture lent to the display

std::mutex g_wake_lock;
std::condition_variable g_wake;
uint64_t g_wakeups = 0;

struct BufMemo {
    int width = -1, height = -1;          // the last picture copied in
    int tx = 0, ty = 0, tw = 0, th = 0;   // the overlay text box drawn last
};

struct DisplayState {
    DisplayEnv *env;
    BufTab_Handle tab = nullptr;
    Buffer_Handle pattern = nullptr;
    Framecopy_Handle fc = nullptr;
    Display_Handle dev = nullptr;
    int std = 0;
    ColorSpace_Type cs = ColorSpace_NOTSET;
    BufferGfx_Dimensions dim{};
    int acted = -1;                 // the mode set up last
    Buffer_Handle held = nullptr;   // display buffer being filled
    BufMemo memo[kDisplayBufs];
    bool queuedAny = false;
    uint32_t lastQueued = 0;
    FrameRecord carriers[kCarriers] = {};
};

bool quitting()
{
    return get_quit_code() != QUIT_RUN || quit_shutdown_begun();
}

int layout_of(ColorSpace_Type cs)
{
    return cs == ColorSpace_UYVY ? OVERLAY_LAYOUT_UYVY : OVERLAY_LAYOUT_420SP;
}

BufMemo &memo_of(DisplayState &s, Buffer_Handle b)
{
    int id = Buffer_getId(b);
    return s.memo[id >= 0 && id < kDisplayBufs ? id : 0];
}

// Start-up steps 1 and 2: settings, buffers, carriers.  -1 ends the thread.
int start(DisplayState &s)
{
    DisplayEnv *env = s.env;
    ParamBlock *p = env->params;
    uint8_t std = __atomic_load_n(&p->Display.Standard, __ATOMIC_RELAXED);
    if (std > 20) {
        log_printf("Invalid Display.Standard %d\n", std);
        std = DISPLAY_STD_NTSC;
        __atomic_store_n(&p->Display.Standard, std, __ATOMIC_RELAXED);
    }
    env->mode = 4;
    if (std != DISPLAY_STD_NTSC && std != DISPLAY_STD_PAL) {
        log_printf("Fixing display std: %d\n", std);
        std = DISPLAY_STD_NTSC;
        __atomic_store_n(&p->Display.Standard, std, __ATOMIC_RELAXED);
    }
    env->standard = std;
    env->colorSpace = ColorSpace_UYVY;

    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_UYVY;
    a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 1440};
    s.tab = BufTab_create(kDisplayBufs, kDisplayBufSize, reinterpret_cast<Buffer_Attrs *>(&a));
    if (!s.tab) {
        log_error("%s %d: Failed to allocate display buffers\n", env->name, __LINE__);
        return -1;
    }
    for (FrameRecord &c : s.carriers) {
        c = FrameRecord{nullptr, env->hInFifo, 0, 0, 0, 0};
        if (Fifo_put(env->hInFifo, &c) < 0) {
            log_error("%s %d: Failed to put fifo in display buf\n", env->name, __LINE__);
            return -1;
        }
    }
    s.pattern = Buffer_create(kDisplayBufSize, reinterpret_cast<Buffer_Attrs *>(&a));
    if (!s.pattern) {
        log_error("%s %d: Failed to create colorbar buffer\n", env->name, __LINE__);
        return -1;
    }
    Framecopy_Attrs fa = Framecopy_Attrs_DEFAULT;
    fa.accel = 1;
    s.fc = Framecopy_create(&fa);
    if (!s.fc) {
        log_error("%s %d: Failed to create reference buffer\n", env->name, __LINE__);
        return -1;
    }
    return 0;
}

// Main loop step 2: (re)opens the device for the standard and colour space.
int reopen(DisplayState &s, int std, ColorSpace_Type cs)
{
    if (s.dev) {
        Display_delete(s.dev);
        s.dev = nullptr;
    }
    BufTab_freeAll(s.tab);
    s.std = std;
    s.cs = cs;
    int height = display_std_height(std);
    Int32 ll = ((cs == ColorSpace_UYVY ? 720 * 2 : 720) + 31) & ~31;
    s.dim = BufferGfx_Dimensions{0, 0, 720, height, ll};
    log_printf("display %s %dx%d (%d) %s\n", display_std_name(std), 720, height, (int)ll,
               cs == ColorSpace_UYVY ? "422" : "420sp");
    for (int i = 0; i < kDisplayBufs; i++) {
        Buffer_Handle b = BufTab_getBuf(s.tab, i);
        BufferGfx_setColorSpace(b, cs);
        BufferGfx_setDimensions(b, &s.dim);
        Buffer_setNumBytesUsed(b, cs == ColorSpace_UYVY ? ll * height : ll * height * 3 / 2);
        Frame_blackFill(s.fc, b);
        s.memo[i] = BufMemo{};
    }
    // The pattern follows the standard; bars or white are drawn again when
    // their mode is set up below.
    BufferGfx_Dimensions pd{0, 0, 720, height, 1440};
    BufferGfx_setColorSpace(s.pattern, ColorSpace_UYVY);
    BufferGfx_setDimensions(s.pattern, &pd);
    Frame_blackFill(s.fc, s.pattern);
    s.dev = Display_create(s.tab, std, cs, &s.dim);
    if (!s.dev)
        return -1;
    overlay_set_frame_format(2, 720, height, layout_of(cs), ll);
    s.acted = -1;
    s.held = nullptr;
    return 0;
}

// Main loop step 3.  False: go round (the device is reopened first).
bool set_up_mode(DisplayState &s, int mode)
{
    DisplayEnv *env = s.env;
    switch (mode) {
    case 0:
        env->mode = 1;
        log_printf("%s: output idle changed to passthru\n", env->name);
        break;
    case 1: {
        log_printf("%s: passthru stream started, cap=%d in=%d out=%d\n", env->name,
                   Fifo_getNumEntries(env->hCaptureOutFifo), Fifo_getNumEntries(env->hInFifo),
                   Fifo_getNumEntries(env->hOutFifo));
        // The file playback drains this fifo too as it ends: the get must
        // not wait for an entry the other took.
        FrameRecord *rec = nullptr;
        while (Fifo_get_nonblocking(env->hOutFifo, &rec) == 0 && rec)
            if ((uintptr_t)rec >= 256)
                Fifo_put(env->hCaptureOutFifo, rec);
        break;
    }
    case 2:
    case 3:
        if (mode == 2)
            log_printf("setting output colorbars\n");
        if (s.cs != ColorSpace_UYVY) {
            env->colorSpace = ColorSpace_UYVY;
            return false;
        }
        display_make_pattern(s.fc, s.pattern, s.std, mode == 3);
        break;
    case 4:
        log_printf("%s: output stream started, mode=%d\n", env->name, mode);
        break;
    default:
        env->mode = s.acted >= 0 ? s.acted : 1;
        return false;
    }
    s.acted = mode;
    return true;
}

// Draws overlay channel 2 into the held buffer and remembers its text box.
void draw_overlay(DisplayState &s)
{
    overlay_draw_frame(2, (uint8_t *)Buffer_getUserPtr(s.held));
    BufMemo &m = memo_of(s, s.held);
    overlay_get_text_box(2, &m.tx, &m.ty, &m.tw, &m.th);
}

int queue_held(DisplayState &s)
{
    if (Display_put(s.dev, s.held) != 0)
        return -1;
    s.held = nullptr;
    s.lastQueued = get_hw_timestamp();
    s.queuedAny = true;
    return 0;
}

// Pacing of an output-stream picture against the sound being heard.
// False: the picture is late and another went out less than a frame ago,
// so this one is skipped (the display buffer stays held).
bool pace(DisplayState &s, uint32_t ts)
{
    uint32_t period = display_std_period(s.std);
    int32_t d = display_pace_ticks(ts, period, get_hw_timestamp(), sound_status.audioClockOffset.load());
    if (d > 0) {
        // A picture far ahead of the sound (a jump, a stale clock) waits at
        // most about a second, in slices that see quit and a mode change.
        int64_t wait_us = (int64_t)std::min<int32_t>(d, 90000) * 100 / 9;
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
        while (!quitting() && s.env->mode.load() == 4) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            display_sleep_ms((int)std::min<int64_t>(left.count(), 50));
        }
        return true;
    }
    return !(d < -(int32_t)period && s.queuedAny && ts_sub(get_hw_timestamp(), s.lastQueued) < period);
}

// Copies one picture into the held display buffer.  True when it was copied.
bool show_picture(DisplayState &s, FrameRecord *rec)
{
    Buffer_Handle pic = rec->buf;
    BufferGfx_Dimensions pd{};
    BufferGfx_getDimensions(pic, &pd);
    BufMemo &m = memo_of(s, s.held);
    if (m.width != pd.width || m.height != pd.height) {
        log_printf("clearing display buf %d   %ldx%ld -> %ldx%ld id=%d cap=%d seq=%u\n", Buffer_getId(s.held),
                   (long)m.width, (long)m.height, (long)pd.width, (long)pd.height, Buffer_getId(pic),
                   (rec->flags & FRAME_FLAG_CAPTURE) ? 1 : 0, rec->sequence);
        Frame_blackFill(s.fc, s.held);
        m.width = pd.width;
        m.height = pd.height;
        m.tw = m.th = 0;
    } else if (m.tw > 0 && m.th > 0) {
        display_clear_rect(s.held, m.tx, m.ty, m.tw, m.th);
        m.tw = m.th = 0;
    }
    DisplayPlacement place;
    display_place(s.dim.width, s.dim.height, pd.width, pd.height, &place);
    if (display_copy_picture(pic, s.held, &place) != 0) {
        log_printf("%s %d: Failed to configure framecopy to display\n", s.env->name, __LINE__);
        log_printf("%d %d\n", (int)BufferGfx_getColorSpace(pic), (int)BufferGfx_getColorSpace(s.held));
        log_printf("src %ldx%ld (%ld) at %ld,%ld; dst %ldx%ld (%ld)\n", (long)pd.width, (long)pd.height,
                   (long)pd.lineLength, (long)pd.x, (long)pd.y, (long)s.dim.width, (long)s.dim.height,
                   (long)s.dim.lineLength);
        m.width = -1; // cleared again before the next picture
        return false;
    }
    return true;
}

// Step 5 in pass-through and output stream.  -1 ends the thread.
int stream_pass(DisplayState &s)
{
    DisplayEnv *env = s.env;
    if (Fifo_getNumEntries(env->hInFifo) <= 0) {
        display_sleep_ms(10);
        if (Fifo_getNumEntries(env->hInFifo) <= 0)
            return 0;
    }
    FrameRecord *rec = nullptr;
    if (Fifo_get(env->hInFifo, &rec) < 0) {
        log_error("%s %d: error reading display fifo\n", env->name, __LINE__);
        return -1;
    }
    if ((uintptr_t)rec < 256)
        return 0;
    int mode = s.acted;
    Buffer_Handle pic = rec->buf;
    bool fromCapture = (rec->flags & FRAME_FLAG_CAPTURE) != 0;
    bool show = pic && Buffer_getType(pic) == Buffer_Type_GRAPHICS && Buffer_getNumBytesUsed(pic) > 0 &&
                (mode == 1 ? fromCapture : !fromCapture);
    if (show) {
        // Stale pictures go: the output must never fall behind.
        bool waiting = Fifo_getNumEntries(env->hInFifo) > 0;
        if (mode == 1 ? waiting : (!env->syncToAudio && env->catchUp && waiting))
            show = false;
    }
    if (show) {
        ColorSpace_Type pcs = BufferGfx_getColorSpace(pic);
        if (pcs != s.cs) {
            if (pcs == ColorSpace_UYVY || pcs == ColorSpace_YUV420PSEMI)
                env->colorSpace = pcs; // reopened at the next pass; this picture is dropped
            show = false;
        }
    }
    bool copied = show && show_picture(s, rec);
    uint32_t ts = rec->timestamp;
    if (pic)
        Buffer_freeUseMask(pic, kLentToDisplay);
    if (mode == 4 && rec->sequence % 30 == 0 && pic)
        log_printf("decode seq %d\n", (int)rec->sequence);
    if (Fifo_put(mode == 1 ? env->hCaptureOutFifo : env->hOutFifo, rec) < 0) {
        log_error("%s %d: error putting capture display fifo\n", env->name, __LINE__);
        return -1;
    }
    if (!copied)
        return 0;
    draw_overlay(s);
    if (mode == 4 && env->syncToAudio && !pace(s, ts))
        return 0;
    return queue_held(s);
}

// The test tone of the flash: a silent record, then a square wave with a
// period of 32 stereo frames, to the sound playback thread.
void send_tone(DisplayState &s)
{
    PlaybackEnv *pb = s.env->playback;
    if (!pb || !pb->hOutFifo || !pb->hInFifo)
        return;
    for (int n = 0; n < 2; n++) {
        AudioRecord *rec = nullptr;
        if (Fifo_getNumEntries(pb->hOutFifo) <= 0 || Fifo_get(pb->hOutFifo, &rec) < 0 || (uintptr_t)rec < 256 ||
            !rec->buf || Buffer_getSize(rec->buf) < PLAYBACK_RECORD_BYTES) {
            log_printf("%s: no sound buffer for the test tone\n", s.env->name);
            if ((uintptr_t)rec >= 256)
                Fifo_put(pb->hOutFifo, rec);
            return;
        }
        uint8_t *p = (uint8_t *)Buffer_getUserPtr(rec->buf);
        if (n == 0) {
            memset(p, 0, PLAYBACK_RECORD_BYTES);
        } else {
            for (int i = 0; i < PLAYBACK_RECORD_BYTES / 4; i++) {
                uint32_t w = (i & 16) ? 0x80008000u : 0x7fff7fffu;
                memcpy(p + 4 * i, &w, 4);
            }
        }
        Buffer_setNumBytesUsed(rec->buf, PLAYBACK_RECORD_BYTES);
        rec->flags = AUDIO_RECORD_PCM;
        rec->timestamp = get_hw_timestamp();
        Fifo_put(pb->hInFifo, rec);
    }
}

// Step 5 in idle, colour bars and flash.  -1 ends the thread.
int pattern_pass(DisplayState &s)
{
    DisplayEnv *env = s.env;
    int mode = s.acted;
    if (mode == 3)
        env->mode = 0;
    if (BufferGfx_getColorSpace(s.pattern) != s.cs) {
        log_printf("%s %d: Failed to configure framecopy for colorbar or idle %d %d\n", env->name, __LINE__,
                   (int)BufferGfx_getColorSpace(s.pattern), (int)s.cs);
        env->colorSpace = BufferGfx_getColorSpace(s.pattern);
        return 0;
    }
    BufferGfx_Dimensions pd{};
    BufferGfx_getDimensions(s.pattern, &pd);
    DisplayPlacement place;
    display_place(s.dim.width, s.dim.height, pd.width, pd.height, &place);
    BufMemo &m = memo_of(s, s.held);
    if (m.width != pd.width || m.height != pd.height)
        Frame_blackFill(s.fc, s.held);
    m.width = pd.width;
    m.height = pd.height;
    if (display_copy_picture(s.pattern, s.held, &place) != 0)
        log_printf("%s %d: Failed to configure framecopy for colorbar or idle %d %d\n", env->name, __LINE__,
                   (int)BufferGfx_getColorSpace(s.pattern), (int)s.cs);
    draw_overlay(s);
    if (mode == 3) {
        send_tone(s);
        log_printf("%s: Flash at %ld\n", env->name, (long)get_hw_timestamp());
    }
    if (queue_held(s) != 0)
        return -1;
    // Records that reach the display meanwhile: pictures lent by the file
    // playback go back to it, everything else waits in the input.
    if (Fifo_getNumEntries(env->hInFifo) > 0) {
        FrameRecord *rec = nullptr;
        if (Fifo_get(env->hInFifo, &rec) == 0 && (uintptr_t)rec >= 256) {
            if (rec->buf && (Buffer_getUseMask(rec->buf) & kLentToDisplay)) {
                log_printf("display freeing buf %d\n", Buffer_getId(rec->buf));
                Buffer_freeUseMask(rec->buf, kLentToDisplay);
                Fifo_put(env->hOutFifo, rec);
            } else {
                Fifo_put(env->hInFifo, rec);
            }
        }
    }
    return 0;
}

void run(DisplayState &s)
{
    DisplayEnv *env = s.env;
    ParamBlock *p = env->params;
    while (!quitting()) {
        // 1: the standard.  In pass-through the display follows the chosen
        // capture standard; a standard other than NTSC or PAL (0, or an HD
        // one given at run time) is replaced by NTSC as at start-up.
        int cstd = __atomic_load_n(&p->Capture.Standard, __ATOMIC_RELAXED);
        if (env->mode.load() == 1 && (cstd == DISPLAY_STD_NTSC || cstd == DISPLAY_STD_PAL) &&
            cstd != env->standard.load()) {
            env->standard = cstd;
            log_printf("display std changed to %s\n", cstd == DISPLAY_STD_NTSC ? "NTSC" : "PAL");
        }
        int std = env->standard.load();
        if (std != DISPLAY_STD_NTSC && std != DISPLAY_STD_PAL) {
            log_printf("Fixing display std: %d\n", std);
            std = DISPLAY_STD_NTSC;
            env->standard = std;
            __atomic_store_n(&p->Display.Standard, (uint8_t)std, __ATOMIC_RELAXED);
        }
        ColorSpace_Type cs = (ColorSpace_Type)env->colorSpace.load();
        if (cs != ColorSpace_UYVY && cs != ColorSpace_YUV420PSEMI) {
            cs = ColorSpace_UYVY;
            env->colorSpace = cs;
        }
        // 2: (re)open.
        if (!s.dev || std != s.std || cs != s.cs) {
            if (reopen(s, std, cs) != 0) {
                log_error("%s %d: Failed to create display device\n", env->name, __LINE__);
                env->error = -1;
                return;
            }
        }
        // 3: the mode.
        int mode = env->mode.load();
        if (mode != s.acted && !set_up_mode(s, mode))
            continue;
        // 4: a display buffer to fill.
        if (!s.held) {
            int handed = Display_handedOver(s.dev);
            if (handed < kDisplayBufs) {
                s.held = BufTab_getBuf(s.tab, handed);
            } else {
                int rc = Display_get(s.dev, &s.held, 500);
                if (rc == 1) {
                    s.held = nullptr;
                    continue;
                }
                if (rc < 0) {
                    log_error("%s %d: Failed to get display buffer\n", env->name, __LINE__);
                    env->error = -1;
                    return;
                }
            }
        }
        // 5: per mode.
        int rc = (s.acted == 1 || s.acted == 4) ? stream_pass(s) : pattern_pass(s);
        if (rc < 0) {
            env->error = -1;
            return;
        }
    }
}

} // namespace

void display_wakeup(void)
{
    std::lock_guard<std::mutex> g(g_wake_lock);
    g_wakeups++;
    g_wake.notify_all();
}

void display_sleep_ms(int ms)
{
    std::unique_lock<std::mutex> g(g_wake_lock);
    uint64_t seen = g_wakeups;
    g_wake.wait_for(g, std::chrono::milliseconds(ms), [&] { return g_wakeups != seen; });
}

void *displayThrFxn(void *arg)
{
    DisplayEnv *env = static_cast<DisplayEnv *>(arg);
    DisplayState s;
    s.env = env;
    log_printf("%s: starting up\n", env->name);
    register_thread_cpuclock(env->name);
    int ok = start(s);
    if (ok != 0) {
        env->error = -1;
        board.startup_failed = 1;
    }
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (ok == 0)
        run(s);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    if (s.dev)
        Display_delete(s.dev);
    // Pictures lent by the other threads are theirs again.
    if (s.tab)
        BufTab_delete(s.tab);
    if (s.pattern)
        Buffer_delete(s.pattern);
    if (s.fc)
        Framecopy_delete(s.fc);
    print_thread_cputime(pthread_self(), env->name);
    return reinterpret_cast<void *>((intptr_t)(env->error.load() < 0 ? -1 : 0));
}
