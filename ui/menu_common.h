// Small helpers shared by the setup, advanced and overlay menu pages.
#pragma once

#include <string>
#include <vector>

struct Ui;

// Sets a setting from a page; a refusal is logged with the setting's name.
void menu_set_int(const char *name, long value);
void menu_set_text(const char *name, const char *value);
// show_menu over a list whose line 0 is the title; the cursor is kept on a
// choosable line.
int menu_choose(Ui *ui, const std::vector<std::string> &lines, int cursor);
// "label : value", the shape of a line that shows a setting.
std::string menu_pair(const char *label, const char *value);
