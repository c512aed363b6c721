// What recording and storage register with the folders below them.
#pragma once

// Registers the Recording.State, Recording.Status, Recording.Storage,
// FirmwareStatus and CustomClear rows with the settings.  Once at start-up;
// again is harmless.  0, or -1 when a registration was refused.
int recording_connect(void);
