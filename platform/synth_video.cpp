// The synthetic test picture (see platform/synth_video.h).  Everything is
// computed per pixel from the frame number in BT.601 limited-range values,
// so that the picture is the same on every run and every machine.
#include "platform/synth_video.h"

#include <cstring>
#include <memory>

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
const Yuv kBars[8] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};

// A 3x5 digit font, one row of three bits per line.
const uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

constexpr int kDigitScale = 8; // each font cell is 8x8 pixels
constexpr int kCounterDigits = 6;
constexpr int kMaxWidth = 4096;

uint32_t noise(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// What a frame's pixels depend on, worked out once per frame: the drawing
// runs for every pixel of every captured frame, so the per-pixel step is a
// few compares and one table look-up.
struct Frame {
    int width, height;
    int64_t n;
    int box, bx, by;
    int noise_from;
    uint32_t noise_seed;
    Yuv bars[kMaxWidth];
};

void frame_setup(Frame &f, int width, int height, int64_t n)
{
    f.width = width;
    f.height = height;
    f.n = n;
    // A bouncing box.
    f.box = height / 6;
    int span_x = width - f.box, span_y = height - f.box;
    f.bx = (int)((n * 7) % (2 * span_x));
    f.by = (int)((n * 5) % (2 * span_y));
    if (f.bx > span_x)
        f.bx = 2 * span_x - f.bx;
    if (f.by > span_y)
        f.by = 2 * span_y - f.by;
    f.noise_from = height * 3 / 4;
    f.noise_seed = (uint32_t)(n * 2654435761u);
    // Scrolling bars, the same on every line.
    for (int x = 0; x < width && x < kMaxWidth; x++)
        f.bars[x] = kBars[(int)(((x + n * 4) % width) * 8 / width)];
}

// The colour of pixel (x, y) of the frame.
inline Yuv pixel(const Frame &f, int x, int y)
{
    // Frame counter in the top left corner, white on black.
    int cx = x - 16, cy = y - 16;
    int cell_w = 4 * kDigitScale;
    if (cx >= 0 && cy >= 0 && cx < kCounterDigits * cell_w && cy < 5 * kDigitScale) {
        int digit_index = cx / cell_w;
        int64_t value = f.n;
        for (int i = kCounterDigits - 1; i > digit_index; i--)
            value /= 10;
        int digit = (int)(value % 10);
        int col = (cx % cell_w) / kDigitScale, row = cy / kDigitScale;
        bool on = col < 3 && (kDigits[digit][row] >> (2 - col) & 1);
        return on ? Yuv{235, 128, 128} : Yuv{16, 128, 128};
    }
    if (x >= f.bx && x < f.bx + f.box && y >= f.by && y < f.by + f.box)
        return Yuv{(uint8_t)(200 - (x - f.bx)), 90, 200};
    // A band of noise across the lower quarter.
    if (y >= f.noise_from) {
        uint32_t r = noise((uint32_t)(y * f.width + x) ^ f.noise_seed);
        return Yuv{(uint8_t)(16 + r % 220), (uint8_t)(96 + (r >> 8) % 64), (uint8_t)(96 + (r >> 16) % 64)};
    }
    return f.bars[x];
}

} // namespace

void synth_draw_uyvy(uint8_t *dst, int width, int height, int pitch, int64_t n, bool flash)
{
    if (width <= 0 || height <= 0 || width > kMaxWidth)
        return;
    auto f = std::make_unique<Frame>();
    frame_setup(*f, width, height, n);
    for (int y = 0; y < height; y++) {
        uint8_t *line = dst + (size_t)y * pitch;
        if (flash) {
            for (int x = 0; x < width; x += 2) {
                line[2 * x] = 128, line[2 * x + 1] = 235;
                line[2 * x + 2] = 128, line[2 * x + 3] = 235;
            }
            continue;
        }
        for (int x = 0; x < width; x += 2) {
            Yuv a = pixel(*f, x, y), b = pixel(*f, x + 1, y);
            line[2 * x] = (uint8_t)((a.u + b.u) / 2);
            line[2 * x + 1] = a.y;
            line[2 * x + 2] = (uint8_t)((a.v + b.v) / 2);
            line[2 * x + 3] = b.y;
        }
    }
}

void synth_draw_nv12(uint8_t *dst, int width, int height, int pitch, int64_t n, bool flash)
{
    if (width <= 0 || height <= 0 || width > kMaxWidth)
        return;
    auto f = std::make_unique<Frame>();
    frame_setup(*f, width, height, n);
    uint8_t *uv = dst + (size_t)height * pitch;
    for (int y = 0; y < height; y++) {
        uint8_t *line = dst + (size_t)y * pitch;
        uint8_t *cline = uv + (size_t)(y / 2) * pitch;
        for (int x = 0; x < width; x++) {
            Yuv p = flash ? Yuv{235, 128, 128} : pixel(*f, x, y);
            line[x] = p.y;
            if (y % 2 == 0 && x % 2 == 0) {
                cline[x] = p.u;
                cline[x + 1] = p.v;
            }
        }
    }
}
