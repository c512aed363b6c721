// The menu engine: list menus, message boxes, alerts, progress lines and
// text entry with the on-screen keyboard.  Runs on the overlay thread.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/quit.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

// Mask of buttons that also end a menu with the entry under the cursor; on such an end show_menu
// narrows it to the buttons actually pressed, so the caller reads back which one via
// ui_get_return_keys.
std::atomic<uint32_t> return_keys{0};
// When set, show_menu asks changed() on every wake without a key; on a change it stores the entry
// under the cursor in entry, closes the menu and returns UI_MENU_REFRESH.
UiMenuRefresh *menu_refresh = nullptr; // overlay thread only

// Guards view: every write in the ui_view_* functions and the copy in ui_get_view take it, so
// readers see whole snapshots.
std::mutex view_lock;
// Snapshot of the menu or message now on screen: title, up to 32 lines, cursor and message text.
UiMenuView view{};

// Edit state, shared with the keyboards.
struct EditState {
    // Taken for buffer and pos; pos changes in keyboard_click's caps and shift handling are made
    // without it.
    std::mutex lock;
    // 60 characters plus the NUL; entry_loop clamps a caller's size to this and zero-fills it
    // before each entry.
    char buffer[61] = "";
    // Cursor as a byte index into buffer, from 0 up to the text length.
    int pos = 0;
    // Most characters the entry accepts: the caller's size minus one, or the initial text length
    // if that is longer.
    int size = 0;
    // When set, shown_key swaps the case of letters in both key sets.
    int caps = 0;
    // 1 shows the plain key set, 2 the shifted one; ending a key press while 2 drops it back to 1,
    // so shift holds for one key.
    int shift = 1;
    // Non-zero only while entry_loop runs; read through ui_edit_active.
    std::atomic<int> active{0};
    // A physical keyboard attached; with one, entry_loop does not show the on-screen keyboard.
    std::atomic<int> keyboard{0};
    // A touch device attached: entry_loop then shows the on-screen keyboard if no keyboard is
    // attached, and show_menu adds a back line when none is configured.
    std::atomic<int> touch{0};
};
EditState edit;

// Prefix of each show_progress line; ui_set_progress_label truncates it to 63 characters.
char progress_label[64] = "";

} // namespace

// Counts UTF-8 characters by skipping continuation bytes 0x80–0xBF, so "é" (C3 A9) counts as one;
// a null pointer counts zero.
int ui_char_count(const char *text)
{
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)text; p && *p; p++)
        if (*p < 0x80 || *p > 0xBF)
            n++;
    return n;
}

// Draws in white at (x, y) at most max characters, counted the way ui_char_count counts them; null
// text draws nothing.
void ui_draw_line(int x, int y, const char *text, int max)
{
    if (text == nullptr)
        return;
    int count = std::min(ui_char_count(text), max);
    OsdRect r{x, y, 0, 0};
    osd_draw_text(&r, text, count, OSD_WHITE);
}

// Stored atomically, so this can be called from any thread while a menu waits.
void ui_set_return_keys(uint32_t mask) { return_keys = mask; }
void ui_set_menu_refresh(UiMenuRefresh *refresh) { menu_refresh = refresh; }
uint32_t ui_get_return_keys(void) { return return_keys; }

// Copies the snapshot under the lock, then fills its status field from ui_status_view.
void ui_get_view(UiMenuView *out)
{
    std::lock_guard<std::mutex> lock(view_lock);
    *out = view;
    ui_status_view(out->status, sizeof out->status);
}

// Marks a menu open and copies at most 32 lines, each truncated to its field; line must hold at
// least that many entries, and null texts become empty.
void ui_view_set_menu(const char *title, int lines, const char *const *line, int cursor)
{
    std::lock_guard<std::mutex> lock(view_lock);
    view.open = 1;
    view.lines = std::min(lines, 32);
    view.cursor = cursor;
    snprintf(view.title, sizeof view.title, "%s", title ? title : "");
    for (int n = 0; n < view.lines; n++)
        snprintf(view.line[n], sizeof view.line[n], "%s", line[n] ? line[n] : "");
}

void ui_view_set_cursor(int cursor)
{
    std::lock_guard<std::mutex> lock(view_lock);
    view.cursor = cursor;
}

void ui_view_close_menu(void)
{
    std::lock_guard<std::mutex> lock(view_lock);
    view.open = 0;
    view.lines = 0;
}

