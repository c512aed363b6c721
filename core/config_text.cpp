// config.txt export and import.  See config_text.h.
//
// Import rules that keep a damaged or hostile file harmless: each line is
// scanned on its own with its own value (an empty value never inherits the
// previous line's), a line longer than CONFIG_LINE_MAX is dropped whole
// rather than split into pieces that would be read as further lines, and a
// line with control bytes (NULs, binary junk) is logged and skipped.

#include "core/config_text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "platform/host.h"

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

void set_param(std::string_view name, std::string_view value, void *)
{
    std::string n(name);
    // The result is not reported: a bad value leaves the setting as it was.
    param_set(n.c_str(), value.data(), value.size());
}

} // namespace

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

int config_text_apply(std::span<const uint8_t> text, config_setter_fn set, void *context)
{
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
            continue;
        }
        if (has_control_bytes(line)) {
            log_printf("config line %d unreadable, skipped: '%s'\n", number,
                       printable(line).c_str());
            continue;
        }
        ConfigLine scanned;
        if (config_text_scan_line(line, &scanned) != 0) {
            log_printf("can't set '%s' to '%s' (rc=%d)\n", printable(scanned.name).c_str(),
                       printable(scanned.value).c_str(), scanned.fields);
            continue;
        }
        set(scanned.name, scanned.value, context);
        count++;
    }
    return count;
}

int load_config_file(const char *path)
{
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
    config_text_apply(bytes, set_param, nullptr);
    return 0;
}

int write_config_file(const char *path)
{
    FILE *f = std::fopen(host_path(path).c_str(), "wb");
    if (!f) {
        perror("fopen");
        return -1;
    }
    char value[256];
    for (int row = 0; row < PARAM_COUNT; row++) {
        const char *name = param_name(row);
        if (param_is_action(row) || !std::strcmp(name, "NetworkMACAddr") ||
            !std::strcmp(name, "DeveloperMode"))
            continue;
        if (param_format(row, value, sizeof value) < 0)
            continue;
        if (std::fprintf(f, "%s = %s\r\n", name, value) < 0) {
            perror("fprintf");
            break;
        }
    }
    if (std::fclose(f) != 0)
        perror("fclose");
    return 0;
}
