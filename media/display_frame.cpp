// What the display thread draws with: the placement of a picture in the
// display (centred, clipped, even), the copy of that rectangle plane by
// plane, black fills, the colour-bar and white patterns, and the pacing
// arithmetic against the sound output.  Pure functions over media buffers;
// every rectangle is checked against both buffers before a byte moves.
// Copies and fills run under the codec layer's mutex, as the board's copy
// engine is shared with the image encoder.
#include <algorithm>
#include <cstring>

#include "core/hw.h"
#include "core/log.h"
#include "media/display.h"
#include "media/framecopy2.h"
#include "platform/codec_engine.h"

namespace {

// One plane of a picture: where it starts in the buffer and its pitch.
struct Plane {
    // Byte offset of the plane's first row from the start of the buffer: 0 for luma, and
    // lineLength * height for NV12 chroma.
    int64_t offset;
    int64_t pitch;
    int64_t rows;     // rows the plane has
    int bytesPerPixel;
    // This is 2 for NV12 chroma, so luma row y maps to chroma row y / 2, and h luma rows need (h +
    // 1) / 2 chroma rows.
    int rowDiv;       // luma rows per row of this plane
};

// The planes of a picture buffer: 1 for UYVY and grey, 2 for NV12.
int planes_of(Buffer_Handle b, Plane out[2])
{
    BufferGfx_Dimensions d{};
    // A failed query or a non-positive size makes the buffer unusable, so every caller below gives
    // up on it.
    if (BufferGfx_getDimensions(b, &d) != 0 || d.width <= 0 || d.height <= 0 || d.lineLength <= 0)
        return -1;
    switch (BufferGfx_getColorSpace(b)) {
    case ColorSpace_UYVY:
        out[0] = Plane{0, d.lineLength, d.height, 2, 1};
        return 1;
    case ColorSpace_GRAY:
        out[0] = Plane{0, d.lineLength, d.height, 1, 1};
        return 1;
    case ColorSpace_YUV420PSEMI:
        out[0] = Plane{0, d.lineLength, d.height, 1, 1};
        // Chroma follows height luma lines at the same pitch; a height of 5 gets 3 chroma rows.
        out[1] = Plane{(int64_t)d.lineLength * d.height, d.lineLength, (d.height + 1) / 2, 1, 2};
        return 2;
    default:
        return -1;
    }
}

// Whether rows [row, row + n) of bytes [x, x + w) of the plane lie inside a
// buffer of size bytes.
bool plane_rect_ok(const Plane &p, int64_t x, int64_t row, int64_t w, int64_t n, int64_t size)
{
    // x and w are bytes, not pixels; the rectangle must fit within one pitch and within the
    // plane's rows before the buffer size is checked.
    if (x < 0 || row < 0 || w <= 0 || n <= 0 || x + w > p.pitch || row + n > p.rows)
        return false;
    // The last row needs only x + w bytes, not a full pitch: pitch 1440, rows 0 to 479, x 0, w
    // 1440 needs 479 * 1440 + 1440 = 691200 bytes.
    return p.offset + (row + n - 1) * p.pitch + x + w <= size;
}

void put_words(uint8_t *line, int words, uint32_t word)
{
    // words counts 4-byte groups, and each UYVY word holds two pixels, so 720 pixels take 360
    // words.
    for (int i = 0; i < words; i++)
        memcpy(line + 4 * i, &word, 4); // little-endian, as the board stores them
}

} // namespace

void display_place(int dw, int dh, int pw, int ph, DisplayPlacement *p)
{
    *p = DisplayPlacement{};
    if (dw <= 0 || dh <= 0 || pw <= 0 || ph <= 0)
        return;
    // Sizes round down to even: a picture 301 wide on a display 720 wide gets width 300 and dstX
    // (720 - 300) / 2 = 210.
    p->width = std::min(pw, dw) & ~1;
    p->height = std::min(ph, dh) & ~1;
    p->dstX = ((dw - p->width) / 2) & ~1;
    p->dstY = ((dh - p->height) / 2) & ~1;
    // A larger picture shows its middle: pw 1000 on dw 720 gives width 720, srcX 140 and dstX 0.
    p->srcX = ((pw - p->width) / 2) & ~1;
    p->srcY = ((ph - p->height) / 2) & ~1;
}

