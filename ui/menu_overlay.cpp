// The overlays pages: the primary overlay's settings, the four secondary
// text overlays (title, coded, extra, addtl) with their editors and text
// files, and the overlay keys that show and hide them.
//
// The slots are shared between the overlay thread (pages, keys) and the
// storage manager's poll (reload_overlays when a drive comes): one mutex
// guards them.  A shown slot is laid out as text layers 0..13 of overlay
// channel 0, which the first encoder's pictures carry.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "recording/filesys.h"
#include "ui/keypad.h"
#include "ui/menu_overlay.h"
#include "ui/osd.h"
#include "ui/menu_common.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "video_overlay/overlay.h"

namespace {

// One secondary overlay: its text style, placement and lines. The defaults hold only until
// ready_locked copies the stored settings over them, or after ui_overlay_reset. Entry 0 of g_slots
// is not an overlay. Only the reset and the erase-all row touch it.
struct Slot {
    int font = 2, x = 150, y = 100, background = 0;
    std::vector<std::string> lines;
    std::string message; // the coded overlay's chosen message
    // -1 means no drive has loaded or saved this slot. reload_overlays compares this value with
    // the drive that arrives to decide whether to replace the text.
    int device = -1;     // the drive its text came from
};

// Guards g_slots and g_slots_ready. g_shown is atomic and is read without it, so a slot's number
// and its contents are not read in one step.
std::mutex g_lock;
// Indexed by slot number 1..OVERLAY_SLOTS, the same numbering as the file names and text-id tables
// below.
Slot g_slots[OVERLAY_SLOTS + 1];
// False until the first locked access copies the style from the settings. ui_overlay_reset clears
// it so the settings are read again.
bool g_slots_ready = false;
// 0 when no secondary overlay is on the layers, otherwise the number of the slot whose text is
// laid out there.
std::atomic<int> g_shown{0};

// Slot 0 has an empty name, which ui_overlay_file_name also returns for any out-of-range slot.
const char *const kFileNames[OVERLAY_SLOTS + 1] = {"", "parameters.txt", "coded.txt", "extra.txt", "addtl.txt"};

ParamBlock *params() { return &board.params; }

// The picture's size by the video standard (the storage poll loads files
// too, so the overlay thread's Ui is not read here).
void screen_size(int *w, int *h)
{
    *w = 720;
    *h = params()->Capture.Standard == 6 ? 576 : 480;
}

// The slots take their style from the settings once (under g_lock).
void ready_locked(void)
{
    // The caller must hold g_lock. After the first call this returns at once, so edits made in the
    // slots are not overwritten by the settings.
    if (g_slots_ready)
        return;
    g_slots_ready = true;
    const ParamBlock *p = params();
    for (int n = 1; n <= OVERLAY_SLOTS; n++) {
        const ParamSecondaryOverlay &s = p->DVR_SecondaryOverlay[n - 1];
        Slot &slot = g_slots[n];
        // Only fonts 1 and 2 are kept; any other stored value becomes 2 (16x16).
        slot.font = s.font == 1 || s.font == 2 ? s.font : 2;
        // Backgrounds 2, 3 and anything above 5 become 0. This keeps the same set (0, 1, 4, 5)
        // that the editor's background menu offers.
        slot.background = s.background <= 5 && s.background != 2 && s.background != 3 ? s.background : 0;
        // The position is taken as stored, with no clamping to the screen.
        slot.x = s.x;
        slot.y = s.y;
    }
}

// The slot's style into the settings (committed by the page that leaves).
void style_to_params(int n)
{
    // The slot is copied under the lock and the settings are written after it is released, so
    // menu_set_int runs without g_lock held.
    Slot s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        s = g_slots[n];
    }
    char name[64];
    static const char *const fields[4] = {"font", "background", "x", "y"};
    const int values[4] = {s.font, s.background, s.x, s.y};
    for (int k = 0; k < 4; k++) {
        // For example, n = 3 writes "DVR_SecondaryOverlay[2].font" and so on. Slot n maps to
        // settings index n - 1.
        snprintf(name, sizeof name, "DVR_SecondaryOverlay[%d].%s", n - 1, fields[k]);
        menu_set_int(name, values[k]);
    }
}

// The lines a slot shows: the coded overlay shows its chosen message.
std::vector<std::string> shown_lines_locked(int n)
{
    // The caller holds g_lock.
    const Slot &s = g_slots[n];
    // The coded slot's lines are its code table. It shows at most one line, the chosen message,
    // and nothing while no message is chosen.
    if (n == 2)
        return s.message.empty() ? std::vector<std::string>() : std::vector<std::string>{s.message};
    // Other slots show at most their first 14 lines, one per text layer 0..13.
    std::vector<std::string> lines(s.lines.begin(), s.lines.begin() + std::min<size_t>(s.lines.size(), 14));
    return lines;
}

// Appends the whole file to *bytes and returns 0. It returns -1 if the file does not open, a read
// fails, or the total would pass OVERLAY_FILE_MAX_BYTES; on failure *bytes may hold part of the
// file.
int read_drive_file(int device, const char *name, std::string *bytes)
{
    FILE *f = filesys_fopen(device, name, "rb");
    if (!f)
        return -1;
    char buf[4096];
    size_t n;
    int r = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // The size check runs before the append, so bytes never grows past the cap.
        if (bytes->size() + n > OVERLAY_FILE_MAX_BYTES) {
            r = -1;
            break;
        }
        bytes->append(buf, n);
    }
    if (ferror(f))
        r = -1;
    filesys_fclose(device, f);
    return r;
}

