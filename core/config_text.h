// config.txt: the settings as text, one "name = value" line per setting.
//
// Export writes every stored row in table order; import reads any such file
// (menu save/load, web upload, a drive's config.txt or rescue_config.txt)
// and sets each line's setting.  The text is outside input: import is split
// into a pure line scanner over bounded bytes and the file wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Longest line taken; a longer one is skipped whole.
#define CONFIG_LINE_MAX 511
// Longest value taken (the longest stored value is 159 characters).
#define CONFIG_VALUE_MAX 255
#define CONFIG_NAME_MAX 40

struct ConfigLine {
    std::string_view name;   // at most CONFIG_NAME_MAX characters
    char separator;          // 0 when none was found
    std::string_view value;  // trailing blanks cut
    int fields;              // how many of name, separator, value were found
};

// Scans one line (without its line end) as " name = value".  Returns 0 when
// it names a setting to set (a name starting with a letter, then '='), -1
// otherwise; out is filled as far as the line went.
int config_text_scan_line(std::string_view line, ConfigLine *out);

// What an import did, for a caller that can show it (a page, a message).
// Blank and comment lines count nowhere.
struct ConfigImportReport {
    int applied;  // settings set
    int refused;  // lines whose value the setting refused
    int skipped;  // lines not run: unreadable, unknown names, rows a file may not set
    char text[512]; // "line 4: User[0].Password; line 9: Reboot", cut with "..."
};

// What a setter tells config_text_apply about one line: 0 set, CONFIG_SKIP
// not run (unknown name, a row a file may not set), another negative value
// refused (a ParamSetResult).
#define CONFIG_SKIP (-100)
typedef int (*config_setter_fn)(std::string_view name, std::string_view value, void *context);

// Calls set(name, value) for each line that names a setting, logging the
// lines it skips (blank, comment, no '=', binary bytes, over-long).  Fills
// report when it is not NULL.  Returns the number of settings passed to set.
int config_text_apply(std::span<const uint8_t> text, config_setter_fn set, void *context,
                      ConfigImportReport *report = nullptr);

// 1 when a file may set the row: stored settings only.  Action rows (user
// passwords and deletion, Reboot, Recording.State, Clock, SerialNumber, ...)
// act at once and are not part of an export, so a file never runs them.
int config_text_importable(int row);

// Board paths ("/config.txt", "/media/int/config.txt").  0, or -1 when the
// file cannot be opened (or, for the export, written whole: the file that
// was there stays).  The export writes each value on its own line: a control
// character in a stored text leaves as a blank.
int write_config_file(const char *path);
int load_config_file(const char *path);
// load_config_file that also fills report (which may be NULL).
int load_config_file_report(const char *path, ConfigImportReport *report);
