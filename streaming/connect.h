// What network streaming registers with the folders below it.
#pragma once

// Registers the UDP[n].State and UDP[n].Status rows with the settings.  Once
// at start-up; again is harmless.  0, or -1 when a registration was refused.
int streaming_connect(void);