// Loads slot n from one drive: 0 or -1.
int load_from(int n, int device)
{
    // n must be 1..OVERLAY_SLOTS; load_overlay and reload_overlays only call this with that range.
    const char *name = kFileNames[n];
    std::string bytes;
    if (read_drive_file(device, name, &bytes) != 0) {
        log_printf("%s: cannot read %s from %s\n", "load_overlay", name, ui_storage_name(device));
        return -1;
    }
    int w, h;
    screen_size(&w, &h);
    // A parse failure returns -1 without a log line and leaves the slot unchanged.
    OverlayFileText text;
    if (overlay_file_parse(std::span<const uint8_t>((const uint8_t *)bytes.data(), bytes.size()), w, h, &text) != 0)
        return -1;
    // The lock is taken only after the file is read and parsed, so drive I/O does not hold up the
    // overlay thread.
    std::lock_guard<std::mutex> g(g_lock);
    ready_locked();
    Slot &s = g_slots[n];
    // A file without a style part replaces only the lines; the slot keeps its font, background and
    // position.
    if (text.has_style) {
        log_printf("%s: font=%d bg=%d x=%d y=%d\n", name, text.font, text.background, text.x, text.y);
        s.font = text.font;
        s.background = text.background;
        s.x = text.x;
        s.y = text.y;
    }
    s.lines = std::move(text.lines);
    // Records where the text came from, for reload_overlays' choice of which slots a newly present
    // drive may replace.
    s.device = device;
    return 0;
}

// Replaces the file in one step (host_file_replace), so a cut at any moment
// leaves the old file or the new one.
int write_drive_file(int device, const char *name, const std::string &data)
{
    // A row of 0 or less has no mount point, and the write fails before any lease is taken.
    int row = filesys_device_to_row(device);
    const char *mount = row > 0 ? filesys_mount_point(row) : nullptr;
    if (!mount || !filesys_present(device))
        return -1;
    // The drive stays writable until the rename is done.
    struct Lease {
        int device;
        // Takes a read-write hold on the drive under filesys_lock. The destructor gives it back on
        // every return below, including a rejected name.
        explicit Lease(int d) : device(d)
        {
            filesys_lock();
            filesys_acquire_rw(device);
            filesys_unlock();
        }
        ~Lease()
        {
            filesys_lock();
            filesys_release_rw(device);
            filesys_unlock();
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
    } lease(device);
    // The name is checked after the lease is taken; a rejected name still returns -1 through the
    // lease's release.
    if (!filesys_name_ok(name))
        return -1;
    // The target is the mount point, "/", then the file name. Any nonzero result from
    // host_file_replace becomes -1.
    return host_file_replace(host_path(mount) + "/" + name, {host_bytes(data)}) == 0 ? 0 : -1;
}

// Called after a slot's text or style changes, so the layers are rebuilt only when that slot is
// the one shown.
void reshow_if_shown(int n)
{
    if (g_shown.load() == n)
        show_overlay(n);
}

// ---- the line editor

void draw_line_box(Ui *ui, const char *prompt, const std::vector<std::string> &lines, int top, bool on)
{
    // The text area is 14 rows of 16 px (224) and 32 columns of 16 px (512). A 5 px margin on each
    // side gives 522 by 234.
    OsdRect box{ui->menu_x - 5L, ui->menu_y - 5L, 522, 234};
    // The prompt row sits 21 px above the text area: 32 characters at 16 px, 18 px high.
    OsdRect pbox{(long)ui->menu_x, ui->menu_y - 21L, 16L * 32, 18};
    // on = false clears both boxes to colour 0 and flips, which erases the editor from the screen.
    if (!on) {
        fillSquare(&box, 0, 0);
        fillSquare(&pbox, 0, 0);
        osd_flip();
        return;
    }
    fillSquare(&box, 0, ui->menu_level);
    fillSquare(&pbox, 0, ui->menu_level);
    ui_draw_line(ui->menu_x, ui->menu_y - 21, prompt, 32);
    // Draws at most 14 lines, starting at top.
    for (int k = 0; k < 14 && top + k < (int)lines.size(); k++)
        ui_draw_line(ui->menu_x, ui->menu_y + 16 * k, lines[(size_t)(top + k)].c_str(), OVERLAY_LINE_CHARS);
    osd_flip();
}

// Edits slot n's lines in place, the line under the cursor in the text
// entry drawn in its own row: Menu/Ok stores it and moves to the end of the
// next line, Down and Up to the next and previous line (the column kept), a
// click in the box to the clicked row and column; Ctrl+Delete empties the
// text; Stop/Back (Esc) stores the line and ends the editor.  max_lines
// bounds the cursor.
void edit_lines(Ui *ui, int n, const char *prompt, int max_lines)
{
    // The editor works on a copy. The lock is held only while copying in and out, so the blocking
    // line entry runs without g_lock.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        lines = g_slots[n].lines;
    }
    int row = 0;
    // -1 leaves the cursor column to the line entry. Up, Down and clicks set a kept column for the
    // next line.
    int column = -1;
    while (get_quit_code() == QUIT_RUN) {
        // Keeps the cursor row inside the 14-row window. For example, row 20 gives top 7, rows
        // 7..20 are drawn, and the cursor is on the window's last row (20 - 7 = 13).
        int top = std::max(0, row - 13);
        draw_line_box(ui, prompt, lines, top, true);
        // Editing a line longer than OVERLAY_LINE_CHARS cuts it to that length when it is stored
        // back.
        char buffer[OVERLAY_LINE_CHARS + 1] = "";
        if (row < (int)lines.size())
            snprintf(buffer, sizeof buffer, "%s", lines[(size_t)row].c_str());
        log_printf("overlay %d: editing line %d\n", n, row + 1);
        UiEntryEnd end{};
        // The entry is placed on the cursor row's screen position, and Up and Down are given as
        // keys that end the entry.
        UiLinePlace place{ui->menu_x, ui->menu_y + 16 * (row - top), column, DVR_BTN_UP | DVR_BTN_DOWN};
        // A failed entry or a quit leaves without storing this buffer. Lines stored on earlier
        // passes stay, and the trailing-line trim below still runs.
        if (ui_line_entry(ui, prompt, &place, buffer, sizeof buffer, &end) != 0 || get_quit_code() != QUIT_RUN)
            break;
        column = -1;
        // Either back key stores the line and then ends the editor.
        bool leave = (end.key & (DVR_BTN_STOP_BACK | DVR_BTN_REW_BACK)) != 0;
        // This key empties every line and returns to row 0; the editor keeps running.
        if (end.key == DVR_KEY_EDIT_EXIT) {
            lines.clear();
            row = 0;
            log_printf("overlay %d: text emptied\n", n);
        } else {
            // Writing past the end pads with empty lines. For example, row 5 of a 2-line text
            // gives 6 lines, with rows 2..4 empty.
            if (row >= (int)lines.size())
                lines.resize((size_t)row + 1);
            lines[(size_t)row] = buffer;
            log_printf("overlay %d line %d: %s\n", n, row + 1, buffer);
            // The end position is made relative to the text area's top-left corner.
            int x = end.x - ui->menu_x, y = end.y - ui->menu_y;
            if (leave) {
                // The line is kept; the editor ends below.
            } else if (end.key == DVR_BTN_UP) {
                // Up on row 0 stays on row 0.
                row = std::max(row - 1, 0);
                column = end.cursor;
            } else if (end.key == DVR_BTN_DOWN) {
                // Down stops at max_lines - 1, so the text never grows past max_lines.
                row = std::min(row + 1, max_lines - 1);
                column = end.cursor;
            } else if (end.key == DVR_KEY_MOUSE_EVENT) {
                // Clicks outside the box leave the cursor where it is.
                if (x >= 0 && x < 528 && y >= 0 && y < 224) {
                    // For example, a click at x = 100, y = 40 moves to row top + 2 and column 6.
                    row = std::min(top + y / 16, max_lines - 1);
                    column = x / 16;
                } else {
                    column = end.cursor;
                }
            } else {
                // Menu/Ok and any other ending key move to the next row with column -1.
                row = std::min(row + 1, max_lines - 1);
            }
        }
        {
            // Each stored line reaches the slot at once, so other readers of the slot see the edit
            // in progress.
            std::lock_guard<std::mutex> g(g_lock);
            g_slots[n].lines = lines;
        }
        if (leave)
            break;
    }
    // Empty lines at the end would only show as an empty box.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_slots[n].lines = lines;
    }
    // Erases the editor box after the final lines are stored.
    draw_line_box(ui, prompt, lines, 0, false);
}