int display_copy_picture(Buffer_Handle src, Buffer_Handle dst, const DisplayPlacement *p)
{
    // A zero placement, which display_place leaves for bad sizes, is refused, and so is a mix of
    // colour spaces, as rows are copied without conversion.
    if (!src || !dst || !p || p->width <= 0 || p->height <= 0 ||
        BufferGfx_getColorSpace(src) != BufferGfx_getColorSpace(dst))
        return -1;
    Plane sp[2], dp[2];
    int n = planes_of(src, sp);
    if (n < 0 || planes_of(dst, dp) != n)
        return -1;
    const uint8_t *s = (const uint8_t *)Buffer_getUserPtr(src);
    uint8_t *d = (uint8_t *)Buffer_getUserPtr(dst);
    int64_t ssize = Buffer_getSize(src), dsize = Buffer_getSize(dst);
    if (!s || !d)
        return -1;
    // Every plane of both buffers passes the check before anything is copied, so a refused copy
    // moves no byte; with even offsets, chroma starts at row srcY / 2 exactly.
    for (int i = 0; i < n; i++) {
        int64_t bytes = (int64_t)p->width * sp[i].bytesPerPixel;
        int64_t rows = (p->height + sp[i].rowDiv - 1) / sp[i].rowDiv;
        if (!plane_rect_ok(sp[i], (int64_t)p->srcX * sp[i].bytesPerPixel, p->srcY / sp[i].rowDiv, bytes, rows,
                           ssize) ||
            !plane_rect_ok(dp[i], (int64_t)p->dstX * dp[i].bytesPerPixel, p->dstY / dp[i].rowDiv, bytes, rows,
                           dsize))
            return -1;
    }
    // One hold covers both planes, so a picture's luma and chroma are copied together.
    CodecLayerGuard lock;
    for (int i = 0; i < n; i++) {
        int64_t bytes = (int64_t)p->width * sp[i].bytesPerPixel;
        int64_t rows = (p->height + sp[i].rowDiv - 1) / sp[i].rowDiv;
        const uint8_t *from = s + sp[i].offset + (int64_t)(p->srcY / sp[i].rowDiv) * sp[i].pitch +
                              (int64_t)p->srcX * sp[i].bytesPerPixel;
        uint8_t *to = d + dp[i].offset + (int64_t)(p->dstY / dp[i].rowDiv) * dp[i].pitch +
                      (int64_t)p->dstX * dp[i].bytesPerPixel;
        // Each side steps by its own pitch, which is what lets a picture land in a display buffer
        // of another pitch.
        for (int64_t r = 0; r < rows; r++)
            memcpy(to + r * dp[i].pitch, from + r * sp[i].pitch, (size_t)bytes);
    }
    return 0;
}

Int Frame_blackFill(Framecopy_Handle fc, Buffer_Handle b)
{
    Plane pl[2];
    int n = b ? planes_of(b, pl) : -1;
    uint8_t *base = b ? (uint8_t *)Buffer_getUserPtr(b) : nullptr;
    if (n < 0 || !base) {
        log_printf("%s: unknown colorspace %d\n", "Frame_blackFill", b ? (int)BufferGfx_getColorSpace(b) : -1);
        return -1;
    }
    // Chroma follows luma, so the end of the last plane bounds the whole fill; rows are filled at
    // full pitch, padding included.
    int64_t end = pl[n - 1].offset + pl[n - 1].rows * pl[n - 1].pitch;
    if (end > Buffer_getSize(b))
        return -1;
    CodecLayerGuard lock;
    switch (BufferGfx_getColorSpace(b)) {
    case ColorSpace_UYVY:
        for (int64_t r = 0; r < pl[0].rows; r++)
            put_words(base + r * pl[0].pitch, (int)(pl[0].pitch / 4), 0x00800080u);
        break;
    case ColorSpace_YUV420PSEMI:
        memset(base, 0, (size_t)(pl[0].rows * pl[0].pitch));
        memset(base + pl[1].offset, 0x80, (size_t)(pl[1].rows * pl[1].pitch));
        break;
    default: // grey: the first line black, copied down
        memset(base, 0, (size_t)pl[0].pitch);
        for (int64_t r = 1; r < pl[0].rows; r++)
            memcpy(base + r * pl[0].pitch, base, (size_t)pl[0].pitch);
        break;
    }
    return 0;
}

