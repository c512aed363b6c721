// The OSD run-length codec (see ui/osd_rle.h).

#include "ui/osd_rle.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"

// Turns width x height ARGB pixels into the two OSD planes (RGB565 colour and a 4-bit level per
// pixel) and into a byte stream of clear and paint runs that paints the same planes, and decodes
// such streams onto planes. osd_rle_create sizes the planes and osd_rle_encode fills them and the
// stream together, so create must come first. osd_rle_selftest decodes rle->out onto fresh planes
// and compares the result with those the encoder filled.
OsdRle *osd_rle_create(int width, int height)
{
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
        return nullptr;
    OsdRle *r = new (std::nothrow) OsdRle{};
    if (r == nullptr)
        return nullptr;
    r->width = width;
    r->height = height;
    size_t n = (size_t)width * height;
    r->colour.assign(n, 0);
    // Two pixels share an attribute byte, so an odd pixel count rounds up: 5 pixels need 3 bytes.
    r->attr.assign((n + 1) / 2, 0);
    r->out.reserve(4096);
    return r;
}

void osd_rle_free(OsdRle *rle) { delete rle; }

namespace {

// The even pixel takes the high nibble and the odd pixel the low one; the other nibble is kept.
void set_attr(uint8_t *attr, size_t pixel, int level)
{
    uint8_t &b = attr[pixel / 2];
    b = (pixel & 1) ? (uint8_t)((b & 0xF0) | (level & 0x0F)) : (uint8_t)((b & 0x0F) | (level & 0x0F) << 4);
}

// One run in its shortest form: base1 for 1..64, base2 for 65..4160.
void put_run(std::vector<uint8_t> &out, uint8_t base1, uint8_t base2, uint32_t count, const uint16_t *colour)
{
    if (count == 0)
        return;
    if (count <= 64) {
        out.push_back((uint8_t)(base1 | (count - 1)));
    } else if (count <= 4160) {
        // The two-byte form stores count - 65 in 12 bits: 65 gives base2 then 0x00, and 4160 gives
        // base2|0x0F then 0xFF.
        uint32_t n = count - 65;
        out.push_back((uint8_t)(base2 | (n >> 8)));
        out.push_back((uint8_t)(n & 0xFF));
    } else {
        log_printf("count is too large: %u mode=%u\n", count, base1);
        return;
    }
    // Only paint runs carry a colour, which follows the count bytes with its low byte first.
    if (colour) {
        out.push_back((uint8_t)(*colour & 0xFF));
        out.push_back((uint8_t)(*colour >> 8));
    }
}

} // namespace

int osd_rle_encode(OsdRle *rle, const uint32_t *pixels)
{
    if (rle == nullptr || pixels == nullptr)
        return -1;
    rle->out.clear();
    size_t total = (size_t)rle->width * rle->height;
    // level mirrors the decoder's current level, so a level command (0xF0 | level) is written only
    // when a paint run needs a different one.
    int level = 7;         // the decoder's starting level
    int run_kind = 0;      // 0 none, 1 clear, 2 paint
    uint32_t run = 0;
    uint16_t run_colour = 0;
    int run_level = 0;
    auto flush = [&]() {
        if (run_kind == 1)
            put_run(rle->out, 0x40, 0xD0, run, nullptr);
        else if (run_kind == 2) {
            if (run_level != level) {
                if (run_level == 0)
                    log_printf("alpha should not be zero\n");
                rle->out.push_back((uint8_t)(0xF0 | run_level));
                level = run_level;
            }
            put_run(rle->out, 0x80, 0xE0, run, &run_colour);
        }
        run_kind = 0;
        run = 0;
    };
    for (size_t i = 0; i < total; i++) {
        uint32_t p = pixels[i];
        uint32_t a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // The level is the top three bits of alpha, so any alpha below 32 becomes level 0 and the
        // pixel is cleared.
        int lv = (int)(a >> 5);
        if (lv == 0) {
            set_attr(rle->attr.data(), i, 0);
            // A run is cut at 4160, the longest count put_run can write.
            if (run_kind != 1 || run == 4160)
                flush();
            run_kind = 1;
            run++;
            continue;
        }
        uint16_t c;
        if (a == 255) {
            c = (uint16_t)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        } else {
            // A pixel that is not opaque has each channel scaled by 31/a or 63/a and capped: r=64
            // with a=128 gives 15.
            uint32_t r5 = r * 31 / a, g6 = g * 63 / a, b5 = b * 31 / a;
            c = (uint16_t)((r5 > 31 ? 31 : r5) << 11 | (g6 > 63 ? 63 : g6) << 5 | (b5 > 31 ? 31 : b5));
        }
        rle->colour[i] = c;
        set_attr(rle->attr.data(), i, lv);
        if (run_kind != 2 || run_colour != c || run_level != lv || run == 4160)
            flush();
        run_kind = 2;
        run_colour = c;
        run_level = lv;
        run++;
    }
    flush();
    // 0xF0 is the end command, which sets the decoder's end flag.
    rle->out.push_back(0xF0);
    return 0;
}