// ---- the coded overlay's code selection

// 1 with *message set, 0 cancelled (nothing changes).
int choose_code(Ui *ui, std::string *message)
{
    // Codes have at most 10 characters.
    char code[11] = "";
    // A cancelled entry or a quit returns 0 and leaves *message as it was.
    if (ui_text_entry(ui, ui_text(UI_TXT_ENTER_CODE), code, sizeof code) != 0 || get_quit_code() != QUIT_RUN)
        return 0;
    std::vector<std::string> table;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        // The coded slot's lines are the table the code is looked up in.
        table = g_slots[2].lines;
    }
    // Only the first 127 table entries take part in the lookup and in the pages.
    if (table.size() > 127)
        table.resize(127);
    // A non-empty result from overlay_code_lookup becomes the message without showing the table.
    std::string found = overlay_code_lookup(table, code);
    if (!found.empty()) {
        *message = found;
        return 1;
    }
    // Unknown or empty: the table, 16 lines a page.
    size_t page = 0;
    while (get_quit_code() == QUIT_RUN) {
        // Each page is the title, then up to 16 entries from page * 16. For example, page 2 lists
        // entries 32..47.
        std::vector<std::string> lines = {ui_text(UI_TXT_SELECT_CODE_MESSAGE_TITLE)};
        size_t first = page * 16;
        for (size_t k = first; k < table.size() && k < first + 16; k++)
            lines.push_back(table[k]);
        // When entries remain after this page, a "..." row is added as the last row.
        bool more = first + 16 < table.size();
        if (more)
            lines.push_back("...");
        // Only the title means the table is empty: page grows only while more entries remain. The
        // empty message returned here makes toggle_secondary_overlay show nothing.
        if (lines.size() == 1) {
            *message = std::string();
            return 1;
        }
        // The mask keeps both bits unless a page key ended the menu.
        const uint32_t page_keys = DVR_BTN_PAGE_UP | DVR_BTN_PAGE_DOWN;
        // The return-key mask is set just for this menu and cleared after, so later menus are not
        // ended by page keys.
        ui_set_return_keys(page_keys);
        int r = menu_choose(ui, lines, 1);
        uint32_t keys = ui_get_return_keys();
        ui_set_return_keys(0);
        if (keys == page_keys)
            keys = 0;
        // Page Down on the last page stays on that page.
        if (r > 0 && (keys & DVR_BTN_PAGE_DOWN)) {
            if (more)
                page++;
            continue;
        }
        if (r > 0 && (keys & DVR_BTN_PAGE_UP)) {
            if (page > 0)
                page--;
            continue;
        }
        // Backing out of the first page chooses the empty message (still returning 1); backing out
        // of a later page goes back one page.
        if (r <= 0) {
            if (page == 0) {
                *message = std::string();
                return 1;
            }
            page--;
            continue;
        }
        // Choosing the "..." row turns to the next page.
        if (more && r == (int)lines.size() - 1) {
            page++;
            continue;
        }
        // Row r counts from 1 after the title, so it maps to table entry first + r - 1.
        const std::string &line = table[first + (size_t)r - 1];
        // The message is the text after the first space, with following spaces skipped. For
        // example, "12   Hello there" gives "Hello there". A line without a space gives an empty
        // message.
        size_t at = line.find(' ');
        if (at == std::string::npos) {
            *message = std::string();
        } else {
            while (at < line.size() && line[at] == ' ')
                at++;
            *message = line.substr(at);
        }
        return 1;
    }
    // Reached only when a quit is requested while the pages are shown.
    return 0;
}

