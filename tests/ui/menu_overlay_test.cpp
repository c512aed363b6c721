// The secondary overlays: the text file reader on awkward files, where a
// slot's file is saved and found again on the drives, how a shown slot lands
// in the overlay layers, and the overlay editor and keys driven by keys as a
// user with a USB keyboard would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/board.h"
#include "core/param_internal.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "ui/menu_overlay.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "tests/ui/menu_test_util.h"
#include "video_overlay/overlay.h"

namespace {

namespace stdfs = std::filesystem;

OverlayFileText parse(const std::string &text)
{
    OverlayFileText out;
    EXPECT_EQ(overlay_file_parse(std::span<const uint8_t>((const uint8_t *)text.data(), text.size()), 720, 480, &out),
              0);
    return out;
}

TEST(OverlayFile, StyleLineValuesOutOfRangeAreReplaced)
{
    struct Case {
        const char *head;
        int font, background, x, y;
    } cases[] = {
        {"#ovl 2 4 100 200", 2, 4, 100, 200},
        {"#ovl 3 2 721 481", 1, 0, 0, 0},    // font, background and place out of range
        {"#ovl 1 3 -1 -9", 1, 0, 0, 0},
        {"#ovl 2 5 720 480", 2, 5, 720, 480},
        {"#ovl 2", 2, 0, 0, 0},              // missing values
        {"#ovlxyz", 1, 0, 0, 0},
        {"#ovl 99999999999999 1 5 5", 1, 1, 5, 5},
    };
    for (const auto &c : cases) {
        OverlayFileText t = parse(std::string(c.head) + "\r\nline\r\n");
        EXPECT_TRUE(t.has_style) << c.head;
        EXPECT_EQ(t.font, c.font) << c.head;
        EXPECT_EQ(t.background, c.background) << c.head;
        EXPECT_EQ(t.x, c.x) << c.head;
        EXPECT_EQ(t.y, c.y) << c.head;
        ASSERT_EQ(t.lines.size(), 1u) << c.head;
        EXPECT_EQ(t.lines[0], "line");
    }
    // Without the style line every line is text.
    OverlayFileText plain = parse("one\n#ovl 2 0 1 1\n");
    EXPECT_FALSE(plain.has_style);
    EXPECT_EQ(plain.lines, (std::vector<std::string>{"one", "#ovl 2 0 1 1"}));
}

TEST(OverlayFile, LinesAreCutSplitAndBounded)
{
    // A 40-character line keeps 32; a line longer than a 59-byte piece
    // continues as a further line; empty lines count; the CR LF of a long
    // line's piece is not a line of its own.
    std::string forty(40, 'a'), seventy = std::string(59, 'b') + std::string(11, 'c');
    OverlayFileText t = parse(forty + "\r\n\r\n" + seventy + "\r\n" + std::string(59, 'd') + "\r\nlast");
    ASSERT_EQ(t.lines.size(), 6u);
    EXPECT_EQ(t.lines[0], std::string(32, 'a'));
    EXPECT_EQ(t.lines[1], "");
    EXPECT_EQ(t.lines[2], std::string(32, 'b'));
    EXPECT_EQ(t.lines[3], std::string(11, 'c'));
    EXPECT_EQ(t.lines[4], std::string(32, 'd'));
    EXPECT_EQ(t.lines[5], "last");

    // A NUL ends the text of its line; lines beyond the bound are dropped.
    OverlayFileText nul = parse(std::string("ab\0cd\nef\n", 9));
    EXPECT_EQ(nul.lines, (std::vector<std::string>{"ab", "ef"}));
    std::string many;
    for (int i = 0; i < 500; i++)
        many += "l" + std::to_string(i) + "\n";
    EXPECT_EQ(parse(many).lines.size(), (size_t)OVERLAY_FILE_MAX_LINES);

    // A file larger than the bound is refused whole.
    std::string huge(OVERLAY_FILE_MAX_BYTES + 1, 'x');
    OverlayFileText out;
    EXPECT_EQ(overlay_file_parse(std::span<const uint8_t>((const uint8_t *)huge.data(), huge.size()), 720, 480, &out),
              -1);
    EXPECT_TRUE(out.lines.empty());
}

TEST(OverlayFile, FormatWritesTheStyleLineAndCrLf)
{
    OverlayFileText t;
    t.font = 1;
    t.background = 5;
    t.x = 30;
    t.y = 40;
    t.lines = {"A", "", "B C"};
    EXPECT_EQ(overlay_file_format(t), "#ovl 1 5 30 40\r\nA\r\n\r\nB C\r\n");
}

TEST(OverlayFile, CodeLookupTakesTheFirstMatchingCode)
{
    std::vector<std::string> table = {"A1 Alpha one", "a10   Alpha ten", "B2 Bravo", "C3", "A1 second"};
    EXPECT_EQ(overlay_code_lookup(table, "a1"), "Alpha one");
    EXPECT_EQ(overlay_code_lookup(table, "A10"), "Alpha ten");
    EXPECT_EQ(overlay_code_lookup(table, "C3"), "");  // no message: no space after the code
    EXPECT_EQ(overlay_code_lookup(table, "B"), "");   // a prefix of a code is not a code
    EXPECT_EQ(overlay_code_lookup(table, ""), "");
}

using menu_test::cond_locked;
using menu_test::slurp;
using menu_test::view_now;
using menu_test::wait_for;

std::string layer_text(int layer)
{
    OverlayLayer l = overlay_get_layer(0, layer);
    if (l.type != OVERLAY_LAYER_TEXT || !l.data)
        return std::string();
    const auto *rec = reinterpret_cast<const OverlayOsdRecord *>(l.data.get());
    return std::string(rec->Message, strnlen(rec->Message, sizeof rec->Message));
}

class OverlaySlots : public ::testing::Test {
protected:
    std::string root;
    Ui ui{};
    std::thread page;
    std::atomic<bool> done{false};

