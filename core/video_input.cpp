// The analog video input's published size and rate, and its decoder's
// register writes (see core/video_input.h).
#include "core/video_input.h"

#include <atomic>

#include "platform/decoder_regs.h"

namespace {
std::atomic<int> g_width{0}, g_height{0}, g_rate{0};
} // namespace

void capture_publish_input(int width, int height, int rate)
{
    // Width is stored last and read first, so a reader that sees a non-zero width also sees the
    // height stored with it.
    g_rate = rate;
    g_height = height;
    g_width = width;
}

int capture_get_input_size(int *width, int *height)
{
    int w = g_width.load(), h = g_height.load();
    if (w <= 0 || h <= 0)
        return -1;
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 0;
}

int capture_get_source_rate(void) { return g_rate.load(); }

void reduce_resolution(int *width, int *height)
{
    int w = *width, h = *height;
    if (w <= 768 && h <= 576)
        return;
    // For example, 1280 x 720 halves to 640 x 360, while 1920 x 1080 takes the next branch and
    // becomes 640 x 360.
    if (w <= 1536) {
        w /= 2;
        h /= 2;
    } else if (h <= 2304) {
        w /= 3;
        h /= 3;
    } else {
        w = 640;
        h = 480;
    }
    *width = w;
    *height = h;
}

void video_decoder_write_reg(uint32_t reg, uint32_t value)
{
    // Only the low 8 bits of value are sent.
    DecoderRegs_write(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, value & 0xFF);
}
