// What the menu's own files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/ui.h"

int64_t ui_now_ms(void);
// One second of the recording status line (ui_wait_event while recording).
void ui_recording_tick(Ui *ui);
int ui_click_pending(void);
// The text in the status line now.
void ui_status_view(char *out, size_t size);
// Forgets the pending key, message and click (tests, start).
void ui_mailbox_reset(void);
// Menu engine view updates.
void ui_view_set_menu(const char *title, int lines, const char *const *line, int cursor);
void ui_view_set_cursor(int cursor);
void ui_view_close_menu(void);
void ui_view_set_message(const char *text);
// Draws one line of text in white at (x, y), cut to max characters.
void ui_draw_line(int x, int y, const char *text, int max);
// The OSD geometry from the settings and the OSD: screen size and the
// status line's origin for the video standard in use.
void ui_take_geometry(Ui *ui);
// The playback state words the pages keep.
void ui_recording_reset(void);
void ui_set_started(int value);
// Shows the images queued for the display channel (overlay thread).
void ui_take_display_messages(void);
// Wakes ui_wait_event without posting a key.
void ui_wake(void);
// The status line: "<state> h:mm:ss" of ticks (90 kHz) at the status origin,
// or an icon for the state; and its removal.
void drawTimeStatus(Ui *ui, const char *state, uint32_t ticks);
void ui_erase_time_status(void);
// When the running recording started (90 kHz); setting it forgets the time
// paused so far.
void ui_set_recording_start_time(uint32_t t);
uint32_t ui_recording_start_time(void);
// The sync that ends each round of the drive throughput test (fdatasync);
// a test puts in one that takes a drive's time.  NULL restores it.
void ui_diag_set_sync(int (*sync)(int fd));