    void SetUp() override
    {
        char tmpl[] = "/tmp/r8126-ovlmenu-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
        filesys_reset();
        fileSysTick();
        quit_reset();
        param_use_block(&board.params);
        load_default_params();
        // A fresh board: nothing runs on older settings, so the defaults
        // leave no restart (a network restart thread) for the first apply.
        restart_mask_take();
        overlay_init(&board.params);
        ui_overlay_reset();
        ui_mailbox_reset();
        ui_reset_language();
        ui_set_touch_attached(0);
        ui_set_keyboard_attached(0);
        ASSERT_EQ(osd_init(5), 0);
        ui.params = &board.params;
        ui.width = 720;
        ui.height = 480;
        ui.menu_x = ui.menu_y = 100;
        ui.status_x = 60;
        ui.status_y = 420;
        ui.menu_level = 5;
        ui.message_time = 1;
        ASSERT_TRUE(filesys_present(0) && filesys_present(1));
    }
    void TearDown() override
    {
        if (page.joinable()) {
            set_quit_code(QUIT_EXIT);
            page.join();
        }
        param_apply_stop();
        osd_shutdown();
        overlay_init(nullptr);
        ui_overlay_reset();
        quit_reset();
        param_use_block(nullptr);
        filesys_reset();
        stdfs::remove_all(root);
    }
    std::string in(const char *name) { return root + "/dev/sda1/" + name; }
    std::string ex(const char *name) { return root + "/dev/sdb1/" + name; }

    void run(void (*fn)(Ui *))
    {
        done = false;
        page = std::thread([this, fn] {
            fn(&ui);
            done = true;
        });
    }
    void press(uint32_t key) { menu_test::press(key, &done); }
    void pick(const char *title, const char *line) { menu_test::pick(title, line); }
    // Types a line into the open text entry and confirms it; done tells
    // when the page took it.
    void type_line(const char *text, const std::function<bool()> &taken)
    {
        ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
        for (const char *c = text; *c; c++)
            ui_edit_insert(*c);
        press(DVR_BTN_MENU_OK);
        ASSERT_TRUE(wait_for(taken));
    }
    static std::function<bool()> line_is(int n, size_t k, const char *text)
    {
        return [=] {
            OverlayFileText t = ui_overlay_slot(n);
            return t.lines.size() > k && t.lines[k] == text;
        };
    }
    void leave()
    {
        for (int i = 0; i < 6 && !done; i++) {
            press(DVR_BTN_STOP_BACK);
            wait_for([this] { return done.load(); }, 1000);
        }
        ASSERT_TRUE(wait_for([this] { return done.load(); }));
        page.join();
    }
};

TEST_F(OverlaySlots, SaveGoesWhereTheFileIsAndReloadFindsIt)
{
    ui_overlay_set_lines(1, {"FIRST", "SECOND LINE"});
    // Only the internal drive holds the file: it is written there.
    std::ofstream(in("parameters.txt")) << "old\r\n";
    ASSERT_EQ(save_overlay(1), 0);
    EXPECT_EQ(slurp(in("parameters.txt")), "#ovl 2 0 150 100\r\nFIRST\r\nSECOND LINE\r\n");
    EXPECT_FALSE(stdfs::exists(ex("parameters.txt")));
    EXPECT_FALSE(stdfs::exists(in("parameters.txt.tmp")));
    // A new file goes to the external drive.
    ui_overlay_set_lines(3, {"EXTRA"});
    ASSERT_EQ(save_overlay(3), 0);
    EXPECT_EQ(slurp(ex("extra.txt")), "#ovl 2 0 150 100\r\nEXTRA\r\n");

    // A drive coming loads the slots whose text it holds; the style of the
    // file goes into the settings.
    std::ofstream(ex("addtl.txt")) << "#ovl 1 5 40 60\r\nADDTL\r\n";
    reload_overlays(1);
    OverlayFileText t = ui_overlay_slot(4);
    EXPECT_EQ(t.lines, (std::vector<std::string>{"ADDTL"}));
    EXPECT_EQ(t.font, 1);
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[3].background, 5);
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[3].x, 40);
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[3].y, 60);
    // A file without the style line keeps the slot's style.
    std::ofstream(ex("coded.txt")) << "A1 Alpha\nB2 Bravo\n";
    reload_overlays(1);
    EXPECT_EQ(ui_overlay_slot(2).lines.size(), 2u);
    EXPECT_EQ(ui_overlay_slot(2).font, 2);
    EXPECT_EQ(ui_overlay_slot(2).x, 150);
}