// Text editing needs a keyboard or a touch screen.
bool can_type(void) { return ui_keyboard_attached() || ui_touch_attached(); }

// The four text-id tables below are indexed by slot number; entry 0 is not used.
const int kOffTexts[OVERLAY_SLOTS + 1] = {0, 264, 265, 266, 330};
const int kNameTexts[OVERLAY_SLOTS + 1] = {0, 292, 293, 294, 328};
const int kEditorTitles[OVERLAY_SLOTS + 1] = {0, 272, 273, 274, 331};
const int kMenuTexts[OVERLAY_SLOTS + 1] = {0, 286, 287, 288, 332};

// The lines both overlay pages end with: the background and the placement.
void add_placement_lines(std::vector<std::string> &lines)
{
    // Six rows are added. They are rows 5..10 of the overlay editor and rows 6..11 of the primary
    // setup.
    for (UiTextId t : {UI_TXT_BACKGROUND, UI_TXT_MOVE_UP, UI_TXT_MOVE_DOWN, UI_TXT_MOVE_LEFT, UI_TXT_MOVE_RIGHT,
                       UI_TXT_REPOSITION_TOP_LEFT})
        lines.push_back(ui_text(t));
}

// Relative moves clamp to 0..720 across and 0..480 or 0..576 down; for example, x = 715 moved by
// +10 becomes 720. Absolute positions are stored as given.
void move_slot(int n, int dx, int dy, bool absolute = false)
{
    int w, h;
    screen_size(&w, &h);
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        Slot &s = g_slots[n];
        s.x = absolute ? dx : std::clamp(s.x + dx, 0, w);
        s.y = absolute ? dy : std::clamp(s.y + dy, 0, h);
    }
    // The settings are written and the layers rebuilt only after g_lock is released.
    style_to_params(n);
    reshow_if_shown(n);
}

void overlay_editor(Ui *ui, int n)
{
    // The menu cursor stays on the last choice across passes.
    int cursor = 1;
    const char *file = kFileNames[n];
    while (get_quit_code() == QUIT_RUN) {
        // A snapshot of the slot for this pass's labels and the background menu's current row.
        Slot s;
        {
            std::lock_guard<std::mutex> g(g_lock);
            ready_locked();
            s = g_slots[n];
        }
        // Rows: 1 edit, 2 load, 3 save, 4 text size, 5 background, 6..10 placement.
        std::vector<std::string> lines = {
            ui_text(kEditorTitles[n]),
            ui_text(n == 2 ? UI_TXT_EDIT_CODES : UI_TXT_EDIT_TEXT),
            ui_text(UI_TXT_LOAD),
            ui_text(UI_TXT_SAVE),
            menu_pair(ui_text(UI_TXT_TEXT_SIZE), s.font == 2 ? "16x16" : "8x13")};
        add_placement_lines(lines);
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        char text[160];
        switch (r) {
        case 1: {
            if (!can_type()) {
                ui_message_box(ui, ui_text(UI_TXT_CONNECT_KEYBOARD_TO_ENTER_TEXT));
                break;
            }
            // The shown overlay is taken off the layers while the editor runs and put back after
            // it ends.
            int shown = g_shown.load();
            show_overlay(0);
            edit_lines(ui, n,
                       ui_text(n == 1   ? UI_TXT_ENTER_TITLE_TEXT
                               : n == 2 ? UI_TXT_ENTER_CODES
                                        : UI_TXT_ENTER_FREE_TEXT),
                       n == 2 ? OVERLAY_FILE_MAX_LINES : OVERLAY_SHOWN_LINES);
            if (shown)
                show_overlay(shown);
            // The code table is saved as soon as it is edited; the other slots' text reaches a
            // file only through the Save row.
            if (n == 2 && save_overlay(n) != 0)
                log_printf("%s: code table not saved\n", __func__);
            break;
        }
        case 2: {
            snprintf(text, sizeof text, "%s %s...", ui_text(UI_TXT_LOADING), file);
            ui_menu_line(ui, text);
            int rc = load_overlay(n);
            ui_menu_line(ui, nullptr);
            if (rc == 0) {
                // After a load, the file's style goes into the settings and the layers are
                // rebuilt.
                style_to_params(n);
                reshow_if_shown(n);
            }
            snprintf(text, sizeof text, "%s %s.", ui_text(rc == 0 ? UI_TXT_LOADED : UI_TXT_FAILED_TO_LOAD),
                     file);
            ui_message_box(ui, text);
            break;
        }
        case 3: {
            snprintf(text, sizeof text, "%s %s...", ui_text(UI_TXT_SAVING), file);
            ui_menu_line(ui, text);
            int rc = save_overlay(n);
            ui_menu_line(ui, nullptr);
            snprintf(text, sizeof text, "%s %s.", ui_text(rc == 0 ? UI_TXT_SAVED : UI_TXT_FAILED_TO_SAVE),
                     file);
            ui_message_box(ui, text);
            break;
        }
        case 4: {
            std::lock_guard<std::mutex> g(g_lock);
            // Switches between 16x16 (2) and 8x13 (1); any value other than 2 becomes 2.
            g_slots[n].font = g_slots[n].font == 2 ? 1 : 2;
            break;
        }
        case 5: {
            // The four styles a secondary overlay takes: text id and stored value. These are the
            // same values ready_locked accepts.
            static const int backgrounds[4][2] = {{84, 0}, {85, 1}, {398, 4}, {401, 5}};
            std::vector<std::string> bg = {ui_text(UI_TXT_OVERLAY_BACKGROUND_TITLE)};
            // If the slot's background is not in the table, the menu opens on the first row.
            int current = 1;
            for (int k = 0; k < 4; k++) {
                bg.push_back(ui_text(backgrounds[k][0]));
                if (backgrounds[k][1] == s.background)
                    current = k + 1;
            }
            int c = menu_choose(ui, bg, current);
            // Backing out of the background menu commits the style, applies the settings and
            // leaves the whole editor, not just this menu.
            if (c <= 0) {
                style_to_params(n);
                apply_params();
                return;
            }
            std::lock_guard<std::mutex> g(g_lock);
            g_slots[n].background = backgrounds[c - 1][1];
            break;
        }
        // Rows 6..9 move 10 px up, down, left and right; row 10 places the slot at (10, 10).
        case 6:
            move_slot(n, 0, -10);
            break;
        case 7:
            move_slot(n, 0, 10);
            break;
        case 8:
            move_slot(n, -10, 0);
            break;
        case 9:
            move_slot(n, 10, 0);
            break;
        case 10:
            move_slot(n, 10, 10, true);
            break;
        }
        // Every choice ends with the style committed and the layers rebuilt. For moves this
        // repeats what move_slot did.
        style_to_params(n);
        reshow_if_shown(n);
    }
    // The settings are applied once, when the editor is left.
    apply_params();
}