void ui_view_set_message(const char *text)
{
    std::lock_guard<std::mutex> lock(view_lock);
    snprintf(view.message, sizeof view.message, "%s", text ? text : "");
}

// items[0] is the title and items[1..] the entries; the list ends at count or at the first null.
// Returns the chosen item's index, 0 for the back line, Stop/Back, quit or too few entries, or
// UI_MENU_REFRESH. Entries starting with '~' are hidden until the menu is rebuilt with them shown,
// and the '~' is never drawn.
int show_menu(Ui *ui, int count, const char *const *items, int selected)
{
    if (items == nullptr || count <= 0)
        return 0;
    // 0 means no back line, 1 a back line after the entries, 2 one right under the title; values
    // above 2 count as 0, and a touch device turns 0 into 1.
    int back = ui->params->Keys.MenuBackOption;
    if (back > 2)
        back = 0;
    if (back == 0 && ui_touch_attached())
        back = 1;
    bool show_hidden = false;
    for (;;) {
        // Visible items: index into items for each menu line (0 = back line).
        std::vector<int> index;
        int longest = 0;
        int n = 0;
        // Index 0, the title, is kept even if it starts with '~'.
        for (; n < count && items[n] != nullptr; n++) {
            if (n > 0 && items[n][0] == '~' && !show_hidden)
                continue;
            index.push_back(n);
            longest = std::max(longest, ui_char_count(items[n]));
        }
        // Widths are capped at 37 characters, the most ui_draw_line is asked to draw per line.
        longest = std::min(longest, 37);
        // Only the title survived, so there is nothing to choose.
        if (index.size() < 2) {
            log_printf("%s: n=%d\n", "show_menu", (int)index.size());
            ui_message_box(ui, ui_text(UI_TXT_MENU_HAS_NO_OPTIONS));
            return 0;
        }
        // Lines: title, entries, back line.
        std::vector<int> lines;
        // Holds item indices; 0 at any position past the title stands for the back line.
        lines.push_back(index[0]);
        if (back == 2)
            lines.push_back(0);
        for (size_t k = 1; k < index.size(); k++)
            lines.push_back(index[k]);
        if (back == 1)
            lines.push_back(0);
        if (lines.size() > 32) {
            log_printf("menu too large: %d\n", (int)lines.size());
            lines.resize(32);
        }
        // A menu never runs off the bottom of the screen.
        int fit = (ui->height - 8 - 95) / 18;
        if ((int)lines.size() > fit)
            lines.resize((size_t)fit);
        int nl = (int)lines.size();
        if (back)
            longest = std::max(longest, ui_char_count(ui_text(UI_TXT_BACK)));
        // 16 pixels per character plus 28, 18 per line plus 8; 10 characters over 5 lines give a
        // 188 by 98 box.
        OsdRect box{77, 95, 16L * longest + 28, 18L * nl + 8};
        // Cursor line from the starting entry.
        int cursor = 1;
        for (int k = 1; k < nl; k++)
            if (lines[(size_t)k] != 0 && lines[(size_t)k] >= selected) {
                cursor = k;
                break;
            }
        std::vector<const char *> texts;
        for (int k = 0; k < nl; k++) {
            const char *t = lines[(size_t)k] == 0 && k > 0 ? ui_text(UI_TXT_BACK) : items[lines[(size_t)k]];
            if (t[0] == '~')
                t++;
            texts.push_back(t);
        }
        auto draw = [&]() {
            fillSquare(&box, 0, ui->menu_level);
            for (int k = 0; k < nl; k++) {
                const char *t = texts[(size_t)k];
                ui_draw_line(k == 0 ? 92 : 100, 100 + 18 * k, t, 37);
            }
            OsdRect cur{82, 100L + 18 * cursor, 0, 0};
            osd_draw_text(&cur, ">", 1, OSD_WHITE);
            osd_flip();
            ui_view_set_menu(texts[0], nl, texts.data(), cursor);
            log_printf("menu: %s (%d lines) cursor %d: %s\n", texts[0], nl, cursor, texts[(size_t)cursor]);
        };
        auto erase = [&]() {
            fillSquare(&box, 0, 0);
            osd_flip();
            ui_view_close_menu();
            log_printf("menu closed: %s\n", texts[0]);
        };
        // Clears only the 16 by 16 cell of the old marker rather than redrawing the whole menu.
        auto move_cursor = [&](int to) {
            OsdRect cur{82, 100L + 18 * cursor, 16, 16};
            fillSquare(&cur, 0, ui->menu_level);
            cursor = to;
            OsdRect c2{82, 100L + 18 * cursor, 0, 0};
            osd_draw_text(&c2, ">", 1, OSD_WHITE);
            osd_flip();
            ui_view_set_cursor(cursor);
            log_printf("menu cursor %d: %s\n", cursor, texts[(size_t)cursor]);
        };
        // Returns 0 for the back line, so choosing it looks to the caller the same as Stop/Back.
        auto entry_of = [&](int line) { return lines[(size_t)line]; };
        draw();
        bool redraw = false;
        while (!redraw) {
            uint32_t key = ui_wait_event(ui, 1);
            if (get_quit_code() != QUIT_RUN) {
                erase();
                return 0;
            }
            // A zero key is a wake with no key; it is only used to poll for a refresh.
            if (key == 0) {
                if (UiMenuRefresh *r = menu_refresh; r && r->changed(r->arg)) {
                    r->entry = entry_of(cursor);
                    erase();
                    return UI_MENU_REFRESH;
                }
                continue;
            }
            uint32_t cmd = ui_key_command(key), btn = ui_key_buttons(key);
            if (btn & (DVR_BTN_MENU_OK | DVR_BTN_FF_OK)) {
                log_printf("selected %s\n", texts[(size_t)cursor]);
                erase();
                return entry_of(cursor);
            }
            if (btn & (DVR_BTN_STOP_BACK | DVR_BTN_REW_BACK)) {
                erase();
                return 0;
            }
            if (btn & (DVR_BTN_UP | DVR_BTN_UP_UNMUTE_REW | DVR_BTN_UP_SNAPSHOT)) {
                move_cursor(cursor > 1 ? cursor - 1 : nl - 1);
                continue;
            }
            if (btn & (DVR_BTN_DOWN | DVR_BTN_DOWN_MUTE_FF)) {
                move_cursor(cursor < nl - 1 ? cursor + 1 : 1);
                continue;
            }
            int cx, cy;
            if (cmd == DVR_KEY_MOUSE_EVENT && ui_take_click(&cx, &cy)) {
                if (cy >= 118 && cy <= 18 * nl + 99 && cx >= 100 && cx <= 16 * longest + 99) {
                    move_cursor((cy - 100) / 18);
                    // Waits up to 400 ms so the moved marker is seen before the menu closes.
                    ui_wait_event_ms(ui, 400);
                    erase();
                    return entry_of(cursor);
                }
                continue;
            }
            // Narrowed to the pressed buttons so ui_get_return_keys tells the caller which of them
            // ended the menu.
            if (btn & return_keys) {
                return_keys = btn & return_keys;
                erase();
                return entry_of(cursor);
            }
            // Only the first key not handled above sets show_hidden, and only when that key is
            // DVR_KEY_DIAG_MENU is the menu rebuilt, keeping the current entry selected, with '~'
            // entries shown.
            if (!show_hidden) {
                show_hidden = true;
                if (cmd == DVR_KEY_DIAG_MENU) {
                    selected = entry_of(cursor);
                    fillSquare(&box, 0, 0);
                    redraw = true;
                }
            }
        }
    }
}

