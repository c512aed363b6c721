// A decoder of a monitor's identification data (EDID 1.3 base block and the
// CEA-861 extension): prints the fields and collects the video modes the
// monitor offers.  Reads outside bytes: every field read is bounded by the
// data given.
#pragma once

#include <cstddef>
#include <cstdint>

struct EdidMode {
    uint16_t width, height;
    uint8_t refresh;
    uint8_t flags;   // bit 0 interlaced
};
#define EDID_MAX_MODES 64

// Decodes data (a 128-byte base block, optionally followed by extension
// blocks).  0, or -1 when the base block is short or its header is wrong.
int edid_decode(const uint8_t *data, size_t length);
// The index of the first matching mode (0 or less, or -1 for interlaced,
// matches anything), or -1.
int edid_find_mode(int width, int height, int refresh, int interlaced);
// Adds a mode unless present (first: at the front).  0, or -1 when full.
int edid_add_mode(unsigned width, unsigned height, unsigned refresh, int interlaced, int first);
int edid_mode_count(void);
const EdidMode *edid_get_mode(int index);
void edid_clear_modes(void);
