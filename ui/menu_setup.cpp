// The setup pages of the on-screen menu: the "== Setup ==" menu with the
// date and time, the recording drive, the language, firmware and custom
// content from a drive, and the video and audio pages.  Every page is a loop
// around show_menu whose lines show the current values; a choice changes
// the setting at once through param_set and leaving commits the settings.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include "core/serial_link.h"
#include "core/encoders.h"
#include "core/board.h"
#include "core/board_version.h"
#include "core/log.h"
#include "core/net_utils.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/stream.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "recording/firmware.h"
#include "ui/keypad.h"
#include "ui/menu_overlay.h"
#include "ui/menu_setup.h"
#include "ui/menu_common.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

// Language names longer than the setting's field are left out.
constexpr size_t kLanguageField = sizeof(ParamBlock::DVR_Language);

// Formats a string and one more string into a 160-byte buffer, so longer results are cut by
// snprintf. Callers whose format has a single %s pass "" as the second argument, and printf-style
// formatting ignores the extra argument.
std::string fmt(const char *format, const char *a, const char *b)
{
    char line[160];
    snprintf(line, sizeof line, format, a, b);
    return line;
}

// Formats a string and a long. Callers pass "" for the string with "%s%ld" to get a bare number:
// fmt_int("%s%02ld", "", 5) gives "05".
std::string fmt_int(const char *format, const char *a, long v)
{
    char line[160];
    snprintf(line, sizeof line, format, a, v);
    return line;
}

