// The on-screen menu: key words, the UI mailbox, the menu engine and the
// pages every local input reaches.
//
// Every key source (keypad, keyboard, mouse and touch, web, DVR commands,
// storage manager) posts one 32-bit key word (core/keys.h) with
// post_key_event, which the lower folders reach as key_post; storage events
// and free texts arrive in the same mailbox.  Only the "overlay" thread reads it: ui_key_dispatch
// handles a key while no menu is open, and a page that is open reads keys
// itself through ui_wait_event, so a key is consumed by whichever page
// waits.
//
// Pages draw on the OSD planes through the primitives of ui/osd.h and take
// every text from the language table by number (ui_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/keys.h"
#include "ui/ui_text_ids.h"

struct ParamBlock;

// ---- key words (core/keys.h) --------------------------------------------------
// The command of a key word (DVR_KEY_*), or 0 when it is a set of buttons,
// a wake-up, or malformed (command bits mixed with button bits).
uint32_t ui_key_command(uint32_t key);
// The button bits of a key word; 0 for a command or a malformed word.
uint32_t ui_key_buttons(uint32_t key);
// A key word from its name: a button or command name as above ("MENU_OK",
// "DVR_BTN_MENU_OK", "ESC", "RECORD", ...), or a number (decimal or 0x..).
// -1 for an unknown name.  Used by tests.
int ui_key_from_name(const char *name, uint32_t *key);

// ---- the UI ----------------------------------------------------------------
// The state every page gets: OSD geometry and the menu's settings.
struct Ui {
    ParamBlock *params;
    int width, height;          // 720 x 480 (NTSC) or 720 x 576 (PAL)
    int menu_x, menu_y;         // menu box origin, normally (100, 100)
    int status_x, status_y;     // status line origin
    int menu_level;             // blend level of menu boxes (DVR_MenuAlpha, 0..7)
    int message_time;           // seconds a message box stays (3)
    int ready;                  // ui_start is done
    int idle;                   // the idle loop handles a key, no page is open
};

// The UI of the overlay thread (tests may use it without the thread).
Ui *ui_get(void);
// Prepares the language table, geometry and splash screen (overlay thread).
void ui_start(Ui *ui);
// One pass of the idle loop: waits up to a second for a key and acts on it.
void ui_key_dispatch(Ui *ui);
// 1 once ui_start finished.
int ui_is_started(void);

// Waits up to seconds (ms for the _ms form) for a key; returns the key word
// that ended the wait, 0 on time-out, after a message only, or at quit.
// Shows storage messages and custom texts and ticks the recording status
// line while it waits.
uint32_t ui_wait_event(Ui *ui, int seconds);
uint32_t ui_wait_event_ms(Ui *ui, int ms);
// Posts a key word to the UI's mailbox (it replaces one not yet taken) and
// wakes the page waiting for a key.
void post_key_event(uint32_t key);
// ORs key into the pending key word (a key that ended a message box, so the
// page or the dispatcher sees it next).  Does not signal.
void ui_repost_key(uint32_t key);
// Drops a pending key.
void ui_drop_key(void);
// The pending key word without taking it.
uint32_t ui_peek_key(void);
// How many key words were taken (or dropped) so far, and how many had been
// when a wait for a key last began: once the second passes the first as it
// was before a key was posted, the key was handled and the page waits again.
uint64_t ui_keys_taken(void);
uint64_t ui_keys_settled(void);

// Storage manager side.
void post_custom_event(const char *text);   // copied: the caller may free it
void filesys_event(int device, int event);
void ui_set_storage_problem(void);

// Mouse and touch: stores the click position and posts DVR_KEY_MOUSE_EVENT.
void ui_post_click(int x, int y);
// The stored click when one is pending (and clears it): 1, else 0.
int ui_take_click(int *x, int *y);

// Recording state (dispatcher, DVR commands).
void dvr_set_recording_state(int recording, int paused);
void dvr_set_playback_state(int playing, int paused);
int ui_recording(void);
int ui_recording_paused(void);
void updateRecordingStatus(Ui *ui);