// Splits text at each '\n' into at most 24 lines of up to 37 characters, draws them in a box
// clipped to the screen, and waits up to message_time for a key. It then clears the box and the
// view's message and returns the key, or 0; null text returns 0 at once.
uint32_t ui_message_box_wait(Ui *ui, const char *text)
{
    if (text == nullptr)
        return 0;
    std::vector<std::string> lines;
    const char *p = text;
    for (;;) {
        const char *nl = strchr(p, '\n');
        lines.emplace_back(p, nl ? (size_t)(nl - p) : strlen(p));
        if (!nl)
            break;
        p = nl + 1;
    }
    if (lines.size() > 24)
        lines.resize(24);
    int longest = 0;
    for (auto &l : lines)
        longest = std::max(longest, std::min(ui_char_count(l.c_str()), 37));
    // Box 5 pixels around the text: 16 pixels per character plus 10 wide, 18 per line plus 8 high.
    OsdRect box{ui->menu_x - 5L, ui->menu_y - 5L, 16L * longest + 10, 18L * (long)lines.size() + 8};
    if (box.x + box.width > ui->width)
        box.width = ui->width - box.x;
    if (box.y + box.height > ui->height)
        box.height = ui->height - box.y;
    fillSquare(&box, 0, ui->menu_level);
    for (size_t k = 0; k < lines.size(); k++)
        ui_draw_line(ui->menu_x, ui->menu_y + 18 * (int)k, lines[k].c_str(), 37);
    osd_flip();
    ui_view_set_message(text);
    log_printf("message: %s\n", text);
    uint32_t key = ui_wait_event(ui, ui->message_time);
    fillSquare(&box, 0, 0);
    ui_view_set_message(nullptr);
    osd_flip();
    return key;
}

