// What the menu registers with the folders below it.
#pragma once

// Registers the mailbox as the receiver of posted keys (core/keys.h).  Once
// at start-up, before any key source runs; again is harmless.  0, or -1
// when a registration was refused.
int ui_connect(void);
