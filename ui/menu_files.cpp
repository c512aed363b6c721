// File management on the on-screen menu: copy or move recordings and
// snapshots between the two drives, delete them, rename them, one at a
// time or as a marked group.  The pages are loops around the menu engine
// and the file list page; the storage manager does the file work.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "recording/fileops.h"
#include "recording/filesys.h"
#include "ui/ui.h"

namespace {

// The rename page's edit buffer holds 61 bytes with its NUL.
constexpr int kRenameBuffer = 61;
// The name shown for editing and the entry are both cut to 50 characters, within the 61-byte
// buffer.
constexpr int kRenameMax = 50;

// ui_text ids for one kind of file; kVideoTexts and kSnapshotTexts fill them in.
struct CopyTexts {
    int label, label_move;        // operation label (copy, move)
    int exists, failed;           // destination exists, copy failed
    int complete, complete_move;  // success messages
};
constexpr CopyTexts kVideoTexts = {191, 322, 195, 194, 192, 323};
constexpr CopyTexts kSnapshotTexts = {200, 324, 203, 202, 201, 325};

bool present(int device) { return filesys_present(device) != 0; }

// A refused value is logged, not shown.
void set_setting(const char *name, int value)
{
    std::string text = std::to_string(value);
    if (const char *err = param_set(name, text.c_str(), text.size()))
        log_printf("%s: %s=%d refused: %s\n", __func__, name, value, err);
}

// Only the value 1 means move; any other value copies.
bool move_mode(Ui *ui) { return ui->params->DVR_Copy_or_Move == 1; }

// Adapts show_progress to the FilesysProgress callback, with the Ui passed as arg.
int progress_show(void *arg, unsigned permille)
{
    return show_progress(static_cast<Ui *>(arg), (int)permille);
}

std::string record_path(int device, const char *name)
{
    // The directory string is released with free when dir goes out of scope; a null one gives an
    // empty path.
    std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(device), &free);
    return dir ? std::string(dir.get()) + "/" + name : std::string();
}

// Size of a file in a device's record directory; 0 when it is not there.
int64_t file_size(int device, const char *name)
{
    std::string path = record_path(device, name);
    // No directory and UINT64_MAX from get_file_size both end up as size 0.
    uint64_t size = path.empty() ? UINT64_MAX : get_file_size(path.c_str());
    return size == UINT64_MAX ? 0 : (int64_t)size;
}

int choose(Ui *ui, const std::vector<std::string> &lines, int cursor)
{
    std::vector<const char *> items;
    for (const auto &l : lines)
        items.push_back(l.c_str());
    // The cursor is passed on as given; the caller keeps it in range.
    return show_menu(ui, (int)items.size(), items.data(), cursor);
}

// Deletes one file with the "Deleting..." line; 0 or -1 (alert shown).
int delete_one(Ui *ui, int device, const char *name, FilesysProgress *progress)
{
    ui_menu_line(ui, ui_text(UI_TXT_DELETING));
    int r = filesys_delete(device, name, progress);
    ui_menu_line(ui, nullptr);
    if (r != 0) {
        ui_alert(ui, ui_text(UI_TXT_DELETING_FILE_FAILED));
        return -1;
    }
    return 0;
}

// Copies (or moves) one file from the current device to the other.
int copy_action(Ui *ui, const char *name, const CopyTexts &t)
{
    // Returns -1 when cancelled, 1 after a copy that completed in move mode, and 0 otherwise.
    int device = ui_current_device();
    bool move = move_mode(ui);
    const char *label = ui_text(move ? t.label_move : t.label);
    for (;;) {
        ui_set_progress_label(label);
        ui_menu_line(ui, label);
        FilesysProgress progress = {progress_show, ui};
        int r = filesys_copy_file(device, name, 0, &progress);
        ui_menu_line(ui, nullptr);
        // A cancel returns at once, with no message.
        if (r == ERR_CANCELLED)
            return -1;
        if (r == ERR_NO_SPACE) {
            ui_alert(ui, ui_text(UI_TXT_INSUFFICIENT_SPACE_ON_DEST));
            return 0;
        }
        if (r == ERR_FILE_EXISTS) {
            // The copy never overwrites: the destination goes first.
            const char *items[3] = {ui_text(t.exists), ui_text(UI_TXT_OVERWRITE), ui_text(UI_TXT_CANCEL)};
            // The menu opens on Cancel; only choosing Overwrite goes on.
            if (show_menu(ui, 3, items, 2) != 1)
                return 0;
            // 1 - device is the other drive, the copy's destination; after the delete there the
            // copy is tried again.
            if (delete_one(ui, 1 - device, name, nullptr) != 0)
                return 0;
            continue;
        }
        if (r != ERR_FILE_OK) {
            ui_alert(ui, ui_text(t.failed));
            return 0;
        }
        break;
    }
    // In move mode the source is deleted only after a complete copy.
    if (!move) {
        ui_message_box(ui, ui_text(t.complete));
        return 0;
    }
    if (filesys_delete(device, name, nullptr) != 0) {
        ui_alert(ui, ui_text(UI_TXT_DELETING_FILE_FAILED));
        return 1;
    }
    ui_message_box(ui, ui_text(t.complete_move));
    return 1;
}

