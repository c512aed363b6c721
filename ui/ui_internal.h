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
// The playback state words the pages keep.
void ui_recording_reset(void);
void ui_set_started(int value);
// Shows the images queued for the display channel (overlay thread).
void ui_take_display_messages(void);
// Wakes ui_wait_event without posting a key.
void ui_wake(void);
