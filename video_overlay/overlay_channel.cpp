// The four overlay channels: their records, frame geometry, text layout and
// layer slots, and the calls that change them from outside the frame loop.
//
// Owns the static channel array.  Each channel's mutex guards everything in
// it; the compositor holds it while it draws one frame, and the writers
// (messages, loader threads, settings, menus) hold it only to swap a slot or
// lay the text out, so a frame never sees a half-replaced layer.  A payload
// dropped while a lock is held is released after the lock (the last
// reference frees it).  The text records live in the settings block; the
// layout writes the clamped X and Y back into them with atomic stores.
#include <cstring>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/param_block.h"
#include "video_overlay/overlay_internal.h"

namespace {

OverlayChannel g_channels[OVERLAY_CHANNELS];

// Geometry past these bounds is no frame the system makes: nothing is drawn.
constexpr uint32_t kMaxLine = 16384, kMaxHeight = 8192;

bool valid_channel(int channel)
{
    return channel >= 0 && channel < OVERLAY_CHANNELS;
}

void store_u32(uint32_t *where, uint32_t value)
{
    if (__atomic_load_n(where, __ATOMIC_RELAXED) != value)
        __atomic_store_n(where, value, __ATOMIC_RELAXED);
}

void text_off(OverlayOsdRecord *rec)
{
    if (rec)
        __atomic_store_n(&rec->Enabled, (uint8_t)0, __ATOMIC_RELAXED);
}

} // namespace

OverlayChannel &overlay_channel(int channel)
{
    return g_channels[valid_channel(channel) ? channel : 0];
}

void overlay_osd_snapshot(const OverlayOsdRecord *src, OverlayOsdRecord *dst)
{
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    uint8_t *d = reinterpret_cast<uint8_t *>(dst);
    for (size_t i = 0; i < sizeof *src; i++)
        d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
}

// The layout of a text: X clamped to the usable width, Y so that one glyph
// row fits, the characters a line holds, and the byte offset of the origin.
void overlay_layout_locked(OverlayChannel &ch, OverlayOsdRecord *rec)
{
    if (ch.height == 0 || ch.line_length == 0 || rec == nullptr)
        return;
    OverlayOsdRecord snap;
    overlay_osd_snapshot(rec, &snap);
    uint32_t bpp = overlay_layout_bytes(ch.layout);
    uint32_t usable = ch.line_length / (bpp ? bpp : 1);
    uint32_t gw = overlay_glyph_width(snap.Enabled), gh = overlay_glyph_height(snap.Enabled);
    // X and Y come from messages as signed values: negative is 0.
    int64_t x = (int32_t)snap.X, y = (int32_t)snap.Y;
    x = x < 0 ? 0 : x > usable ? usable : x;
    int64_t bottom = (int64_t)ch.height - gh;
    if (bottom < 0) {
        // A frame lower than a glyph shows no text.
        y = 0;
        ch.chars_per_line = 0;
    } else {
        y = y < 0 ? 0 : y > bottom ? bottom : y;
        ch.chars_per_line = (uint32_t)((usable - x) / gw);
    }
    ch.text_x = (uint32_t)x;
    ch.text_y = (uint32_t)y;
    ch.text_origin = (uint32_t)(x * (bpp ? bpp : 1) + (int64_t)ch.line_length * y);
    store_u32(&rec->X, (uint32_t)x);
    store_u32(&rec->Y, (uint32_t)y);
    if (rec == ch.osd) {
        ch.laid_font = snap.Enabled;
        ch.laid_x = (uint32_t)x;
        ch.laid_y = (uint32_t)y;
    }
}

