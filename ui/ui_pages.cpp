// The main menu and the pages of recording, snapshots and playback.

#include <dirent.h>
#include <strings.h>
#include <cctype>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/display_control.h"
#include "core/board_io.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/output.h"
#include "media/stream.h"
#include "recording/filesys.h"
#include "recording/record.h"
#include "ui/ui_state.h"
#include "ui/osd.h"
#include "platform/host.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "video_overlay/overlay.h"

namespace {

// Guards current_device and current_name, which the DVR command and menu paths in this file write
// from more than one place.
std::mutex current_lock;
int current_device = 0;
// Holds at most FILESYS_NAME_MAX characters plus the terminator; the snprintf calls that fill it
// cut off longer names.
char current_name[FILESYS_NAME_MAX + 1] = "";
// Both hold the 1-based row of the last choice in their menus, so the next show_menu opens with
// the cursor there. Row 0 is the title, so 1 is the first item.
int last_storage_choice = 1;
int last_main_choice = 1;

// Device 0 is the internal drive and 1 the external one, matching the labels in ui_storage_name.
bool present(int device) { return filesys_present(device) != 0; }

} // namespace

// Changes only the device. current_name keeps its value until dvr_set_filename or a play/view
// action writes it.
void ui_set_current_device(int device)
{
    std::lock_guard<std::mutex> lock(current_lock);
    current_device = device;
}

int ui_current_device(void)
{
    std::lock_guard<std::mutex> lock(current_lock);
    return current_device;
}

const char *ui_current_name(void)
{
    // Only the overlay thread and the DVR commands that set it read it.
    return current_name;
}

// Stores the device and name under the lock before it checks the disk, so they change even when
// the file is missing. Returns 6 for a null or invalid name, a device other than 0 or 1, or a path
// over 255 characters. Returns 5 when there is no record directory or the file does not exist, and
// 0 when it exists. For example, device 2 returns 6 and leaves the stored values as they were.
int dvr_set_filename(int device, const char *name)
{
    log_printf("%s: devid=%d filename=%s\n", __func__, device, name ? name : "");
    if (name == nullptr || (device != 0 && device != 1) || !filesys_name_ok(name))
        return 6;
    {
        std::lock_guard<std::mutex> lock(current_lock);
        current_device = device;
        snprintf(current_name, sizeof current_name, "%s", name);
    }
    // The record directory string is released with free on every return path, including the early
    // ones.
    std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(device), &free);
    if (!dir)
        return 5;
    std::string path = std::string(dir.get()) + "/" + name;
    if (path.size() > 255)
        return 6;
    return file_exists(path.c_str()) ? 0 : 5;
}

// Any device other than 1 counts as internal, and it shows as USB when the external ports are
// disabled.
const char *ui_storage_name(int device)
{
    if (device == 1)
        return ui_text(UI_TXT_EXTERNAL_LC);
    return board.params.DVR_DisableExtPorts ? ui_text(UI_TXT_USB) : ui_text(UI_TXT_INTERNAL_LC);
}

// Prints about three significant digits with a decimal unit. 1000 gives "1.00 KB", 9995 gives
// "10.0 KB", 99950 gives "100 KB" and 999500 gives "1.00 MB". Values below 1000 print as plain
// bytes.
void ui_size_text(uint64_t bytes, char *out, size_t size)
{
    if (bytes < 1000) {
        snprintf(out, size, "%llu B", (unsigned long long)bytes);
        return;
    }
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double v = (double)bytes;
    // Each threshold sits where the current decimal count would round up to one more digit. 9995
    // bytes is 9.995 KB, which would print as 10.00 KB with two decimals, so it moves to one
    // decimal. The loop stops at 10 steps, so from about 10 TB on the value keeps one decimal.
    uint64_t threshold = 9995;
    int digits = 0;
    while (digits < 10 && bytes >= threshold) {
        threshold *= 10;
        digits++;
    }
    // digits: how many times the value has a further digit beyond 4.
    int d = digits + 3;   // 1000 -> digits 0 -> KB with 2 decimals
    // Trace for 999500: digits 3, so d is 6, unit is 1 (MB), v becomes 0.9995 and decimals is 2.
    int unit = d / 3 - 1;
    if (unit > 3)
        unit = 3;
    for (int k = 0; k <= unit; k++)
        v /= 1000.0;
    // d % 3 of 0, 1 and 2 gives 2, 1 and 0 decimals, so the digit count stays the same across
    // units.
    int decimals = 2 - (d % 3);
    if (decimals < 0)
        decimals = 0;
    snprintf(out, size, "%.*f %s", decimals, v, units[unit]);
}

// Returns 0 for internal, 1 for external, or -1 when neither drive is present or the user backs
// out. With both present, menu row 1 maps to 0 and row 2 maps to 1.
int ui_choose_storage_device(Ui *ui)
{
    bool in = present(0), ex = present(1);
    if (in && ex) {
        const char *items[3] = {ui_text(UI_TXT_CHOOSE_STORAGE_DEVICE), ui_text(UI_TXT_INTERNAL),
                                ui_text(UI_TXT_EXTERNAL)};
        int r = show_menu(ui, 3, items, 1);
        // show_menu returns 0 for back, which maps to -1.
        return r == 0 ? -1 : r - 1;
    }
    if (in)
        return 0;
    if (ex)
        return 1;
    return -1;
}