// ---- the primary overlay

void primary_to_channels(void)
{
    // Pushes the primary overlay's settings to overlay channel 0, then copies channel 0 to channel
    // 3.
    overlay_set_osd(0, &params()->Video[0].OSD);
    overlay_copy_channel(0, 3);
}

// Custom text k (0..4) of the primary overlay's text choice.
std::string custom_text(int k)
{
    const char *t = params()->DVR.OverlayText[k];
    // The stored text may fill its buffer without a NUL, so strnlen bounds the length.
    return std::string(t, strnlen(t, sizeof params()->DVR.OverlayText[k]));
}

void choose_primary_text(Ui *ui)
{
    std::vector<std::string> lines = {ui_text(UI_TXT_SELECT_OVERLAY_TEXT_TITLE), "^d ^t"};
    // One row for each of the two encoders whose label is not empty; the labels are empty unless
    // pic_present().
    for (int ch = 0; ch < 2; ch++) {
        std::string label = ui_encoder_label(ui, ch);
        if (!label.empty())
            lines.push_back("^d ^t^n" + label);
    }
    // Only non-empty custom texts are offered.
    for (int k = 0; k < 5; k++) {
        std::string c = custom_text(k);
        if (!c.empty())
            lines.push_back(c);
    }
    int cursor = 1;
    // The cursor opens on the row equal to the current message; if none matches, it opens on row
    // 1.
    for (size_t k = 1; k < lines.size(); k++)
        if (lines[k] == params()->Video[0].OSD.Message)
            cursor = (int)k;
    int r = menu_choose(ui, lines, cursor);
    // Row r maps directly to lines[r], since the title is row 0.
    if (r > 0)
        menu_set_text("Video[0].OSD.Message", lines[(size_t)r].c_str());
}

void custom_texts(Ui *ui)
{
    if (!can_type()) {
        ui_message_box(ui, ui_text(UI_TXT_CONNECT_KEYBOARD_TO_ENTER_TEXT));
        return;
    }
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        std::vector<std::string> lines = {ui_text(UI_TXT_CUSTOM_TEXT_USB_KB_REQ_TITLE)};
        for (int k = 0; k < 5; k++) {
            std::string c = custom_text(k);
            // Empty texts show the placeholder for their number, read from consecutive text ids.
            lines.push_back(c.empty() ? ui_text(UI_TXT_CUSTOM_TEXT_1 + k) : c);
        }
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            return;
        cursor = r;
        // The settings hold each text with its NUL in 40 bytes.
        char buffer[sizeof params()->DVR.OverlayText[0]];
        // The entry opens with the current text.
        snprintf(buffer, sizeof buffer, "%s", custom_text(r - 1).c_str());
        // A nonzero return is a cancel, and nothing is stored.
        if (ui_text_entry(ui, ui_text(UI_TXT_ENTER_TEXT), buffer, sizeof buffer) == 0) {
            std::string name = "DVR.OverlayText[" + std::to_string(r - 1) + "]";
            menu_set_text(name.c_str(), buffer);
            // Each entered text is applied at once, before the list is shown again.
            apply_params();
        }
    }
}

