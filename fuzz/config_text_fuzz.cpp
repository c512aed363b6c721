// Fuzzes config.txt import: the line splitter and scanner over arbitrary
// bytes, and the setters of every stored setting behind it.  The same input
// also goes straight to one row's parser (chosen by its first two bytes), so
// every converter sees hostile text even when no line names its row.  Action
// rows are left out, as the import leaves them out, so that a generated
// "Reboot = 1" does not end the run; their text handling is the same bounded
// code.  A stored text that would format with a line break, or a report text
// without its terminator, stops the run.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/config_text.h"
#include "core/params.h"

namespace {

ParamBlock scratch;

int set_stored_row(std::string_view name, std::string_view value, void *)
{
    std::string n(name);
    int row = param_find(n.c_str());
    if (row < 0 || !config_text_importable(row))
        return CONFIG_SKIP;
    int r = param_set_code(n.c_str(), value.data(), value.size(), nullptr);
    char out[256];
    int len = param_format(row, out, sizeof out);
    // What a file can store never breaks an exported line.
    for (int i = 0; i < len; i++)
        if (out[i] == '\n' || out[i] == '\r')
            __builtin_trap();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        param_use_block(&scratch);
        ready = true;
    }
    std::memcpy(&scratch, param_default_block(), sizeof scratch);
    ConfigImportReport report;
    config_text_apply({data, size}, set_stored_row, nullptr, &report);
    if (std::memchr(report.text, 0, sizeof report.text) == nullptr)
        __builtin_trap();
    if (size >= 2) {
        int row = (data[0] | data[1] << 8) % PARAM_COUNT;
        if (!param_is_action(row)) {
            const char *name = param_name(row);
            param_set(name, reinterpret_cast<const char *>(data + 2), size - 2);
            char out[256];
            int len = param_format(row, out, sizeof out);
            for (int i = 0; i < len; i++)
                if (out[i] == '\n' || out[i] == '\r')
                    __builtin_trap();
        }
    }
    // Whatever was set must survive the repair of a loaded block.
    param_validate_all();
    return 0;
}
