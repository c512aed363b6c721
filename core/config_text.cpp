// config.txt export and import.  See config_text.h.
//
// Import rules that keep a damaged or hostile file harmless: each line is
// scanned on its own with its own value (an empty value never inherits the
// previous line's), a line longer than CONFIG_LINE_MAX is dropped whole
// rather than split into pieces that would be read as further lines, a line
// with control bytes (NULs, binary junk) is logged and skipped, and a line
// naming an action row (a password, Reboot, Recording.State) is never run: a
// file found on a drive must not log anyone in or act on the appliance.
// Every line not taken is logged and counted for the caller.

#include "core/config_text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "core/users.h"
#include "platform/host.h"
#include "platform/host_file.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_control_bytes(std::string_view line)
{
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
            return true;
    return false;
}

// The log shows at most this much of a skipped line.
std::string printable(std::string_view s)
{
    std::string out;
    for (unsigned char c : s.substr(0, 60))
        out += c >= 0x20 && c != 0x7f ? (char)c : '?';
    return out;
}

int set_param(std::string_view name, std::string_view value, void *)
{
    std::string n(name);
    int row = param_find(n.c_str());
    if (row < 0)
        return CONFIG_SKIP;
    if (!config_text_importable(row))
        return CONFIG_SKIP;
    // A refused value leaves the setting as it was; the caller logs it.
    return param_set_code(n.c_str(), value.data(), value.size(), nullptr);
}

// Appends "line N: name" to the report's text, "..." once it is full.
void note_line(ConfigImportReport *report, int number, std::string_view name)
{
    if (!report)
        return;
    char *text = report->text;
    size_t used = strnlen(text, sizeof report->text);
    if (used >= 3 && !std::strcmp(text + used - 3, "..."))
        return;
    char item[80];
    int n = std::snprintf(item, sizeof item, "%sline %d: %s", used ? "; " : "", number,
                          printable(name).c_str());
    if (n < 0)
        return;
    if (used + (size_t)n + 4 > sizeof report->text) {
        std::snprintf(text + used, sizeof report->text - used, "%s", used ? "; ..." : "...");
        return;
    }
    std::memcpy(text + used, item, (size_t)n + 1);
}

} // namespace

int config_text_importable(int row)
{
    return param_name(row) && !param_is_action(row) ? 1 : 0;
}

int config_text_scan_line(std::string_view line, ConfigLine *out)
{
    *out = ConfigLine{};
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        i++;
    size_t start = i;
    while (i < line.size() && i - start < CONFIG_NAME_MAX && !is_blank(line[i]) && line[i] != '=')
        i++;
    if (i == start)
        return -1;
    out->name = line.substr(start, i - start);
    out->fields = 1;
    while (i < line.size() && is_blank(line[i]))
        i++;
    if (i >= line.size())
        return -1;
    out->separator = line[i++];
    out->fields = 2;
    while (i < line.size() && is_blank(line[i]))
        i++;
    std::string_view value = line.substr(i);
    while (!value.empty() && is_blank(value.back()))
        value.remove_suffix(1);
    if (value.size() > CONFIG_VALUE_MAX)
        value = value.substr(0, CONFIG_VALUE_MAX);
    out->value = value;
    if (!value.empty())
        out->fields = 3;
    return out->separator == '=' && is_letter(out->name[0]) ? 0 : -1;
}

int config_text_apply(std::span<const uint8_t> text, config_setter_fn set, void *context,
                      ConfigImportReport *report)
{
    if (report)
        *report = ConfigImportReport{};
    std::string_view all(reinterpret_cast<const char *>(text.data()), text.size());
    int count = 0;
    int number = 0;
    while (!all.empty()) {
        size_t end = all.find('\n');
        std::string_view line = all.substr(0, end);
        all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
        number++;
        if (line.size() > CONFIG_LINE_MAX) {
            log_printf("config line %d too long (%zu), skipped\n", number, line.size());
            if (report)
                report->skipped++;
            note_line(report, number, "(too long)");
            continue;
        }
        if (has_control_bytes(line)) {
            log_printf("config line %d unreadable, skipped: '%s'\n", number,
                       printable(line).c_str());
            if (report)
                report->skipped++;
            note_line(report, number, "(unreadable)");
            continue;
        }
        ConfigLine scanned;
        if (config_text_scan_line(line, &scanned) != 0) {
            log_printf("can't set '%s' to '%s' (rc=%d)\n", printable(scanned.name).c_str(),
                       printable(scanned.value).c_str(), scanned.fields);
            // A blank line or a comment is no loss; anything else is.
            bool content = scanned.fields > 0 && scanned.name[0] != '#';
            if (report && content) {
                report->skipped++;
                note_line(report, number, scanned.name);
            }
            continue;
        }
        int r = set(scanned.name, scanned.value, context);
        count++;
        if (r == 0) {
            if (report)
                report->applied++;
            continue;
        }
        if (r == CONFIG_SKIP) {
            log_printf("config line %d: %s not taken from a file, skipped\n", number,
                       printable(scanned.name).c_str());
            if (report)
                report->skipped++;
        } else {
            log_printf("config line %d: %s refused its value (%d)\n", number,
                       printable(scanned.name).c_str(), r);
            if (report)
                report->refused++;
        }
        note_line(report, number, scanned.name);
    }
    return count;
}

int load_config_file(const char *path) { return load_config_file_report(path, nullptr); }

int load_config_file_report(const char *path, ConfigImportReport *report)
{
    if (report)
        *report = ConfigImportReport{};
    if (!path)
        return -1;
    FILE *f = std::fopen(host_path(path).c_str(), "rb");
    if (!f)
        return -1;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    // A settings file is a few KiB; anything past 1 MiB is not one.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < (1u << 20))
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    ConfigImportReport local;
    ConfigImportReport *r = report ? report : &local;
    config_text_apply(bytes, set_param, nullptr, r);
    log_printf("%s: %d settings set, %d refused, %d lines skipped\n", path, r->applied,
               r->refused, r->skipped);
    // The users rule holds at once: a file that took the last administrator's
    // level away opens the appliance to guests, as the start-up check would.
    if (r->applied)
        check_user_permissions();
    return 0;
}

int write_config_file(const char *path)
{
    std::string text;
    char value[256];
    for (int row = 0; row < PARAM_COUNT; row++) {
        const char *name = param_name(row);
        if (param_is_action(row) || !std::strcmp(name, "NetworkMACAddr") ||
            !std::strcmp(name, "DeveloperMode"))
            continue;
        int n = param_format(row, value, sizeof value);
        if (n < 0)
            continue;
        // One line per setting whatever a formatter produced.
        for (int i = 0; i < n && value[i]; i++)
            if ((unsigned char)value[i] < 0x20 || value[i] == 0x7f)
                value[i] = ' ';
        text.append(name).append(" = ").append(value).append("\r\n");
    }
    // Replaced whole: a drive pulled or full half-way leaves the file that
    // was there, and the caller hears of it.
    int rc = host_file_replace(host_path(path), {host_bytes(text)});
    if (rc != 0) {
        log_printf("%s: %s\n", path, std::strerror(-rc));
        return -1;
    }
    return 0;
}