void overlay_init(ParamBlock *params)
{
    OverlayOsdRecord *records[OVERLAY_CHANNELS] = {};
    if (params) {
        records[0] = records[3] = &params->Video[0].OSD;
        records[1] = &params->Video[1].OSD;
        records[2] = &params->Display.OSD;
    }
    for (int c = 0; c < OVERLAY_CHANNELS; c++) {
        OverlayLayer dropped[OVERLAY_LAYERS];
        OverlayChannel &ch = g_channels[c];
        std::lock_guard<std::mutex> g(ch.lock);
        for (int l = 0; l < OVERLAY_LAYERS; l++)
            dropped[l] = std::exchange(ch.layers[l], OverlayLayer{});
        ch.osd = records[c];
        ch.text_origin = ch.text_x = ch.text_y = 0;
        ch.line_length = ch.height = ch.layout = ch.chars_per_line = ch.width = 0;
        std::memset(ch.text, 0, sizeof ch.text);
        ch.frame_counter = 0;
        ch.laid_font = 0;
        ch.laid_x = ch.laid_y = 0;
    }
    overlay_display_images_reset();
}

// The picture's width (the second argument, 0 when the caller does not
// know it) is kept apart from the line length, which may be padded.
void overlay_set_frame_format(int channel, int width, int height, int layout, int line_length)
{
    if (!valid_channel(channel))
        return;
    OverlayChannel &ch = g_channels[channel];
    std::lock_guard<std::mutex> g(ch.lock);
    bool sane = height > 0 && line_length > 0 && (uint32_t)height <= kMaxHeight &&
                (uint32_t)line_length <= kMaxLine;
    ch.height = sane ? (uint32_t)height : 0;
    ch.line_length = sane ? (uint32_t)line_length : 0;
    ch.width = sane && width > 0 && (uint32_t)width <= kMaxLine ? (uint32_t)width : 0;
    ch.layout = layout < 0 ? 1 : (uint32_t)layout;
    overlay_layout_locked(ch, ch.osd);
}

void overlay_layout_text(int channel, OverlayOsdRecord *record)
{
    if (!valid_channel(channel))
        return;
    OverlayChannel &ch = g_channels[channel];
    std::lock_guard<std::mutex> g(ch.lock);
    overlay_layout_locked(ch, record);
}

void overlay_get_text_box(int channel, int *x, int *y, int *w, int *h)
{
    int bx = 0, by = 0, bw = 0, bh = 0;
    if (valid_channel(channel)) {
        OverlayChannel &ch = g_channels[channel];
        std::lock_guard<std::mutex> g(ch.lock);
        OverlayOsdRecord rec{};
        if (ch.osd)
            overlay_osd_snapshot(ch.osd, &rec);
        if (rec.Enabled == 1 || rec.Enabled == 2) {
            uint32_t gw = overlay_glyph_width(rec.Enabled), gh = overlay_glyph_height(rec.Enabled);
            uint32_t widest = 0, cur = 0, lines = 1;
            for (const char *p = ch.text; *p && p < ch.text + sizeof ch.text; p++) {
                if (*p == '\n') {
                    lines++;
                    cur = 0;
                } else if (++cur > widest) {
                    widest = cur;
                }
            }
            int64_t fx = rec.X, fy = rec.Y, fw = (int64_t)widest * gw, fh = (int64_t)lines * gh;
            // Clipped to the frame when its geometry is known.
            uint32_t bpp = overlay_layout_bytes(ch.layout);
            if (ch.line_length && ch.height) {
                int64_t width = ch.line_length / (bpp ? bpp : 1);
                fx = fx > width ? width : fx;
                fy = fy > ch.height ? ch.height : fy;
                fw = fw > width - fx ? width - fx : fw;
                fh = fh > ch.height - fy ? ch.height - fy : fh;
            }
            bx = (int)fx, by = (int)fy, bw = (int)fw, bh = (int)fh;
        }
    }
    if (x) *x = bx;
    if (y) *y = by;
    if (w) *w = bw;
    if (h) *h = bh;
}

void overlay_set_osd(int channel, OverlayOsdRecord *record)
{
    if (record == nullptr || !valid_channel(channel))
        return;
    OverlayChannel &ch = g_channels[channel];
    if (record != ch.osd)
        log_printf("wrong osd parameter for ch=%d\n", channel);
    if (ch.osd == nullptr)
        return;
    OverlayOsdRecord snap;
    overlay_osd_snapshot(ch.osd, &snap);
    if (strncmp(snap.Message, "avsync", sizeof snap.Message) == 0)
        overlay_arm_avsync(&snap);
    std::lock_guard<std::mutex> g(ch.lock);
    overlay_layout_locked(ch, ch.osd);
}

