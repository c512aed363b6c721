// The host's capture device (see platform/capture.h): a synthetic analog
// source behind the calls of a V4L2 capture node.
//
// A device owns its format, its user-pointer buffer slots (each free, queued
// or with the application) and its place on the time line: the index of the
// next picture, counted from the shared synthetic epoch so that the picture's
// white flash and the synthetic sound's beep fall on the same instants.  A
// picture is due at epoch + n x frame period; a reader that falls behind
// gets the pictures its queued buffers held meanwhile, loses the rest as the
// hardware would, and never drifts.  The picture controls (brightness,
// contrast, saturation, hue) act on every picture as the decoder's would.
#include "platform/capture.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/decoder_regs.h"
#include "platform/host.h"
#include "platform/picture_adjust.h"
#include "platform/regs.h"
#include "platform/synth_clock.h"
#include "platform/synth_video.h"

namespace {

struct Entity {
    const char *name;
    int type;
};

// The board's media graph: the decoder and CCDC chain, then the resizer.
const Entity kEntities[] = {
    {"tvp5150", CAPTURE_ENTITY_SUBDEV},
    {"DAVINCI CCDC", CAPTURE_ENTITY_SUBDEV},
    {"DAVINCI VIDEO CCDC output", CAPTURE_ENTITY_VIDEO_NODE},
    {"DAVINCI VIDEO RSZ input", CAPTURE_ENTITY_VIDEO_NODE},
    {"DAVINCI RESIZER", CAPTURE_ENTITY_SUBDEV},
    {"DAVINCI VIDEO RSZ output", CAPTURE_ENTITY_VIDEO_NODE},
    {"DAVINCI VIDEO RSZB output", CAPTURE_ENTITY_VIDEO_NODE},
};
// Links by entity index: decoder -> CCDC -> CCDC output; RSZ input ->
// resizer -> outputs A and B.
const int kLinks[][2] = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {4, 6}};

std::atomic<bool> g_signal{true};
std::atomic<int> g_fail[CAPTURE_OP_COUNT];