TEST_F(OverlaySlots, ShownSlotIsPaddedIntoFourteenLayers)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= 15; i++)
        lines.push_back(i == 2 ? std::string(40, 'w') : "L" + std::to_string(i));
    ui_overlay_set_lines(3, lines);
    show_overlay(3);
    EXPECT_EQ(layer_text(0), "L1" + std::string(30, ' '));
    EXPECT_EQ(layer_text(1), std::string(32, 'w'));
    EXPECT_EQ(layer_text(13).substr(0, 3), "L14");
    EXPECT_EQ(layer_text(14), "");  // the fifteenth line is kept but not shown
    OverlayLayer second = overlay_get_layer(0, 1);
    EXPECT_EQ(second.x, 150);
    EXPECT_EQ(second.y, 100 + 16);
    show_overlay(0);
    for (int k = 0; k < OVERLAY_SHOWN_LINES; k++)
        EXPECT_EQ(layer_text(k), "") << k;
}

TEST_F(OverlaySlots, TitleKeyEditsShowsAndHidesTheTitle)
{
    ui_set_keyboard_attached(1);
    run([](Ui *u) { toggle_secondary_overlay(u, 1); });
    type_line("HELLO", line_is(1, 0, "HELLO"));
    type_line("WORLD", line_is(1, 1, "WORLD"));
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    press(DVR_BTN_STOP_BACK);
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    EXPECT_EQ(ui_shown_secondary_overlay(), 1);
    EXPECT_EQ(layer_text(0), "HELLO");
    EXPECT_EQ(layer_text(1), "WORLD");
    int x, y;
    ASSERT_EQ(ui_active_secondary_overlay(&x, &y), 1);
    ui_move_secondary_overlay(200, 300);
    EXPECT_EQ(overlay_get_layer(0, 0).x, 200);
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[0].y, 300);

    // The key again hides it.
    run([](Ui *u) { toggle_secondary_overlay(u, 1); });
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    EXPECT_EQ(ui_shown_secondary_overlay(), 0);
    EXPECT_EQ(layer_text(0), "");
}

TEST_F(OverlaySlots, LineEditorMovesBetweenLinesByKeyAndTouchAndEmptiesTheText)
{
    ui_set_keyboard_attached(1);
    run([](Ui *u) { toggle_secondary_overlay(u, 1); });
    type_line("ONE", line_is(1, 0, "ONE"));
    type_line("TWO", line_is(1, 1, "TWO"));
    // Up: the third line (empty) is left, the second edited at the same
    // column (0, where the empty line had it).
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    press(DVR_BTN_UP);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "TWO") == 0; }));
    ui_edit_insert('X');
    press(DVR_BTN_DOWN);
    ASSERT_TRUE(wait_for(line_is(1, 1, "XTWO")));
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0 && view_now().message[0] == '\0'; }));
    // A click on the first line's second cell puts the cursor there.
    ui_post_click(100 + 16 + 4, 100 + 4);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "ONE") == 0; }));
    ui_edit_insert('Z');
    press(DVR_BTN_MENU_OK);
    ASSERT_TRUE(wait_for(line_is(1, 0, "OZNE")));
    // Ctrl+Delete empties the text; the editor goes on at the first line.
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "XTWO") == 0; }));
    press(DVR_KEY_EDIT_EXIT);
    ASSERT_TRUE(wait_for([] { return ui_overlay_slot(1).lines.empty(); }));
    type_line("NEW", line_is(1, 0, "NEW"));
    press(DVR_BTN_STOP_BACK);
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    EXPECT_EQ(ui_overlay_slot(1).lines, std::vector<std::string>{"NEW"});
}

