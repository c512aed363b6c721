// The frame compositor: once per video frame the thread that owns the frame
// burns one channel's overlays into it, in place and in the frame's own
// pixel layout: first the channel's text, then its 16 layer slots in slot
// order (a later slot paints over an earlier one whatever their z).
//
// The capture thread calls it for channels 0, 1 and 3, the display thread
// for channel 2.  The channel's lock is held for the whole frame, so the
// layers it reads cannot be replaced half-way; nothing is allocated here.
// Also holds the A/V sync measurement that a text of "avsync" shows.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "video_overlay/overlay_internal.h"

namespace {

// Armed by overlay_set_osd on a record whose text is "avsync"; never
// disarmed.  Nothing in the system produces a and b yet, so they read 0.
struct AvSync {
    std::atomic<uint32_t> armed{0}, x{0}, y{0}, a{0}, b{0};
};
AvSync g_avsync;

bool is_avsync(const OverlayOsdRecord &rec)
{
    return strncmp(rec.Message, "avsync", sizeof rec.Message) == 0;
}

// A text layer: laid out and painted with its own record, the channel's own
// layout kept around it.
void draw_text_layer(int channel, OverlayChannel &ch, const OverlayFrame &f, const OverlayLayer &l)
{
    if (!l.data || l.length < sizeof(OverlayOsdRecord))
        return;
    OverlayOsdRecord rec;
    std::memcpy(&rec, l.data.get(), sizeof rec);
    uint32_t keep_origin = ch.text_origin, keep_x = ch.text_x, keep_y = ch.text_y,
             keep_cpl = ch.chars_per_line;
    overlay_layout_locked(ch, &rec);
    overlay_expand_text(channel, &rec, rec.Message, ch.text, OVERLAY_TEXT_SIZE - 1);
    overlay_paint_text(f, ch.text_x, ch.text_y, ch.text, rec.Enabled, rec.Transparent, ch.chars_per_line);
    ch.text_origin = keep_origin;
    ch.text_x = keep_x;
    ch.text_y = keep_y;
    ch.chars_per_line = keep_cpl;
}

void draw_locked(int channel, OverlayChannel &ch, uint8_t *frame)
{
    const OverlayFrame f{frame, ch.line_length, ch.height, ch.layout};
    if (frame && ch.height && ch.line_length && ch.osd) {
        OverlayOsdRecord rec;
        overlay_osd_snapshot(ch.osd, &rec);
        if (rec.Enabled) {
            // Settings writes change the font or the place without a new
            // layout: lay it out again before painting with it.
            if (rec.Enabled != ch.laid_font || rec.X != ch.laid_x || rec.Y != ch.laid_y) {
                overlay_layout_locked(ch, ch.osd);
                rec.X = ch.laid_x;
                rec.Y = ch.laid_y;
            }
            if (g_avsync.armed.load(std::memory_order_relaxed) && is_avsync(rec)) {
                uint32_t a = g_avsync.a.load(), b = g_avsync.b.load();
                snprintf(ch.text, sizeof ch.text, "avsync %+d ms %u %u\n", (int32_t)(a - b) / 90, a, b);
            } else {
                overlay_expand_text(channel, &rec, rec.Message, ch.text, OVERLAY_TEXT_SIZE - 1);
            }
            if (rec.Enabled == ch.laid_font)
                overlay_paint_text(f, ch.text_x, ch.text_y, ch.text, rec.Enabled, rec.Transparent,
                                   ch.chars_per_line);
        }
    }
    if (frame && ch.height && ch.line_length) {
        for (const OverlayLayer &l : ch.layers) {
            switch (l.type) {
            case OVERLAY_LAYER_RLE:
            case OVERLAY_LAYER_RLEA:
                overlay_blit_layer(f, l);
                break;
            case OVERLAY_LAYER_TEXT:
                if (f.layout == OVERLAY_LAYOUT_420SP || f.layout == OVERLAY_LAYOUT_GRAY ||
                    f.layout == OVERLAY_LAYOUT_UYVY)
                    draw_text_layer(channel, ch, f, l);
                break;
            default:
                break;
            }
        }
    }
    ch.frame_counter++;
}

} // namespace

void overlay_arm_avsync(const OverlayOsdRecord *record)
{
    g_avsync.x = record->X;
    g_avsync.y = record->Y;
    g_avsync.armed = 1;
}

void overlay_draw_frame(int channel, uint8_t *frame)
{
    if (channel < 0 || channel >= OVERLAY_CHANNELS)
        return;
    OverlayChannel &ch = overlay_channel(channel);
    std::lock_guard<std::mutex> g(ch.lock);
    draw_locked(channel, ch, frame);
}

void overlay_draw_frame_count(int channel, uint8_t *frame, uint32_t counter)
{
    if (channel < 0 || channel >= OVERLAY_CHANNELS)
        return;
    OverlayChannel &ch = overlay_channel(channel);
    std::lock_guard<std::mutex> g(ch.lock);
    ch.frame_counter = counter;
    draw_locked(channel, ch, frame);
}

void overlay_draw_string(int channel, uint8_t *frame, const char *text)
{
    if (channel < 0 || channel >= OVERLAY_CHANNELS || !text)
        return;
    OverlayChannel &ch = overlay_channel(channel);
    std::lock_guard<std::mutex> g(ch.lock);
    if (!ch.osd)
        return;
    OverlayOsdRecord rec;
    overlay_osd_snapshot(ch.osd, &rec);
    snprintf(ch.text, sizeof ch.text, "%s", text);
    const OverlayFrame f{frame, ch.line_length, ch.height, ch.layout};
    if (rec.Enabled == ch.laid_font)
        overlay_paint_text(f, ch.text_x, ch.text_y, ch.text, rec.Enabled, rec.Transparent,
                           ch.chars_per_line);
}
