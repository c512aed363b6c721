// The menu engine driven by keys: a page runs on its own thread as on the
// overlay thread, the test posts keys and reads what the engine shows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <linux/input.h>

#include "core/board.h"
#include "core/params.h"
#include "core/quit.h"
#include "recording/filesys.h"
#include "recording/storage_events.h"
#include "remote/dvr_packet.h"
#include "remote/dvr_server.h"
#include "tests/support/temp_root.h"
#include "tests/ui/menu_test_util.h"
#include "ui/keyboard.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "ui/ui_state.h"

namespace {

using menu_test::view_now;
using menu_test::wait_for;

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quit_reset();
        param_use_block(&board.params);
        load_default_params();
        ui_mailbox_reset();
        ui_recording_reset();
        ui_reset_language();
        ui_set_touch_attached(0);
        ui_set_keyboard_attached(0);
        ASSERT_EQ(osd_init(5), 0);
        ui = Ui{};
        ui.params = &board.params;
        ui.width = 720;
        ui.height = 480;
        ui.menu_x = ui.menu_y = 100;
        ui.status_x = 60;
        ui.status_y = 420;
        ui.menu_level = 5;
        ui.message_time = 3;
    }
    void TearDown() override
    {
        if (page.joinable()) {
            set_quit_code(QUIT_EXIT);
            page.join();
        }
        osd_shutdown();
        quit_reset();
        param_use_block(nullptr);
    }
    // Runs a page on its own thread; result() waits for it.
    void run(std::function<int()> fn)
    {
        done = false;
        page = std::thread([this, fn] {
            result_value = fn();
            done = true;
        });
    }
    int result()
    {
        EXPECT_TRUE(wait_for([this] { return done.load(); }));
        page.join();
        return result_value;
    }
    // One key at a time, each handled before the next.
    void press(uint32_t key) { menu_test::press(key, &done); }
    bool menu_open_with(const char *title)
    {
        return wait_for([title] {
            UiMenuView v = view_now();
            return v.open && strcmp(v.title, title) == 0;
        });
    }

    TempRoot root{"ui"};
    Ui ui{};
    std::thread page;
    std::atomic<bool> done{false};
    int result_value = -1;
};

TEST(KeyWords, CommandsAndButtonsAreTellApart)
{
    struct {
        uint32_t key, command, buttons;
    } cases[] = {
        {DVR_BTN_MENU_OK, 0, DVR_BTN_MENU_OK},
        {DVR_BTN_ESC, 0, DVR_BTN_ESC},
        {DVR_KEY_RECORD, DVR_KEY_RECORD, 0},
        {DVR_KEY_EDIT_EXIT, DVR_KEY_EDIT_EXIT, 0},
        // A command with button bits is neither.
        {DVR_KEY_RECORD | DVR_BTN_MENU_OK, 0, 0},
        {0, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ui_key_command(c.key), c.command) << std::hex << c.key;
        EXPECT_EQ(ui_key_buttons(c.key), c.buttons) << std::hex << c.key;
    }
    uint32_t key = 0;
    EXPECT_EQ(ui_key_from_name("MENU_OK", &key), 0);
    EXPECT_EQ(key, DVR_BTN_MENU_OK);
    EXPECT_EQ(ui_key_from_name("dvr_key_record", &key), 0);
    EXPECT_EQ(key, DVR_KEY_RECORD);
    EXPECT_EQ(ui_key_from_name("0x1002", &key), 0);
    EXPECT_EQ(key, DVR_BTN_ESC);
    EXPECT_EQ(ui_key_from_name("NOPE", &key), -1);
    EXPECT_EQ(ui_key_from_name("-1", &key), -1);
    EXPECT_EQ(ui_key_from_name("0x100000000", &key), -1);
}

TEST_F(MenuTest, KeysPostedBackToBackKeepOnlyTheLast)
{
    post_key_event(DVR_BTN_UP);
    post_key_event(DVR_BTN_DOWN);
    EXPECT_EQ(ui_wait_event(&ui, 1), DVR_BTN_DOWN);
    EXPECT_EQ(ui_wait_event_ms(&ui, 50), 0u);
}