TEST_F(OverlaySlots, CodedKeyTakesTheMessageOfTheCode)
{
    ui_overlay_set_lines(2, {"A1 Alpha one", "B2 Bravo two"});
    run([](Ui *u) { toggle_secondary_overlay(u, 2); });
    type_line("b2", [this] { return done.load(); });
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    EXPECT_EQ(ui_shown_secondary_overlay(), 2);
    EXPECT_EQ(layer_text(0), "Bravo two");

    // An unknown code offers the table.
    run([](Ui *u) { toggle_secondary_overlay(u, 2); }); // hides
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    run([](Ui *u) { toggle_secondary_overlay(u, 2); });
    type_line("zz", [] { return strncmp(view_now().title, "== Select Code", 14) == 0; });
    pick("== Select Code Message ==", "A1 Alpha one");
    ASSERT_TRUE(wait_for([this] { return done.load(); }));
    page.join();
    EXPECT_EQ(layer_text(0), "Alpha one");
}

TEST_F(OverlaySlots, EditorSavesLoadsAndStylesFromTheMenu)
{
    ui_set_keyboard_attached(1);
    run(show_overlays_menu);
    pick("== Overlays ==", "Setup Extra Overlay");
    pick("== Extra Overlay ==", "Edit Text");
    type_line("EDITED", line_is(3, 0, "EDITED"));
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    press(DVR_BTN_STOP_BACK);
    pick("== Extra Overlay ==", "Text Size");
    pick("== Extra Overlay ==", "Background");
    pick("== Overlay Background ==", "White");
    pick("== Extra Overlay ==", "Move Right");
    pick("== Extra Overlay ==", "Save");
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Saved extra.txt.") != nullptr; }));
    EXPECT_EQ(slurp(ex("extra.txt")), "#ovl 1 5 160 100\r\nEDITED\r\n");
    // The file changed on the drive loads over the slot.
    std::ofstream(ex("extra.txt")) << "#ovl 2 0 10 20\r\nFROM FILE\r\n";
    pick("== Extra Overlay ==", "Load");
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Loaded extra.txt.") != nullptr; }));
    EXPECT_EQ(ui_overlay_slot(3).lines, (std::vector<std::string>{"FROM FILE"}));
    leave();
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[2].x, 10);
    EXPECT_EQ(board.params.DVR_SecondaryOverlay[2].font, 2);
}

TEST_F(OverlaySlots, WithoutKeyboardEditingAsksForOne)
{
    run(show_overlays_menu);
    pick("== Overlays ==", "Setup Title Overlay");
    pick("== Title Overlay ==", "Edit Text");
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Connect keyboard") != nullptr; }));
    leave();
}

TEST_F(OverlaySlots, PrimaryOverlayTextsFormatsAndPlace)
{
    ui_set_keyboard_attached(1);
    board.params.Video[0].OSD.Enabled = 1;
    board.params.Video[0].OSD.X = 3;
    run(show_overlays_menu);
    // Off, then on again: too close to the edge, it moves to (100, 400).
    pick("== Overlays ==", "Primary Overlay :");
    ASSERT_TRUE(wait_for([] { return board.params.Video[0].OSD.Enabled == 0; }));
    pick("== Overlays ==", "Primary Overlay :");
    ASSERT_TRUE(wait_for([] { return board.params.Video[0].OSD.Enabled == 1; }));
    EXPECT_EQ(board.params.Video[0].OSD.X, 100u);
    EXPECT_EQ(board.params.Video[0].OSD.Y, 400u);

    pick("== Overlays ==", "Setup Primary Overlay");
    pick("== Setup Primary Overlay ==", "Custom Text");
    pick("== Custom Text", "Custom text 2");
    type_line("cam two", [] { return strcmp(board.params.DVR.OverlayText[1], "cam two") == 0; });
    press(DVR_BTN_STOP_BACK);
    pick("== Setup Primary Overlay ==", "Text");
    pick("== Select Overlay Text ==", "cam two");
    ASSERT_TRUE(wait_for([] { return strcmp(board.params.Video[0].OSD.Message, "cam two") == 0; }));
    pick("== Setup Primary Overlay ==", "Date Format");
    pick("== Select Date Format ==", "YYYYMMDD");
    ASSERT_TRUE(wait_for([] { return board.params.Video[0].OSD.DateFormat == 12; }));
    pick("== Setup Primary Overlay ==", "Text Size");
    ASSERT_TRUE(wait_for([] {
        return board.params.DVR_PrimaryOverlayFontSize == 2 && board.params.Video[0].OSD.Enabled == 2;
    }));
    pick("== Setup Primary Overlay ==", "Reposition top left");
    ASSERT_TRUE(wait_for([] { return board.params.Video[0].OSD.X == 10u && board.params.Video[0].OSD.Y == 10u; }));
    leave();
}

} // namespace