// Returns the mode passed to filesys_set_record_target: 0 for both drives, 1 for internal, 2 for
// external. It returns -1 after showing a message when the chosen drive is missing or full.
// Disabled external ports force mode 1, and mode 3 asks the user.
int ui_choose_recording_storage(Ui *ui)
{
    ParamBlock *p = ui->params;
    int mode = p->DVR_DisableExtPorts ? 1 : p->Recording.StorageDevice;
    bool in = present(0), ex = present(1);
    char text[128];
    if (mode == 3) {
        if (!in && !ex) {
            ui_message_box(ui, ui_text(UI_TXT_NO_AVAILABLE_STORAGE_DEVICE));
            return -1;
        }
        // Rows are built only for drives that are present, in the order external, internal, both.
        // modes[] maps each row back to a mode. last_storage_choice stores the row, not the mode,
        // so the same row can mean another mode once the set of drives changes.
        const char *items[4] = {ui_text(UI_TXT_RECORDING_STORAGE_DEVICE_TITLE)};
        int modes[4] = {0};
        int n = 1;
        if (ex) {
            items[n] = ui_text(UI_TXT_EXTERNAL);
            modes[n++] = 2;
        }
        if (in) {
            items[n] = ui_text(UI_TXT_INTERNAL);
            modes[n++] = 1;
        }
        if (in && ex) {
            items[n] = ui_text(UI_TXT_BOTH);
            modes[n++] = 0;
        }
        // Back (0) cancels. The chosen row is remembered only when it is accepted.
        int r = show_menu(ui, n, items, last_storage_choice);
        if (r <= 0)
            return -1;
        last_storage_choice = r;
        mode = modes[r];
    }
    if (mode == 1 && !in) {
        snprintf(text, sizeof text, ui_text(UI_TXT_NO_STORAGE_DEVICE), ui_storage_name(0));
        ui_message_box(ui, text);
        return -1;
    }
    if (mode == 2 && !ex) {
        snprintf(text, sizeof text, ui_text(UI_TXT_NO_STORAGE_DEVICE), ui_text(UI_TXT_EXTERNAL));
        ui_message_box(ui, text);
        return -1;
    }
    if (mode == 0 && !in && !ex) {
        ui_message_box(ui, ui_text(UI_TXT_NO_AVAILABLE_STORAGE_DEVICE));
        return -1;
    }
    // The external drive is checked first. In mode 0, a full external drive rejects the recording
    // even when internal space is left.
    if ((mode == 0 || mode == 2) && ex && filesys_free_bytes(1) == 0) {
        snprintf(text, sizeof text, ui_text(UI_TXT_STORAGE_DEVICE_FULL), ui_text(UI_TXT_EXTERNAL));
        ui_message_box(ui, text);
        return -1;
    }
    if (mode == 2) {
        filesys_set_record_target(2);
        return 2;
    }
    // Mode 0 with only the external drive present still returns 0. ui_start_recording then takes
    // its external branch because target is not 1.
    if (!in && mode == 0) {
        filesys_set_record_target(0);
        return 0;
    }
    // Reached for mode 1, or mode 0 with the internal drive present. Both need internal space. An
    // unknown amount (any nonzero value) is accepted.
    if (filesys_free_bytes(0) != 0) {
        filesys_set_record_target(mode);
        return mode;
    }
    snprintf(text, sizeof text, ui_text(UI_TXT_STORAGE_DEVICE_FULL),
             p->DVR_DisableExtPorts ? ui_text(UI_TXT_USB) : ui_text(UI_TXT_INTERNAL));
    ui_message_box(ui, text);
    return -1;
}