// ---- language table ----------------------------------------------------------
#define UI_TEXT_COUNT 413
// Text n of the live table ("" for a number outside it); n is a UiTextId
// (ui/ui_text_ids.h names every number of the table).
const char *ui_text(int n);
// The built-in English text n.
const char *ui_default_text(int n);
// Loads "<name>.txt" of the web folder's lang directory over the live table:
// 0 loaded, -1 refused (bad name, no file).  Texts whose printf conversions
// differ from the default's keep the default.
int load_language_file(const char *name);
// Back to the built-in texts.
void ui_reset_language(void);
// The default texts, one per line with CR LF: what "Create English.txt"
// writes, and what load_language_file reads back as the same table.
std::string ui_english_text(void);
// Writes them as "English.txt" at the root of the external drive, else the
// internal one: the drive (1 or 0), or -1 when none is present or the write
// failed.
int ui_write_english_file(void);
// Loads a language table from text held in memory (what load_language_file
// does with the file's bytes); the number of texts taken.  Fuzzed.
int ui_parse_language(const char *data, size_t length);

// ---- menu engine ---------------------------------------------------------------
// items[0] is the title, items[1..count-1] the entries ("~" first: hidden
// until DVR_KEY_DIAG_MENU); a NULL ends the list early.  selected is the
// 1-based entry the cursor starts on.  Returns the 1-based index of the
// chosen entry, or 0 for Back, the back line, quit or a menu without entries.
int show_menu(Ui *ui, int count, const char *const *items, int selected);
// The return-key mask: keys with these bits end show_menu as a choice of the
// cursor line; afterwards the mask holds the bits of the key that ended it.
void ui_set_return_keys(uint32_t mask);
uint32_t ui_get_return_keys(void);
// A page whose lines show state that changes by itself (the serial port's
// status) sets this for its own show_menu call: between keys, once a
// second, the menu asks changed(arg); when it says the lines changed, the
// menu closes and show_menu returns UI_MENU_REFRESH with the entry of the
// cursor line in entry, for the page to draw its lines anew.  NULL for none.
struct UiMenuRefresh {
    bool (*changed)(void *arg);
    void *arg;
    int entry;
};
#define UI_MENU_REFRESH (-1)
void ui_set_menu_refresh(UiMenuRefresh *refresh);
// What the menu engine shows now (tests): the title,
// the lines and the cursor line of the open menu; open = 0 when none.
struct UiMenuView {
    int open;
    int lines;
    int cursor;                 // 0-based line of the cursor
    char title[64];
    char line[32][64];
    char message[256];          // the open message box, text entry or progress line
    char status[128];           // the status line (storage messages, custom texts)
};
void ui_get_view(UiMenuView *view);

// A message of one or more lines ("\n") for the message time or until a key.
// The key that closes it is kept for the next reader, unless it is Menu/Ok
// or FF/Ok, which only acknowledge the message.
void ui_message_box(Ui *ui, const char *text);
// The same, returning the key that closed it (0: the time ran out) and
// keeping nothing.
uint32_t ui_message_box_wait(Ui *ui, const char *text);
// The text and "Close"; returns what show_menu returns.
int ui_alert(Ui *ui, const char *text);
// One line at the menu origin over the previous one; NULL erases it.
void ui_menu_line(Ui *ui, const char *text);
// Progress of a long operation: "<label> 12.3%" at the menu origin; a
// Stop/Back or Menu/Ok offers to cancel.  0 go on, -1 cancelled.
void ui_set_progress_label(const char *label);
int show_progress(Ui *ui, int permille);
// Text entry: 0 confirmed (buffer replaced) or quit (unchanged), -1 cancelled.
// size is the buffer's size counting the NUL; at most 61.
int ui_text_entry(Ui *ui, const char *prompt, char *buffer, int size);
// How a line entry ended: the key (DVR_BTN_MENU_OK, a button of the entry's
// end buttons, DVR_BTN_STOP_BACK or DVR_BTN_REW_BACK, DVR_KEY_EDIT_EXIT, or
// DVR_KEY_MOUSE_EVENT for a click outside the on-screen keyboard at x, y)
// and the cursor at that moment.
struct UiEntryEnd {
    uint32_t key;
    int x, y;
    int cursor;
};
// Where a line editor has the line being edited: the entry draws only that
// line (at most size - 1 characters on one row at x, y, in a box of the
// menu colour) and its cursor; the editor draws its prompt and other lines.
struct UiLinePlace {
    int x, y;
    int cursor;            // starting column; the end when out of range
    uint32_t end_buttons;  // buttons that end the entry besides Menu/Ok
};
// Text entry in place for editors of several lines.  Menu/Ok, the end
// buttons, a click outside the on-screen keyboard, Stop/Back and Rew/Back
// (which end the editor) and DVR_KEY_EDIT_EXIT end it: the buffer holds the
// line as typed (unchanged for DVR_KEY_EDIT_EXIT) and *end says how.
// 0, or -1 at quit (buffer unchanged).  The prompt is the editor's (it
// draws it); the entry only names it in its log lines.
int ui_line_entry(Ui *ui, const char *prompt, const UiLinePlace *place, char *buffer, int size, UiEntryEnd *end);
void draw_on_screen_keyboard(Ui *ui, int shift);
// Characters on a screen line of 16-pixel cells (UTF-8 lead bytes).
int ui_char_count(const char *text);