void ui_message_box(Ui *ui, const char *text)
{
    uint32_t key = ui_message_box_wait(ui, text);
    // A key that closes the box goes on to the page or the idle loop.  Over
    // a page, Menu/Ok and FF/Ok only acknowledge the message: passed on, they
    // would choose again the menu line under it ("Save System Parameters"
    // twice).  Over the idle screen nothing lies under the box, and they do
    // what they do there (Menu/Ok during "STOP" opens the menu).
    uint32_t ack = ui_key_buttons(key) & (DVR_BTN_MENU_OK | DVR_BTN_FF_OK);
    if (key && (ui->idle || !ack))
        ui_repost_key(key);
}

// Clears a pending key first, then shows text as the title over a single Close entry; returns 1
// when Close is chosen, 0 otherwise.
int ui_alert(Ui *ui, const char *text)
{
    ui_drop_key();
    const char *items[2] = {text, ui_text(UI_TXT_CLOSE)};
    return show_menu(ui, 2, items, 1);
}

// Shows a single status line at the menu origin, or clears it when text is null; the static last
// keeps the previous box between calls.
void ui_menu_line(Ui *ui, const char *text)
{
    static OsdRect last{0, 0, 0, 0};
    int count = text ? std::min(ui_char_count(text), 37) : 0;
    OsdRect box{ui->menu_x - 5L, ui->menu_y - 5L, 16L * count + 10, 26};
    // A new box at least as wide covers the old one, so the old one is cleared only when it is
    // wider or no new box is drawn.
    if (last.width > 0 && (text == nullptr || last.width > box.width))
        fillSquare(&last, 0, 0);
    last = {0, 0, 0, 0};
    if (text != nullptr) {
        fillSquare(&box, 0, ui->menu_level);
        ui_draw_line(ui->menu_x, ui->menu_y, text, count);
        last = box;
    }
    ui_view_set_message(text);
    osd_flip();
}

void ui_set_progress_label(const char *label)
{
    snprintf(progress_label, sizeof progress_label, "%s", label ? label : "");
}

// permille runs over tenths of a percent: 457 shows as "45.7%". A pending Stop/Back or Menu/Ok key
// asks for confirmation, with the cursor starting on No; choosing Yes (item 1) shows "Cancelling"
// and returns -1, any other outcome returns 0 and draws the line.
int show_progress(Ui *ui, int permille)
{
    uint32_t key = ui_peek_key();
    if (key & (DVR_BTN_STOP_BACK | DVR_BTN_MENU_OK)) {
        ui_drop_key();
        const char *items[3] = {ui_text(UI_TXT_CANCEL_COPY_OPERATION), ui_text(UI_TXT_YES),
                                ui_text(UI_TXT_NO)};
        if (show_menu(ui, 3, items, 2) == 1) {
            ui_menu_line(ui, ui_text(UI_TXT_CANCELLING));
            return -1;
        }
    }
    char line[96];
    snprintf(line, sizeof line, "%s %d.%d%%", progress_label, permille / 10, permille % 10);
    ui_menu_line(ui, line);
    return 0;
}

// ---- text entry ---------------------------------------------------------------

int ui_edit_active(void) { return edit.active; }
// Stored as 0 or 1 whatever non-zero value is passed; the same holds for the touch flag below.
void ui_set_keyboard_attached(int attached) { edit.keyboard = attached != 0; }
void ui_set_touch_attached(int attached) { edit.touch = attached != 0; }
int ui_keyboard_attached(void) { return edit.keyboard; }
int ui_touch_attached(void) { return edit.touch; }

// Refuses the character when the buffer is full or when the cursor or text length has reached
// size. The memmove shifts the tail with its NUL one place right. DVR_KEY_TEXT_CHANGED is posted
// after the lock is released so entry_loop redraws.
void ui_edit_insert(char c)
{
    {
        std::lock_guard<std::mutex> lock(edit.lock);
        int len = (int)strnlen(edit.buffer, sizeof edit.buffer);
        if (len >= (int)sizeof edit.buffer - 1)
            return;
        if (edit.pos >= edit.size || len >= edit.size) {
            log_printf("keyboard pos %d >= size %d\n", edit.pos, edit.size);
            return;
        }
        memmove(edit.buffer + edit.pos + 1, edit.buffer + edit.pos, (size_t)(len - edit.pos + 1));
        edit.buffer[edit.pos++] = c;
    }
    post_key_event(DVR_KEY_TEXT_CHANGED);
}

