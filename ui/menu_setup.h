// What the setup pages share (menu_setup.cpp, menu_setup_advanced.cpp).
#pragma once

#include "ui/ui.h"

// Settings back to their defaults, keeping the keypad map and the back
// option; committed, then "System parameters reset to default" is shown.
void reset_parameters(Ui *ui);
// Writes (save 1) or reads (0) the settings as config.txt on a drive the
// user chooses, with the result as a message.
void save_load_parameters(Ui *ui, int save);