TEST_F(MenuTest, WaitEndsAtQuit)
{
    set_quit_code(QUIT_EXIT);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ui_wait_event(&ui, 30), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(MenuTest, CursorWrapsAndChoosesTheEntry)
{
    const char *items[] = {"== Title ==", "One", "Two", "Three"};
    run([&] { return show_menu(&ui, 4, items, 1); });
    ASSERT_TRUE(menu_open_with("== Title =="));
    EXPECT_EQ(view_now().lines, 4);
    EXPECT_EQ(view_now().cursor, 1);
    press(DVR_BTN_UP); // wraps to the last line
    ASSERT_TRUE(wait_for([] { return view_now().cursor == 3; }));
    press(DVR_BTN_DOWN); // and back to the first
    ASSERT_TRUE(wait_for([] { return view_now().cursor == 1; }));
    press(DVR_BTN_DOWN);
    press(DVR_BTN_MENU_OK);
    EXPECT_EQ(result(), 2);
    EXPECT_FALSE(view_now().open);
}

TEST_F(MenuTest, BackLineOnTopStandsForBack)
{
    board.params.Keys.MenuBackOption = 2;
    const char *items[] = {"== T ==", "A", "B"};
    run([&] { return show_menu(&ui, 3, items, 1); });
    ASSERT_TRUE(menu_open_with("== T =="));
    UiMenuView v = view_now();
    EXPECT_STREQ(v.line[1], "Back");
    EXPECT_STREQ(v.line[2], "A");
    EXPECT_EQ(v.cursor, 2); // the cursor stays on the first real entry
    press(DVR_BTN_UP);
    press(DVR_BTN_FF_OK);
    EXPECT_EQ(result(), 0);
}

TEST_F(MenuTest, HiddenEntriesAppearAfterTheDiagnosticsKey)
{
    const char *items[] = {"== H ==", "Shown", "~Hidden"};
    run([&] { return show_menu(&ui, 3, items, 1); });
    ASSERT_TRUE(menu_open_with("== H =="));
    EXPECT_EQ(view_now().lines, 2);
    press(DVR_KEY_DIAG_MENU);
    ASSERT_TRUE(wait_for([] { return view_now().lines == 3; }));
    EXPECT_STREQ(view_now().line[2], "Hidden");
    press(DVR_BTN_DOWN);
    press(DVR_BTN_MENU_OK);
    EXPECT_EQ(result(), 2);
}

TEST_F(MenuTest, MenuWithoutVisibleEntriesSaysSo)
{
    const char *items[] = {"== Empty ==", "~a", "~b"};
    run([&] { return show_menu(&ui, 3, items, 1); });
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Menu has no options") != nullptr; }));
    // A key closes the box and stays for the page that called the menu.
    post_key_event(DVR_BTN_STOP_BACK);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(ui_peek_key(), DVR_BTN_STOP_BACK);
}

TEST_F(MenuTest, TallMenuIsCutToTheScreen)
{
    std::vector<std::string> names = {"== Many =="};
    for (int n = 0; n < 40; n++)
        names.push_back("Entry " + std::to_string(n));
    std::vector<const char *> items;
    for (auto &s : names)
        items.push_back(s.c_str());
    run([&] { return show_menu(&ui, (int)items.size(), items.data(), 1); });
    ASSERT_TRUE(menu_open_with("== Many =="));
    int lines = view_now().lines;
    EXPECT_LE(lines, 32);
    EXPECT_LE(95 + 18 * lines + 8, 480);
    press(DVR_BTN_UP); // wraps to the last line shown, a real entry
    press(DVR_BTN_MENU_OK);
    EXPECT_EQ(result(), lines - 1);
}

TEST_F(MenuTest, ReturnKeyMaskEndsTheMenuAsAChoice)
{
    const char *items[] = {"== R ==", "A", "B"};
    ui_set_return_keys(DVR_BTN_PLAY_PAUSE | DVR_BTN_PAGE_DOWN);
    run([&] { return show_menu(&ui, 3, items, 2); });
    ASSERT_TRUE(menu_open_with("== R =="));
    press(DVR_BTN_PAGE_DOWN);
    EXPECT_EQ(result(), 2);
    EXPECT_EQ(ui_get_return_keys(), DVR_BTN_PAGE_DOWN);
    ui_set_return_keys(0);
}

TEST_F(MenuTest, KeyDuringMessageBoxIsKeptForTheNextReaderButOkOnlyAcknowledges)
{
    // Over a page, Menu/Ok and FF/Ok close the box and nothing more: kept,
    // they would choose the menu line under the box a second time.  Over
    // the idle screen (a STOP after a recording) every key goes on: Menu/Ok
    // then opens the menu.
    struct Case {
        int idle;
        uint32_t key, kept;
    } cases[] = {
        {0, DVR_BTN_SNAPSHOT, DVR_BTN_SNAPSHOT},
        {0, DVR_BTN_DOWN, DVR_BTN_DOWN},
        {0, DVR_BTN_STOP_BACK, DVR_BTN_STOP_BACK},
        {0, DVR_BTN_MENU_OK, 0},
        {0, DVR_BTN_FF_OK | DVR_BTN_DOWN_MUTE_FF, 0},
        {1, DVR_BTN_MENU_OK, DVR_BTN_MENU_OK},
        {1, DVR_BTN_FF_OK, DVR_BTN_FF_OK},
        {1, DVR_BTN_SNAPSHOT, DVR_BTN_SNAPSHOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        SCOPED_TRACE(c.idle);
        ui.idle = c.idle;
        ui_drop_key();
        run([&] {
            ui_message_box(&ui, "Hello\nWorld");
            return 0;
        });
        ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Hello\nWorld") != nullptr; }));
        post_key_event(c.key);
        EXPECT_EQ(result(), 0);
        EXPECT_EQ(ui_peek_key(), c.kept);
    }
    ui.idle = 0;
    ui_drop_key();
}

TEST_F(MenuTest, OkOnTheMessageOfAChoiceDoesNotChooseItAgain)
{
    // A page that shows a message after each choice, as Save does.
    std::atomic<int> chosen{0};
    run([&] {
        const char *items[3] = {"== Page ==", "Save", "Other"};
        while (show_menu(&ui, 3, items, 1) == 1) {
            chosen++;
            ui_message_box(&ui, "Saved");
        }
        return 0;
    });
    ASSERT_TRUE(menu_open_with("== Page =="));
    press(DVR_BTN_MENU_OK);
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "Saved") != nullptr; }));
    press(DVR_BTN_MENU_OK); // acknowledges the message
    ASSERT_TRUE(menu_open_with("== Page =="));
    EXPECT_EQ(chosen.load(), 1);
    press(DVR_BTN_STOP_BACK);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(chosen.load(), 1);
}

