// The display mode word of the display thread's environment and its
// setters: Display.Passthru and Display.Colorbars, the Display.DisplayMode /
// Display.Standard apply step, and the return to the live picture after
// playback.
#pragma once

// Display.DisplayMode of the live picture: what the setting reads at start
// and after pass-through or colour bars are switched off (the display turns
// its idle mode into the live picture by itself).
#define DISPLAY_MODE_LIVE 1

void set_display_standard(int standard);
int setOutputPassthru(const char *text);
int setOutputColorbars(const char *text);
void apply_display_settings(void);
void restore_live_display(void);