void overlay_copy_channel(int from, int to)
{
    if (!valid_channel(from) || !valid_channel(to) || from == to)
        return;
    OverlayChannel &src = g_channels[from], &dst = g_channels[to];
    OverlayLayer dropped[OVERLAY_LAYERS];
    std::scoped_lock g(src.lock, dst.lock);
    for (int l = 0; l < OVERLAY_LAYERS; l++) {
        dropped[l] = std::move(dst.layers[l]);
        dst.layers[l] = src.layers[l]; // the payloads are shared
    }
    if (src.osd && dst.osd && src.osd != dst.osd) {
        OverlayOsdRecord snap;
        overlay_osd_snapshot(src.osd, &snap);
        uint8_t *d = reinterpret_cast<uint8_t *>(dst.osd);
        const uint8_t *s = reinterpret_cast<const uint8_t *>(&snap);
        for (size_t i = 0; i < sizeof snap; i++)
            __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
    }
    overlay_layout_locked(dst, dst.osd);
}

OverlayLayer overlay_get_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= OVERLAY_LAYERS)
        return OverlayLayer{};
    OverlayChannel &ch = g_channels[channel];
    std::lock_guard<std::mutex> g(ch.lock);
    return ch.layers[layer];
}

void overlay_put_layer(int channel, int layer, OverlayLayer value)
{
    if (!valid_channel(channel) || layer < 0 || layer >= OVERLAY_LAYERS)
        return;
    OverlayChannel &ch = g_channels[channel];
    std::unique_lock<std::mutex> g(ch.lock);
    std::swap(ch.layers[layer], value);
    g.unlock(); // value now holds the old payload, released here
}

void overlay_clear_layer(int layer)
{
    if (layer < 0)
        return;
    if (layer < OVERLAY_LAYERS) {
        overlay_put_layer(0, layer, OverlayLayer{});
        return;
    }
    OverlayChannel &ch = g_channels[0];
    std::lock_guard<std::mutex> g(ch.lock);
    text_off(ch.osd);
}

void overlay_clear_channel(int channel)
{
    if (!valid_channel(channel))
        return;
    OverlayChannel &ch = g_channels[channel];
    OverlayLayer dropped[OVERLAY_LAYERS];
    std::lock_guard<std::mutex> g(ch.lock);
    for (int l = 0; l < OVERLAY_LAYERS; l++)
        dropped[l] = std::exchange(ch.layers[l], OverlayLayer{});
    text_off(ch.osd);
}

void overlay_set_text_layer(int layer, int x, int y, const char *text, int font, int background)
{
    if (layer < 0)
        return;
    if (text == nullptr) {
        overlay_clear_layer(layer);
        return;
    }
    if (layer >= OVERLAY_LAYERS) {
        OverlayChannel &ch = g_channels[0];
        std::lock_guard<std::mutex> g(ch.lock);
        overlay_layout_locked(ch, ch.osd);
        return;
    }
    auto bytes = std::make_unique<uint8_t[]>(sizeof(OverlayOsdRecord));
    OverlayOsdRecord rec{};
    rec.Enabled = (uint8_t)font;
    rec.Transparent = (uint8_t)background;
    rec.X = (uint32_t)x;
    rec.Y = (uint32_t)y;
    std::memcpy(rec.Message, text, strnlen(text, sizeof rec.Message));
    std::memcpy(bytes.get(), &rec, sizeof rec);
    OverlayLayer l{};
    l.data = OverlayPayload(std::move(bytes));
    l.length = sizeof rec;
    l.x = x;
    l.y = y;
    l.type = l.payload_type = OVERLAY_LAYER_TEXT;
    overlay_put_layer(0, layer, std::move(l));
}