// The board path goes through host_path first. The result is false both when stat fails (no such
// path) and when the path is not a directory.
bool stat_is_dir(const char *board_path)
{
    struct stat st;
    return stat(host_path(board_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char *on_off(bool on) { return ui_text(on ? UI_TXT_ON : UI_TXT_OFF); }

// Gregorian rule: 2024 and 2000 are leap years, 2100 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month is 1..12 and indexes the table as month - 1. February gives 29 in a leap year, so
// days_in_month(2024, 2) is 29.
int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// ---- date and time
void set_date_time(Ui *ui)
{
    // The current local time only sets the starting cursor of each chooser; the clock changes only
    // when every step below is completed.
    struct timeval now;
    host_gettimeofday(&now);
    time_t t = now.tv_sec;
    struct tm tm;
    localtime_r(&t, &tm);

    std::vector<std::string> lines = {ui_text(UI_TXT_SET_YEAR_TITLE)};
    // Entries 1..14 are the years 2016..2029, so entry r is year 2015 + r. The cursor for 2024 is
    // 2024 - 2015 = 9, the "2024" entry.
    for (int y = 2016; y <= 2029; y++)
        lines.push_back(std::to_string(y));
    int r = menu_choose(ui, lines, tm.tm_year + 1900 - 2015);
    // A result of 0 or less means the chooser was left. Each step returns here, so a cancelled
    // step leaves the clock untouched.
    if (r <= 0)
        return;
    int year = 2015 + r;

    lines = {ui_text(UI_TXT_SET_MONTH_TITLE)};
    // The twelve month names are taken as consecutive text ids starting at UI_TXT_JANUARY. Entry r
    // is month r (1..12).
    for (int m = 0; m < 12; m++)
        lines.push_back(ui_text(UI_TXT_JANUARY + m));
    if ((r = menu_choose(ui, lines, tm.tm_mon + 1)) <= 0)
        return;
    int month = r;

    // Day groups: the last one follows the month's length (and leap years).
    int mdays = days_in_month(year, month);
    struct Group {
        int first, last;
    };
    // Days are picked in two stages: a group first, then a day in it. Groups are 1-9, 10-19, then
    // 20-28 or 20-29, plus 30-mdays when the month is longer than 29 days. April gives a fourth
    // group 30-30; February of a leap year ends at 20-29.
    std::vector<Group> groups = {{1, 9}, {10, 19}};
    if (mdays == 28)
        groups.push_back({20, 28});
    else
        groups.push_back({20, 29});
    if (mdays > 29)
        groups.push_back({30, mdays});
    lines = {ui_text(UI_TXT_SET_DAY_TITLE)};
    // The cursor starts on the group holding today's day. When no group holds it (today is the
    // 31st and the chosen month has 30 days), it stays on the first group.
    int group_cursor = 1;
    for (size_t g = 0; g < groups.size(); g++) {
        // The last group is named "30-31" but holds only the month's days.
        int shown_last = groups[g].first == 30 ? 31 : groups[g].last;
        // The label reads "30-31" even for a 30-day month; the day list built from the group still
        // stops at mdays.
        lines.push_back(fmt_int("%s%ld", "", groups[g].first) + "-" + std::to_string(shown_last));
        if (tm.tm_mday >= groups[g].first && tm.tm_mday <= groups[g].last)
            group_cursor = (int)g + 1;
    }
    if ((r = menu_choose(ui, lines, group_cursor)) <= 0)
        return;
    // The result r is 1-based over the group entries.
    Group g = groups[(size_t)r - 1];
    lines = {ui_text(UI_TXT_SET_DAY_TITLE)};
    for (int d = g.first; d <= g.last; d++)
        lines.push_back(std::to_string(d));
    // The cursor is today's position in the group, clamped to the group. Today 31 with group 30-30
    // gives 31 - 30 + 1 = 2, clamped to 1.
    if ((r = menu_choose(ui, lines, std::clamp(tm.tm_mday - g.first + 1, 1, g.last - g.first + 1))) <= 0)
        return;
    // Group 10-19 with entry 4 gives day 10 + 4 - 1 = 13.
    int day = g.first + r - 1;

    lines = {ui_text(UI_TXT_SET_HOUR_TITLE)};
    for (int h = 1; h <= 12; h++)
        lines.push_back(std::to_string(h));
    // Converts to 12-hour form for the cursor: hour 0 shows as 12, hour 13 as 1.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    if ((r = menu_choose(ui, lines, hour12)) <= 0)
        return;
    int hour = r;

    lines = {ui_text(UI_TXT_SET_MINUTE_TITLE)};
    // Six decade entries, "00-09" through "50-59"; a second chooser then picks the minute inside
    // the decade.
    for (int m = 0; m < 60; m += 10)
        lines.push_back(fmt_int("%s%02ld", "", m) + "-" + fmt_int("%s%02ld", "", m + 9));
    // The cursor is the current decade: minute 37 gives 37 / 10 + 1 = 4, the "30-39" entry.
    if ((r = menu_choose(ui, lines, tm.tm_min / 10 + 1)) <= 0)
        return;
    int tens = (r - 1) * 10;
    lines = {ui_text(UI_TXT_SET_MINUTE_TITLE)};
    for (int m = tens; m < tens + 10; m++)
        lines.push_back(fmt_int("%s%02ld", "", m));
    // The cursor falls on the current minute when it lies in the chosen decade, otherwise on the
    // first minute.
    if ((r = menu_choose(ui, lines, tm.tm_min >= tens && tm.tm_min < tens + 10 ? tm.tm_min - tens + 1 : 1)) <= 0)
        return;
    int minute = tens + r - 1;

    lines = {ui_text(UI_TXT_SET_AM_PM_TITLE), ui_text(UI_TXT_AM), ui_text(UI_TXT_PM)};
    if ((r = menu_choose(ui, lines, tm.tm_hour >= 12 ? 2 : 1)) <= 0)
        return;
    // hour % 12 turns 12 into 0, so 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15.
    int hour24 = hour % 12 + (r == 2 ? 12 : 0);

    // The struct is zero-filled so that no field is left unset for mktime.
    struct tm set = {};
    set.tm_year = year - 1900;
    set.tm_mon = month - 1;
    set.tm_mday = day;
    set.tm_hour = hour24;
    set.tm_min = minute;
    set.tm_sec = 0;
    // tm_isdst -1 lets mktime work out daylight saving for the local zone itself.
    set.tm_isdst = -1;
    // mktime reads the fields as local time; the seconds are set to 0.
    struct timeval tv = {mktime(&set), 0};
    // A refused clock change is only logged; the user sees no message.
    if (host_settimeofday(&tv) != 0)
        log_printf("%s: the clock was not set\n", __func__);
}

// ---- language
void set_language(Ui *ui)
{
    // Collects the ".txt" files of the language directory, without their suffix.
    std::vector<std::string> names;
    if (DIR *d = opendir(host_path("/usr/html/lang").c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The size test needs at least one character before ".txt", so a file named just
            // ".txt" is skipped.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) {
                n.resize(n.size() - 4);
                // A name must be shorter than the DVR_Language field, leaving room for its
                // terminator.
                if (n.size() < kLanguageField)
                    names.push_back(n);
            }
        }
        closedir(d);
    }
    // A missing directory and an empty one both lead here.
    if (names.empty()) {
        ui_message_box(ui, ui_text(UI_TXT_NO_FILES));
        return;
    }
    // Names are sorted first, so the eight shown are the first eight alphabetically.
    std::sort(names.begin(), names.end());
    if (names.size() > 8)
        names.resize(8);
    // Entry 1 is English; entries 2 onward are names[r - 2].
    std::vector<std::string> lines = {ui_text(UI_TXT_SET_LANGUAGE_TITLE), ui_text(UI_TXT_ENGLISH_DEFAULT)};
    int cursor = 1;
    for (const auto &n : names) {
        lines.push_back(n);
        // The current language is matched without regard to case. When nothing matches, the cursor
        // stays on English.
        if (strcasecmp(n.c_str(), ui->params->DVR_Language) == 0)
            cursor = (int)lines.size() - 1;
    }
    int r = menu_choose(ui, lines, cursor);
    if (r <= 0)
        return;
    // English clears the setting and restores the built-in texts instead of loading a file.
    if (r == 1) {
        menu_set_text("DVR_Language", "");
        ui_reset_language();
    } else {
        const std::string &n = names[(size_t)r - 2];
        menu_set_text("DVR_Language", n.c_str());
        load_language_file(n.c_str());
    }
    // Commits the changed language setting.
    apply_params();
}

// ---- video
// The standard takes effect on the output at once; it stays only when the
// user confirms within 14 s, and then the capture, the encoders and the
// menu's own screen follow it.
void video_standard(Ui *ui)
{
    // The old standards are kept so they can be restored when the user does not confirm.
    ParamBlock *p = ui->params;
    int old_capture = p->Capture.Standard, old_display = p->Display.Standard;
    // 6 is the PAL standard, as name_of below maps it; anything else counts as not PAL here.
    bool pal = old_capture == 6;
    std::vector<std::string> lines = {ui_text(UI_TXT_VIDEO_STANDARD_TITLE), ui_text(UI_TXT_NTSC),
                                      ui_text(UI_TXT_PAL)};
    int r = menu_choose(ui, lines, pal ? 2 : 1);
    // Nothing happens when the chooser is left or when the standard already in use is picked
    // again.
    if (r <= 0 || (r == 2) == pal)
        return;
    int standard = r == 2 ? 6 : 5;
    // The settings take the standard's name, not its number.
    auto name_of = [](int s) { return s == 6 ? "PAL" : s == 5 ? "NTSC" : "AUTO"; };
    // name_of maps any value other than 5 or 6 to "AUTO", and the restore path below uses it too.
    menu_set_text("Capture.Standard", name_of(standard));
    menu_set_text("Display.Standard", name_of(standard));
    // message_time is set to 1 for the countdown, so 14 boxes make the 14 s window. The caller's
    // value is put back afterwards.
    int saved_time = ui->message_time;
    ui->message_time = 1;
    uint32_t key = 0;
    // The loop counts 14 down to 1 and stops at the first key or on a quit request.
    for (int n = 14; n >= 1 && key == 0 && get_quit_code() == QUIT_RUN; n--) {
        char text[96];
        snprintf(text, sizeof text, "%s %d", ui_text(UI_TXT_PRESS_OK_ENTER_TO_CONFIRM), n);
        key = ui_message_box_wait(ui, text);
    }
    ui->message_time = saved_time;
    // A key without the OK bit, or no key at all, puts both old standards back.
    if (!(key & DVR_BTN_MENU_OK)) {
        menu_set_text("Capture.Standard", name_of(old_capture));
        menu_set_text("Display.Standard", name_of(old_display));
        // The confirming or refusing key is dropped so it does not act on the next menu.
        ui_drop_key();
        ui_wait_event(ui, 1);
        ui_alert(ui, ui_text(UI_TXT_VIDEO_STANDARD_RESET));
        return;
    }
    ui_drop_key();
    // The overlay is rebuilt for the new standard, and the menu takes the new geometry before the
    // settings are committed; a failed rebuild is only logged.
    if (osd_init(standard) != 0)
        log_printf("Failed to reinit overlay\n");
    ui_take_geometry(ui);
    apply_params();
}

// Entry n shows value_of(n), and choosing entry n stores value_of(n) under name.
void number_menu(Ui *ui, int title, int first_text_value, int count, int step, int cursor,
                 const char *name, long (*value_of)(int))
{
    (void)first_text_value;
    (void)step;
    std::vector<std::string> lines = {ui_text(title)};
    for (int n = 1; n <= count; n++)
        lines.push_back(std::to_string(value_of(n)));
    int r = menu_choose(ui, lines, cursor);
    if (r > 0)
        menu_set_int(name, value_of(r));
}

void recording_limit(Ui *ui)
{
    ParamBlock *p = ui->params;
    // The cursor starts on the default entry when DurationMode is 0, otherwise on the current MB
    // line.
    int cursor = p->Recording.DurationMode == 0 ? 1 : 2;
    while (get_quit_code() == QUIT_RUN) {
        long mb = p->Recording.Duration;
        // Entry 1 is the 4 GB default, entry 2 the current MB value, entries 3..8 the steps.
        std::vector<std::string> lines = {ui_text(UI_TXT_RECORDING_LIMIT_TITLE), "default 4 GB",
                                          fmt_int("%s%ld MB", "", mb), "+100", "+10", "+1", "-1", "-10",
                                          "-100"};
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            return;
        if (r == 1) {
            // Mode 0 is the 4 GB default that limit_text shows.
            menu_set_int("Recording.DurationMode", 0);
            return;
        }
        if (r == 2) {
            // Mode 5 reads as MB in limit_text, so the Duration value becomes a limit in MB.
            menu_set_int("Recording.DurationMode", 5);
            return;
        }
        // The steps do not change DurationMode; they move Duration and the page is shown again.
        static const int steps[] = {100, 10, 1, -1, -10, -100};
        // A step that would pass a bound stops at it.
        long next = std::clamp(mb + steps[r - 3], 10L, 4096L);
        // The value is clamped to 10..4096: 4050 + 100 gives 4096, and 15 - 10 gives 10.
        menu_set_int("Recording.Duration", next);
        // The cursor stays on the step just used, so one press repeats it.
        cursor = r;
    }
}

// Mode 0 reads "4 GB". Modes 1..5 add units S, M, H, KB or MB to Duration (mode 5 with 700 reads
// "700 MB"). Any other mode reads "?".
std::string limit_text(const ParamBlock *p)
{
    const char *label = ui_text(UI_TXT_RECORDING_LIMIT);
    unsigned d = p->Recording.Duration;
    static const char *const units[] = {"S", "M", "H", "KB", "MB"};
    int mode = p->Recording.DurationMode;
    if (mode == 0)
        return fmt("%s : %s", label, "4 GB");
    if (mode >= 1 && mode <= 5)
        return fmt("%s : %s", label, (std::to_string(d) + " " + units[mode - 1]).c_str());
    return fmt("%s : %s", label, "?");
}

void setup_video(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    // The lines are rebuilt on each pass, so they show values changed by the previous choice.
    while (get_quit_code() == QUIT_RUN) {
        std::vector<std::string> lines = {ui_text(UI_TXT_SETUP_VIDEO_TITLE), ui_text(UI_TXT_VIDEO_STANDARD)};
        // The bit rate is kept in bits per second and shown in kbps: 2500000 shows "2500kbps".
        lines.push_back(
            fmt_int("%s : %ldkbps", ui_text(UI_TXT_VIDEO_BIT_RATE), (long)(p->Video[0].BitRate / 1000)));
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_INTERPOLATE), on_off(p->Capture.Interpolate)));
        lines.push_back(fmt_int("%s : %ld", ui_text(UI_TXT_PLAYBACK_SEEK), p->Recording.SeekAmount));
        lines.push_back(fmt_int("%s : %ld", ui_text(UI_TXT_SNAPSHOT_QUALITY), p->Video[1].JPEGQuality));
        lines.push_back(
            fmt("%s : %s", ui_text(UI_TXT_SNAPSHOT_OVERLAY), on_off(p->DVR_SnapshotOverlayDisable == 0)));
        lines.push_back(
            fmt("%s : %s", ui_text(UI_TXT_RECORDING_AT_POWER_ON), on_off(p->Recording.StartMode)));
        // Format 0 shows MP4 and 1 shows TS; any other value shows "?".
        int f = p->Recording.Format;
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_RECORDING_FORMAT),
                            f == 0   ? "MP4"
                            : f == 1 ? "TS"
                                     : "?"));
        lines.push_back(limit_text(p));
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        // r follows the line order: 1 standard, 2 bit rate, and on to 9 limit.
        switch (r) {
        case 1:
            video_standard(ui);
            break;
        case 2: {
            std::vector<std::string> rates = {ui_text(UI_TXT_VIDEO_BIT_RATE_TITLE)};
            // Nine rates from 1000 to 5000 kbps in steps of 500. Entry c stores 500000 * (c + 1):
            // c = 1 gives 1000000 and c = 9 gives 5000000.
            for (int k = 1000; k <= 5000; k += 500)
                rates.push_back(std::to_string(k) + "kbps");
            // The cursor inverts that: 2500000 / 500000 - 1 = 4, the "2500kbps" entry, clamped to
            // 1..9.
            int c = menu_choose(ui, rates, std::clamp((int)(p->Video[0].BitRate / 500000) - 1, 1, 9));
            if (c > 0)
                menu_set_int("Video[0].BitRate", 500000L * (c + 1));
            break;
        }
        case 3:
            menu_set_int("Capture.Interpolate", p->Capture.Interpolate ? 0 : 1);
            break;
        case 4:
            // Seek values are 10n - 10 for n = 1..13, so 0..120. A current 30 puts the cursor on
            // 30 / 10 + 1 = 4.
            number_menu(ui, 147, 0, 13, 10, p->Recording.SeekAmount / 10 + 1, "Recording.SeekAmount",
                        [](int n) { return 10L * n - 10; });
            break;
        case 5: {
            // Entry 1 stores 97. Entries 2..11 show and store (21 - n) * 5, from 95 down to 50, so
            // entry 3 stores 90. The cursor starts on entry 1 whatever the current quality is.
            std::vector<std::string> q = {ui_text(UI_TXT_SNAPSHOT_QUALITY_TITLE), "97 (best)"};
            for (int n = 2; n <= 11; n++)
                q.push_back(std::to_string((21 - n) * 5));
            int c = menu_choose(ui, q, 1);
            if (c > 0)
                menu_set_int("Video[1].JPEGQuality", c == 1 ? 97 : (21 - c) * 5);
            break;
        }
        case 6:
            // The setting is a disable flag, so the line shows On while it is 0, and toggling
            // flips it.
            menu_set_int("DVR_SnapshotOverlayDisable", p->DVR_SnapshotOverlayDisable ? 0 : 1);
            break;
        case 7:
            menu_set_int("Recording.StartMode", p->Recording.StartMode ? 0 : 1);
            break;
        case 8:
            // Toggles between 0 and 1; any other value becomes 1 only if it was 0, so an unknown
            // format turns into 0.
            menu_set_int("Recording.Format", p->Recording.Format == 0 ? 1 : 0);
            break;
        case 9:
            recording_limit(ui);
            break;
        }
    }
    // Leaving the page commits all the changes made in it.
    apply_params();
}

