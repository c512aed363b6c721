// Stand-in for the display output's status text (Display.Status).

#include "core/param_links.h"

const char *display_get_status(void) { return nullptr; }
