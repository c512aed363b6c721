// What the remote-control folder registers with the folders below it.
#pragma once

// Registers the Serial.State and Serial.Status rows with the settings and
// makes the DVR status word follow the capture's picture, the Wi-Fi access
// point and the menu's state.  Once at start-up; again is harmless.  0, or
// -1 when a registration was refused.
int remote_connect(void);