// ---- audio
void setup_audio(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    // Each row gives a text id and the Audio.Input, Audio.Channels and Audio.MonoMode values that
    // choosing it stores.
    static const struct {
        int text, input, channels, mono;
    } inputs[] = {{165, 0, 1, 0}, {394, 1, 2, 0}, {395, 1, 1, 0}, {396, 1, 1, 1}, {397, 1, 1, 2}};
    while (get_quit_code() == QUIT_RUN) {
        int current_input = 0;
        // A row matches on input and channels; MonoMode is compared only when the input is not 0.
        // The last matching row wins, and row 0 is used when none matches.
        for (int k = 0; k < 5; k++)
            if (p->Audio.Input == inputs[k].input && p->Audio.Channels == inputs[k].channels &&
                (p->Audio.Input == 0 || p->Audio.MonoMode == inputs[k].mono))
                current_input = k;
        static const char *const mute[] = {"0", "1", "2"};
        std::vector<std::string> lines = {ui_text(UI_TXT_SETUP_AUDIO_TITLE)};
        // The volume is kept as 0..119 and shown as 0..10: 119 shows 10 and 60 shows 5.
        lines.push_back(fmt_int("%s : %ld", ui_text(UI_TXT_AUDIO_VOLUME), p->Audio.VolumeLeft * 10L / 119));
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_AUDIO_AGC), on_off(p->Audio.AGCLeft)));
        // MuteAtStart values above 2 are shown as 2.
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_MUTE_RECORDING_AT_START),
                            mute[std::min<int>(p->Recording.MuteAtStart, 2)]));
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_AUDIO_INPUT), ui_text(inputs[current_input].text)));
        // The playback volume is kept as 0..100 and shown divided by 10.
        lines.push_back(fmt_int("%s : %ld", ui_text(UI_TXT_PLAYBACK_VOLUME), p->Audio.OutVolumeLeft / 10L));
        lines.push_back(fmt("%s : %s", ui_text(UI_TXT_AUDIO_PASSTHRU), on_off(p->DVR_AudioPassthru)));
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        // Recording and playback volume share one 0..10 chooser; entry c is level c - 1, and the
        // cursor starts at level 0.
        if (r == 1 || r == 5) {
            std::vector<std::string> levels = {
                ui_text(r == 1 ? UI_TXT_AUDIO_VOLUME_TITLE : UI_TXT_PLAYBACK_VOLUME), "0 (min)"};
            for (int n = 1; n <= 9; n++)
                levels.push_back(std::to_string(n));
            levels.push_back("10 (max)");
            int c = menu_choose(ui, levels, 1);
            if (c > 0 && r == 1) {
                // Level to 0..119, rounded up so that it shows back as the same level: level 5
                // gives (595 + 9) / 10 = 60, and 60 * 10 / 119 = 5. Level 10 gives 119. Both
                // channels get the same value.
                menu_set_int("Audio.VolumeLeft", (119L * (c - 1) + 9) / 10);
                menu_set_int("Audio.VolumeRight", (119L * (c - 1) + 9) / 10);
            } else if (c > 0) {
                // Level 5 gives (500 + 9) / 10 = 50, shown back as 5.
                menu_set_int("Audio.OutVolumeLeft", (100L * (c - 1) + 9) / 10);
                menu_set_int("Audio.OutVolumeRight", (100L * (c - 1) + 9) / 10);
            }
        } else if (r == 2) {
            // Both AGC channels follow the left one's inverted value.
            int agc = p->Audio.AGCLeft ? 0 : 1;
            menu_set_int("Audio.AGCLeft", agc);
            menu_set_int("Audio.AGCRight", agc);
        } else if (r == 3) {
            // Cycles 0, 1, 2, then back to 0.
            menu_set_int("Recording.MuteAtStart", (p->Recording.MuteAtStart + 1) % 3);
        } else if (r == 4) {
            std::vector<std::string> in = {ui_text(UI_TXT_SELECT_AUDIO_INPUT_TITLE)};
            for (const auto &i : inputs)
                in.push_back(ui_text(i.text));
            int c = menu_choose(ui, in, current_input + 1);
            if (c > 0) {
                // All three values come from the chosen row, so the match above finds it again on
                // the next pass.
                menu_set_int("Audio.Input", inputs[c - 1].input);
                menu_set_int("Audio.Channels", inputs[c - 1].channels);
                menu_set_int("Audio.MonoMode", inputs[c - 1].mono);
            }
        } else if (r == 6) {
            // After menu_set_int the block holds the new value, which the board's playback flag
            // then copies.
            menu_set_int("DVR_AudioPassthru", p->DVR_AudioPassthru ? 0 : 1);
            // The live sound is heard (or not) at once, not at the next
            // return to the live picture.
            board.playback.audioPassthru = p->DVR_AudioPassthru ? 1 : 0;
        }
    }
    apply_params();
}

