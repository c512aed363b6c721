// The pure steps of the capture loop (see media/capture.h): the standard
// choice, the decoder register settings and the frame divisor, plus the
// lock status the thread publishes for other threads (the input size it
// publishes in core/video_input.h).
#include <atomic>

#include "core/listeners.h"
#include "core/log.h"
#include "media/capture.h"
#include "platform/capture.h"
#include "platform/decoder_regs.h"

namespace {
std::atomic<int> g_lock{0};
std::atomic<uint32_t> g_lost{0};
ListenerSet<void (*)(int)> video_listeners;
} // namespace

uint32_t capture_period_ticks(int rate_mfps, int divisor)
{
    if (rate_mfps <= 0)
        return 0;
    int64_t d = divisor < 1 ? 1 : divisor;
    return (uint32_t)((90000000LL * d + rate_mfps / 2) / rate_mfps);
}

uint32_t capture_missing_between(uint32_t prev_ts, uint32_t ts, uint32_t period_ticks)
{
    uint32_t gap = ts - prev_ts;
    if (period_ticks == 0 || gap > 0x80000000u) // backwards (or a restart of the clock)
        return 0;
    uint64_t periods = ((uint64_t)gap + period_ticks / 2) / period_ticks;
    return periods > 1 ? (uint32_t)(periods - 1) : 0;
}

uint32_t capture_lost_pictures(void)
{
    return g_lost.load();
}

void capture_count_lost(uint32_t prev_ts, uint32_t ts, int rate_mfps)
{
    if (uint32_t n = capture_missing_between(prev_ts, ts, capture_period_ticks(rate_mfps, 1)))
        g_lost.fetch_add(n);
}

void set_capture_lock_status(int status)
{
    if (g_lock.exchange(status) != status)
        log_printf("%s: %d\n", "set_capture_lock_status", status);
}

int get_capture_lock_status(void)
{
    return g_lock.load();
}

int capture_video_listen(void (*fn)(int on)) { return video_listeners.add(fn); }

void capture_video_unlisten(void (*fn)(int on)) { video_listeners.remove(fn); }

void capture_video_notify(int on)
{
    video_listeners.each([on](void (*fn)(int)) { fn(on); });
}

uint32_t capture_choose_standard(uint8_t *setting, uint32_t detected)
{
    if (*setting != 0 && *setting != 5 && *setting != 6) {
        log_printf("fixing Capture.Standard = %d\n", *setting);
        *setting = 0;
    }
    if (*setting == 5)
        return CAPTURE_STD_525_60;
    if (*setting == 6)
        return CAPTURE_STD_625_50;
    if (detected == 0xF900u)
        return CAPTURE_STD_525_60;
    if (detected == 0xFF06FFu)
        return CAPTURE_STD_625_50;
    return detected;
}

const DecoderSettingRow kDecoderSettings[6] = {
    {"Capture_ChromaFilter", 27, 0, 0x07, 0xF8},
    {"Capture_LumaFilter", 14, 0, 0x03, 0xFC},
    {"Capture_CombFilter", 26, 2, 0x0C, 0xF3},
    {"Capture_AutoGain", 1, 0, 0x03, 0xFC},
    {"Capture_AutoBrightness", 1, 2, 0x0C, 0xF3},
    {"Capture_ColorKiller", 6, 5, 0x60, 0x1F},
};

void capture_decoder_values(const ParamBlock *p, int values[6])
{
    values[0] = p->Capture_ChromaFilter;
    values[1] = p->Capture_LumaFilter;
    values[2] = p->Capture_CombFilter;
    values[3] = p->Capture_AutoGain;
    values[4] = p->Capture_AutoBrightness;
    values[5] = p->Capture_ColorKiller;
}

void capture_apply_decoder_settings(const int values[6], int last[6], decoder_read_fn rd,
                                    decoder_write_fn wr)
{
    for (int i = 0; i < 6; i++) {
        if (values[i] == last[i])
            continue;
        const DecoderSettingRow &row = kDecoderSettings[i];
        uint64_t old = 0;
        if (rd(row.reg, &old) != 0)
            old = 0; // a failed read counts as 0, as on the board
        // A stored value wider than its bits must not spill into the
        // neighbouring fields of the same register.
        uint8_t v = (uint8_t)((old & row.keep) | (((uint64_t)values[i] << row.shift) & row.bits));
        wr(row.reg, v);
        last[i] = values[i];
    }
}

bool frame_divisor_due(const FrameDivisor *d)
{
    return d->counter == 0;
}

void frame_divisor_advance(FrameDivisor *d, int divisor, bool took)
{
    if (divisor < 1)
        divisor = 1;
    if (d->counter != 0 || took)
        d->counter = (d->counter + 1) % divisor;
}