// Moves the tail with its NUL one place left over the character before the cursor; nothing happens
// at position 0.
void ui_edit_backspace(void)
{
    {
        std::lock_guard<std::mutex> lock(edit.lock);
        if (edit.pos <= 0)
            return;
        int len = (int)strnlen(edit.buffer, sizeof edit.buffer);
        memmove(edit.buffer + edit.pos - 1, edit.buffer + edit.pos, (size_t)(len - edit.pos + 1));
        edit.pos--;
    }
    post_key_event(DVR_KEY_TEXT_CHANGED);
}

void ui_edit_cursor_left(void)
{
    std::lock_guard<std::mutex> lock(edit.lock);
    if (edit.pos > 0)
        edit.pos--;
}

// Stops at the text end and at size, so the cursor never passes the last character the entry
// accepts.
void ui_edit_cursor_right(void)
{
    std::lock_guard<std::mutex> lock(edit.lock);
    int len = (int)strnlen(edit.buffer, sizeof edit.buffer);
    if (edit.pos < len && edit.pos < edit.size)
        edit.pos++;
}

void ui_edit_cursor_home(void)
{
    std::lock_guard<std::mutex> lock(edit.lock);
    edit.pos = 0;
}

void ui_edit_cursor_end(void)
{
    std::lock_guard<std::mutex> lock(edit.lock);
    edit.pos = (int)strnlen(edit.buffer, sizeof edit.buffer);
}

// Removes the character under the cursor; no DVR_KEY_TEXT_CHANGED is posted, so the change appears
// on entry_loop's next pass.
void ui_edit_delete(void)
{
    std::lock_guard<std::mutex> lock(edit.lock);
    int len = (int)strnlen(edit.buffer, sizeof edit.buffer);
    if (edit.pos < len)
        memmove(edit.buffer + edit.pos, edit.buffer + edit.pos + 1, (size_t)(len - edit.pos));
}

namespace {

// One keyboard row: a left label, the plain and shifted key sets, and a right label; an empty
// label is not a key.
struct KbRow {
    const char *left;
    const char *keys[2];
    const char *right;
};
// Rows are drawn 20 pixels apart and keys 48 pixels apart, after the left label plus one space of
// 16 pixels per character.
const KbRow kRows[4] = {
    {"", {"`1234567890-=", "~!@#$%^&*()_+"}, "BkSp"},
    {"    ", {"qwertyuiop[]\\", "QWERTYUIOP{}|"}, ""},
    {"Caps ", {"asdfghjkl;'", "ASDFGHJKL:\""}, "Enter"},
    {"Shift ", {"zxcvbnm,./", "ZXCVBNM<>?"}, "Shift"},
};

// Swaps the case of letters in either set, so caps plus shift gives lower case.
char shown_key(char c)
{
    if (edit.caps && c >= 'a' && c <= 'z')
        return (char)(c - 'a' + 'A');
    if (edit.caps && c >= 'A' && c <= 'Z')
        return (char)(c - 'A' + 'a');
    return c;
}

// Hit test of a click on the on-screen keyboard or the text box.
void keyboard_click(Ui *ui, int x, int y, long box_x, long box_y, long box_w, long box_h)
{
    // Left edge of the 714-pixel keyboard centred on the screen, the same x that
    // draw_on_screen_keyboard uses.
    int L = (ui->width - 714) / 2;
    for (int r = 0; r < 4; r++) {
        // Row r spans y from height - 112 + 20r to height - 93 + 20r.
        if (y < ui->height - 112 + 20 * r || y > ui->height - 93 + 20 * r)
            continue;
        const KbRow &row = kRows[r];
        int ll = (int)strlen(row.left);
        // x of the first key: for "Caps " (5 characters) it is L + 5 + 16 × 6 = L + 101.
        int kx = L + 5 + 16 * (ll + 1);
        const char *keys = row.keys[edit.shift == 2 ? 1 : 0];
        for (int k = 0; keys[k]; k++, kx += 48)
            if (x >= kx - 16 && x <= kx + 31) {
                ui_edit_insert(shown_key(keys[k]));
                if (edit.shift == 2) {
                    edit.shift = 1;
                    draw_on_screen_keyboard(ui, 1);
                }
                return;
            }
        // A click on the left label toggles caps on row 2 and the one-key shift on row 3; the
        // keyboard is redrawn so the shown keys change.
        if (ll > 0 && x >= L - 11 && x < L + 5 + 16 * (ll + 1)) {
            if (r == 2)
                edit.caps = !edit.caps;
            else if (r == 3)
                edit.shift = edit.shift == 2 ? 1 : 2;
            draw_on_screen_keyboard(ui, edit.shift);
            return;
        }
        // kx now lies past the last key, so any click right of the keys hits the right label:
        // BkSp, Enter as Menu/Ok, or Shift.
        if (x >= kx - 16 && row.right[0]) {
            if (r == 0)
                ui_edit_backspace();
            else if (r == 2)
                post_key_event(DVR_BTN_MENU_OK);
            else {
                edit.shift = edit.shift == 2 ? 1 : 2;
                draw_on_screen_keyboard(ui, edit.shift);
            }
        }
        return;
    }
    // Bottom row: the "Exit" label posts Stop/Back and the "Space" label inserts a space.
    if (y >= ui->height - 32 && y <= ui->height - 13) {
        if (x >= L - 11 && x < L + 85)
            post_key_event(DVR_BTN_STOP_BACK);
        else if (x >= L + 165 && x < L + 437)
            ui_edit_insert(' ');
        return;
    }
    // A click in the text box moves the cursor: rows of 18 pixels starting 5 below the box top,
    // columns of 16, 20 characters per row, clamped to the text length.
    if (x >= box_x && x < box_x + box_w && y >= box_y && y < box_y + box_h) {
        std::lock_guard<std::mutex> lock(edit.lock);
        int row = (int)((y - box_y - 5) / 18), col = (int)((x - box_x) / 16);
        int len = (int)strnlen(edit.buffer, sizeof edit.buffer);
        edit.pos = std::clamp(row * 20 + col, 0, len);
    }
}

} // namespace