// "%s: " with the drive's name, then its sizes or why there are none.
std::string storage_line(Ui *ui, int device)
{
    // Drive 0 is named USB when the external ports are disabled, otherwise internal; drive 1 is
    // the external drive.
    const char *name = device == 0 ? ui_text(ui->params->DVR_DisableExtPorts ? UI_TXT_USB : UI_TXT_INTERNAL)
                                   : ui_text(UI_TXT_EXTERNAL);
    std::string line = std::string(name) + ": ";
    // When no drive is present, one of two texts is shown, depending on filesys_has_problem.
    if (!filesys_present(device))
        return line + ui_text(filesys_has_problem(device) ? 326 : 135);
    uint64_t total = filesys_total_bytes(device), free_bytes = filesys_free_bytes(device);
    // Either size being unknown gives the not-ready text instead of numbers.
    if (total == FILESYS_UNKNOWN || free_bytes == FILESYS_UNKNOWN)
        return line + ui_text(UI_TXT_NOT_READY);
    char a[32], b[32];
    ui_size_text(total, a, sizeof a);
    ui_size_text(free_bytes, b, sizeof b);
    // Reads as "name: total, free" followed by the translated word for free.
    return line + a + ", " + b + " " + ui_text(UI_TXT_FREE);
}

void system_information(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        // Rebuilt on each pass, so the sizes change after a drive is formatted.
        char serial[64], version[96], boot[64];
        snprintf(serial, sizeof serial, "%s: %d", ui_text(UI_TXT_SERIAL_NUMBER), (int)board.serial_number);
        // The versions the web's System page shows, from the same place.
        char loader[16];
        // The firmware build gets "/Wifi" appended when that directory exists.
        snprintf(version, sizeof version, "%s: %d%s", ui_text(UI_TXT_FIRMWARE_VER), board_firmware_build(),
                 stat_is_dir("/Wifi") ? "/Wifi" : "");
        snprintf(boot, sizeof boot, "%s: %s", ui_text(UI_TXT_BOOTLOADER_VER),
                 board_bootloader_version(loader, sizeof loader));
        std::vector<std::string> lines = {ui_text(UI_TXT_SYSTEM_INFORMATION_TITLE), serial, version, boot,
                                          storage_line(ui, 0)};
        // what runs in step with the entries (lines after the title): 0 does nothing, 1 and 2
        // format drive 0 or 1, 3 resets parameters, 4 saves them and 5 loads them.
        std::vector<int> what = {0, 0, 0, 1};
        if (!p->DVR_DisableExtPorts) {
            lines.push_back(storage_line(ui, 1));
            what.push_back(2);
        }
        if (!p->DVR_HideParamsMenu) {
            lines.push_back("========================");
            what.push_back(0);
            lines.push_back(ui_text(UI_TXT_RESET_SYSTEM_PARAMETERS));
            what.push_back(3);
            // Save and load are offered only when at least one drive is present.
            if (filesys_present(0) || filesys_present(1)) {
                lines.push_back(ui_text(UI_TXT_SAVE_SYSTEM_PARAMETERS));
                what.push_back(4);
                lines.push_back(ui_text(UI_TXT_LOAD_SYSTEM_PARAMETERS));
                what.push_back(5);
            }
        }
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            return;
        cursor = r;
        // Entry r is what[r - 1], because the title line has no code.
        int w = what[(size_t)r - 1];
        if (w == 1 || w == 2) {
            int device = w - 1;
            // A drive that is neither present nor marked with a problem has nothing to format; the
            // page is simply shown again.
            if (!filesys_present(device) && !filesys_has_problem(device))
                continue;
            const char *name = ui_storage_name(device);
            std::string title = fmt(ui_text(UI_TXT_FORMAT_CONFIRM), name, "");
            std::string yes = fmt(ui_text(UI_TXT_YES_ERASE_EVERYTHING_ON), name, "");
            std::vector<std::string> confirm = {title, yes, ui_text(UI_TXT_NO)};
            // The cursor starts on "No"; only the first entry erases the drive.
            int c = menu_choose(ui, confirm, 2);
            if (c == 1) {
                // The wait line stays up for as long as filesys_format blocks, then it is cleared.
                ui_menu_line(ui, fmt(ui_text(UI_TXT_FORMATTING_PLEASE_WAIT), name, "").c_str());
                filesys_format(device);
                ui_menu_line(ui, nullptr);
            }
        } else if (w == 3) {
            reset_parameters(ui);
        } else if (w == 4 || w == 5) {
            save_load_parameters(ui, w == 4);
        }
    }
}


