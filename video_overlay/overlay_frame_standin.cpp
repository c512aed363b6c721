// Stand-in for the overlay compositor's frame calls until the compositor is
// built: the capture and display threads tell it their frame geometry and
// ask it to draw; nothing is drawn yet.

#include <cstdint>

void overlay_set_frame_format(int channel, int unused, int height, int layout, int line_length) {}
void overlay_draw_frame_count(int channel, uint8_t *frame, uint32_t counter) {}