int copy_video_action(Ui *ui, const char *name) { return copy_action(ui, name, kVideoTexts); }
int copy_snapshot_action(Ui *ui, const char *name) { return copy_action(ui, name, kSnapshotTexts); }

int delete_action(Ui *ui, const char *name)
{
    char title[300];
    snprintf(title, sizeof title, ui_text(UI_TXT_DELETE_CONFIRM), name);
    const char *items[3] = {title, ui_text(UI_TXT_YES), ui_text(UI_TXT_NO)};
    // The confirmation opens on Yes; anything but Yes keeps the file.
    if (show_menu(ui, 3, items, 1) != 1)
        return 0;
    // Returns 1 only when the file was deleted.
    return delete_one(ui, ui_current_device(), name, nullptr) == 0 ? 1 : 0;
}

int count_marked(int count, const uint8_t *marks)
{
    int n = 0;
    for (int i = 0; i < count; i++)
        n += marks[i] != 0;
    return n;
}

// "== %d files selected ==" with the action, "Change selection", "Cancel":
// 1 go on, 0 back to the list, -1 leave.
int confirm_group(Ui *ui, int marked, int action_text)
{
    char title[96];
    snprintf(title, sizeof title, ui_text(UI_TXT_FILES_SELECTED_TITLE), marked);
    const char *items[4] = {title, ui_text(action_text), ui_text(UI_TXT_CHANGE_SELECTION),
                            ui_text(UI_TXT_CANCEL)};
    // Opens on Change selection; backing out (0) and Cancel both give -1.
    int r = show_menu(ui, 4, items, 2);
    return r == 1 ? 1 : r == 2 ? 0 : -1;
}

int group_delete(Ui *ui, int count, const char *const *names, const uint8_t *marks)
{
    int marked = count_marked(count, marks);
    if (marked == 0)
        return 0;
    // A choice of the list returns 0 and leaving returns 1; after the deletes 1 is returned as
    // well.
    int c = confirm_group(ui, marked, 224);
    if (c <= 0)
        return c == 0 ? 0 : 1;
    int device = ui_current_device();
    // The progress total is 1000 for each marked file.
    filesys_multi_start(device, 0, (uint64_t)marked * 1000);
    FilesysProgress progress = {progress_show, ui};
    for (int i = 0; i < count; i++) {
        if (!marks[i])
            continue;
        char label[300];
        snprintf(label, sizeof label, "%s %s", ui_text(UI_TXT_DELETING), names[i]);
        ui_set_progress_label(label);
        ui_menu_line(ui, label);
        int r = filesys_delete(device, names[i], &progress);
        // -EINTR stops the remaining deletes; any other failure is reported and the next file is
        // tried.
        if (r == -EINTR)
            break;
        if (r != 0) {
            // filesys_delete returns a negative errno; setting errno lets perror print its text.
            errno = -r;
            perror("unlink");
            ui_alert(ui, ui_text(UI_TXT_DELETING_FILE_FAILED));
        }
    }
    // Runs whether the loop finished or broke off.
    filesys_multi_finish(device);
    ui_menu_line(ui, nullptr);
    return 1;
}