// ---- rotary encoders

std::string encoder_unit(const ParamEncoder &e)
{
    // Returns the label of the selected unit. strnlen bounds it by the field, so a label that
    // fills the field with no terminator still reads correctly.
    int select = e.ScaleSelect ? 1 : 0;
    return std::string(e.ScaleLabel[select], strnlen(e.ScaleLabel[select], sizeof e.ScaleLabel[select]));
}

// encoder_field(1, "ScaleSelect") gives "Encoder[1].ScaleSelect".
std::string encoder_field(int channel, const char *field)
{
    return "Encoder[" + std::to_string(channel) + "]." + field;
}

void set_float(const std::string &name, double value)
{
    char text[48];
    // "%.9g" keeps enough digits for a float to read back unchanged; a refused value is only
    // logged.
    snprintf(text, sizeof text, "%.9g", value);
    if (const char *err = param_set(name.c_str(), text, strlen(text)))
        log_printf("%s: %s=%s refused: %s\n", __func__, name.c_str(), text, err);
}

void encoder_units(Ui *ui, int channel)
{
    const ParamEncoder &e = ui->params->Encoder[channel];
    std::string a(e.ScaleLabel[0], strnlen(e.ScaleLabel[0], sizeof e.ScaleLabel[0]));
    std::string b(e.ScaleLabel[1], strnlen(e.ScaleLabel[1], sizeof e.ScaleLabel[1]));
    char conversion[128];
    // The conversion entry is shown for information; choosing it does nothing.
    snprintf(conversion, sizeof conversion, "(%s to %s is %f)", a.c_str(), b.c_str(), (double)e.ScaleConversionFactor);
    std::vector<std::string> lines = {ui_text(UI_TXT_SET_ENCODER_UNITS_TITLE), a, b, conversion};
    int r = menu_choose(ui, lines, e.ScaleSelect ? 2 : 1);
    // Only the two unit entries act; leaving and the conversion line return.
    if (r != 1 && r != 2)
        return;
    int k = r - 1;
    // The selection is stored, then the encoder gets that unit's stored factor, then the primary
    // overlay message gets the new label.
    menu_set_int(encoder_field(channel, "ScaleSelect").c_str(), k);
    if (encoder_set_scale(channel, e.ScaleFactor[k]) != 0)
        log_printf("%s: scale %f of channel %d not used\n", __func__, (double)e.ScaleFactor[k], channel);
    menu_set_text("Video[0].OSD.Message", ui_encoder_label(ui, channel).c_str());
}