size_t osd_rle_decode(const uint8_t *stream, size_t length, OsdRleState *s)
{
    if (stream == nullptr || s == nullptr || s->colour == nullptr || s->attr == nullptr || s->width <= 0 ||
        s->height <= 0)
        return 0;
    size_t total = (size_t)s->width * s->height;
    size_t i = 0;
    while (i < length && !s->end) {
        uint8_t c = stream[i];
        // The command byte alone fixes the length: below 0x80 one byte, 0x80-0xBF three, 0xC0-0xDF
        // two, 0xE0-0xEF four, 0xF0-0xF7 one and 0xF8-0xFF three.
        size_t need = c < 0x80 ? 1 : c < 0xC0 ? 3 : c < 0xE0 ? 2 : c < 0xF0 ? 4 : c == 0xF0 ? 1 : c < 0xF8 ? 1 : 3;
        // A cut command is left unread and is not counted in the returned length.
        if (i + need > length)
            break;
        uint32_t count = 0;
        int kind = 0; // 0 skip, 1 clear, 2 paint
        uint16_t colour = 0;
        if (c < 0xC0) {
            count = (c & 63u) + 1;
            kind = c >> 6;
            if (kind == 2)
                colour = (uint16_t)(stream[i + 1] | stream[i + 2] << 8);
        } else if (c < 0xF0) {
            count = ((c & 15u) << 8) + stream[i + 1] + 65;
            // The high nibble 0xC, 0xD or 0xE gives skip, clear or paint.
            kind = (c >> 4) - 0xC;
            if (kind == 2)
                colour = (uint16_t)(stream[i + 2] | stream[i + 3] << 8);
        } else if (c == 0xF0) {
            s->end = 1;
        } else if (c < 0xF8) {
            s->level = c & 7;
        } else {
            // Long skips count from 4161 and only advance pos.
            count = ((c & 7u) << 16) + ((uint32_t)stream[i + 1] << 8) + stream[i + 2] + 4161;
        }
        i += need;
        // Runs stop at the last pixel, so a count past the planes writes nothing beyond them.
        for (uint32_t k = 0; k < count && s->pos < total; k++, s->pos++) {
            if (kind == 1)
                set_attr(s->attr, s->pos, 0);
            else if (kind == 2) {
                s->colour[s->pos] = colour;
                set_attr(s->attr, s->pos, s->level);
            }
        }
    }
    return i;
}

int osd_rle_selftest(OsdRle *rle)
{
    if (rle == nullptr)
        return -1;
    std::vector<uint16_t> colour(rle->colour.size(), 0);
    std::vector<uint8_t> attr(rle->attr.size(), 0);
    // The state starts at pixel 0 with level 7 and no end, as the encoder assumes.
    OsdRleState s{colour.data(), attr.data(), rle->width, rle->height, 0, 7, 0};
    osd_rle_decode(rle->out.data(), rle->out.size(), &s);
    int result = 0;
    if (colour != rle->colour) {
        fprintf(stderr, "color buffer check failed\n");
        result = -1;
    }
    if (attr != rle->attr) {
        fprintf(stderr, "attr buffer check failed\n");
        result = -1;
    }
    return result;
}