// Edit buffer (keyboards): while ui_edit_active, typed characters go into
// the text being entered instead of becoming keys.
int ui_edit_active(void);
void ui_edit_insert(char c);
void ui_edit_backspace(void);
// Cursor keys of the edit buffer: left (not before 0), right (only over a
// character and within the size), home, end, and delete of the character
// under the cursor.  The caller tells the menu that the text changed.
void ui_edit_cursor_left(void);
void ui_edit_cursor_right(void);
void ui_edit_cursor_home(void);
void ui_edit_cursor_end(void);
void ui_edit_delete(void);
void ui_set_keyboard_attached(int attached);
void ui_set_touch_attached(int attached);
int ui_keyboard_attached(void);
int ui_touch_attached(void);

// ---- main pages -----------------------------------------------------------------
void show_main_menu(Ui *ui, int recording);
int ui_start_recording(Ui *ui);   // 1 recording runs, 0 not
void ui_stop_recording(Ui *ui);
int ui_choose_recording_storage(Ui *ui);
void take_snapshot(Ui *ui);
void ui_play_video_page(Ui *ui);
void ui_view_snapshots_page(Ui *ui);
int play_video_action(Ui *ui, const char *name);
int view_snapshot_action(Ui *ui, const char *name);
// Shows "/usr/html/images/splash.jpg" (when the root has it) on the display
// for DVR.SplashScreenTime seconds, or until a key, which stays pending
// (returned too).  0 without a key.
uint32_t ui_show_splash(Ui *ui);
// A file list of the current device's record directory (names ending in one
// of the suffixes, separated by '|': ".mp4|.ts").  action gets each chosen
// name: 2 next file, 3 previous, 1 leave, other values show the list again.
// multi (may be NULL) gets the marks when the list is left.
typedef int (*ui_file_action_fn)(Ui *ui, const char *name);
typedef int (*ui_file_multi_fn)(Ui *ui, int count, const char *const *names, const uint8_t *marks);
int ui_file_list_page(Ui *ui, const char *title, const char *filter, ui_file_action_fn action,
                      uint32_t extra_keys, ui_file_multi_fn multi);
int ui_choose_storage_device(Ui *ui);
const char *ui_storage_name(int device);
// "%llu B", "1.00 KB", "12.3 KB", "123 KB", "1.23 MB", ...
void ui_size_text(uint64_t bytes, char *out, size_t size);
// The current file (device and name) for the display output and DVR commands:
// 0 the file exists, 5 not there or device not mounted, 6 bad name or path.
int dvr_set_filename(int device, const char *name);
// Playback's wind direction for the DVR commands: 1 fast forward, 2 rewind,
// 0 normal speed (or nothing playing).
int dvr_get_play_direction(void);
int ui_current_device(void);
// The device the file list pages work on (0 internal, 1 external).
void ui_set_current_device(int device);
// The rename action of the file pages (the file management menu).
int rename_file_action(Ui *ui, const char *name);
const char *ui_current_name(void);

// ---- pages of other modules ------------------------------------------------------
// Setup, file management, overlays and diagnostics pages run on the menu
// engine; each returns when the user goes back (menu_setup.cpp,
// menu_setup_advanced.cpp, menu_files.cpp, menu_overlay.cpp, menu_diag.cpp).
void show_setup_menu(Ui *ui);
void show_file_management_menu(Ui *ui);
void show_overlays_menu(Ui *ui);
void show_diag_menu(Ui *ui);
void show_advanced_config_menu(Ui *ui);
// Secondary overlay 1..4 (title, coded, extra, addtl) on or off.
void toggle_secondary_overlay(Ui *ui, int slot);
// Overlay position mode: 1 while some secondary overlay is shown, with its
// position in *x, *y; ui_move_secondary_overlay shows it at the new place.
int ui_active_secondary_overlay(int *x, int *y);
void ui_move_secondary_overlay(int x, int y);
