// Calls that run up the library order.
//
// The subsystem libraries link one way (README.md, "Layout"): a folder calls
// only the folders below it.  The few calls up the order that have not yet
// become an interface of the lower folder (whether the menu has started, the
// overlay messages for the menu) go through this table, which the program fills once at start-up
// (startup_register_uplinks) before any worker runs.  Without a table or an
// entry the call does what it did when that subsystem was not running: no
// action, no status text, size unknown.
#pragma once

#include <cstddef>
#include <cstdint>

struct OverlayMessage;

struct Uplinks {
    // ui
    int (*ui_is_started)(void);
    int (*overlay_send_message)(OverlayMessage *message);
};

// The table stays the caller's (a static one); NULL takes it away.
void uplinks_register(const Uplinks *links);

int uplink_ui_is_started(void);                               // 0
int uplink_overlay_send_message(OverlayMessage *message);     // -1, message kept