// shift 0 clears the keyboard area; 1 or 2 draws the plain or shifted key set, with letter case
// following caps.
void draw_on_screen_keyboard(Ui *ui, int shift)
{
    log_printf("%s: shift=%d\n", "draw_on_screen_keyboard", shift);
    OsdRect box{(ui->width - 714) / 2, ui->height - 115L, 714, 110};
    if (shift == 0) {
        fillSquare(&box, 0, 0);
        return;
    }
    fillSquare(&box, 0, ui->menu_level);
    int L = (int)box.x;
    for (int r = 0; r < 4; r++) {
        const KbRow &row = kRows[r];
        int y = (int)box.y + 5 + 20 * r;
        ui_draw_line(L + 5, y, row.left, 8);
        int kx = L + 5 + 16 * ((int)strlen(row.left) + 1);
        const char *keys = row.keys[shift == 2 ? 1 : 0];
        for (int k = 0; keys[k]; k++, kx += 48) {
            char c[2] = {shown_key(keys[k]), 0};
            ui_draw_line(kx, y, c, 1);
        }
        // The right label is drawn only if it fits inside the 714-pixel box.
        if (kx + 16 * (int)strlen(row.right) <= L + 714)
            ui_draw_line(kx, y, row.right, 8);
    }
    ui_draw_line(L + 5, (int)box.y + 85, "Exit            Space", 21);
}

