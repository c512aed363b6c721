// The display mode word of the display thread's environment and its
// setters: Display.Passthru and Display.Colorbars, the Display.DisplayMode /
// Display.Standard apply step, and the return to the live picture after
// playback.
#pragma once

void set_display_standard(int standard);
int setOutputPassthru(const char *text);
int setOutputColorbars(const char *text);
void apply_display_settings(void);
void restore_live_display(void);