int group_copy(Ui *ui, int count, const char *const *names, const uint8_t *marks_in)
{
    // A private copy of the marks, so Skip can unmark a file without changing the caller's marks.
    std::vector<uint8_t> marks(marks_in, marks_in + count);
    int marked = count_marked(count, marks.data());
    if (marked == 0)
        return 0;
    bool move = move_mode(ui);
    int c = confirm_group(ui, marked, move ? 349 : 348);
    if (c <= 0)
        return c == 0 ? 0 : 1;
    int src = ui_current_device(), dst = 1 - src;
    bool overwrite_all = false;
    for (int i = 0; i < count; i++) {
        // Asks only about marked files already on the destination, and asks no more once Overwrite
        // all is chosen.
        if (!marks[i] || overwrite_all || !filesys_exists(dst, names[i]))
            continue;
        char title[300];
        snprintf(title, sizeof title, ui_text(UI_TXT_ALREADY_EXISTS_TITLE), names[i]);
        const char *items[4] = {title, ui_text(UI_TXT_OVERWRITE), ui_text(UI_TXT_SKIP),
                                ui_text(UI_TXT_OVERWRITE_ALL)};
        // Opens on Overwrite. Backing out (0) leaves before anything is copied, Skip unmarks the
        // file, and Overwrite keeps it marked.
        int r = show_menu(ui, 4, items, 1);
        if (r == 0)
            return 1;
        if (r == 2)
            marks[i] = 0;
        if (r == 3)
            overwrite_all = true;
    }
    // Bytes needed: the marked sources less what same-named files on the
    // destination give back (signed, 64-bit).
    int64_t needed = 0;
    for (int i = 0; i < count; i++)
        if (marks[i])
            needed += file_size(src, names[i]) - file_size(dst, names[i]);
    // A total of 0 or less never fails the space check.
    if (needed > 0 && (uint64_t)needed > filesys_free_bytes(dst)) {
        ui_alert(ui, ui_text(UI_TXT_INSUFFICIENT_SPACE_ON_DEST));
        return 1;
    }
    // The progress total is the byte count, or 0 when nothing more is needed.
    filesys_multi_start(dst, 0, needed > 0 ? (uint64_t)needed : 0);
    FilesysProgress progress = {progress_show, ui};
    // The video failure text serves every kind of file in a group.
    const CopyTexts &t = kVideoTexts;
    for (int i = 0; i < count; i++) {
        if (!marks[i])
            continue;
        char label[300];
        snprintf(label, sizeof label, ui_text(UI_TXT_COPYING), names[i]);
        ui_set_progress_label(label);
        ui_menu_line(ui, label);
        // An existing destination file is deleted first, since the copy does not overwrite.
        if (filesys_exists(dst, names[i]) && filesys_delete(dst, names[i], nullptr) != 0) {
            ui_alert(ui, ui_text(UI_TXT_DELETING_FILE_FAILED));
            break;
        }
        int r = filesys_copy_file(src, names[i], 1, &progress);
        // A cancel, a full drive, a failed copy or a failed delete each stop the rest of the
        // group; files already done stay done.
        if (r == ERR_CANCELLED)
            break;
        if (r == ERR_NO_SPACE) {
            ui_alert(ui, ui_text(UI_TXT_INSUFFICIENT_SPACE_ON_DEST));
            break;
        }
        if (r != ERR_FILE_OK) {
            ui_alert(ui, ui_text(t.failed));
            break;
        }
        // In move mode each source is deleted only after its own copy succeeded.
        if (move && filesys_delete(src, names[i], nullptr) != 0) {
            ui_alert(ui, ui_text(UI_TXT_DELETING_FILE_FAILED));
            break;
        }
    }
    // Runs on every path after filesys_multi_start, a break included.
    filesys_multi_finish(dst);
    ui_menu_line(ui, nullptr);
    return 1;
}

} // namespace

int rename_file_action(Ui *ui, const char *name)
{
    // The extension: from the last '.' among the last five characters.
    size_t len = strlen(name);
    const char *ext = "";
    // Examples: clip0001.mp4 gives .mp4 and a.ts gives .ts; a name with no '.' in its last five
    // characters gives an empty extension.
    for (size_t i = len > 5 ? len - 5 : 0; i < len; i++)
        if (name[i] == '.')
            ext = name + i;
    log_printf("%s: filename=%s ext=%s\n", __func__, name, ext);
    char buffer[kRenameBuffer];
    // A longer name is shown cut to its first 50 characters.
    snprintf(buffer, sizeof buffer, "%.*s", kRenameMax, name);
    // A cancel or an unchanged name renames nothing and returns 0.
    if (ui_text_entry(ui, ui_text(UI_TXT_PLEASE_ENTER_FILENAME_TITLE), buffer, kRenameMax + 1) != 0 ||
        strcmp(buffer, name) == 0)
        return 0;
    std::string target = buffer;
    size_t ext_len = strlen(ext);
    // The old extension is appended unless the new name already ends with it: trip becomes
    // trip.mp4, and trip.mp4 stays as it is.
    if (target.size() < ext_len || target.compare(target.size() - ext_len, ext_len, ext) != 0)
        target += ext;
    int r = filesys_rename(ui_current_device(), name, target.c_str());
    // filesys_rename's -ENOENT result is shown as the target name being taken.
    if (r == -ENOENT) {
        ui_alert(ui, "Renamed file already exists.");
        return 0;
    }
    if (r != 0) {
        ui_alert(ui, ui_text(UI_TXT_RENAMING_FILE_FAILED));
        return 0;
    }
    // Returns 1 only after a successful rename.
    return 1;
}

