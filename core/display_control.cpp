// Stand-in for the display mode setters of the process frame that the
// Display.* settings call.  Keeps the mode word of the display's environment.

#include <cstdlib>

#include "core/board.h"
#include "core/log.h"
#include "core/param_links.h"
#include "core/params.h"

void set_display_standard(int standard)
{
    board.display.standard = standard;
    log_printf("set display std %d\n", standard);
}

static int set_mode(const char *text, int mode)
{
    ParamBlock *p = get_params();
    if (std::atoi(text)) {
        board.display.mode = mode;
        p->Display.DisplayMode = (uint8_t)mode;
    } else {
        if (board.display.mode == mode)
            board.display.mode = 0;
        if (p->Display.DisplayMode == mode)
            p->Display.DisplayMode = 0;
    }
    return 0;
}

int setOutputPassthru(const char *text)
{
    int r = set_mode(text, 1);
    log_printf("%s: displayEnv.mode=%d\n", __func__, board.display.mode.load());
    return r;
}

int setOutputColorbars(const char *text)
{
    int r = set_mode(text, 2);
    log_printf("%s: displayEnv.mode=%d\n", __func__, board.display.mode.load());
    return r;
}

void apply_display_settings(void)
{
    ParamBlock *p = get_params();
    board.display.mode = p->Display.DisplayMode;
    set_display_standard(p->Display.Standard);
}
