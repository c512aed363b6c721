// Fuzzes the overlay text file reader: any bytes give a bounded set of short
// lines and a style in range, and the file written back reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/menu_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OverlayFileText text;
    if (overlay_file_parse(std::span<const uint8_t>(data, size), 720, 480, &text) != 0) {
        if (size <= OVERLAY_FILE_MAX_BYTES)
            abort();
        return 0;
    }
    if (text.lines.size() > OVERLAY_FILE_MAX_LINES)
        abort();
    for (const auto &line : text.lines)
        if (line.size() > OVERLAY_LINE_CHARS)
            abort();
    if (text.has_style && (text.font < 1 || text.font > 2 || text.background < 0 || text.background > 5 ||
                           text.background == 2 || text.background == 3 || text.x < 0 || text.x > 720 ||
                           text.y < 0 || text.y > 480))
        abort();
    // Written back (lines without CR or LF of their own) it reads the same.
    bool plain = true;
    for (const auto &line : text.lines)
        for (char c : line)
            if (c == '\r' || c == '\n')
                plain = false;
    if (plain && text.has_style) {
        std::string again = overlay_file_format(text);
        OverlayFileText back;
        if (overlay_file_parse(std::span<const uint8_t>((const uint8_t *)again.data(), again.size()), 720, 480,
                               &back) != 0)
            abort();
        if (back.lines != text.lines || back.font != text.font || back.x != text.x || back.y != text.y)
            abort();
    }
    return 0;
}