TEST_F(MenuTest, StorageMessagesInTheStatusLine)
{
    // The first internal insertion (the boot-time mount) is silent.
    filesys_event(0, FILESYS_INSERTED);
    ui_wait_event_ms(&ui, 100);
    char status[128];
    ui_status_view(status, sizeof status);
    EXPECT_STREQ(status, "");
    filesys_event(0, FILESYS_INSERTED);
    ui_wait_event_ms(&ui, 100);
    ui_status_view(status, sizeof status);
    EXPECT_STREQ(status, "Internal storage inserted");
    filesys_event(1, FILESYS_REMOVED);
    ui_wait_event_ms(&ui, 100);
    ui_status_view(status, sizeof status);
    EXPECT_STREQ(status, "External storage removed");
    // Out of the table: refused.
    filesys_event(1, 4);
    filesys_event(-1, 0);
    EXPECT_EQ(ui_wait_event_ms(&ui, 50), 0u);
    ui_status_view(status, sizeof status);
    EXPECT_STREQ(status, "External storage removed");
}

TEST_F(MenuTest, WhileRecordingAStatusTextStaysASecondPastTheLastPass)
{
    // The recording status line is redrawn every second; a status text
    // beside it is gone a second after the pass that showed it, where it
    // stays two seconds otherwise.
    auto shown_for = [&](bool recording) {
        dvr_set_recording_state(recording ? 1 : 0, 0);
        ui_drop_key();
        post_custom_event("Drive checked");
        ui_wait_event_ms(&ui, 50);
        char status[128];
        ui_status_view(status, sizeof status);
        EXPECT_STREQ(status, "Drive checked");
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4)) {
            ui_wait_event_ms(&ui, 50);
            ui_status_view(status, sizeof status);
            if (status[0] == '\0')
                break;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double idle = shown_for(false), recording = shown_for(true);
    dvr_set_recording_state(0, 0);
    EXPECT_NEAR(idle, 2.0, 0.3);
    EXPECT_NEAR(recording, 1.0, 0.3);
}

