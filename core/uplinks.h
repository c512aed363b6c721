// Calls that run up the library order.
//
// The subsystem libraries link one way (README.md, "Layout"): a folder calls
// only the folders below it.  The few calls up the order that have not yet
// become an interface of the lower folder (the storage events and overlay
// messages for the menu, the DVR server's file list) go through this table, which the program fills once at start-up
// (startup_register_uplinks) before any worker runs.  Without a table or an
// entry the call does what it did when that subsystem was not running: no
// action, no status text, size unknown.
#pragma once

#include <cstddef>
#include <cstdint>

struct OverlayMessage;

struct Uplinks {
    // ui
    void (*post_custom_event)(const char *text);
    void (*filesys_event)(int device, int event);
    int (*ui_is_started)(void);
    void (*reload_overlays)(int device);
    int (*overlay_send_message)(OverlayMessage *message);
    // remote
    void (*dvr_mark_file_list_dirty)(void);
};

// The table stays the caller's (a static one); NULL takes it away.
void uplinks_register(const Uplinks *links);

void uplink_post_custom_event(const char *text);
void uplink_filesys_event(int device, int event);
int uplink_ui_is_started(void);                               // 0
void uplink_reload_overlays(int device);
int uplink_overlay_send_message(OverlayMessage *message);     // -1, message kept
void uplink_dvr_mark_file_list_dirty(void);