void encoder_calibrate(Ui *ui, int channel)
{
    const ParamEncoder &e = ui->params->Encoder[channel];
    char title[96];
    // The title names the current unit, so the distances below are in that unit.
    snprintf(title, sizeof title, ui_text(UI_TXT_CALIBRATE_ENCODER_TITLE), encoder_unit(e).c_str());
    static const int distances[] = {10, 25, 50, 100, 150, 200, 500, 1000};
    std::vector<std::string> lines = {title};
    for (int d : distances)
        lines.push_back(std::to_string(d));
    int r = menu_choose(ui, lines, 1);
    if (r <= 0)
        return;
    // The count at this moment is taken as the distance chosen: 100 units over 4000 counts gives a
    // scale of 0.025 per count.
    int32_t count = encoder_get_count(channel);
    // A zero count would divide by zero, so nothing is stored.
    if (count == 0) {
        ui_message_box(ui, ui_text(UI_TXT_CALIBRATION_POINT_CANNOT_BE_ZERO));
        return;
    }
    double scale = (double)distances[r - 1] / count;
    // A factor of 0 or not finite would stop the distance for good.
    if (!std::isfinite(scale) || (float)scale == 0.0f || encoder_set_scale(channel, (float)scale) != 0) {
        ui_message_box(ui, ui_text(UI_TXT_CALIBRATION_POINT_CANNOT_BE_ZERO));
        return;
    }
    int select = e.ScaleSelect ? 1 : 0;
    // The new scale goes into the factor of the unit in use.
    set_float(encoder_field(channel, select ? "ScaleFactor[1]" : "ScaleFactor[0]"), scale);
    double factor = e.ScaleConversionFactor;
    // The other unit's factor is derived through the conversion factor: with unit 0 selected it is
    // scale * factor (0.025 * 3.28 = 0.082), with unit 1 it is scale / factor. It is skipped when
    // the factor or the result is zero or not finite.
    if (factor != 0 && std::isfinite(factor)) {
        double other = select == 0 ? scale * factor : scale / factor;
        if (std::isfinite(other) && (float)other != 0.0f)
            set_float(encoder_field(channel, select == 0 ? "ScaleFactor[1]" : "ScaleFactor[0]"), other);
    }
    // Commits the stored factors before reporting success.
    apply_params();
    ui_message_box(ui, ui_text(UI_TXT_ENCODER_CALIBRATED));
}

void encoder_offset(Ui *ui, int channel)
{
    // Entries 1..8 add these steps, in the unit's distance.
    static const double steps[] = {100, 10, 1, 0.1, -0.1, -1, -10, -100};
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        // A zero or non-finite scale is taken as 1, so the distance equals the count.
        double scale = encoder_get_scale(channel);
        if (scale == 0 || !std::isfinite(scale))
            scale = 1;
        double d = encoder_get_count(channel) * scale;
        char title[96];
        // The title shows the current distance, so each pass shows the effect of the last step.
        snprintf(title, sizeof title, ui_text(UI_TXT_SET_OFFSET_8_TITLE), d);
        std::vector<std::string> lines = {title, "+100", "+ 10", "+  1", "+  .1", "-  .1", "-  1", "- 10", "-100"};
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            return;
        cursor = r;
        d += steps[r - 1];
        // The new distance goes back to counts, truncated toward zero: scale 0.025 and distance
        // 12.5 + 1 = 13.5 give 540 counts.
        double counts = std::trunc(d / scale);
        // The clamp keeps the double inside int32_t range, because converting an out-of-range
        // double to an integer is undefined.
        counts = std::clamp(counts, (double)INT32_MIN, (double)INT32_MAX);
        encoder_set_count(channel, (int32_t)counts);
    }
}

void setup_encoder(Ui *ui, int channel)
{
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        char title[64];
        // The title shows the channel counted from 1.
        snprintf(title, sizeof title, ui_text(UI_TXT_SETUP_ENCODER_TITLE), channel + 1);
        std::vector<std::string> lines = {
            title, fmt("%s : %s", ui_text(UI_TXT_UNITS), encoder_unit(ui->params->Encoder[channel]).c_str()),
            ui_text(UI_TXT_SET_ZERO_POINT), ui_text(UI_TXT_SET_CALIBRATION_POINT),
            ui_text(UI_TXT_SET_OFFSET)};
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        if (r == 1) {
            encoder_units(ui, channel);
        } else if (r == 2) {
            // The zero point takes effect at once: the count becomes 0.
            encoder_set_count(channel, 0);
            ui_message_box(ui, ui_text(UI_TXT_ENCODER_ZERO_POINT_SET));
        } else if (r == 3) {
            encoder_calibrate(ui, channel);
        } else {
            encoder_offset(ui, channel);
        }
    }
    // Leaving the encoder page commits the unit and factor settings.
    apply_params();
}

void rotary_encoders(Ui *ui)
{
    std::vector<std::string> lines = {ui_text(UI_TXT_SELECT_ENCODER_TITLE), ui_text(UI_TXT_ENCODER_1),
                                      ui_text(UI_TXT_ENCODER_2)};
    int r = menu_choose(ui, lines, 1);
    // Entry 1 is channel 0 and entry 2 is channel 1.
    if (r > 0)
        setup_encoder(ui, r - 1);
}

// ---- serial port

const char *protocol_text(const ParamBlock *p)
{
    // "None" is a port that does not start at power-up and does not run: a
    // port started by Serial.State runs its protocol all the same.
    if (p->Serial.StartMode == 0 && !stream_get_state_by_id(SERIAL_STREAM))
        return ui_text(UI_TXT_NONE);
    // The stream id names the protocol; an id not listed reads as disabled.
    switch (p->Serial.StreamID) {
    case 6:
        return "OVREK";
    case 7:
        return "Kestavon";
    case 3:
        return ui_text(UI_TXT_TCP_SERVER);
    case 4:
        return ui_text(UI_TXT_TCP_CLIENT);
    case 5:
        return ui_text(UI_TXT_UDP_PEER);
    case 8:
        return "Console";
    }
    return ui_text(UI_TXT_DISABLED);
}

