// What the web interface registers with the folders below it.
#pragma once

// Listens for network restarts (core/net_utils.h), which make the server
// build its listener again.  Once at start-up; again is harmless.  0, or -1
// when a registration was refused.
int web_connect(void);