// Returns 1 once recording has been started and the remaining-time box shown. It returns 0 when no
// target was chosen or, after starting, no drive matches the target.
int ui_start_recording(Ui *ui)
{
    int target = ui_choose_recording_storage(ui);
    if (target < 0)
        return 0;
    ParamBlock *p = ui->params;
    if (p->Recording.MuteAtStart == 1)
        param_set_string("Audio.Mute", "3");
    else if (p->Recording.MuteAtStart == 2)
        param_set_string("Audio.Mute", "0");
    // The order here stamps the start time, sets the DVR state and only then starts the record
    // stream, so updateRecordingStatus sees all three.
    ui_set_recording_start_time(get_hw_timestamp());
    dvr_set_recording_state(1, 0);
    stream_set_state_by_id(RECORD_STREAM, 1);
    updateRecordingStatus(ui);
    bool in = present(0), ex = present(1);
    char text[256];
    uint64_t free_bytes;
    if (in && ex && target == 0) {
        snprintf(text, sizeof text, "%s", ui_text(UI_TXT_RECORDING_TO_INT_AND_EXT));
        uint64_t a = filesys_free_bytes(0), b = filesys_free_bytes(1);
        // When both drives are in use, the smaller free space limits the time. If the internal
        // amount is unknown, the external amount is used, and that may itself be FILESYS_UNKNOWN.
        free_bytes = a == FILESYS_UNKNOWN ? b : std::min(a, b);
    } else if (target != 2 && in) {
        snprintf(text, sizeof text, ui_text(UI_TXT_RECORDING_TO_STORAGE), ui_storage_name(0));
        free_bytes = filesys_free_bytes(0);
    } else if (ex && target != 1) {
        snprintf(text, sizeof text, ui_text(UI_TXT_RECORDING_TO_STORAGE), ui_text(UI_TXT_EXTERNAL_LC));
        free_bytes = filesys_free_bytes(1);
    } else {
        ui_message_box(ui, ui_text(UI_TXT_NO_AVAILABLE_STORAGE_DEVICE));
        return 0;
    }
    // Bit rates are summed across audio and the first video stream. A zero sum takes the unknown
    // branch instead of dividing by zero.
    uint64_t rate = (uint64_t)p->Audio.BitRate + p->Video[0].BitRate;
    size_t len = strlen(text);
    if (free_bytes == FILESYS_UNKNOWN || rate == 0) {
        log_printf("free space %lld bytes  rec time %d sec\n", -1LL, -1);
        snprintf(text + len, sizeof text - len, "\n%s", ui_text(UI_TXT_REMAINING_RECORDING_TIME_UNKNOWN));
    } else {
        // For example, 3,600,000,000 free bytes at a total of 8,000,000 gives 3600 seconds, shown
        // as "1:00:00". The logged value is capped at INT32_MAX to fit %d.
        uint64_t secs = free_bytes * 8 / rate;
        log_printf("free space %lld bytes  rec time %d sec\n", (long long)free_bytes, (int)std::min<uint64_t>(secs, INT32_MAX));
        snprintf(text + len, sizeof text - len, "\n%s %d:%02d:%02d", ui_text(UI_TXT_REMAINING_RECORDING_TIME),
                 (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
    }
    // This box uses message_time 5. Afterwards the field is set to 3 for later boxes whatever it
    // held before.
    ui->message_time = 5;
    ui_message_box(ui, text);
    ui->message_time = 3;
    return 1;
}

// The "wait until safe to remove" line stays up until filesys_wait_idle returns. Only then is it
// cleared and the recording state dropped.
void ui_stop_recording(Ui *ui)
{
    dvr_set_recording_state(0, 0);
    ui_menu_line(ui, ui_text(UI_TXT_WAIT_UNTIL_SAFE_TO_REMOVE));
    // The record stream is stopped only if it is still running, so a repeated stop does not touch
    // it.
    if (stream_get_state_by_id(RECORD_STREAM)) {
        log_printf("stopping record stream\n");
        stream_set_state_by_id(RECORD_STREAM, 0);
        log_printf("stopped record stream\n");
    }
    filesys_wait_idle();
    ui_menu_line(ui, nullptr);
    ui_state_set(0, UI_ST_RECORDING, "stop_recording");
    updateRecordingStatus(ui);
    char status[64] = "";
    get_recording_status(status, sizeof status);
    // A status that matches neither the translated stopped text nor ui_default_text(387) is shown
    // as an alert. Otherwise a plain Stop box appears at the status position.
    if (strcmp(status, ui_text(UI_TXT_STOPPED)) != 0 && strcmp(status, ui_default_text(387)) != 0) {
        ui_alert(ui, status);
    } else {
        // The menu position is borrowed so the box appears at the status position, at least 5,5.
        // It is then put back for later menus.
        int mx = ui->menu_x, my = ui->menu_y;
        ui->menu_x = std::max(ui->status_x, 5);
        ui->menu_y = std::max(ui->status_y, 5);
        ui_message_box(ui, ui_text(UI_TXT_STOP));
        ui->menu_x = mx;
        ui->menu_y = my;
    }
}

namespace {

// The snapshot names on the mounted drives.
std::vector<std::string> snapshot_names(void)
{
    std::vector<std::string> names;
    for (int device = 0; device < 2; device++) {
        std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(device), &free);
        if (!dir)
            continue;
        DIR *d = opendir(host_path(dir.get()).c_str());
        if (d == nullptr)
            continue;
        while (struct dirent *e = readdir(d)) {
            size_t n = strlen(e->d_name);
            // Each name is prefixed with its device digit, so files of the same name on both
            // drives stay distinct and sort together. Only names longer than ".jpg" count, in any
            // case, up to 100000 entries.
            if (n > 4 && strcasecmp(e->d_name + n - 4, ".jpg") == 0 && names.size() < 100000)
                names.push_back(std::to_string(device) + e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The daily number of a snapshot that was not there before ("...-NNN.jpg"),
// or -1.
int new_snapshot_number(const std::vector<std::string> &before)
{
    // before must be sorted, which snapshot_names ensures, for binary_search to work. The first
    // new name in sorted order that has the pattern wins, and new names without it are skipped.
    for (const std::string &name : snapshot_names()) {
        if (std::binary_search(before.begin(), before.end(), name))
            continue;
        // The device prefix lies at the front, so the check from the end still reads the file
        // name. For "0cam-012.jpg", n is 12, index 4 is '-' and the result is 12.
        size_t n = name.size();
        if (n >= 8 && name[n - 8] == '-' && isdigit((unsigned char)name[n - 7]) &&
            isdigit((unsigned char)name[n - 6]) && isdigit((unsigned char)name[n - 5]))
            return atoi(name.substr(n - 7, 3).c_str());
    }
    return -1;
}

} // namespace

// Needs a video lock and an accepted storage choice, which also sets the record target. The
// snapshot number is found by comparing the snapshot list before and after the snapshot stream
// runs.
void take_snapshot(Ui *ui)
{
    if (!read_video_lock()) {
        ui_message_box(ui, ui_text(UI_TXT_NO_VIDEO_SIGNAL));
        return;
    }
    if (ui_choose_recording_storage(ui) < 0) {
        log_printf("%s: no recording device\n", "take_snapshot");
        return;
    }
    // Overlay channel 1 is either cleared or filled from channel 0, so the snapshot is taken with
    // or without the on-screen overlay.
    if (ui->params->DVR_SnapshotOverlayDisable)
        overlay_clear_channel(1);
    else
        overlay_copy_channel(0, 1);
    // The list is taken before the stream starts, so any file that appears afterwards is the new
    // snapshot.
    std::vector<std::string> before = snapshot_names();
    stream_set_state_by_id(SNAPSHOT_STREAM, 1);
    static const char spin[4] = {'-', '\\', '|', '/'};
    int pass = 0;
    uint32_t held = 0;
    int number = -1;
    char line[64];
    // The wait ends when the snapshot stream stops by itself, on quit, or after 30 seconds.
    int64_t give_up = ui_now_ms() + 30000;
    while (stream_get_state_by_id(SNAPSHOT_STREAM) && get_quit_code() == QUIT_RUN && ui_now_ms() < give_up) {
        if (number < 0)
            number = new_snapshot_number(before);
        if (number < 0)
            snprintf(line, sizeof line, "%s %c", ui_text(UI_TXT_SNAPSHOT), spin[(pass / 4) % 4]);
        else
            snprintf(line, sizeof line, "%s %d %c", ui_text(UI_TXT_SNAPSHOT), number, spin[(pass / 4) % 4]);
        ui_menu_line(ui, line);
        pass++;
        // Each pass waits 125 ms, and the spinner index is pass / 4, so the spinner moves every
        // 500 ms. Keys from all passes are ORed together to be reposted at the end.
        held |= ui_wait_event_ms(ui, 125);
    }
    // One more look after the loop catches a file written just as the stream stopped. With no new
    // numbered file, the limit-reached message is shown.
    if (number < 0)
        number = new_snapshot_number(before);
    ui_menu_line(ui, nullptr);
    if (number >= 0) {
        snprintf(line, sizeof line, "%s %d", ui_text(UI_TXT_SNAPSHOT), number);
        ui_message_box(ui, line);
    } else {
        ui_message_box(ui, ui_text(UI_TXT_SNAPSHOT_LIMIT_REACHED));
    }
    // Keys pressed while the picture was taken are handled now, not lost.
    if (held)
        ui_repost_key(held);
}

// ---- file list -------------------------------------------------------------------

namespace {

// filter is a '|'-separated list of suffixes compared without case. A name must be strictly longer
// than the suffix, and empty segments never match. For ".mp4|.ts", "a.TS" matches but ".ts" alone
// does not. A null or empty filter matches nothing.
bool name_matches(const char *name, const char *filter)
{
    std::string f = filter ? filter : "";
    size_t start = 0;
    size_t nl = strlen(name);
    // The bound is <= so that a trailing segment after the last '|' is still tested.
    while (start <= f.size()) {
        size_t bar = f.find('|', start);
        std::string suffix = f.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!suffix.empty() && nl > suffix.size() && strcasecmp(name + nl - suffix.size(), suffix.c_str()) == 0)
            return true;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return false;
}

// The file name and its byte size from stat, as listed by scan_files.
struct FileEntry {
    std::string name;
    uint64_t size;
};

// Returns -1 when the record directory is unavailable or cannot be opened, and 0 otherwise, even
// with no matches. The output is sorted by name in byte order, which the lower_bound in
// ui_file_list_page depends on.
int scan_files(int device, const char *filter, std::vector<FileEntry> *out)
{
    out->clear();
    std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(device), &free);
    if (!dir)
        return -1;
    std::string host_dir = host_path(dir.get());
    DIR *d = opendir(host_dir.c_str());
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        // Hidden names, names outside the filter and names rejected by filesys_name_ok are
        // skipped. Those names can then be passed on safely to set_current_path.
        if (e->d_name[0] == '.' || !name_matches(e->d_name, filter) || !filesys_name_ok(e->d_name))
            continue;
        std::string path = host_dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out->push_back({e->d_name, (uint64_t)st.st_size});
        // Collection stops at 10000 entries, so a larger directory shows only the first 10000
        // read, sorted.
        if (out->size() >= 10000)
            break;
    }
    closedir(d);
    std::sort(out->begin(), out->end(), [](const FileEntry &a, const FileEntry &b) { return a.name < b.name; });
    return 0;
}

} // namespace

// Lists the current device's files 16 per page. It rescans on every pass, so deletions and renames
// show up. Returns 1 only when action returns 1. Quit, a missing drive, an empty list or back from
// the first page returns 0. action may return 2 or 3 to open the next or previous file at once.
int ui_file_list_page(Ui *ui, const char *title, const char *filter, ui_file_action_fn action, uint32_t extra_keys,
                      ui_file_multi_fn multi)
{
    int device = ui_current_device();
    std::vector<FileEntry> files;
    std::vector<uint8_t> marks;
    int page = 0;
    int cursor = 1;
    bool first = true;
    for (;;) {
        if (get_quit_code() != QUIT_RUN)
            return 0;
        if (!present(device)) {
            char text[128];
            snprintf(text, sizeof text, ui_text(UI_TXT_STORAGE_NOT_PRESENT_FMT), ui_storage_name(device));
            ui_message_box(ui, text);
            return 0;
        }
        if (scan_files(device, filter, &files) != 0 || files.empty()) {
            ui_message_box(ui, ui_text(UI_TXT_NO_FILES));
            ui_drop_key();
            return 0;
        }
        // The marks follow the file count. In group-select mode 2 every file starts marked.
        if (marks.size() != files.size())
            marks.assign(files.size(), multi && ui->params->DVR_GroupSelect == 2 ? 1 : 0);
        // In group-select mode 2 the multi callback runs at once on the first pass. Any result but
        // 1 leaves the page.
        if (first && multi && ui->params->DVR_GroupSelect == 2) {
            first = false;
            std::vector<const char *> names;
            for (auto &f : files)
                names.push_back(f.name.c_str());
            if (multi(ui, (int)files.size(), names.data(), marks.data()) != 1)
                return 0;
            continue;
        }
        first = false;
        int total = (int)files.size();
        // Pulls the page back if files vanished. For example, with 20 files and page 2, page
        // becomes 1.
        if (page * 16 >= total)
            page = (total - 1) / 16;
        int startf = page * 16;
        int shown = std::min(16, total - startf);
        // A page with exactly 17 files left shows all 17 rather than 16 plus "...". With 33 files,
        // page 0 shows 16 and "...", and page 1 shows 17.
        bool more = total - startf > 17;
        if (total - startf == 17)
            shown = 17;
        std::vector<std::string> lines;
        lines.push_back(title ? title : "");
        for (int k = 0; k < shown; k++) {
            const FileEntry &f = files[(size_t)(startf + k)];
            char size[32], line[300];
            ui_size_text(f.size, size, sizeof size);
            snprintf(line, sizeof line, "%s%s %s", multi ? (marks[(size_t)(startf + k)] ? "[x]" : "[ ]") : "",
                     f.name.c_str(), size);
            lines.push_back(line);
        }
        if (more)
            lines.push_back("...");
        std::vector<const char *> items;
        for (auto &l : lines)
            items.push_back(l.c_str());
        // Page up and down are added to the caller's return keys so show_menu can end on them.
        // They are cleared right after so other menus are not affected.
        uint32_t keys = extra_keys | DVR_BTN_PAGE_UP | DVR_BTN_PAGE_DOWN;
        ui_set_return_keys(keys);
        int r = show_menu(ui, (int)items.size(), items.data(), std::clamp(cursor, 1, (int)items.size() - 1));
        uint32_t ended = ui_get_return_keys();
        ui_set_return_keys(0);
        // A page key counts only when a row was returned and ended holds some of the return keys
        // without being the whole set.
        bool by_key = r > 0 && (ended & keys) && ended != keys;
        if (by_key && (ended & DVR_BTN_PAGE_UP)) {
            if (page > 0)
                page--;
            cursor = 1;
            continue;
        }
        if (by_key && (ended & DVR_BTN_PAGE_DOWN)) {
            if (more)
                page++;
            cursor = 1;
            continue;
        }
        // Back on a later page goes to the previous page with the cursor on its last row. On the
        // first page, multi mode asks the callback, which can keep the page open by returning 1.
        if (r == 0) {
            if (page > 0) {
                page--;
                cursor = 16;
                continue;
            }
            if (multi) {
                std::vector<const char *> names;
                for (auto &f : files)
                    names.push_back(f.name.c_str());
                if (multi(ui, (int)files.size(), names.data(), marks.data()) == 1)
                    continue;
            }
            return 0;
        }
        // Choosing the "..." row acts as page down.
        if (more && r == (int)items.size() - 1) {
            page++;
            cursor = 1;
            continue;
        }
        // Rows are 1-based after the title. For example, page 1, row 3 is file 18.
        int index = startf + r - 1;
        cursor = r;
        if (multi) {
            marks[(size_t)index] ^= 1;
            continue;
        }
        // Runs the action, then finds the file again in the fresh scan. The index then moves to
        // the next file (2) or the previous file (3) and the action repeats. Any other result
        // returns to the list at that file.
        for (;;) {
            int a = action ? action(ui, files[(size_t)index].name.c_str()) : 1;
            if (a == 1)
                return 1;
            // The list may have changed (a file deleted or renamed).
            std::string was = files[(size_t)index].name;
            if (scan_files(device, filter, &files) != 0 || files.empty())
                break;
            // When the file is gone, lower_bound points at the name that followed it. That is why
            // result 2 uses at rather than at + 1 in that case.
            auto it = std::lower_bound(files.begin(), files.end(), was,
                                       [](const FileEntry &f, const std::string &n) { return f.name < n; });
            int at = (int)(it - files.begin());
            bool same = it != files.end() && it->name == was;
            if (a == 2) {
                index = same ? at + 1 : at;
                if (index >= (int)files.size()) {
                    index = (int)files.size() - 1;
                    break;
                }
                continue;
            }
            // At either end of the list the loop stops and shows the list, clamped to the first or
            // last file.
            if (a == 3) {
                index = at - 1;
                if (index < 0) {
                    index = 0;
                    break;
                }
                continue;
            }
            // This is the file itself if it is still there, otherwise its follower, or the last
            // file if it was at the end.
            index = std::min(at, (int)files.size() - 1);
            break;
        }
        if (!files.empty()) {
            // The page and cursor follow the final file. For example, index 20 gives page 1 and
            // cursor 5.
            page = index / 16;
            cursor = index - page * 16 + 1;
        }
        // Marks are cleared after an action, since the list may have changed.
        marks.assign(files.size(), 0);
    }
}

// ---- playback --------------------------------------------------------------------

namespace {

// Falls back to an empty output path when there is no record directory, the name is null or
// rejected, or the path is over 255 characters.
void set_current_path(const char *name)
{
    std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(ui_current_device()), &free);
    if (!dir || name == nullptr || !filesys_name_ok(name)) {
        output_set_path("");
        return;
    }
    std::string path = std::string(dir.get()) + "/" + name;
    output_set_path(path.size() <= 255 ? path.c_str() : "");
}

// Checks run in priority order: loading, rewind, fast forward, end of file, paused, playing. The
// result is a ui_text pointer, and play_video_action compares pointers only to log changes.
const char *play_state_text(void)
{
    int seek = output_control.seek;
    if (output_control.loading)
        return ui_text(UI_TXT_LOAD_CAPS);
    if (seek == OUTPUT_REWIND)
        return ui_text(UI_TXT_REW);
    if (seek == OUTPUT_FAST_FORWARD)
        return ui_text(UI_TXT_FF);
    if (output_control.pause == OUTPUT_END_OF_FILE)
        return ui_text(UI_TXT_END);
    return output_control.pause ? ui_text(UI_TXT_PAUSE) : ui_text(UI_TXT_PLAY);
}

// Returns once the playback thread changes seek away from ticks, the output stream stops, quit is
// set or 10 seconds pass. A key pressed meanwhile is reposted and also ends the wait.
void seek_and_wait(Ui *ui, int32_t ticks)
{
    output_control.seek = ticks;
    // The playback thread clears the word when the seek is done; stop,
    // pause or quit end the wait too.
    int64_t give_up = ui_now_ms() + 10000;
    while (output_control.seek == ticks && stream_get_state_by_id(OUTPUT_STREAM) &&
           get_quit_code() == QUIT_RUN && ui_now_ms() < give_up) {
        uint32_t key = ui_wait_event_ms(ui, 10);
        if (key) {
            ui_repost_key(key);
            break;
        }
    }
}

} // namespace

// Returns 1 while fast forwarding, 2 while rewinding, and 0 otherwise.
int dvr_get_play_direction(void)
{
    int32_t seek = output_control.seek;
    return seek == OUTPUT_FAST_FORWARD ? 1 : seek == OUTPUT_REWIND ? 2 : 0;
}

// Always returns 0. ui_file_list_page then shows the list again at the same file.
int play_video_action(Ui *ui, const char *name)
{
    set_current_path(name);
    dvr_set_playback_state(1, 0);
    output_control.seek = 0;
    output_control.loading = 1;
    output_control.position = 0;
    log_printf("%s: filename=%s\n", "play_video_action", name);
    drawTimeStatus(ui, ui_text(UI_TXT_LOAD_CAPS), 0);
    osd_flip();
    // Stream format 2 and passthru "0" are set before the output stream starts, so the player
    // reads them at start.
    board.params.Display.StreamFormat = 2;
    setOutputPassthru("0");
    stream_set_state_by_id(OUTPUT_STREAM, 1);
    log_printf("%s: main loop\n", "play_video_action");
    bool back_shown = false;
    int64_t started_ms = ui_now_ms();
    const char *last_state = nullptr;
    while (get_quit_code() == QUIT_RUN) {
        bool running = stream_get_state_by_id(OUTPUT_STREAM);
        // The output stream gets 2 seconds to report running. After that, a stopped stream ends
        // playback.
        if (!running && ui_now_ms() - started_ms > 2000)
            break;
        int pause = output_control.pause;
        // An unplayable file or unsupported resolution stops the stream and alerts in menu state.
        // The loop ends at once.
        if (pause == OUTPUT_NOT_PLAYABLE || pause == OUTPUT_BAD_RESOLUTION) {
            stream_set_state_by_id(OUTPUT_STREAM, 0);
            ui_erase_time_status();
            osd_flip();
            ui_state_set(UI_ST_MENU, UI_ST_MENU, "play_video_action");
            ui_alert(ui,
                     ui_text(pause == OUTPUT_NOT_PLAYABLE ? UI_TXT_FILE_NOT_PLAYABLE
                                                          : UI_TXT_UNSUPPORTED_RECORDED_VIDEO_RESOLUTION));
            ui_state_set(0, UI_ST_MENU, "play_video_action");
            break;
        }
        const char *state = play_state_text();
        if (state != last_state) {
            log_printf("%s: state %s\n", "play_video_action", state);
            last_state = state;
        }
        drawTimeStatus(ui, state, output_control.position);
        osd_flip();
        uint32_t key = ui_wait_event(ui, 1);
        if (key)
            log_printf("%s: key=%d\n", "play_video_action", (int)key);
        uint32_t cmd = ui_key_command(key), btn = ui_key_buttons(key);
        int cx, cy;
        // A click opens a playback menu with playback paused. The earlier pause value is restored,
        // and the choice becomes the same buttons a key would send. Back gives no buttons.
        if (cmd == DVR_KEY_MOUSE_EVENT && ui_take_click(&cx, &cy)) {
            const char *items[5] = {ui_text(UI_TXT_PLAYBACK_MENU_TITLE),
                                    output_control.pause ? ui_text(UI_TXT_PLAY) : ui_text(UI_TXT_PAUSE),
                                    ui_text(UI_TXT_STOP), ui_text(UI_TXT_REW), ui_text(UI_TXT_FF)};
            int was = output_control.pause;
            output_control.pause = OUTPUT_PAUSED;
            ui_state_set(UI_ST_MENU, UI_ST_MENU, "play_video_action");
            int r = show_menu(ui, 5, items, 1);
            ui_state_set(0, UI_ST_MENU, "play_video_action");
            output_control.pause = was;
            btn = r == 1 ? DVR_BTN_PLAY_PAUSE
                  : r == 2 ? (DVR_BTN_STOP_BACK | DVR_BTN_REC_STOP)
                  : r == 3 ? DVR_BTN_REW_BACK
                  : r == 4 ? DVR_BTN_FF_OK
                           : 0;
        }
        if (btn & (DVR_BTN_STOP_BACK | DVR_BTN_REC_STOP))
            break;
        // While loading, only stop or back is acted on.
        if (output_control.loading)
            continue;
        int seek_amount = ui->params->Recording.SeekAmount;
        const uint32_t rew_keys = DVR_BTN_UP | DVR_BTN_UP_UNMUTE_REW | DVR_BTN_REW_BACK;
        // At end of file, Menu/OK leaves and only the rewind keys resume, from the rewound
        // position. All other keys are ignored.
        if (output_control.pause == OUTPUT_END_OF_FILE) {
            if (cmd == DVR_KEY_DIAG_MENU)
                show_diag_menu(ui);
            if (ui->params->Keys.MenuBackOption && !back_shown) {
                ui_draw_line(100, 100, ui_text(UI_TXT_BACK_MARKED), 10);
                osd_flip();
                back_shown = true;
            }
            if (btn & DVR_BTN_MENU_OK)
                break;
            // At the end only going back makes sense: Rew goes back into the
            // file and plays on from there; FF and the rest wait.
            if (!(btn & rew_keys))
                continue;
            output_control.pause = OUTPUT_PLAYING;
            if (back_shown) {
                OsdRect r{100, 100, 16L * 5, 16};
                fillSquare(&r, 0, 0);
                back_shown = false;
            }
        }
        // Menu/OK leaves while paused. While fast forwarding or rewinding it returns to normal
        // speed.
        if (btn & DVR_BTN_MENU_OK) {
            if (output_control.pause)
                break;
            if (output_control.seek == OUTPUT_FAST_FORWARD || output_control.seek == OUTPUT_REWIND)
                output_control.seek = OUTPUT_SPEED_NORMAL;
            continue;
        }
        // A nonzero SeekAmount jumps by SeekAmount × 90000 ticks. For example, 10 gives 900000.
        // With 0, the key toggles rewind or fast-forward speed and unpauses.
        if (btn & rew_keys) {
            if (seek_amount)
                seek_and_wait(ui, -seek_amount * 90000);
            else {
                output_control.pause = OUTPUT_PLAYING;
                output_control.seek = output_control.seek == OUTPUT_REWIND ? OUTPUT_SPEED_NORMAL : OUTPUT_REWIND;
            }
        } else if (btn & (DVR_BTN_DOWN | DVR_BTN_DOWN_MUTE_FF | DVR_BTN_FF_OK)) {
            if (seek_amount)
                seek_and_wait(ui, seek_amount * 90000);
            else {
                output_control.pause = OUTPUT_PLAYING;
                output_control.seek =
                    output_control.seek == OUTPUT_FAST_FORWARD ? OUTPUT_SPEED_NORMAL : OUTPUT_FAST_FORWARD;
            }
        } else if (btn & (DVR_BTN_RECORD_PAUSE | DVR_BTN_PLAY_PAUSE)) {
            // Play/Pause returns to normal speed and flips the pause state. With MenuBackOption
            // set, the back marker is drawn while paused and erased on resume.
            output_control.seek = OUTPUT_SPEED_NORMAL;
            output_control.pause = output_control.pause ? OUTPUT_PLAYING : OUTPUT_PAUSED;
            if (ui->params->Keys.MenuBackOption) {
                OsdRect r{100, 100, 16L * 5, 16};
                if (output_control.pause)
                    ui_draw_line(100, 100, ui_text(UI_TXT_BACK_MARKED), 10);
                else
                    fillSquare(&r, 0, 0);
                back_shown = output_control.pause != 0;
            }
        }
    }
    // Cleanup runs in this order: stop the stream, drop the playback state, erase the status,
    // erase the back marker, clear the path, then restore live display.
    log_printf("%s: stopping\n", "play_video_action");
    stream_set_state_by_id(OUTPUT_STREAM, 0);
    dvr_set_playback_state(0, 0);
    ui_erase_time_status();
    if (back_shown) {
        OsdRect r{100, 100, 16L * 5, 16};
        fillSquare(&r, 0, 0);
    }
    osd_flip();
    output_set_path("");
    restore_live_display();
    ui_view_set_message(nullptr);
    return 0;
}

// Shows the splash image only if it exists as a regular file. It runs for up to SplashScreenTime
// waits, or 5 with no params, and ends early on a key, on quit or if the image cannot be played.
// Any key is reposted and returned, and 0 means none.
uint32_t ui_show_splash(Ui *ui)
{
    static const char kSplash[] = "/usr/html/images/splash.jpg";
    struct stat st;
    if (stat(host_path(kSplash).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    log_printf("%s: %s\n", "ui_start", kSplash);
    output_set_path(kSplash);
    board.params.Display.StreamFormat = 3;
    output_control.pause = 0;
    stream_set_state_by_id(OUTPUT_STREAM, 1);
    uint32_t pending = ui_wait_event_ms(ui, 100);
    // A pending key from the first 100 ms wait skips the loop entirely.
    int seconds = ui->params ? ui->params->DVR.SplashScreenTime : 5;
    for (int n = 0; n < seconds && pending == 0 && get_quit_code() == QUIT_RUN; n++) {
        int pause = output_control.pause;
        log_printf("output_pause = %d\n", pause);
        if (pause == OUTPUT_NOT_PLAYABLE || pause == OUTPUT_BAD_RESOLUTION)
            break;
        pending = ui_wait_event(ui, 1);
    }
    stream_set_state_by_id(OUTPUT_STREAM, 0);
    output_set_path("");
    // A key pressed over the splash ends it and is not lost.
    if (pending != 0)
        ui_repost_key(pending);
    return pending;
}

// Returns 3 to step to the previous file, 2 for the next, and 0 to go back to the list. These are
// the step codes ui_file_list_page acts on.
int view_snapshot_action(Ui *ui, const char *name)
{
    set_current_path(name);
    log_printf("%s: %s\n", "view_snapshot_action", name);
    dvr_set_playback_state(1, 0);
    ui_state_set(UI_ST_SNAPSHOT, UI_ST_SNAPSHOT, "view_snapshot_action");
    board.params.Display.StreamFormat = 3;
    output_control.pause = 0;
    stream_set_state_by_id(OUTPUT_STREAM, 1);
    // Waits up to 101 × 10 ms for the player to set a nonzero pause value or stop before the name
    // is shown.
    for (int n = 0; n < 101 && output_control.pause == 0 && stream_get_state_by_id(OUTPUT_STREAM); n++)
        ui_wait_event_ms(ui, 10);
    ui_message_box(ui, name);
    int result = 0;
    int error = 0;
    while (get_quit_code() == QUIT_RUN) {
        int pause = output_control.pause;
        if (pause == OUTPUT_NOT_PLAYABLE || pause == OUTPUT_BAD_RESOLUTION) {
            // error holds the text id for the alert, which is shown only after playback has been
            // torn down.
            error = pause == OUTPUT_NOT_PLAYABLE ? 351 : 388;
            log_printf("view snapshot error %s\n", ui_text(error));
            break;
        }
        uint32_t key = ui_wait_event(ui, 1);
        uint32_t cmd = ui_key_command(key), btn = ui_key_buttons(key);
        int cx, cy;
        if (cmd == DVR_KEY_MOUSE_EVENT && ui_take_click(&cx, &cy))
            btn = DVR_BTN_STOP_BACK | DVR_BTN_REC_STOP;
        if (cmd == DVR_KEY_DIAG_MENU) {
            show_diag_menu(ui);
            continue;
        }
        // Only when all the ESC bits are set does ESC block the previous-file keys. A bare UP also
        // counts as previous.
        bool esc = (btn & DVR_BTN_ESC) == DVR_BTN_ESC;
        if (!esc && ((btn & (DVR_BTN_UP_UNMUTE_REW | DVR_BTN_REW_BACK)) || btn == DVR_BTN_UP)) {
            result = 3;
            break;
        }
        if ((btn & (DVR_BTN_DOWN_MUTE_FF | DVR_BTN_FF_OK)) || btn == DVR_BTN_DOWN) {
            result = 2;
            break;
        }
        if (btn & (DVR_BTN_REC_STOP | DVR_BTN_MENU_OK | DVR_BTN_STOP_BACK))
            break;
    }
    log_printf("%s: stopping\n", "view_snapshot_action");
    dvr_set_playback_state(0, 0);
    ui_state_set(0, UI_ST_SNAPSHOT, "view_snapshot_action");
    stream_set_state_by_id(OUTPUT_STREAM, 0);
    output_set_path("");
    if (error) {
        ui_state_set(UI_ST_MENU, UI_ST_MENU, "view_snapshot_action");
        ui_alert(ui, ui_text(error));
        ui_state_set(0, UI_ST_MENU, "view_snapshot_action");
    }
    // Live display is restored only when leaving to the list. With 2 or 3, the list page opens the
    // neighbouring snapshot at once.
    if (result == 0)
        restore_live_display();
    log_printf("view snapshot ret=%d\n", result);
    return result;
}

namespace {

// The play-video and snapshot pages: source, title, list.
void media_page(Ui *ui, int source_title, int title_with, int title_plain, const char *filter,
                ui_file_action_fn action, uint32_t source_keys)
{
    bool in = present(0), ex = present(1);
    int device;
    bool chose = false;
    if (in && ex && !ui->params->DVR_DisableExtPorts) {
        const char *items[3] = {ui_text(source_title), ui_text(UI_TXT_EXTERNAL), ui_text(UI_TXT_INTERNAL)};
        ui_set_return_keys(source_keys);
        int r = show_menu(ui, 3, items, 1);
        ui_set_return_keys(0);
        if (r == 0)
            return;
        // Rows are external then internal, so row 1 is external. source_keys can also end this
        // menu, which leaves r as returned.
        device = r == 1 ? 1 : 0;
        chose = true;
    } else if (ex && !ui->params->DVR_DisableExtPorts) {
        device = 1;
    } else if (in) {
        device = 0;
    } else {
        ui_message_box(ui, ui_text(UI_TXT_NO_STORAGE_DEVICE_PRESENT));
        return;
    }
    {
        // The list page and set_current_path read the device from current_device, so it must be
        // set before the list opens.
        std::lock_guard<std::mutex> lock(current_lock);
        current_device = device;
    }
    char title[128];
    // The title names the drive only when the user picked it.
    if (chose)
        snprintf(title, sizeof title, ui_text(title_with),
                 ui_text(device ? UI_TXT_EXTERNAL : UI_TXT_INTERNAL));
    else
        snprintf(title, sizeof title, "%s", ui_text(title_plain));
    // No extra keys and no multi callback, so a chosen file goes straight to action.
    ui_file_list_page(ui, title, filter, action, 0, nullptr);
}

// The name is stored under the lock so ui_current_name reports the file being played.
int play_action(Ui *ui, const char *name)
{
    {
        std::lock_guard<std::mutex> lock(current_lock);
        snprintf(current_name, sizeof current_name, "%s", name);
    }
    return play_video_action(ui, name);
}

int view_action(Ui *ui, const char *name)
{
    {
        std::lock_guard<std::mutex> lock(current_lock);
        snprintf(current_name, sizeof current_name, "%s", name);
    }
    return view_snapshot_action(ui, name);
}

void key_help(Ui *ui)
{
    // Each row pairs a key label with a text id, printed as the label padded to 17 columns
    // followed by the text.
    static const struct {
        const char *key;
        int text;
    } rows[] = {{"R", 30}, {"S", 22}, {"P", 29}, {"M", 28}, {"F", 31}, {"D", 32}, {"O", 259},
                {"T", 260}, {"C", 261}, {"E", 262}, {"A", 329}, {"esc/left", 21}, {"spc/enter/right", 24}};
    std::vector<std::string> lines = {ui_text(UI_TXT_KEY_HELP_TITLE), ui_text(UI_TXT_KEY_FUNCTION)};
    for (auto &r : rows) {
        char line[96];
        snprintf(line, sizeof line, "%-17s%s", r.key, ui_text(r.text));
        lines.push_back(line);
    }
    std::vector<const char *> items;
    for (auto &l : lines)
        items.push_back(l.c_str());
    show_menu(ui, (int)items.size(), items.data(), 1);
}

} // namespace

// Lists .mp4 and .ts files. Play/Pause can also end the source menu.
void ui_play_video_page(Ui *ui)
{
    media_page(ui, 205, 208, 207, ".mp4|.ts", play_action, DVR_BTN_PLAY_PAUSE);
}

void ui_view_snapshots_page(Ui *ui) { media_page(ui, 209, 211, 210, ".jpg", view_action, 0); }

// Without a touch device, the menu is refused while recording. With touch, recording rows are
// offered.
void show_main_menu(Ui *ui, int rec)
{
    bool touch = ui_touch_attached();
    if (rec && !touch) {
        ui_message_box(ui, ui_text(UI_TXT_CAN_T_OPEN_MENU_WHILE));
        return;
    }
    // The rows are rebuilt each pass because recording may have started or stopped in a sub-page.
    while (get_quit_code() == QUIT_RUN) {
        rec = ui_recording();
        std::vector<int> texts;
        if (touch) {
            if (rec) {
                texts.push_back(366);
                texts.push_back(367);
            } else {
                texts.push_back(365);
            }
            texts.push_back(ui->params->Audio.Mute ? 238 : 239);
            texts.push_back(22);
            // -1 makes a separator row. It reaches the default case and just redraws the menu.
            texts.push_back(rec ? 179 : -1);
        }
        if (!rec) {
            for (int t : {221, 222, 179, 223, 225})
                texts.push_back(t);
            if (ui_keyboard_attached())
                texts.push_back(253);
        }
        std::vector<const char *> items = {ui_text(UI_TXT_MENU_TITLE)};
        for (int t : texts)
            items.push_back(t < 0 ? "-----------" : ui_text(t));
        // At most the title plus 16 rows are kept. r stays below items.size(), so texts[r - 1] is
        // in range.
        if (items.size() > 17)
            items.resize(17);
        int r = show_menu(ui, (int)items.size(), items.data(), last_main_choice);
        if (r == 0) {
            osd_flip();
            return;
        }
        last_main_choice = r;
        // Cases 365 to 367, 238, 239 and 22 post a key and return, so the main loop acts on it.
        // The other cases open a sub-page and show the menu again afterwards.
        switch (texts[(size_t)r - 1]) {
        case 365:
        case 366:
            post_key_event(DVR_BTN_REC_STOP);
            return;
        case 367:
            post_key_event(DVR_BTN_RECORD_PAUSE | DVR_BTN_PLAY_PAUSE);
            return;
        case 238:
        case 239:
            post_key_event(DVR_BTN_MUTE_TOGGLE);
            return;
        case 22:
            post_key_event(DVR_BTN_SNAPSHOT);
            return;
        case 221:
            ui_play_video_page(ui);
            break;
        case 222:
            ui_view_snapshots_page(ui);
            break;
        case 179:
            show_overlays_menu(ui);
            break;
        case 223:
            show_file_management_menu(ui);
            break;
        case 225:
            show_setup_menu(ui);
            break;
        case 253:
            key_help(ui);
            break;
        default:
            break;
        }
    }
}