namespace {

// The loop of both entries.  Plain text entry (place NULL): the prompt at the
// menu origin and the text below it, wrapped at 20 characters; Stop/Back
// cancels.  Line entry: only the line at the place, on one row (the prompt
// is the editor's, only logged here); the keys that end it are reported in
// *end.
int entry_loop(Ui *ui, const char *prompt, const UiLinePlace *place, char *buffer, int size, UiEntryEnd *end)
{
    const bool lines = place != nullptr;
    uint32_t end_buttons = lines ? place->end_buttons : 0;
    *end = UiEntryEnd{};
    // The entry can never hold more than edit.buffer's 61 bytes, so a larger size is clamped to
    // that.
    const int cap = (int)sizeof edit.buffer;
    if (size > cap) {
        log_printf("WARNING: keyboard size %d > %d sizeof\n", size, cap);
        size = cap;
    }
    int limit;
    {
        std::lock_guard<std::mutex> lock(edit.lock);
        memset(edit.buffer, 0, sizeof edit.buffer);
        // Reads at most size bytes of the caller's buffer, so it need not be NUL-terminated.
        size_t len = strnlen(buffer, (size_t)size);
        if ((int)len > cap - 1)
            len = (size_t)cap - 1;
        memcpy(edit.buffer, buffer, len);
        int cursor = lines ? place->cursor : -1;
        // The line place's cursor is used when it lies within the text; otherwise the cursor
        // starts at the end.
        edit.pos = cursor >= 0 && cursor <= (int)len ? cursor : (int)len;
        // Characters the entry takes: the buffer's room without its NUL.
        edit.size = size - 1;
        // strnlen can return size when no NUL lies in the first size bytes; with size 10 and ten
        // characters, size becomes 10 so the text still fits.
        if ((int)len > edit.size) {
            log_printf("WARNING: keyboard pos %d > %d size\n", (int)len, edit.size);
            edit.size = (int)len;
        }
        limit = edit.size;
        edit.caps = 0;
        edit.shift = 1;
        edit.active = 1;
    }
    // The on-screen keyboard shows only with touch and no physical keyboard, and its clicks are
    // hit-tested only then.
    bool osk = !ui_keyboard_attached() && ui_touch_attached();
    if (osk)
        draw_on_screen_keyboard(ui, 1);
    OsdRect pbox{0, 0, 0, 0};
    if (!lines) {
        int pc = std::min(ui_char_count(prompt ? prompt : ""), 40);
        pbox = {ui->menu_x - 5L, ui->menu_y - 5L, 16L * pc + 10, 26};
        fillSquare(&pbox, 0, ui->menu_level);
        ui_draw_line(ui->menu_x, ui->menu_y, prompt, pc);
    }
    // The line editor's row keeps its box's colour; only plain entry's own
    // box comes and goes.
    const OsdRect row_box = lines ? OsdRect{place->x - 2L, place->y - 1L, 16L * std::min(limit, 32) + 6, 18}
                                  : OsdRect{0, 0, 0, 0};
    OsdRect tbox{0, 0, 0, 0};
    int pass = 0;
    bool cursor_on = true;
    int result = 0;
    // The text and cursor last logged, so each change is logged only once.
    char logged[62] = "";
    int logged_pos = -1;
    for (;;) {
        char text[62];
        int pos, len;
        {
            std::lock_guard<std::mutex> lock(edit.lock);
            // Copied under the lock so drawing does not hold it while keyboards edit.
            memcpy(text, edit.buffer, sizeof edit.buffer);
            text[61] = 0;
            pos = edit.pos;
            len = (int)strlen(text);
        }
        if (pos != logged_pos || strcmp(text, logged) != 0) {
            log_printf("edit: %s [%s] cursor %d\n", prompt ? prompt : "", text, pos);
            memcpy(logged, text, sizeof logged);
            logged_pos = pos;
        }
        if (lines) {
            tbox = row_box;
            fillSquare(&tbox, 0, ui->menu_level);
            OsdRect lr{(long)place->x, (long)place->y, 0, 0};
            osd_draw_text(&lr, text, std::min(len, 32), OSD_WHITE);
            if (cursor_on) {
                OsdRect bar{place->x + 16L * std::min(pos, 32), (long)place->y, 2, 16};
                fillSquare(&bar, 0xFF, 7);
            }
        } else {
            if (tbox.width > 0)
                fillSquare(&tbox, 0, 0);
            int rows = (len + 20 - (len < limit ? 1 : 0)) / 20;
            if (rows < 1)
                rows = 1;
            tbox = {ui->menu_x - 5L, ui->menu_y + 23L, 16L * std::min(std::max(len, 1), 20) + 13, 18L * rows + 10};
            fillSquare(&tbox, 0, ui->menu_level);
            for (int r = 0; r * 20 < len; r++) {
                char line[21];
                int n = std::min(20, len - r * 20);
                memcpy(line, text + r * 20, (size_t)n);
                line[n] = 0;
                OsdRect lr{ui->menu_x, ui->menu_y + 28L + 18 * r, 0, 0};
                osd_draw_text(&lr, line, n, OSD_WHITE);
            }
            if (cursor_on) {
                int col = pos % 20, row = pos / 20;
                // When the cursor sits after a full entry on a 20-character boundary it is drawn
                // at the end of the last row: with limit 40, pos 40 gives column 20 of row 1.
                if (pos == limit && pos > 0 && col == 0) {
                    col = 20;
                    row--;
                }
                OsdRect bar{ui->menu_x + 16L * col, ui->menu_y + 28L + 18 * row, 2, 16};
                fillSquare(&bar, 0xFF, 7);
            }
        }
        ui_view_set_message(text);
        osd_flip();
        uint32_t key = ui_wait_event(ui, 1);
        pass++;
        // The cursor blinks: hidden after odd passes and shown after even ones, and forced on
        // after any edit.
        cursor_on = pass % 2 == 0;
        if (get_quit_code() != QUIT_RUN) {
            result = lines ? -1 : 0;
            break;
        }
        uint32_t cmd = ui_key_command(key), btn = ui_key_buttons(key);
        if (cmd == DVR_KEY_TEXT_CHANGED) {
            cursor_on = true;
            continue;
        }
        if (lines && cmd == DVR_KEY_EDIT_EXIT) {
            end->key = DVR_KEY_EDIT_EXIT;
            break;
        }
        if (!lines && ((btn & DVR_BTN_STOP_BACK) || cmd == DVR_KEY_EDIT_EXIT)) {
            result = -1;
            break;
        }
        int cx, cy;
        bool clicked = cmd == DVR_KEY_MOUSE_EVENT && ui_take_click(&cx, &cy);
        // The on-screen keyboard takes the bottom 112 lines while it shows.
        bool outside = clicked && !(osk && cy >= ui->height - 112);
        // Back ends a line editor with the line as typed: it is stored
        // like a line the cursor leaves.
        uint32_t back = lines ? (btn & (DVR_BTN_STOP_BACK | DVR_BTN_REW_BACK)) : 0;
        // Checked in order: Menu/Ok, then Back for a line editor, then the place's end buttons,
        // then a line editor's click outside the keyboard. Plain entry ends with the text only on
        // Menu/Ok, returning 0.
        uint32_t ending = (btn & DVR_BTN_MENU_OK) ? (uint32_t)DVR_BTN_MENU_OK
                          : back                  ? back
                          : (btn & end_buttons)   ? (btn & end_buttons)
                          : lines && outside      ? (uint32_t)DVR_KEY_MOUSE_EVENT
                                                  : 0;
        if (ending != 0) {
            std::lock_guard<std::mutex> lock(edit.lock);
            // edit.buffer was zero-filled, so bytes past the text copy as NULs; the last byte is
            // always terminated.
            memcpy(buffer, edit.buffer, (size_t)size - 1);
            buffer[size - 1] = '\0';
            *end = UiEntryEnd{ending, clicked ? cx : 0, clicked ? cy : 0, edit.pos};
            break;
        }
        // Down and Up move by one wrapped row of 20 characters, within the text.
        if (btn & DVR_BTN_DOWN) {
            std::lock_guard<std::mutex> lock(edit.lock);
            edit.pos = std::min(edit.pos + 20, (int)strlen(edit.buffer));
            cursor_on = true;
        } else if (btn & DVR_BTN_UP) {
            std::lock_guard<std::mutex> lock(edit.lock);
            edit.pos = std::max(edit.pos - 20, 0);
            cursor_on = true;
        }
        // Clicks that did not end the entry go to the keyboard and text-box hit test, using the
        // box drawn this pass.
        if (clicked)
            keyboard_click(ui, cx, cy, tbox.x, tbox.y, tbox.width, tbox.height);
    }
    // A line editor's row is refilled in its box colour; plain entry clears its text and prompt
    // boxes.
    if (lines) {
        fillSquare(&tbox, 0, ui->menu_level);
    } else {
        fillSquare(&tbox, 0, 0);
        fillSquare(&pbox, 0, 0);
    }
    if (osk)
        draw_on_screen_keyboard(ui, 0);
    edit.active = 0;
    ui_view_set_message(nullptr);
    osd_flip();
    return result;
}

} // namespace

// Returns 0 when Menu/Ok stores the text, and -1 on Stop/Back, edit exit or bad arguments; on quit
// it returns 0 with the buffer unchanged.
int ui_text_entry(Ui *ui, const char *prompt, char *buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return -1;
    UiEntryEnd ignored{};
    return entry_loop(ui, prompt, nullptr, buffer, size, &ignored);
}

// Returns 0 with *end set when a key or click ends the line; on DVR_KEY_EDIT_EXIT only the key is
// set and the buffer is unchanged. Returns -1 on quit or bad arguments.
int ui_line_entry(Ui *ui, const char *prompt, const UiLinePlace *place, char *buffer, int size, UiEntryEnd *end)
{
    if (place == nullptr || buffer == nullptr || size <= 0 || end == nullptr)
        return -1;
    return entry_loop(ui, prompt, place, buffer, size, end);
}
