// The display output thread.
#pragma once

// Wakes the display thread out of any wait (shutdown).
void display_wakeup(void);