// The lines of the Serial Setup page: the port's settings and the serial
// thread's status lines, as they are now.
std::vector<std::string> serial_setup_lines(Ui *ui)
{
    ParamBlock *p = ui->params;
    char title[128], r_line[128], c_line[128], port[128];
    // The serial thread fills the title, the two count lines and the port line.
    serial_get_lines(title, sizeof title, r_line, sizeof r_line, c_line, sizeof c_line, port, sizeof port);
    // The status of a stopped port reads "Stopped", as Serial.Status does.
    if (!stream_get_state_by_id(SERIAL_STREAM))
        snprintf(title, sizeof title, "%s", ui_text(UI_TXT_STOPPED));
    // The entries are: 1 baud rate, 2 protocol, 3 the "===Status===" heading, 4..7 the status
    // strings and 8 "Reset Counts".
    return {ui_text(UI_TXT_SERIAL_SETUP_TITLE),
            fmt_int("%s: %ld", ui_text(UI_TXT_BAUDRATE), (long)p->Serial.BaudRate),
            fmt("%s: %s", ui_text(UI_TXT_PROTOCOL), protocol_text(p)),
            "===Status===",
            title,
            r_line,
            c_line,
            port,
            "Reset Counts"};
}

// Carries the lines on screen to the refresh callback, which rebuilds them to compare.
struct SerialPageView {
    Ui *ui;
    std::vector<std::string> shown;
};

// The page follows the port while it is open: a protocol that has just
// started, a client that connected, the bytes counted.
bool serial_lines_changed(void *arg)
{
    SerialPageView *v = static_cast<SerialPageView *>(arg);
    // True as soon as a rebuild differs in any line from what is shown.
    return serial_setup_lines(v->ui) != v->shown;
}

void serial_setup(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    static const long rates[] = {9600, 19200, 38400, 57600, 115200};
    // Protocol entries: start mode and stream id.
    static const int protocols[7][2] = {{0, 0}, {1, 6}, {1, 7}, {1, 3}, {1, 4}, {1, 5}, {1, 8}};
    while (get_quit_code() == QUIT_RUN) {
        SerialPageView view{ui, serial_setup_lines(ui)};
        // The refresh hook is set only around this menu_choose and removed right after, so no
        // other menu uses it.
        UiMenuRefresh refresh{serial_lines_changed, &view, 0};
        ui_set_menu_refresh(&refresh);
        int r = menu_choose(ui, view.shown, cursor);
        ui_set_menu_refresh(nullptr);
        // On a refresh the page is rebuilt, and the cursor stays where refresh.entry reports it.
        if (r == UI_MENU_REFRESH) {
            cursor = refresh.entry;
            continue;
        }
        if (r <= 0)
            return;
        cursor = r;
        if (r == 1) {
            std::vector<std::string> l = {ui_text(UI_TXT_BAUDRATE_TITLE)};
            // A rate that is not in the list puts the cursor on the last entry, 115200.
            int current = 5;
            for (int k = 0; k < 5; k++) {
                l.push_back(std::to_string(rates[k]));
                if (rates[k] == (long)p->Serial.BaudRate)
                    current = k + 1;
            }
            int c = menu_choose(ui, l, current);
            // Picking the rate already in use does nothing.
            if (c > 0 && rates[c - 1] != (long)p->Serial.BaudRate) {
                // The running port takes the rate through its control code;
                // the commit saves it.
                serial_set_title("baudrate changed");
                serial_change_baudrate(p, (uint32_t)rates[c - 1]);
                apply_params();
            }
        } else if (r == 2) {
            std::vector<std::string> l = {ui_text(UI_TXT_SERIAL_PROTOCOL_TITLE),
                                          "None",
                                          "OVREK",
                                          "Kestavon",
                                          "TCP Server",
                                          "TCP Client",
                                          "UDP Peer",
                                          "~Console"};
            // The cursor is on "None" unless the start mode is on and a row's id matches the
            // current stream id.
            int current = 1;
            for (int k = 1; k < 7; k++)
                if (p->Serial.StartMode && p->Serial.StreamID == protocols[k][1])
                    current = k + 1;
            int c = menu_choose(ui, l, current);
            if (c <= 0)
                continue;
            // Entry c uses row c - 1: entry 4 gives start mode 1 with stream id 3.
            int mode = protocols[c - 1][0], id = protocols[c - 1][1];
            // A new protocol reaches the running port through its control
            // code; a new start mode starts or stops the port ("None" is
            // start mode 0).
            if (mode && id != p->Serial.StreamID)
                serial_change_protocol(p, (uint8_t)id);
            bool start_changed = mode != p->Serial.StartMode;
            // The start mode is written straight into the block and then committed.
            p->Serial.StartMode = (uint8_t)mode;
            apply_params();
            // "None" stops a port that runs, also one started without the
            // start mode (Serial.State from the web).
            bool running = stream_get_state_by_id(SERIAL_STREAM) != 0;
            // A port is started or stopped when the start mode changed, and also stopped when
            // "None" is picked while it runs.
            if (start_changed || (mode == 0 && running))
                stream_set_state_by_id(SERIAL_STREAM, mode);
        }
    }
}

} // namespace