int take_failure(CaptureTestOp op)
{
    return g_fail[op].exchange(0);
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(int64_t t)
{
    struct timespec ts{(time_t)(t / 1000000000LL), (long)(t % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

enum SlotState { SLOT_FREE, SLOT_QUEUED };

struct Slot {
    SlotState state = SLOT_FREE;
    uint8_t *ptr = nullptr;
    uint32_t length = 0;
};

} // namespace

struct CaptureDevice {
    uint32_t std = 0;
    int width = 0, height = 0;
    uint32_t bytesperline = 0, sizeimage = 0;
    std::vector<Slot> slots;
    std::deque<int> queue; // queued slots, oldest first
    bool streaming = false;
    int64_t next = 0;      // index of the next picture on the time line
    int controls[CAPTURE_CID_COUNT] = {128, 128, 128, 0};

    bool pal() const
    {
        uint32_t s = std ? std : (host_options.standard == 1 ? CAPTURE_STD_625_50 : CAPTURE_STD_525_60);
        return (s & CAPTURE_STD_525_MASK) == 0;
    }
    int rate_num() const { return pal() ? 25 : 30000; }
    int rate_den() const { return pal() ? 1 : 1001; }
    // The index of the picture due at or before time t (since the epoch).
    int64_t index_at(int64_t t) const
    {
        return t <= 0 ? 0 : (int64_t)((__int128)t * rate_num() / ((__int128)rate_den() * 1000000000));
    }
};

int Capture_findEntity(const char *name, int *id, int *type)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < (int)(sizeof kEntities / sizeof kEntities[0]); i++) {
        if (strcmp(kEntities[i].name, name) == 0) {
            if (id)
                *id = i + 1;
            if (type)
                *type = kEntities[i].type;
            return 0;
        }
    }
    return -1;
}

int Capture_setupLink(int source_id, int sink_id)
{
    for (const auto &l : kLinks)
        if (l[0] + 1 == source_id && l[1] + 1 == sink_id)
            return 0;
    return -1;
}

Capture_Handle Capture_open(void)
{
    if (int err = take_failure(CAPTURE_OP_OPEN)) {
        errno = -err;
        return nullptr;
    }
    return new CaptureDevice;
}

void Capture_close(Capture_Handle h)
{
    delete h;
}

int Capture_queryStandard(Capture_Handle h, uint32_t *std)
{
    if (h == nullptr || std == nullptr)
        return -EINVAL;
    *std = host_options.standard == 1 ? CAPTURE_STD_625_50 : CAPTURE_STD_525_60;
    return 0;
}

int Capture_setStandard(Capture_Handle h, uint32_t std)
{
    if (h == nullptr || std == 0 || (std & ~(CAPTURE_STD_525_MASK | CAPTURE_STD_625_50 | 0xFF0000u)))
        return -EINVAL;
    if (h->streaming)
        return -EBUSY;
    h->std = std;
    return 0;
}

uint32_t Capture_getStandard(Capture_Handle h)
{
    return h ? h->std : 0;
}

int Capture_setFormat(Capture_Handle h, int width, int height, uint32_t *bytesperline,
                      uint32_t *sizeimage)
{
    if (h == nullptr || bytesperline == nullptr || sizeimage == nullptr)
        return -EINVAL;
    if (h->streaming)
        return -EBUSY;
    int want_h = h->pal() ? 576 : 480;
    if (width != 720 || height != want_h)
        return -EINVAL;
    uint32_t bpl = *bytesperline ? *bytesperline : (uint32_t)width * 2;
    if (bpl < (uint32_t)width * 2 || bpl > 8192)
        return -EINVAL;
    h->width = width;
    h->height = height;
    h->bytesperline = bpl;
    h->sizeimage = bpl * (uint32_t)height;
    *bytesperline = bpl;
    *sizeimage = h->sizeimage;
    return 0;
}

int Capture_requestBuffers(Capture_Handle h, int count)
{
    if (h == nullptr || count < 0 || count > 32)
        return -EINVAL;
    if (h->streaming)
        return -EBUSY;
    h->slots.assign((size_t)count, Slot{});
    h->queue.clear();
    return count;
}

int Capture_queueBuffer(Capture_Handle h, int index, void *ptr, uint32_t length)
{
    if (h == nullptr)
        return -EINVAL;
    if (int err = take_failure(CAPTURE_OP_QBUF))
        return err;
    if (index < 0 || index >= (int)h->slots.size() || ptr == nullptr || h->sizeimage == 0 ||
        length < h->sizeimage)
        return -EINVAL;
    Slot &s = h->slots[(size_t)index];
    if (s.state == SLOT_QUEUED)
        return -EINVAL; // queued twice: the driver would hand it out twice
    s.state = SLOT_QUEUED;
    s.ptr = static_cast<uint8_t *>(ptr);
    s.length = length;
    h->queue.push_back(index);
    return 0;
}

int Capture_streamOn(Capture_Handle h)
{
    if (h == nullptr || h->sizeimage == 0 || h->slots.empty())
        return -EINVAL;
    if (int err = take_failure(CAPTURE_OP_STREAMON))
        return err;
    if (!h->streaming) {
        h->streaming = true;
        h->next = h->index_at(now_ns() - synth_epoch_ns()) + 1;
    }
    return 0;
}

int Capture_streamOff(Capture_Handle h)
{
    if (h == nullptr)
        return -EINVAL;
    h->streaming = false;
    for (Slot &s : h->slots)
        s.state = SLOT_FREE;
    h->queue.clear();
    return 0;
}

int Capture_queuedCount(Capture_Handle h)
{
    return h ? (int)h->queue.size() : 0;
}

int Capture_dequeueBuffer(Capture_Handle h, int timeout_ms, int *index, uint32_t *timestamp)
{
    if (h == nullptr || index == nullptr || timestamp == nullptr)
        return -EINVAL;
    if (!h->streaming || h->queue.empty())
        return -EINVAL;
    if (int err = take_failure(CAPTURE_OP_DQBUF))
        return err;
    const int64_t epoch = synth_epoch_ns();
    int64_t now = now_ns();
    int64_t give_up = now + (int64_t)(timeout_ms < 0 ? 0 : timeout_ms) * 1000000LL;
    if (!g_signal.load()) {
        sleep_until_ns(give_up);
        h->next = h->index_at(now_ns() - epoch) + 1;
        return -ETIMEDOUT;
    }
    // While the reader is late the device goes on capturing into the
    // buffers it has queued, one picture each: a reader late by fewer
    // pictures than that loses none and gets them one after another, each
    // stamped with its own time.  Beyond that the older pictures are lost
    // (the newest ones stay in the buffers), as on the board.
    int64_t due_now = h->index_at(now - epoch);
    int64_t held = (int64_t)h->queue.size();
    if (h->next < due_now - held + 1)
        h->next = due_now - held + 1;
    int64_t due = epoch + synth_frame_time_ns(h->next, h->rate_num(), h->rate_den());
    if (due > give_up) {
        sleep_until_ns(give_up);
        return -ETIMEDOUT;
    }
    sleep_until_ns(due);
    int i = h->queue.front();
    h->queue.pop_front();
    Slot &s = h->slots[(size_t)i];
    s.state = SLOT_FREE;
    synth_draw_uyvy(s.ptr, h->width, h->height, (int)h->bytesperline, h->next,
                    synth_frame_in_flash(h->next, h->rate_num(), h->rate_den()));
    // The decoder's picture controls act on whatever its input gives.
    PictureControls pc;
    pc.brightness = h->controls[CAPTURE_CID_BRIGHTNESS];
    pc.contrast = h->controls[CAPTURE_CID_CONTRAST];
    pc.saturation = h->controls[CAPTURE_CID_SATURATION];
    pc.hue = h->controls[CAPTURE_CID_HUE];
    picture_adjust_uyvy(s.ptr, h->width, h->height, (int)h->bytesperline, pc);
    *index = i;
    // Stamped with the instant the picture was due, as the board's driver
    // stamps the frame start, not with when this thread got to run: a late
    // wake-up must not jitter the stream's time line.  The counter's value
    // at that instant comes from the instant itself; reading the clock and
    // then the counter would stamp the picture late by whatever preempted
    // this thread between the two, and a picture late by half a frame or
    // more lands on the next one's place in a player's time line.
    *timestamp = regs_timer_at(due);
    h->next++;
    return 0;
}

int Capture_getControl(Capture_Handle h, int id, int *value)
{
    if (h == nullptr || value == nullptr || id < 0 || id >= CAPTURE_CID_COUNT)
        return -EINVAL;
    *value = h->controls[id];
    return 0;
}

int Capture_setControl(Capture_Handle h, int id, int value)
{
    if (h == nullptr || id < 0 || id >= CAPTURE_CID_COUNT)
        return -EINVAL;
    int lo = id == CAPTURE_CID_HUE ? -128 : 0, hi = id == CAPTURE_CID_HUE ? 127 : 255;
    if (value < lo || value > hi)
        return -ERANGE;
    h->controls[id] = value;
    return 0;
}

int Capture_writeRegister(Capture_Handle h, int match_type, int match_addr, uint32_t reg, uint64_t value)
{
    if (h == nullptr)
        return -EINVAL;
    return DecoderRegs_write(match_type, match_addr, reg, value);
}

int Capture_readRegister(Capture_Handle h, int match_type, int match_addr, uint32_t reg, uint64_t *value)
{
    if (h == nullptr)
        return -EINVAL;
    return DecoderRegs_read(match_type, match_addr, reg, value);
}

void Capture_testSetSignal(bool present)
{
    g_signal = present;
}

bool Capture_testSignal(void)
{
    return g_signal.load();
}

void Capture_testFailNext(CaptureTestOp op, int err)
{
    if (op >= 0 && op < CAPTURE_OP_COUNT)
        g_fail[op] = err;
}