void show_file_management_menu(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    enum Kind { VIDEO, SNAPSHOT, DELETE, RENAME, TOGGLE, SELECT };
    struct Line {
        Kind kind;
        int device;
    };
    // The menu is rebuilt on each pass, so drives coming or going and the copy/move and selection
    // settings show at once; it ends when no drive is usable, on back, or on quit.
    while (true) {
        // The external drive counts only while the external ports are enabled.
        bool in = present(0), ex = present(1) && !p->DVR_DisableExtPorts;
        if (!in && !ex)
            break;
        bool move = move_mode(ui);
        std::vector<std::string> lines = {ui_text(UI_TXT_FILE_MANAGEMENT_TITLE)};
        std::vector<Line> what;
        char text[160];
        auto add = [&](Kind kind, int device, const std::string &line) {
            lines.push_back(line);
            what.push_back({kind, device});
        };
        // Copy and move lines need both drives, since one of them is the destination.
        if (in && ex) {
            for (int d = 0; d < 2; d++) {
                snprintf(text, sizeof text, ui_text(move ? UI_TXT_MOVE_VIDEO_FROM : UI_TXT_COPY_VIDEO_FROM),
                         d ? "external" : "internal");
                add(VIDEO, d, text);
            }
            for (int d = 0; d < 2; d++) {
                snprintf(text, sizeof text,
                         ui_text(move ? UI_TXT_MOVE_SNAPSHOTS_FROM : UI_TXT_COPY_SNAPSHOTS_FROM),
                         d ? "external" : "internal");
                add(SNAPSHOT, d, text);
            }
        }
        if (in) {
            snprintf(text, sizeof text, ui_text(UI_TXT_DELETE_FILES_FROM), "internal");
            add(DELETE, 0, text);
        }
        if (ex) {
            snprintf(text, sizeof text, ui_text(UI_TXT_DELETE_FILES_FROM), ui_storage_name(1));
            add(DELETE, 1, text);
        }
        // Renaming needs text entry, so it is offered only with a keyboard or touch screen.
        if (ui_keyboard_attached() || ui_touch_attached()) {
            for (int d = 0; d < 2; d++)
                if (d ? ex : in) {
                    snprintf(text, sizeof text, ui_text(UI_TXT_RENAME_FILES_ON),
                             d ? ui_storage_name(1) : "internal");
                    add(RENAME, d, text);
                }
        }
        // The copy/move toggle appears only when both drives do.
        if (in && ex)
            add(TOGGLE, 0, ui_text(UI_TXT_TOGGLE_COPY_OR_MOVE));
        int mode = p->DVR_GroupSelect;
        snprintf(text, sizeof text, "%s : %s", ui_text(UI_TXT_SELECT_FILES),
                 mode == 1   ? ui_text(UI_TXT_GROUP)
                 : mode == 2 ? ui_text(UI_TXT_ALL)
                             : ui_text(UI_TXT_INDIVIDUAL));
        add(SELECT, 0, text);

        // The list can shrink between passes, so the old cursor is capped at the last line.
        int r = choose(ui, lines, std::min(cursor, (int)lines.size() - 1));
        if (r <= 0 || get_quit_code() != QUIT_RUN)
            break;
        cursor = r;
        const Line &l = what[(size_t)r - 1];
        if (l.kind == TOGGLE) {
            set_setting("DVR_Copy_or_Move", move ? 0 : 1);
            continue;
        }
        if (l.kind == SELECT) {
            // Cycles 0 individual, 1 group, 2 all, then back to 0.
            set_setting("DVR_GroupSelect", (mode + 1) % 3);
            continue;
        }
        // The actions read the chosen drive back through ui_current_device.
        ui_set_current_device(l.device);
        char title[200];
        snprintf(title, sizeof title, "== %s ==", lines[(size_t)r].c_str());
        // Group and All both pass a group handler; renaming never gets one.
        bool group = p->DVR_GroupSelect != 0;
        switch (l.kind) {
        case VIDEO:
            ui_file_list_page(ui, title, ".mp4|.ts", copy_video_action, 0, group ? group_copy : nullptr);
            break;
        case SNAPSHOT:
            ui_file_list_page(ui, title, ".jpg", copy_snapshot_action, 0, group ? group_copy : nullptr);
            break;
        case DELETE:
            ui_file_list_page(ui, title, ".mp4|.ts|.jpg", delete_action, 0, group ? group_delete : nullptr);
            break;
        case RENAME:
            ui_file_list_page(ui, title, ".mp4|.ts|.jpg", rename_file_action, 0, nullptr);
            break;
        default:
            break;
        }
    }
    // apply_params runs once on leaving, whichever way the loop ended.
    apply_params();
}
