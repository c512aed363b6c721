// Stand-in for the board I/O that the settings read: the video-lock input,
// the safe-boot flag and the board controller registers.

#include "core/param_links.h"

int read_video_lock(void) { return 1; }
int board_safe_boot(void) { return 0; }
void board_ctrl_write(uint32_t reg, uint16_t value) {}