void show_setup_menu(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    // what runs in step with the entries, so optional lines can come and go without shifting the
    // cases of the switch.
    enum Entry { DATE, VIDEO, AUDIO, STORAGE, LANGUAGE, ENCODERS, INFO, FIRMWARE, CUSTOM, WIFI, WIFI_PING, SERIAL };
    while (get_quit_code() == QUIT_RUN) {
        struct timeval now;
        host_gettimeofday(&now);
        time_t t = now.tv_sec;
        struct tm tm;
        localtime_r(&t, &tm);
        char date[160];
        // The date line uses a 12-hour clock, with hour 0 shown as 12.
        snprintf(date, sizeof date, "%s  %04d-%02d-%02d %d:%02d%s", ui_text(UI_TXT_SET_DATE_TIME),
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12,
                 tm.tm_min, ui_text(tm.tm_hour >= 12 ? UI_TXT_PM : UI_TXT_AM));
        std::vector<std::string> lines = {ui_text(UI_TXT_SETUP_TITLE), date, ui_text(UI_TXT_VIDEO),
                                          ui_text(UI_TXT_AUDIO)};
        std::vector<Entry> what = {DATE, VIDEO, AUDIO};
        if (!p->DVR_DisableExtPorts) {
            // Text ids for Recording.StorageDevice 0..3; a value above 3 shows "err".
            static const int names[4] = {169, 123, 124, 170};
            int d = p->Recording.StorageDevice;
            lines.push_back(
                fmt("%s : %s", ui_text(UI_TXT_RECORD_STORAGE_DEVICE), d <= 3 ? ui_text(names[d]) : "err"));
            what.push_back(STORAGE);
        }
        struct stat st;
        // The language entry is shown only when the language directory exists.
        if (stat(host_path("/usr/html/lang").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            lines.push_back(ui_text(UI_TXT_SET_LANGUAGE));
            what.push_back(LANGUAGE);
        }
        if (pic_present()) {
            lines.push_back(ui_text(UI_TXT_ROTARY_ENCODERS));
            what.push_back(ENCODERS);
        }
        lines.push_back(ui_text(UI_TXT_SYSTEM_INFORMATION));
        what.push_back(INFO);
        char fw_path[256], zip_path[256];
        // The found path is kept in fw_path for the FIRMWARE case in this same pass; custom.zip
        // works the same way with zip_path.
        if (filesys_find_file("r8126.fw", fw_path, sizeof fw_path) >= 0) {
            lines.push_back(ui_text(UI_TXT_UPDATE_FIRMWARE));
            what.push_back(FIRMWARE);
        }
        if (filesys_find_file("custom.zip", zip_path, sizeof zip_path) >= 0) {
            lines.push_back(ui_text(UI_TXT_UPDATE_CUSTOM_ZIP));
            what.push_back(CUSTOM);
        }
        // The Wi-Fi tools are unpacked when the adapter's support is there.
        bool ap_running = false;
        // The line offers the opposite of the current state: "off" while the access point runs.
        if (stat_is_dir("/Wifi")) {
            ap_running = hostapd_running() != 0;
            lines.push_back(
                fmt("%s %s", ui_text(UI_TXT_TURN_WIFI), ui_text(ap_running ? UI_TXT_OFF : UI_TXT_ON)));
            what.push_back(WIFI);
            // The ping toggle is offered only while the access point runs.
            if (ap_running) {
                lines.push_back(fmt("%s %s", ui_text(UI_TXT_TURN_WIFI_PING),
                                    ui_text(p->WIFI.Ping ? UI_TXT_OFF : UI_TXT_ON)));
                what.push_back(WIFI_PING);
            }
        }
        lines.push_back(ui_text(UI_TXT_SERIAL_SETUP));
        what.push_back(SERIAL);
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        // Entry r maps to what[r - 1].
        switch (what[(size_t)r - 1]) {
        case DATE:
            set_date_time(ui);
            break;
        case VIDEO:
            setup_video(ui);
            break;
        case AUDIO:
            setup_audio(ui);
            break;
        case STORAGE: {
            std::vector<std::string> s = {ui_text(UI_TXT_SETUP_RECORDING_STORAGE_TITLE), ui_text(UI_TXT_BOTH),
                                          ui_text(UI_TXT_INTERNAL), ui_text(UI_TXT_EXTERNAL),
                                          ui_text(UI_TXT_PROMPT)};
            // The cursor is StorageDevice + 1, and entry c stores c - 1.
            int c = menu_choose(ui, s, p->Recording.StorageDevice + 1);
            if (c > 0) {
                menu_set_int("Recording.StorageDevice", c - 1);
                apply_params();
            }
            break;
        }
        case LANGUAGE:
            set_language(ui);
            break;
        case ENCODERS:
            rotary_encoders(ui);
            break;
        case INFO:
            system_information(ui);
            break;
        case SERIAL:
            serial_setup(ui);
            break;
        case WIFI:
            // ap_running is the state read when this pass built the menu.
            if (ap_running) {
                ui_menu_line(ui, ui_text(UI_TXT_STOPPING_WIFI));
                // Each daemon is killed by name before the deconfigure script runs.
                for (const char *name : {"hostapd", "udhcpd", "dnsd"})
                    host_run({"killall", name});
                host_run({"/usr/wifi_deconfig.sh"});
                ui_menu_line(ui, nullptr);
            } else {
                ui_menu_line(ui, ui_text(UI_TXT_STARTING_WIFI));
                int rc = host_run({"/Wifi/wifi_configure.sh"});
                ui_menu_line(ui, nullptr);
                // A nonzero exit status of the configure script is reported as a failed start.
                if (rc != 0)
                    ui_message_box(ui, ui_text(UI_TXT_FAILED_TO_START_WIFI));
            }
            break;
        case WIFI_PING:
            menu_set_int("WIFI.Ping", p->WIFI.Ping ? 0 : 1);
            // p->WIFI.Ping already holds the new value, so a ping that is now turned off is
            // stopped at once.
            if (!p->WIFI.Ping)
                host_run({"killall", "ping"});
            apply_params();
            break;
        case FIRMWARE: {
            ui_menu_line(ui, ui_text(UI_TXT_READING_FIRMWARE_FILE));
            int rc = firmware_upload_file(fw_path);
            ui_menu_line(ui, nullptr);
            // A status text from the firmware loader is shown in preference to the return code.
            const char *status = firmware_get_status();
            ui_message_box(ui, status    ? status
                               : rc == 0 ? ui_text(UI_TXT_RESTARTING)
                                         : ui_text(UI_TXT_UNABLE_TO_LOAD_FIRMWARE_FILE));
            break;
        }
        case CUSTOM: {
            // Results: 0 saved, 1 cleared, 2 over the size limit, any other value a failure.
            int c = customzip_load_file(zip_path);
            ui_message_box(ui, c == 0   ? ui_text(UI_TXT_CUSTOM_ZIP_SAVED)
                               : c == 1 ? ui_text(UI_TXT_CUSTOM_ZIP_CLEARED)
                               : c == 2 ? "Custom.zip limited to 128KB"
                                        : "Custom.zip failed, contact support");
            break;
        }
        }
    }
    // Leaving the setup menu commits the settings.
    apply_params();
}