void setup_primary(Ui *ui)
{
    ParamBlock *p = params();
    int cursor = 1;
    // The row chosen, less one, is stored as Video[0].OSD.DateFormat, so the order here is the
    // stored numbering.
    static const char *const dates[] = {"MM-DD-YYYY", "DD-MM-YYYY", "MM-DD-YY", "DD-MM-YY", "MMM-DD-YYYY",
                                        "DD-MMM-YYYY", "MMM-DD-YY", "DD-MMM-YY", "MMM DD, YYYY", "DDMMMYYYY",
                                        "MMM DD, YY", "DDMMMYY", "YYYYMMDD", "YYYYMMMDD"};
    // The row chosen, less one, is stored as Video[0].OSD.TimeFormat.
    static const char *const times[] = {"HH:MM:SS", "HH:MM:SS.S", "HH:MM:SS.SS", "HH:MM:SS.SSS",
                                        "HH:MM", "HH:MM AM/PM", "HH:MM a/p"};
    // The six styles of the primary overlay's text.
    static const int backgrounds[6][2] = {{84, 0}, {85, 1}, {86, 2}, {87, 3}, {398, 4}, {401, 5}};
    while (get_quit_code() == QUIT_RUN) {
        std::string title = std::string("== ") + ui_text(UI_TXT_SETUP_PRIMARY_OVERLAY) + " ==";
        std::vector<std::string> lines = {
            title,
            ui_text(UI_TXT_TEXT),
            ui_text(UI_TXT_CUSTOM_TEXT),
            ui_text(UI_TXT_DATE_FORMAT),
            ui_text(UI_TXT_TIME_FORMAT),
            menu_pair(ui_text(UI_TXT_TEXT_SIZE), p->DVR_PrimaryOverlayFontSize == 2 ? "16x16" : "8x13")};
        add_placement_lines(lines);
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        // The primary overlay is clamped to the Ui's size, while the secondary ones use
        // screen_size.
        int w = ui->width, h = ui->height;
        switch (r) {
        case 1:
            choose_primary_text(ui);
            break;
        case 2:
            custom_texts(ui);
            break;
        case 3: {
            std::vector<std::string> l = {ui_text(UI_TXT_SELECT_DATE_FORMAT_TITLE)};
            l.insert(l.end(), std::begin(dates), std::end(dates));
            int c = menu_choose(ui, l, p->Video[0].OSD.DateFormat + 1);
            if (c > 0)
                menu_set_int("Video[0].OSD.DateFormat", c - 1);
            break;
        }
        case 4: {
            std::vector<std::string> l = {ui_text(UI_TXT_SELECT_TIME_FORMAT_TITLE)};
            l.insert(l.end(), std::begin(times), std::end(times));
            int c = menu_choose(ui, l, p->Video[0].OSD.TimeFormat + 1);
            if (c > 0)
                menu_set_int("Video[0].OSD.TimeFormat", c - 1);
            break;
        }
        case 5: {
            // The enabled value holds the font size, so changing the size also turns the primary
            // overlay on with that size.
            int font = p->DVR_PrimaryOverlayFontSize == 2 ? 1 : 2;
            menu_set_int("DVR_PrimaryOverlayFontSize", font);
            menu_set_int("Video[0].OSD.Enabled", font);
            break;
        }
        case 6: {
            std::vector<std::string> l = {ui_text(UI_TXT_OVERLAY_BACKGROUND_TITLE)};
            int current = 1;
            for (int k = 0; k < 6; k++) {
                l.push_back(ui_text(backgrounds[k][0]));
                if (backgrounds[k][1] == p->Video[0].OSD.Transparent)
                    current = k + 1;
            }
            int c = menu_choose(ui, l, current);
            if (c > 0)
                menu_set_int("Video[0].OSD.Transparent", backgrounds[c - 1][1]);
            break;
        }
        case 7:
        case 8:
        case 9:
        case 10: {
            // Rows 7..10 move 10 px up, down, left and right, clamped to 0..width and 0..height.
            long x = p->Video[0].OSD.X, y = p->Video[0].OSD.Y;
            y += r == 7 ? -10 : r == 8 ? 10 : 0;
            x += r == 9 ? -10 : r == 10 ? 10 : 0;
            menu_set_int("Video[0].OSD.X", std::clamp(x, 0L, (long)w));
            menu_set_int("Video[0].OSD.Y", std::clamp(y, 0L, (long)h));
            break;
        }
        // Row 11 places the primary overlay at (10, 10).
        case 11:
            menu_set_int("Video[0].OSD.X", 10);
            menu_set_int("Video[0].OSD.Y", 10);
            break;
        }
        // The channels are refreshed after every choice, so each change shows before the menu
        // returns.
        primary_to_channels();
    }
    primary_to_channels();
    apply_params();
}

void toggle_primary(Ui *ui)
{
    ParamBlock *p = params();
    // Any nonzero enabled value means on. Turning it on stores the font size (1 or 2) as the
    // enabled value.
    if (p->Video[0].OSD.Enabled) {
        menu_set_int("Video[0].OSD.Enabled", 0);
    } else {
        int font = p->DVR_PrimaryOverlayFontSize == 2 ? 2 : 1;
        menu_set_int("Video[0].OSD.Enabled", font);
        long x = p->Video[0].OSD.X, y = p->Video[0].OSD.Y;
        // A position within 10 px of an edge moves the overlay to (100, 400). For example, x = 5
        // on a 720-wide Ui triggers this.
        if (x < 10 || y < 10 || x > ui->width - 10 || y > ui->height - 10) {
            menu_set_int("Video[0].OSD.X", 100);
            menu_set_int("Video[0].OSD.Y", 400);
        }
    }
    primary_to_channels();
}

void select_secondary(Ui *ui)
{
    // Row 1 turns the secondary overlay off; rows 2.. pick slots 1..OVERLAY_SLOTS. The cursor
    // opens on the shown one.
    std::vector<std::string> lines = {ui_text(UI_TXT_SELECT_SECONDARY_OVERLAY_TITLE),
                                      ui_text(UI_TXT_DISABLED)};
    for (int n = 1; n <= OVERLAY_SLOTS; n++)
        lines.push_back(ui_text(kNameTexts[n]));
    int r = menu_choose(ui, lines, g_shown.load() + 1);
    // Clears the layers and marks no slot shown.
    if (r == 1) {
        show_overlay(0);
        g_shown = 0;
    } else if (r > 1) {
        // Picking the slot already shown turns it off; any other slot is chosen and shown.
        toggle_secondary_overlay(ui, r - 1);
    }
}

} // namespace

