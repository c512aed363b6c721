// Small helpers shared by the menu pages (see ui/menu_common.h).

#include "ui/menu_common.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/params.h"
#include "ui/ui.h"

void menu_set_int(const char *name, long value)
{
    // Goes through param_set as decimal text, the same path menu_set_text takes; a refusal is only
    // logged, and the page shows nothing.
    std::string text = std::to_string(value);
    if (const char *err = param_set(name, text.c_str(), text.size()))
        log_printf("%s: %s=%ld refused: %s\n", __func__, name, value, err);
}

void menu_set_text(const char *name, const char *value)
{
    if (const char *err = param_set(name, value, strlen(value)))
        log_printf("%s: %s=%s refused: %s\n", __func__, name, value, err);
}

int menu_choose(Ui *ui, const std::vector<std::string> &lines, int cursor)
{
    std::vector<const char *> items;
    for (const auto &l : lines)
        items.push_back(l.c_str());
    return show_menu(ui, (int)items.size(), items.data(), std::clamp(cursor, 1, (int)items.size() - 1));
}

std::string menu_pair(const char *label, const char *value) { return std::string(label) + " : " + value; }
