// The OSD run-length codec: pictures for the two OSD planes (RGB565 colour
// and 4-bit attribute) as a byte stream of skip, clear and paint runs, and
// a decoder that paints such a stream onto planes.  The decoder reads
// outside bytes: it never writes past the planes nor reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct OsdRle {
    int width, height;
    std::vector<uint16_t> colour;   // width x height
    std::vector<uint8_t> attr;      // height x width / 2 (even pixel high nibble)
    std::vector<uint8_t> out;       // the encoded stream
};

struct OsdRleState {
    uint16_t *colour;               // width x height pixels
    uint8_t *attr;                  // (width x height + 1) / 2 bytes
    int width, height;
    size_t pos;                     // next pixel
    int level;                      // current attribute level (starts at 7)
    int end;                        // the end command was read
};

OsdRle *osd_rle_create(int width, int height);
void osd_rle_free(OsdRle *rle);
// Encodes width x height ARGB pixels into rle->out and paints rle's planes.
// 0, or -1 without pixels.
int osd_rle_encode(OsdRle *rle, const uint32_t *pixels);
// Paints stream onto the planes of state; returns the bytes used.
size_t osd_rle_decode(const uint8_t *stream, size_t length, OsdRleState *state);
// Decodes rle->out onto fresh planes and compares them with rle's: 0 or -1.
int osd_rle_selftest(OsdRle *rle);