// ---- shared functions

const char *ui_overlay_file_name(int n) { return n >= 1 && n <= OVERLAY_SLOTS ? kFileNames[n] : ""; }

// Lays slot n out on text layers 0..OVERLAY_SHOWN_LINES - 1 of channel 0. n = 0 clears every
// layer.
void show_overlay(int n)
{
    // Out-of-range slots are ignored and the layers keep what they show.
    if (n < 0 || n > OVERLAY_SLOTS)
        return;
    std::vector<std::string> lines;
    int x = 0, y = 0, font = 1, background = 0;
    if (n > 0) {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        lines = shown_lines_locked(n);
        const Slot &s = g_slots[n];
        x = s.x;
        y = s.y;
        font = s.font;
        background = s.background;
    }
    // Every line is padded to the widest one, so a background forms a rectangle. For example, "AB"
    // and "ABCDE" are both drawn 5 characters wide.
    size_t width = 0;
    for (auto &l : lines) {
        if (l.size() > OVERLAY_LINE_CHARS)
            l.resize(OVERLAY_LINE_CHARS);
        width = std::max(width, l.size());
    }
    // For example, with the 16x16 font the fourth line (k = 3) is drawn at y + 48; with 8x13 it is
    // drawn at y + 39.
    int line_height = font == 2 ? 16 : 13;
    for (int k = 0; k < OVERLAY_SHOWN_LINES; k++) {
        // If every line is empty, width stays 0 and all layers are cleared.
        if (k < (int)lines.size() && width > 0) {
            std::string padded = lines[(size_t)k];
            padded.resize(width, ' ');
            overlay_set_text_layer(k, x, y + k * line_height, padded.c_str(), font, background);
        } else {
            overlay_clear_layer(k);
        }
    }
    // Channel 0 is copied to channel 3, as primary_to_channels does.
    overlay_copy_channel(0, 3);
}

int ui_shown_secondary_overlay(void) { return g_shown.load(); }

// Writes slot n's style and lines to its file and returns 0 or -1. The slot is copied under the
// lock; formatting and writing run without it.
int save_overlay(int n)
{
    if (n < 1 || n > OVERLAY_SLOTS)
        return -1;
    OverlayFileText text;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        const Slot &s = g_slots[n];
        text.font = s.font;
        text.background = s.background;
        text.x = s.x;
        text.y = s.y;
        text.lines = s.lines;
    }
    std::string data = overlay_file_format(text);
    const char *name = kFileNames[n];
    // Drive 1 is the external one and drive 0 the internal one. The external drive is chosen when
    // present, unless the file exists only on the internal drive. For example, both present and
    // the file only internal gives 0.
    bool internal = filesys_present(0), external = filesys_present(1);
    int device;
    if (external)
        device = !filesys_exists(1, name) && internal && filesys_exists(0, name) ? 0 : 1;
    else if (internal)
        device = 0;
    else {
        log_printf("%s: nowhere to save\n", __func__);
        return -1;
    }
    if (write_drive_file(device, name, data) != 0) {
        log_printf("failed to save %s %d on %s\n", name, n, device == 1 ? "ext" : "int");
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // Marks the slot as coming from the drive just written, so reload_overlays does not replace it
    // from that drive.
    g_slots[n].device = device;
    return 0;
}

int load_overlay(int n)
{
    if (n < 1 || n > OVERLAY_SLOTS)
        return -1;
    // The external drive is tried first. Only the first drive holding the file is loaded; if that
    // load fails, the other drive is not tried.
    for (int device : {1, 0})
        if (filesys_present(device) && filesys_exists(device, kFileNames[n]))
            return load_from(n, device);
    return -1;
}

// Out of range gives a default-built OverlayFileText. Otherwise the copy always carries the style,
// with has_style set.
OverlayFileText ui_overlay_slot(int n)
{
    OverlayFileText t;
    if (n < 1 || n > OVERLAY_SLOTS)
        return t;
    std::lock_guard<std::mutex> g(g_lock);
    ready_locked();
    const Slot &s = g_slots[n];
    t.has_style = 1;
    t.font = s.font;
    t.background = s.background;
    t.x = s.x;
    t.y = s.y;
    t.lines = s.lines;
    return t;
}

void ui_overlay_set_lines(int n, const std::vector<std::string> &lines)
{
    if (n < 1 || n > OVERLAY_SLOTS)
        return;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ready_locked();
        g_slots[n].lines = lines;
        // The lines are capped at OVERLAY_FILE_MAX_LINES.
        if (g_slots[n].lines.size() > OVERLAY_FILE_MAX_LINES)
            g_slots[n].lines.resize(OVERLAY_FILE_MAX_LINES);
    }
    reshow_if_shown(n);
}

// Every slot returns to its defaults, including device -1. The settings are read again on the next
// access, and no slot is marked shown.
void ui_overlay_reset(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (auto &s : g_slots)
        s = Slot{};
    g_slots_ready = false;
    g_shown = 0;
}

