// Fuzzes the language file reader: any bytes become a language table whose
// texts are all printable as the formats they stand for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ui_parse_language(reinterpret_cast<const char *>(data), size);
    for (int n = 0; n < UI_TEXT_COUNT; n++) {
        const char *t = ui_text(n);
        if (t == nullptr || strlen(t) > 79)
            abort();
    }
    // Texts used as formats print with the default's arguments.
    char out[256];
    snprintf(out, sizeof out, ui_text(228), "USB");
    snprintf(out, sizeof out, ui_text(343), 5);
    snprintf(out, sizeof out, ui_text(63), 1.5);
    snprintf(out, sizeof out, ui_text(71), "a", "b", 1.0);
    return 0;
}
