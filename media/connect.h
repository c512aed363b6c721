// What the media pipeline registers with the folders below it.
#pragma once

// Registers the Display.State and Display.Status rows with the settings
// and the pipeline's part of apply_params (run-state restarts, the
// encoders' new settings, the overlay texts laid out again).  Once at
// start-up; again is harmless.  0, or -1 when a registration was refused.
int media_connect(void);