TEST_F(MenuTest, CustomTextIsCopied)
{
    std::string *text = new std::string("Drive checked");
    post_custom_event(text->c_str());
    delete text;
    ui_wait_event_ms(&ui, 100);
    char status[128];
    ui_status_view(status, sizeof status);
    EXPECT_STREQ(status, "Drive checked");
    // Drawn at the top right of the screen.
    uint16_t c;
    int level = 0;
    bool any = false;
    for (int x = 400; x < 720 && !any; x++)
        for (int y = 50; y < 66 && !any; y++)
            any = osd_back_pixel(x, y, &c, &level) == 0 && c == 0xFFFF && level == 7;
    EXPECT_TRUE(any);
}

TEST_F(MenuTest, TextEntryTakesTypedCharactersAndClampsToItsBuffer)
{
    char buffer[6] = "ab";
    run([&] { return ui_text_entry(&ui, "Enter:", buffer, sizeof buffer); });
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    for (char c : std::string("cdefgh"))
        ui_edit_insert(c);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "abcde") == 0; }));
    ui_edit_backspace();
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "abcd") == 0; }));
    press(DVR_BTN_MENU_OK);
    EXPECT_EQ(result(), 0);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(ui_edit_active());
}

// Key presses as a USB keyboard sends them, straight into the keyboard's
// record handler (the menu's edit buffer is its default text entry).
void type_keys(std::initializer_list<unsigned> codes)
{
    std::vector<uint8_t> bytes;
    for (unsigned code : codes) {
        input_event ev{};
        ev.time.tv_sec = 1;
        ev.type = EV_KEY;
        ev.code = (uint16_t)code;
        ev.value = 1;
        auto *b = reinterpret_cast<const uint8_t *>(&ev);
        bytes.insert(bytes.end(), b, b + sizeof ev);
    }
    keyboard_handle_records(bytes, 1ul << EV_KEY);
}

TEST_F(MenuTest, KeyboardCursorKeysEditTheTextWhereTheCursorIs)
{
    keyboard_reset();
    keyboard_set_text_entry(nullptr);
    char buffer[7] = "";
    run([&] { return ui_text_entry(&ui, "Enter:", buffer, sizeof buffer); });
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    // "25", Home, "1" -> "125"; Right, "." -> "12.5"; End, "7", Backspace.
    type_keys({KEY_2, KEY_5, KEY_HOME, KEY_1, KEY_RIGHT, KEY_DOT, KEY_END, KEY_7, KEY_BACKSPACE});
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "12.5") == 0; })) << view_now().message;
    // Left twice stands on '.', Delete removes it; Home, Delete the '1'.
    type_keys({KEY_LEFT, KEY_LEFT, KEY_DELETE, KEY_HOME, KEY_DELETE});
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "25") == 0; })) << view_now().message;
    // Left stops at 0 and Right at the text's end: "x" lands first, "y" last.
    type_keys({KEY_LEFT, KEY_LEFT, KEY_X, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_Y});
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "x25y") == 0; })) << view_now().message;
    // Backspace at 0 and Delete at the end change nothing.
    type_keys({KEY_DELETE, KEY_HOME, KEY_BACKSPACE});
    type_keys({KEY_ENTER});
    EXPECT_EQ(result(), 0);
    EXPECT_STREQ(buffer, "x25y");
    keyboard_reset();
}

TEST_F(MenuTest, TextEntryCancelLeavesTheBuffer)
{
    char buffer[10] = "keep";
    run([&] { return ui_text_entry(&ui, "Enter:", buffer, sizeof buffer); });
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    ui_edit_insert('x');
    press(DVR_BTN_STOP_BACK);
    EXPECT_EQ(result(), -1);
    EXPECT_STREQ(buffer, "keep");
}

TEST_F(MenuTest, OnScreenKeyboardTypesAndConfirms)
{
    ui_set_touch_attached(1);
    char buffer[10] = "";
    run([&] { return ui_text_entry(&ui, "Enter:", buffer, sizeof buffer); });
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    // Row 1 starts with 'q': L + 5 + 16 x (4 + 1); row y from height - 112 + 20.
    int L = (720 - 714) / 2;
    ui_post_click(L + 5 + 16 * 5, 480 - 112 + 20 + 5);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "q") == 0; }));
    ASSERT_TRUE(wait_for([] { return ui_peek_key() == 0; }));
    // "Enter" of row 2 confirms.
    ui_post_click(L + 5 + 16 * 6 + 48 * 11 + 10, 480 - 112 + 40 + 5);
    EXPECT_EQ(result(), 0);
    EXPECT_STREQ(buffer, "q");
}

