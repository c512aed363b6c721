// The display mode setters: pass-through and colour bars each own one mode
// value and give it up only when it is theirs.

#include <gtest/gtest.h>

#include "core/board.h"
#include "core/display_control.h"
#include "core/params.h"

TEST(DisplayControl, SettersOwnTheirMode)
{
    board_reset();
    param_use_block(&board.params);
    struct Step {
        int (*set)(const char *);
        const char *text;
        int mode, setting;
    };
    const Step steps[] = {
        {setOutputPassthru, "1", 1, 1},
        {setOutputColorbars, "0", 1, 1}, // not its mode: left alone
        {setOutputColorbars, "1", 2, 2},
        {setOutputPassthru, "0", 2, 2},  // colour bars stay
        // Given up: the display idles (and goes live by itself); the
        // setting never leaves its own range (1-6) for it.
        {setOutputColorbars, "0", 0, 1},
        {setOutputPassthru, "", 0, 1},   // empty text is zero
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.set(s.text), 0);
        EXPECT_EQ(board.display.mode.load(), s.mode) << s.text;
        EXPECT_EQ(board.params.Display.DisplayMode, s.setting) << s.text;
    }
    board.params.Display.DisplayMode = 2;
    board.params.Display.Standard = 3;
    apply_display_settings();
    EXPECT_EQ(board.display.mode.load(), 2);
    EXPECT_EQ(board.display.standard.load(), 3);
    board.params.DVR_AudioPassthru = 1;
    restore_live_display();
    EXPECT_EQ(board.display.mode.load(), 1);
    EXPECT_EQ(board.playback.audioPassthru.load(), 1);
}