void display_clear_rect(Buffer_Handle b, int x, int y, int w, int h)
{
    Plane pl[2];
    int n = b ? planes_of(b, pl) : -1;
    uint8_t *base = b ? (uint8_t *)Buffer_getUserPtr(b) : nullptr;
    BufferGfx_Dimensions d{};
    if (n < 0 || !base || BufferGfx_getDimensions(b, &d) != 0)
        return;
    // Clip to the picture; keep UYVY pairs and NV12 chroma rows whole.
    int x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    // x1 and y1 are exclusive ends clipped to the picture; a rectangle that is empty or wholly
    // outside ends the call here.
    int x1 = std::min<int>(d.width, x + w), y1 = std::min<int>(d.height, y + h);
    if (x1 <= x0 || y1 <= y0)
        return;
    // Ends round up to even and are clipped again: x 3, w 4 gives x0 2 and x1 8, so the cleared
    // area may grow by a pixel on each side.
    x1 = std::min<int>(d.width & ~1, (x1 + 1) & ~1);
    // The height is not forced even, so y1 stays odd only when the picture height is odd.
    y1 = std::min<int>(d.height, (y1 + 1) & ~1);
    for (int i = 0; i < n; i++) {
        int64_t bx = (int64_t)x0 * pl[i].bytesPerPixel, bw = (int64_t)(x1 - x0) * pl[i].bytesPerPixel;
        int64_t r0 = y0 / pl[i].rowDiv, rows = (y1 - y0 + pl[i].rowDiv - 1) / pl[i].rowDiv;
        // All planes are checked before the lock; a failing plane returns before any byte is
        // blackened.
        if (bw <= 0 || !plane_rect_ok(pl[i], bx, r0, bw, rows, Buffer_getSize(b)))
            return;
    }
    CodecLayerGuard lock;
    ColorSpace_Type cs = BufferGfx_getColorSpace(b);
    for (int i = 0; i < n; i++) {
        int64_t bx = (int64_t)x0 * pl[i].bytesPerPixel, bw = (int64_t)(x1 - x0) * pl[i].bytesPerPixel;
        int64_t r0 = y0 / pl[i].rowDiv, rows = (y1 - y0 + pl[i].rowDiv - 1) / pl[i].rowDiv;
        for (int64_t r = 0; r < rows; r++) {
            uint8_t *line = base + pl[i].offset + (r0 + r) * pl[i].pitch + bx;
            // x0 and x1 are even, so a UYVY bw is a multiple of 4 bytes and put_words covers it
            // exactly.
            if (cs == ColorSpace_UYVY)
                put_words(line, (int)(bw / 4), 0x00800080u);
            else
                memset(line, i == 0 ? 0 : 0x80, (size_t)bw);
        }
    }
}

int display_make_pattern(Framecopy_Handle fc, Buffer_Handle pattern, int std, bool white)
{
    // One UYVY word per bar, from left to right.
    static const uint32_t kBars[8] = {0xea80ea80u, 0xa78aa731u, 0x8a318a9au, 0x793e794cu,
                                      0x60c360b4u, 0x4fcf4f66u, 0x327332ceu, 0x22802280u};
    if (!pattern)
        return -1;
    // The width is fixed at 720, and every standard but PAL gets 480 lines.
    int height = display_std_height(std), width = 720;
    BufferGfx_Dimensions d{0, 0, width, height, width * 2};
    // The size is checked before the colour space and dimensions are set, so a buffer that is too
    // small is left as it was.
    if ((int64_t)d.lineLength * height > Buffer_getSize(pattern))
        return -1;
    BufferGfx_setColorSpace(pattern, ColorSpace_UYVY);
    BufferGfx_setDimensions(pattern, &d);
    Buffer_setNumBytesUsed(pattern, d.lineLength * height);
    uint8_t *line = (uint8_t *)Buffer_getUserPtr(pattern);
    // 720 / 16 gives 45 words, that is 90 pixels per bar, so the eight bars fill the line exactly.
    int bar_words = width / 16;
    if (white)
        put_words(line, width / 2, 0xff80ff80u);
    else
        for (int i = 0; i < 8; i++)
            put_words(line + 4 * bar_words * i, bar_words, kBars[i]);
    // Only the first line is drawn; its width here is in bytes (lineLength), as the repeat copies
    // width bytes of line one into each later line.
    BufferGfx_Dimensions all{0, 0, d.lineLength, height, d.lineLength};
    return Framecopy_repeat_line(fc, &all, line) == 0 ? 0 : -1;
}

int32_t display_pace_ticks(uint32_t picture_ts, uint32_t period, uint32_t now, uint32_t audio_offset)
{
    // Ticks ahead by the header's formula: picture 9000, period 3600, now 10000 and offset 5000
    // give 5400 - 5000 = 400.
    return (int32_t)ts_diff(ts_sub(now, audio_offset), ts_sub(picture_ts, period));
}

const char *display_std_name(int std)
{
    static const char *const kNames[21] = {"AUTO",     "other",    "other",    "other",    "other",
                                           "NTSC",     "PAL",      "480P",     "576P",     "720P_60",
                                           "720P_50",  "720P_30",  "1080I_30", "1080I_25", "1080P_30",
                                           "1080P_25", "1080P_24", "other",    "1080P_60", "1080P_50",
                                           "1080I_60"};
    // Codes outside 0 to 20 also read as other.
    return std >= 0 && std <= 20 ? kNames[std] : "other";
}

uint32_t display_std_period(int std)
{
    return std == DISPLAY_STD_NTSC ? 3003u : 3600u;
}

int display_std_height(int std)
{
    // Every value other than PAL gets 480, the HD codes included.
    return std == DISPLAY_STD_PAL ? 576 : 480;
}