TEST_F(MenuTest, AlertDropsAPendingKey)
{
    post_key_event(DVR_BTN_MENU_OK);
    run([&] { return ui_alert(&ui, "Something failed"); });
    ASSERT_TRUE(menu_open_with("Something failed"));
    EXPECT_STREQ(view_now().line[1], "Close");
    press(DVR_BTN_MENU_OK);
    EXPECT_EQ(result(), 1);
}

TEST(SizeText, Units)
{
    struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {{0, "0 B"},           {999, "999 B"},          {1000, "1.00 KB"},
                 {12345, "12.3 KB"},   {123456, "123 KB"},      {1234567, "1.23 MB"},
                 {999999, "1.00 MB"},  {5000000000ull, "5.00 GB"}, {UINT64_MAX, "18446744.1 TB"}};
    for (auto &c : cases) {
        char out[32];
        ui_size_text(c.bytes, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
}

} // namespace

// The status word the DVR command server reports is the one the menu keeps:
// recording, playback and the storage manager's drive events (through the
// menu) reach dvr_get_status.
namespace {

TEST(UiStatusWord, MenuStateReachesTheDvrStatusWord)
{
    ui_recording_reset();
    struct Case {
        void (*apply)();
        uint32_t set, clear;
    } cases[] = {
        {[] { dvr_set_recording_state(1, 0); }, DVR_ST_RECORDING, DVR_ST_REC_PAUSED},
        {[] { dvr_set_recording_state(1, 1); }, DVR_ST_RECORDING | DVR_ST_REC_PAUSED, 0},
        {[] { dvr_set_recording_state(0, 0); }, 0, DVR_ST_RECORDING | DVR_ST_REC_PAUSED},
        {[] { dvr_set_playback_state(1, 1); }, DVR_ST_PLAYING | DVR_ST_PLAY_PAUSED, 0},
        {[] { dvr_set_playback_state(0, 0); }, 0, DVR_ST_PLAYING | DVR_ST_PLAY_PAUSED},
        {[] { storage_drive_event(1, 0); }, DVR_ST_STORAGE, 0},
        {[] { storage_drive_event(0, 0); }, DVR_ST_STORAGE, 0},
        {[] { storage_drive_event(1, 1); }, DVR_ST_STORAGE, 0},  // internal still there
        {[] { storage_drive_event(0, 2); }, DVR_ST_STORAGE, 0},  // an error is no removal
        {[] { storage_drive_event(0, 1); }, 0, DVR_ST_STORAGE},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        cases[n].apply();
        uint32_t w = dvr_get_status();
        EXPECT_EQ(w & cases[n].set, cases[n].set) << n;
        EXPECT_EQ(w & cases[n].clear, 0u) << n;
    }
    ui_mailbox_reset();
    ui_recording_reset();
}

// Each of the menu's state bits moves its own bit of the word and no other:
// the status word's bit numbers are the protocol's, the menu's are not.
TEST(UiStatusWord, EachStateBitMovesItsOwnBitOfTheWord)
{
    const struct {
        uint32_t ui, dvr;
    } bits[] = {
        {UI_ST_RECORDING, DVR_ST_RECORDING}, {UI_ST_REC_PAUSED, DVR_ST_REC_PAUSED},
        {UI_ST_PLAYING, DVR_ST_PLAYING},     {UI_ST_PLAY_PAUSED, DVR_ST_PLAY_PAUSED},
        {UI_ST_MENU, DVR_ST_MENU},           {UI_ST_SNAPSHOT, DVR_ST_SNAPSHOT},
        {UI_ST_KEYBOARD, DVR_ST_KEYBOARD},   {UI_ST_STORAGE, DVR_ST_STORAGE},
    };
    uint32_t all = 0;
    for (const auto &b : bits)
        all |= b.ui;
    ui_state_set(0, all, "test");
    const uint32_t base = dvr_get_status();
    for (const auto &b : bits) {
        ui_state_set(b.ui, b.ui, "test");
        EXPECT_EQ(dvr_get_status() ^ base, b.dvr) << std::hex << b.ui;
        // A bit outside the mask leaves the word alone.
        ui_state_set(all, 0, "test");
        EXPECT_EQ(dvr_get_status() ^ base, b.dvr) << std::hex << b.ui;
        ui_state_set(0, b.ui, "test");
        EXPECT_EQ(dvr_get_status(), base) << std::hex << b.ui;
    }
}

} // namespace