std::string ui_encoder_label(Ui *ui, int channel)
{
    // Empty unless pic_present() and the channel is 0 or 1.
    if (!pic_present() || channel < 0 || channel > 1)
        return std::string();
    const ParamEncoder &e = ui->params->Encoder[channel];
    // ScaleSelect picks one of the encoder's two scale entries.
    int select = e.ScaleSelect ? 1 : 0;
    // The label is copied with a NUL added, since the stored field may fill its bytes.
    char label[sizeof e.ScaleLabel[0] + 1];
    memcpy(label, e.ScaleLabel[select], sizeof e.ScaleLabel[0]);
    label[sizeof e.ScaleLabel[0]] = '\0';
    // A factor of exactly 1.0 gives the plain per-channel string, whatever the label says.
    if (e.ScaleFactor[select] == 1.0f)
        return channel ? "^f" : "^e";
    // Only labels equal to the feet or meters text map to a unit string; any other label falls
    // back to the plain string.
    if (strcmp(label, ui_text(UI_TXT_FEET)) == 0)
        return ui_text(channel ? UI_TXT_FT : UI_TXT_E_FT);
    if (strcmp(label, ui_text(UI_TXT_METERS)) == 0)
        return ui_text(channel ? UI_TXT_M : UI_TXT_E_M);
    return channel ? "^f" : "^e";
}

// Shows slot n, or turns it off if it is the one shown.
void toggle_secondary_overlay(Ui *ui, int n)
{
    if (n < 1 || n > OVERLAY_SLOTS)
        return;
    // The shown slot is cleared from the layers first, so nothing is shown during the code choice
    // or the editor.
    int shown = g_shown.exchange(0);
    show_overlay(0);
    if (shown == n) {
        ui_message_box(ui, ui_text(kOffTexts[n]));
        return;
    }
    // A cancelled code choice keeps the earlier message. The coded slot is shown only if it then
    // has a message.
    if (n == 2) {
        std::string message;
        if (choose_code(ui, &message)) {
            std::lock_guard<std::mutex> g(g_lock);
            g_slots[2].message = message;
        }
        bool has;
        {
            std::lock_guard<std::mutex> g(g_lock);
            has = !g_slots[2].message.empty();
        }
        if (!has)
            return;
    } else {
        // The title and free-text slots go through the line editor; at most OVERLAY_SHOWN_LINES
        // lines can be written.
        edit_lines(ui, n, ui_text(n == 1 ? UI_TXT_ENTER_TITLE_TEXT : UI_TXT_ENTER_FREE_TEXT),
                   OVERLAY_SHOWN_LINES);
    }
    // g_shown is set before the layout, so reshow_if_shown calls made after this rebuild slot n.
    g_shown = n;
    show_overlay(n);
}

int ui_active_secondary_overlay(int *x, int *y)
{
    // Returns 1 with the shown slot's position, or 0 with *x and *y untouched.
    int n = g_shown.load();
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> g(g_lock);
    ready_locked();
    *x = g_slots[n].x;
    *y = g_slots[n].y;
    return 1;
}

void ui_move_secondary_overlay(int x, int y)
{
    int n = g_shown.load();
    if (n == 0)
        return;
    // The position is stored as given, committed to the settings and applied.
    move_slot(n, x, y, true);
    apply_params();
}

void show_overlays_menu(Ui *ui)
{
    ParamBlock *p = params();
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        int shown = g_shown.load();
        // Rows: 1 primary on/off, 2 primary setup, 3 secondary choice, 4..7 the editors for slots
        // 1..4 (r - 3), 8 erase all.
        std::vector<std::string> lines = {
            ui_text(UI_TXT_OVERLAYS_TITLE),
            menu_pair(ui_text(UI_TXT_PRIMARY_OVERLAY),
                      ui_text(p->Video[0].OSD.Enabled ? UI_TXT_ENABLED : UI_TXT_DISABLED)),
            ui_text(UI_TXT_SETUP_PRIMARY_OVERLAY),
            menu_pair(ui_text(UI_TXT_SECONDARY_OVERLAY),
                      ui_text(shown ? kNameTexts[shown] : UI_TXT_DISABLED))};
        for (int n = 1; n <= OVERLAY_SLOTS; n++)
            lines.push_back(ui_text(kMenuTexts[n]));
        lines.push_back(ui_text(UI_TXT_ERASE_ALL_SECONDARY_TEXT));
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        if (r == 1) {
            toggle_primary(ui);
        } else if (r == 2) {
            setup_primary(ui);
        } else if (r == 3) {
            select_secondary(ui);
        } else if (r >= 4 && r <= 7) {
            overlay_editor(ui, r - 3);
        } else if (r == 8) {
            {
                std::lock_guard<std::mutex> g(g_lock);
                ready_locked();
                // Erasing clears every slot's lines and message but keeps styles and drive
                // origins. The files on the drives are not changed.
                for (auto &s : g_slots) {
                    s.lines.clear();
                    s.message.clear();
                }
            }
            g_shown = 0;
            show_overlay(0);
            ui_message_box(ui, ui_text(UI_TXT_ERASE_ALL_SECONDARY_TEXT));
        }
    }
    apply_params();
}

// A drive came: the slots whose text did not come from it (nor, for the
// internal drive, from the external one) take its files.
void reload_overlays(int device)
{
    log_printf("%s: device=%d\n", __func__, device);
    // Only drive 0 (internal) and drive 1 (external) are handled.
    if (device < 0 || device > 1)
        return;
    for (int n = 1; n <= OVERLAY_SLOTS; n++) {
        int from;
        {
            std::lock_guard<std::mutex> g(g_lock);
            ready_locked();
            from = g_slots[n].device;
        }
        // Skipped: slots whose text came from this drive, and, when the internal drive comes,
        // slots loaded from the external one. A slot never loaded (device -1) takes the file from
        // either drive.
        if (from == device || (device == 0 && from == 1))
            continue;
        // A missing file or a failed load leaves the slot as it was.
        if (!filesys_exists(device, kFileNames[n]) || load_from(n, device) != 0)
            continue;
        log_printf("loaded overlay %s from %s\n", kFileNames[n], ui_storage_name(device));
        // The loaded style goes into the settings, and the layers are rebuilt if this slot is
        // shown.
        style_to_params(n);
        reshow_if_shown(n);
    }
}
