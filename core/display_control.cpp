// The display mode word of the display thread's environment and its
// setters: the Display.Passthru and Display.Colorbars settings, the
// Display.DisplayMode / Display.Standard apply step, and the return to the
// live picture after playback.

#include <cstdlib>

#include "core/board.h"
#include "core/log.h"
#include "core/display_control.h"
#include "core/params.h"

void set_display_standard(int standard)
{
    board.display.standard = standard;
    log_printf("set display std %d\n", standard);
}

static int set_mode(const char *text, int mode)
{
    ParamBlock *p = get_params();
    if (text && std::atoi(text)) {
        board.display.mode = mode;
        p->Display.DisplayMode = (uint8_t)mode;
    } else {
        // The display leaves an idle mode (0) for the live picture at once.
        // The setting names that picture: 0 is outside its range, and a
        // form showing it could never be saved back.
        if (board.display.mode == mode)
            board.display.mode = 0;
        if (p->Display.DisplayMode == mode)
            p->Display.DisplayMode = DISPLAY_MODE_LIVE;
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

void restore_live_display(void)
{
    board.display.mode = 1;
    board.playback.audioPassthru.store(get_params()->DVR_AudioPassthru ? 1 : 0);
}

void apply_display_settings(void)
{
    ParamBlock *p = get_params();
    board.display.mode = p->Display.DisplayMode;
    set_display_standard(p->Display.Standard);
}
