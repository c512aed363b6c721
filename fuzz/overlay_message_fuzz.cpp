// Fuzzes the overlay message handler: the envelope comes from the first six
// bytes (flags, z, x, y), the payload is the rest, and the frame layout from
// the flags.  Every message kind is applied to channel 0 or 1 of a fixed
// 176 x 144 frame and the frame is then drawn, so run-length payloads and
// texts reach the blitters and the painter too.  Image payloads are decoded
// in this thread instead of a loader thread.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/param_block.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

ParamBlock params;
std::vector<uint8_t> frame;
const uint32_t kLayouts[5] = {OVERLAY_LAYOUT_420SP, OVERLAY_LAYOUT_UYVY, OVERLAY_LAYOUT_RGB24,
                              OVERLAY_LAYOUT_RGB565, OVERLAY_LAYOUT_GRAY};

bool is_tagged(const uint8_t *p, size_t n)
{
    static const char *const tags[4] = {"RLE ", "RLEA", "TEXT", "TIME"};
    for (const char *t : tags)
        if (n >= 4 && std::memcmp(p, t, 4) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        overlay_init(&params);
        return true;
    }();
    (void)once;
    if (size < 6)
        return 0;
    OverlayMessage m{};
    m.flags = data[0] & 0x1f; // channels 0 and 1
    m.z = data[1];
    m.x = (int16_t)(data[2] | data[3] << 8);
    m.y = (int16_t)(data[4] | data[5] << 8);
    const uint8_t *payload = data + 6;
    size_t n = size - 6;
    int channel = (m.flags >> 4) & 1;
    uint32_t layout = kLayouts[(data[1] >> 4) % 5];
    uint32_t line = 176 * overlay_layout_bytes(layout);
    overlay_set_frame_format(channel, 0, 144, (int)layout, (int)line);
    frame.assign((size_t)line * 144 * 2, 0x80);

    m.length = (uint32_t)n;
    if (n > 0) {
        m.data = std::make_unique<uint8_t[]>(n);
        std::memcpy(m.data.get(), payload, n);
    }
    if (n >= 5 && !is_tagged(payload, n))
        overlay_load_image(&m);
    else
        overlay_message(&m);
    overlay_draw_frame(channel, frame.data());
    int x, y, w, h;
    overlay_get_text_box(channel, &x, &y, &w, &h);
    host_set_time_offset_us(0);
    return 0;
}
