// Stand-in for the capture input size and the video decoder registers that
// the settings read and write.  No input size is known until capture runs.

#include "core/param_links.h"

int capture_get_input_size(int *width, int *height) { return -1; }
void video_decoder_write_reg(uint32_t reg, uint32_t value) {}
