// Overlay text files: parsing and formatting, pure functions of the bytes
// (a file on a drive is outside input and is fuzzed).

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ui/menu_overlay.h"

namespace {

// The next piece of a line as a 60-byte line reader returns it: up to 59
// bytes, or up to and with the next LF.
size_t next_piece(std::span<const uint8_t> data, size_t at)
{
    size_t end = at;
    while (end < data.size() && end - at < 59) {
        if (data[end++] == '\n')
            break;
    }
    return end - at;
}

// Reads up to four decimal numbers; the count read.
int read_numbers(const char *text, int values[4])
{
    int n = 0;
    const char *p = text;
    while (n < 4) {
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p)
            break;
        values[n++] = v < -100000 ? -100000 : v > 100000 ? 100000 : (int)v;
        p = end;
    }
    return n;
}

} // namespace

int overlay_file_parse(std::span<const uint8_t> data, int width, int height, OverlayFileText *out)
{
    *out = OverlayFileText{};
    if (data.size() > OVERLAY_FILE_MAX_BYTES)
        return -1;
    size_t at = 0;
    bool first = true;
    bool continued = false; // the previous piece did not end its line
    while (at < data.size()) {
        size_t n = next_piece(data, at);
        std::span<const uint8_t> piece = data.subspan(at, n);
        at += n;
        bool ends_line = piece.back() == '\n';
        // A line reader stops a string at a NUL byte.
        size_t len = 0;
        while (len < piece.size() && piece[len] != 0)
            len++;
        std::string text(reinterpret_cast<const char *>(piece.data()), len);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        // Only the end of a long line: not a line of its own.
        bool tail_only = continued && text.empty() && ends_line;
        continued = !ends_line;
        if (tail_only)
            continue;
        if (first && text.compare(0, 4, "#ovl") == 0) {
            first = false;
            int v[4] = {0, 0, 0, 0};
            int got = read_numbers(text.c_str() + 4, v);
            out->has_style = 1;
            out->font = got > 0 && (v[0] == 1 || v[0] == 2) ? v[0] : 1;
            out->background = got > 1 && v[1] >= 0 && v[1] <= 5 && v[1] != 2 && v[1] != 3 ? v[1] : 0;
            out->x = got > 2 && v[2] >= 0 && v[2] <= width ? v[2] : 0;
            out->y = got > 3 && v[3] >= 0 && v[3] <= height ? v[3] : 0;
            continue;
        }
        first = false;
        if (out->lines.size() >= OVERLAY_FILE_MAX_LINES)
            continue;
        if (text.size() > OVERLAY_LINE_CHARS)
            text.resize(OVERLAY_LINE_CHARS);
        out->lines.push_back(std::move(text));
    }
    return 0;
}

std::string overlay_file_format(const OverlayFileText &text)
{
    char head[96];
    snprintf(head, sizeof head, "#ovl %d %d %d %d\r\n", text.font, text.background, text.x, text.y);
    std::string out = head;
    for (const auto &line : text.lines)
        out += line + "\r\n";
    return out;
}

std::string overlay_code_lookup(const std::vector<std::string> &table, const char *code)
{
    size_t n = strlen(code);
    if (n == 0)
        return std::string();
    for (const auto &line : table) {
        if (line.size() > n && line[n] == ' ' && strncasecmp(line.c_str(), code, n) == 0) {
            size_t at = n;
            while (at < line.size() && line[at] == ' ')
                at++;
            return line.substr(at);
        }
    }
    return std::string();
}
