// The file management and diagnostics pages driven by keys, as a user at the
// appliance would: a recording copied, copied again over the existing one,
// moved, renamed and deleted between the two drives (the files compared byte
// for byte); a register address entered unaligned; a throughput test run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/board.h"
#include "core/flash.h"
#include "core/log.h"
#include "core/param_internal.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "core/gpio.h"
#include "ui/keypad.h"
#include "video_overlay/overlay.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "tests/ui/menu_test_util.h"

namespace {

namespace stdfs = std::filesystem;

using menu_test::cond_locked;
using menu_test::slurp;
using menu_test::view_now;
using menu_test::wait_for;

std::string log_tail()
{
    // The buffer is sized to the whole ring, so one copy takes everything from the tail onwards;
    // the resize then trims it to the byte count log_ring_copy reports. Only the last 3000
    // characters are returned, which keeps failure output short and still covers the newest lines:
    // 5000 bytes copied gives substr(2000).
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(log_ring_tail(), text.data(), text.size()));
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Each test gets a fresh temporary root holding two drives, default parameters, an OSD and a fixed
// Ui layout. The page under test runs on the page thread while the test thread presses keys and
// reads the view. The page thread sets done when its show_* function returns, and leave() and
// TearDown wait on it.
class MenuPages : public ::testing::Test {
protected:
    // Every host path resolves under this directory, and TearDown removes the whole tree.
    std::string root;
    // The page thread uses ui through a pointer, and some tests read its fields after the thread
    // is joined.
    Ui ui{};
    std::thread page;
    // The page thread writes done and the test thread polls it, so it is atomic.
    std::atomic<bool> done{false};

    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/r8126-filemenu-XXXXXX";
        root = mkdtemp(tmpl);
        // The host root is set before storage_prepare_root and before the drives' DCIM directories
        // are created beneath it.
        host_options.root = root;
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
        filesys_reset();
        fileSysTick();
        stdfs::create_directories(root + "/dev/sda1/DCIM");
        stdfs::create_directories(root + "/dev/sdb1/DCIM");
        quit_reset();
        // The block is selected first, so load_default_params fills board.params.
        param_use_block(&board.params);
        load_default_params();
        // A fresh board: nothing runs on older settings, so the defaults
        // leave no restart (a network restart thread) for the first apply.
        restart_mask_take();
        ui_mailbox_reset();
        ui_recording_reset();
        ui_reset_language();
        ui_set_touch_attached(0);
        ui_set_keyboard_attached(0);
        ASSERT_EQ(osd_init(5), 0);
        // The layout is a 720x480 screen with menus at (100,100) and the status line at (60,420).
        ui.params = &board.params;
        ui.width = 720;
        ui.height = 480;
        ui.menu_x = ui.menu_y = 100;
        ui.status_x = 60;
        ui.status_y = 420;
        ui.menu_level = 5;
        ui.message_time = 1;
        // Both drives must count as present, because with one drive the page offers no copy or
        // move lines (see OnlyOneDriveOffersDeleteAndRenameOnly).
        ASSERT_TRUE(filesys_present(0) && filesys_present(1));
    }
    void TearDown() override
    {
        // A page thread can still be running if an assertion ended the test before leave(). The
        // quit code makes the page return, and the join is needed because destroying a joinable
        // std::thread calls std::terminate.
        if (page.joinable()) {
            set_quit_code(QUIT_EXIT);
            page.join();
        }
        param_apply_stop();
        osd_shutdown();
        // The quit state and the parameter block are reset, so the next test starts from a clean
        // board.
        quit_reset();
        param_use_block(nullptr);
        filesys_reset();
        stdfs::remove_all(root);
    }
    // Writes n pseudo-random bytes into the internal DCIM directory and returns them for a
    // byte-for-byte comparison. The generator is seeded with n, so files of different sizes
    // (300000 and 120000) get different contents. Each rng() value is truncated to one char.
    std::string make(const char *name, size_t n)
    {
        std::string data(n, '\0');
        std::mt19937 rng((unsigned)n);
        for (char &c : data)
            c = (char)rng();
        std::ofstream(root + "/dev/sda1/DCIM/" + name, std::ios::binary) << data;
        return data;
    }
    // in() builds a path in sda1's DCIM directory and ex() one in sdb1's.
    std::string in(const char *name) { return root + "/dev/sda1/DCIM/" + name; }
    std::string ex(const char *name) { return root + "/dev/sdb1/DCIM/" + name; }

    void open_page()
    {
        // done is cleared before the thread starts, so a true left over from an earlier page
        // cannot look like an immediate exit.
        done = false;
        page = std::thread([this] {
            show_file_management_menu(&ui);
            done = true;
        });
    }
    void press(uint32_t key) { menu_test::press(key, &done); }
    void pick(const char *title, const char *line) { menu_test::pick(title, line, log_tail); }
    // The value is truncated to uint8_t. It must be written before the page thread starts, because
    // that thread reads it.
    static void set_back(int v) { board.params.Keys.MenuBackOption = (uint8_t)v; }
    void message_seen(const char *text)
    {
        // This is a substring match, so "Moving video complete" also matches a message that
        // carries more text after it.
        ASSERT_TRUE(wait_for([&] { return strstr(view_now().message, text) != nullptr; }))
            << "no message " << text;
    }
    void leave()
    {
        // Presses back up to four times to climb out of nested menus. Each round waits for an open
        // menu (or an exit), presses, then gives the page up to one second to return. After the
        // loop the page must have ended, and it is joined so the fixture can start another page
        // thread or tear down.
        for (int i = 0; i < 4 && !done; i++) {
            ASSERT_TRUE(wait_for([] { return view_now().open != 0 || false; }, 3000) || done);
            press(DVR_BTN_STOP_BACK);
            wait_for([this] { return done.load(); }, 1000);
        }
        ASSERT_TRUE(wait_for([this] { return done.load(); }));
        page.join();
    }
};

TEST_F(MenuPages, CopyOverwriteMoveAndDeleteBetweenTheDrives)
{
    // The 300000-byte source is large enough that the copy is more than a single small write.
    std::string data = make("20260101-000.mp4", 300000);
    open_page();
    pick("== File Management ==", "Copy video from internal");
    pick("== Copy video from internal", "20260101-000.mp4");
    message_seen("Copying video complete.");
    // The content is polled because the file may still be written after the message appears.
    ASSERT_TRUE(wait_for([&] { return slurp(ex("20260101-000.mp4")) == data; }));
    // Again: the destination exists; Overwrite removes it first.
    std::ofstream(ex("20260101-000.mp4"), std::ios::binary) << "stale";
    pick("== Copy video from internal", "20260101-000.mp4");
    pick("Destination video exists.", "Overwrite");
    message_seen("Copying video complete.");
    EXPECT_EQ(slurp(ex("20260101-000.mp4")), data);
    // Back leaves the file list and returns to the File Management menu.
    press(DVR_BTN_STOP_BACK);

    // Move mode: the source goes after the copy.
    std::string second = make("20260102-000.mp4", 120000);
    // Toggling changes the labels from Copy to Move, and it stores DVR_Copy_or_Move, which is
    // checked as 1 below.
    pick("== File Management ==", "Toggle Copy or Move");
    pick("== File Management ==", "Move video from internal");
    pick("== Move video from internal", "20260102-000.mp4");
    message_seen("Moving video complete");
    ASSERT_TRUE(wait_for([&] { return !stdfs::exists(in("20260102-000.mp4")); }));
    EXPECT_EQ(slurp(ex("20260102-000.mp4")), second);
    EXPECT_EQ(board.params.DVR_Copy_or_Move, 1);

    // Delete on the external drive.
    ASSERT_TRUE(wait_for([] { return view_now().open && strcmp(view_now().title, "== File Management ==") == 0; }));
    // The line picked deletes from the internal drive: the checks below expect sda1's file gone
    // and the copy on sdb1 kept.
    pick("== File Management ==", "Delete files from internal");
    pick("== Delete files from internal", "20260101-000.mp4");
    // The confirmation dialog's title names the file.
    pick("Delete 20260101-000.mp4", "Yes");
    ASSERT_TRUE(wait_for([&] { return !stdfs::exists(in("20260101-000.mp4")); }));
    EXPECT_TRUE(stdfs::exists(ex("20260101-000.mp4")));
    leave();
}

TEST_F(MenuPages, RenameKeepsTheExtensionAndRefusesAnExistingName)
{
    std::string data = make("20260103-000.mp4", 5000);
    // A 10-byte file holds the name the second rename collides with. Its size proves afterwards
    // that it was not replaced.
    make("taken.mp4", 10);
    // With a keyboard attached, choosing a file opens the text editor, which ui_edit_active
    // reports.
    ui_set_keyboard_attached(1);
    open_page();
    pick("== File Management ==", "Rename files on internal");
    pick("== Rename files on internal", "20260103-000.mp4");
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    // The editor holds only the 12-character stem, without ".mp4", so 16 backspaces empty it with
    // room to spare. Typing "harbour" then yields harbour.mp4.
    for (int i = 0; i < 16; i++)
        ui_edit_backspace();
    for (char c : std::string("harbour"))
        ui_edit_insert(c);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "harbour") == 0; }));
    press(DVR_BTN_MENU_OK);
    ASSERT_TRUE(wait_for([&] { return stdfs::exists(in("harbour.mp4")); }));
    EXPECT_EQ(slurp(in("harbour.mp4")), data);

    // A rename leaves the list, since it changed.
    pick("== File Management ==", "Rename files on internal");
    pick("== Rename files on internal", "harbour.mp4");
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    for (int i = 0; i < 16; i++)
        ui_edit_backspace();
    for (char c : std::string("taken"))
        ui_edit_insert(c);
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().message, "taken") == 0; }));
    press(DVR_BTN_MENU_OK);
    // The refusal dialog is closed. Both files must then be unchanged: harbour.mp4 still exists
    // and taken.mp4 still holds 10 bytes.
    pick("Renamed file already exists.", "Close");
    EXPECT_TRUE(stdfs::exists(in("harbour.mp4")));
    EXPECT_EQ(slurp(in("taken.mp4")).size(), 10u);
    leave();
}

TEST_F(MenuPages, OnlyOneDriveOffersDeleteAndRenameOnly)
{
    // External ports switched off: only the internal drive counts.
    board.params.DVR_DisableExtPorts = 1;
    make("20260104-000.mp4", 100);
    open_page();
    ASSERT_TRUE(wait_for([] { return view_now().open && strcmp(view_now().title, "== File Management ==") == 0; }));
    UiMenuView v = view_now();
    bool deletes = false;
    // Every line is checked: no line mentions the external drive, Copy or Move, and at least one
    // line offers Delete.
    for (int i = 0; i < v.lines; i++) {
        deletes |= strstr(v.line[i], "Delete files from internal") != nullptr;
        EXPECT_EQ(strstr(v.line[i], "external"), nullptr) << v.line[i];
        EXPECT_EQ(strstr(v.line[i], "Copy"), nullptr) << v.line[i];
        EXPECT_EQ(strstr(v.line[i], "Move"), nullptr) << v.line[i];
    }
    EXPECT_TRUE(deletes);
    leave();
}

TEST_F(MenuPages, DiagnosticsAlignTheRegisterAddressAndTestThroughput)
{
    // The keyboard lets the address be typed into the editor as hex digits.
    ui_set_keyboard_attached(1);
    done = false;
    page = std::thread([this] {
        show_diag_menu(&ui);
        done = true;
    });
    pick("== Diagnostics Menu ==", "Memory address");
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    for (char c : std::string("1c20813"))
        ui_edit_insert(c);
    press(DVR_BTN_MENU_OK);
    // 0x1c20813 is rounded down to the aligned 0x1c20810 and shown as eight hex digits, zero
    // padded.
    pick("== Diagnostics Menu ==", "Memory address 01c20810");

    // The menu's cursor stays; move to the internal throughput test, on a
    // drive that takes 4 ms to make each round's megabyte safe.
    ASSERT_TRUE(wait_for([] { return ui_edit_active() != 0; }));
    // Picking the address line opened the editor again, and back closes it without a change.
    press(DVR_BTN_STOP_BACK);
    // syncs is static, so the captureless lambda can use it and still convert to the plain
    // function pointer that ui_diag_set_sync takes.
    static std::atomic<int> syncs{0};
    syncs = 0;
    // Each sync sleeps 4 ms before fdatasync, which gives every 1 MiB round a fixed minimum drive
    // time.
    ui_diag_set_sync([](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        syncs++;
        return fdatasync(fd);
    });
    pick("== Diagnostics Menu ==", "test internal throughput");
    ASSERT_TRUE(wait_for([] { return strstr(view_now().message, "MB/s") != nullptr; }))
        << view_now().message << log_tail();
    // Left alone, it stops at 256 MiB and waits for a key.
    ASSERT_TRUE(wait_for([] { return strstr(log_tail().c_str(), "throughput test done") != nullptr; }, 60000));
    std::string tp = root + "/dev/sda1/tptest.tmp";
    // 256u << 20 is 268435456 bytes, or 256 MiB.
    EXPECT_EQ(stdfs::file_size(tp), 256u << 20);
    // The rate counts the drive's time: at most 250 MB/s, whatever the
    // page cache could take.
    EXPECT_EQ(syncs.load(), 256);
    EXPECT_LE(std::atof(view_now().message), 250.0) << view_now().message;
    // The hook is cleared, so later syncs in this process do not sleep.
    ui_diag_set_sync(nullptr);
    // OK acknowledges the result. The page then closes its files, which the log reports.
    press(DVR_BTN_MENU_OK);
    ASSERT_TRUE(wait_for([] { return strstr(log_tail().c_str(), "files closed") != nullptr; }));
    EXPECT_FALSE(stdfs::exists(in("tptest.tmp")));
    leave();
}

TEST_F(MenuPages, SetupPagesChangeOneSettingEach)
{
    done = false;
    page = std::thread([this] {
        show_setup_menu(&ui);
        done = true;
    });
    pick("== Setup ==", "Video");
    pick("== Setup Video ==", "Video Bit Rate");
    pick("== Video Bit Rate ==", "3500kbps");
    // The 3500kbps line stores the rate in bits per second.
    ASSERT_TRUE(wait_for([] { return board.params.Video[0].BitRate == 3500000u; }));
    int interpolate = board.params.Capture.Interpolate;
    pick("== Setup Video ==", "Interpolate");
    // Interpolate toggles, so the wait compares the value against the negation of what it was
    // before the pick.
    ASSERT_TRUE(wait_for([&] { return board.params.Capture.Interpolate == !interpolate; }));
    pick("== Setup Video ==", "Snapshot Quality");
    pick("== Snapshot Quality ==", "97 (best)");
    ASSERT_TRUE(wait_for([] { return board.params.Video[1].JPEGQuality == 97; }));
    int format = board.params.Recording.Format;
    pick("== Setup Video ==", "Recording Format");
    // The format alternates between 0 and 1.
    ASSERT_TRUE(wait_for([&] { return board.params.Recording.Format == (format == 0 ? 1 : 0); }));
    // The recording limit in megabytes stops at its bounds.
    pick("== Setup Video ==", "Recording Limit");
    // 50 steps of +100 add 5000, which is more than any start from zero could need to reach the
    // 4096 MB bound, so the value must clamp there.
    for (int i = 0; i < 50; i++)
        pick("== Recording Limit ==", "+100");
    ASSERT_TRUE(wait_for([] { return board.params.Recording.Duration == 4096u; }));
    // Picking the value line itself stores the mode that is checked below.
    pick("== Recording Limit ==", "4096 MB");
    ASSERT_TRUE(wait_for([] { return board.params.Recording.DurationMode == 5; }));
    press(DVR_BTN_STOP_BACK);

    pick("== Setup ==", "Audio");
    int agc = board.params.Audio.AGCLeft;
    pick("== Setup Audio ==", "Audio AGC");
    // One pick toggles both AGC channels together.
    ASSERT_TRUE(wait_for([&] { return board.params.Audio.AGCLeft == !agc && board.params.Audio.AGCRight == !agc; }));
    pick("== Setup Audio ==", "Audio Input");
    // One line sets three fields at once: the input, the channel count and the mono side.
    pick("== Select Audio Input ==", "Line Mono Right");
    ASSERT_TRUE(wait_for([] {
        return board.params.Audio.Input == 1 && board.params.Audio.Channels == 1 && board.params.Audio.MonoMode == 2;
    }));
    pick("== Setup Audio ==", "Audio Volume");
    pick("== Audio Volume ==", "10 (max)");
    // The top step of the scale stores 119 in both volume channels.
    ASSERT_TRUE(wait_for([] { return board.params.Audio.VolumeLeft == 119 && board.params.Audio.VolumeRight == 119; }));
    press(DVR_BTN_STOP_BACK);

    pick("== Setup ==", "Record Storage Device");
    pick("== Setup Recording Storage ==", "External");
    ASSERT_TRUE(wait_for([] { return board.params.Recording.StorageDevice == 2; }));
    leave();
}

TEST_F(MenuPages, DayGroupsFollowTheMonthAndLeapYears)
{
    struct Case {
        const char *year, *month;
        const char *last_group;   // "" when there is no 30-31 group
        const char *third;
    } cases[] = {
        {"2024", "February", "", "20-29"},
        {"2023", "February", "", "20-28"},
        {"2025", "April", "30-31", "20-29"},
        {"2025", "January", "30-31", "20-29"},
    };
    // Each case runs its own page thread. leave() joins it, which lets page be assigned again:
    // assigning to a joinable std::thread would terminate.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.year) + " " + c.month);
        done = false;
        page = std::thread([this] {
            show_setup_menu(&ui);
            done = true;
        });
        pick("== Setup ==", "Set Date/Time");
        pick("== Set Year ==", c.year);
        pick("== Set Month ==", c.month);
        ASSERT_TRUE(wait_for([] { return view_now().open && strcmp(view_now().title, "== Set Day ==") == 0; }));
        UiMenuView v = view_now();
        bool third = false, last = false, thirty = false;
        for (int i = 0; i < v.lines; i++) {
            third |= strcmp(v.line[i], c.third) == 0;
            // An empty last_group skips this match.
            last |= *c.last_group && strcmp(v.line[i], c.last_group) == 0;
            // Any line starting "30-" counts, so a group that should not exist is caught whatever
            // its end day.
            thirty |= strncmp(v.line[i], "30-", 3) == 0;
        }
        EXPECT_TRUE(third);
        EXPECT_EQ(thirty, *c.last_group != 0);
        if (*c.last_group) {
            EXPECT_TRUE(last);
            // April's last group holds the 30th only.
            pick("== Set Day ==", "30-31");
            ASSERT_TRUE(wait_for([] { return view_now().open && strcmp(view_now().line[1], "30") == 0; }));
            UiMenuView days = view_now();
            bool has31 = false;
            for (int i = 0; i < days.lines; i++)
                has31 |= strcmp(days.line[i], "31") == 0;
            // January's last group also holds the 31st, and April's stops at the 30th.
            EXPECT_EQ(has31, std::string(c.month) == "January");
        }
        leave();
    }
}

TEST_F(MenuPages, AdvancedPagesChangeTheirSettings)
{
    // Back menu option: on top steps to off.  Set before the page's thread
    // starts, which reads it.
    set_back(2);
    done = false;
    page = std::thread([this] {
        show_advanced_config_menu(&ui);
        done = true;
    });
    pick("== Advanced Configuration ==", "Advanced options");
    pick("== Advanced Options ==", "Back menu option");
    // Picking the option once moves it from 2 to 0.
    ASSERT_TRUE(wait_for([] { return board.params.Keys.MenuBackOption == 0; }));
    // Only bit 4 of DVR_RecordingShow belongs to the red dot, and the pick flips that bit.
    int red_dot = board.params.DVR_RecordingShow & 4;
    pick("== Advanced Options ==", "Show Status Red Dot");
    ASSERT_TRUE(wait_for([&] { return (board.params.DVR_RecordingShow & 4) != red_dot; }));
    pick("== Advanced Options ==", "Menu Alpha");
    pick("== Menu Alpha ==", "7 - Opaque");
    ASSERT_TRUE(wait_for([] { return board.params.DVR_MenuAlpha == 7; }));
    press(DVR_BTN_STOP_BACK);

    // The number editor stops at its bound.
    pick("== Advanced Configuration ==", "Advanced video");
    pick("== Advanced Video ==", "Brightness");
    // Four steps of +100 pass 255 from any start of zero or more, so the value must clamp at 255.
    for (int i = 0; i < 4; i++)
        pick("== Brightness", "+100");
    ASSERT_TRUE(wait_for([] { return board.params.Capture.Brightness == 255; }));
    press(DVR_BTN_STOP_BACK);
    // The comb filter toggles, so any change shows that the pick took effect.
    int comb = board.params.Capture_CombFilter;
    pick("== Advanced Video ==", "Comb Filter");
    ASSERT_TRUE(wait_for([&] { return board.params.Capture_CombFilter != comb; }));
    press(DVR_BTN_STOP_BACK);

    // A DIO input made the recording LED output, active low.  Line k is
    // input k, which the keypad poll reads through Keys.Map[8 - k]; leaving
    // the page drives the LED at once (off, so high), on input 3's pin.
    keypad_init(&board.params);
    const int input3_pin = 64;
    pick("== Advanced Configuration ==", "Configure keypad");
    pick("== Configure Keypad ==", "DIO33V3");
    pick("== Select Keypad Action ==", "Recording LED Output");
    pick("== Recording LED ==", "Active low");
    // DIO33V3 is input 3, so the action lands in Map[8 - 3] = Map[5]. Map[3], which belongs to
    // input 5, must keep its old action.
    ASSERT_TRUE(wait_for([] { return board.params.Keys.Map[5] == 18; }));
    EXPECT_NE(board.params.Keys.Map[3], 18);
    EXPECT_TRUE(wait_for([] { return strcmp(view_now().line[4], "DIO33V3 = Recording LED Output") == 0; }))
        << view_now().line[4];
    // The new map is applied to the pin only when the page is left, so the output is still 0 here.
    EXPECT_EQ(gpio_get_output(input3_pin), 0) << "not driven before the page is left";
    press(DVR_BTN_STOP_BACK);
    // Active low with the LED off drives the pin to 1.
    EXPECT_TRUE(wait_for([&] { return gpio_get_output(input3_pin) == 1; })) << "the LED follows the new map";
    // This pairs with keypad_init above, so the keypad poll does not outlive the check.
    keypad_close();

    // A reset without a config.txt keeps the keypad map and the serial port,
    // and snapshots (overlay channel 3) get what stream A burns.
    OverlayLayer mark{};
    mark.x = 123;
    mark.y = 45;
    // The layer marks what stream A (channel 0) burns in slot 2. After the reset, channel 3's slot
    // 2 must hold the same position.
    overlay_put_layer(0, 2, mark);
    board.params.Serial.BaudRate = 9600;
    // Both values differ from the defaults. The reset must keep the baud rate but restore the bit
    // rate.
    board.params.Video[0].BitRate = 1234000;
    pick("== Advanced Configuration ==", "Advanced options");
    pick("== Advanced Options ==", "Reset/Save/Load Params");
    pick("== Reset/Save/Load Params ==", "Reset System Parameters");
    message_seen("System parameters reset to default");
    EXPECT_EQ(overlay_get_layer(3, 2).x, 123);
    EXPECT_EQ(overlay_get_layer(3, 2).y, 45);
    // The LED mapping chosen earlier in this test survives the reset.
    EXPECT_EQ(board.params.Keys.Map[5], 18);
    EXPECT_EQ(board.params.Serial.BaudRate, 9600u);
    EXPECT_EQ(board.params.Video[0].BitRate, param_default_block()->Video[0].BitRate);
    leave();
}

TEST_F(MenuPages, SerialStatusPositionAndColourBars)
{
    done = false;
    page = std::thread([this] {
        show_setup_menu(&ui);
        done = true;
    });
    // Serial: a rate and a protocol; an unknown rate puts the cursor on 115200.
    board.params.Serial.BaudRate = 4800;
    pick("== Setup ==", "Serial Setup");
    pick("== Serial Setup ==", "Baudrate");
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().title, "== Baudrate ==") == 0; }));
    // 4800 is not in the list, so the cursor falls back to the 115200 line.
    EXPECT_STREQ(view_now().line[view_now().cursor], "115200");
    pick("== Baudrate ==", "38400");
    ASSERT_TRUE(wait_for([] { return board.params.Serial.BaudRate == 38400u; }));
    pick("== Serial Setup ==", "Protocol");
    pick("== Serial Protocol ==", "TCP Client");
    // TCP Client sets both the start mode and the stream id.
    ASSERT_TRUE(wait_for([] { return board.params.Serial.StartMode == 1 && board.params.Serial.StreamID == 4; }));
    ASSERT_TRUE(wait_for([] { return strstr(view_now().line[2], "TCP Client") != nullptr; }));
    pick("== Serial Setup ==", "Protocol");
    pick("== Serial Protocol ==", "None");
    // Choosing None clears the start mode but leaves the stream id at 4.
    ASSERT_TRUE(wait_for([] { return board.params.Serial.StartMode == 0 && board.params.Serial.StreamID == 4; }));
    press(DVR_BTN_STOP_BACK);
    // System information shows the versions the web's System page reads
    // (a boot loader without a version word is 1.0.0, not its raw word), and
    // offers save and load with a drive present.
    board.bootloader_version = BOOTLOADER_NO_VERSION;
    pick("== Setup ==", "System Information");
    ASSERT_TRUE(wait_for([] { return strcmp(view_now().title, "== System Information ==") == 0; }));
    char build[16] = "", loader[16] = "";
    param_get("FirmwareBuild", build, sizeof build);
    param_get("BootloaderVersion", loader, sizeof loader);
    EXPECT_STREQ(loader, "1.0.0");
    // The menu lines are compared with the strings param_get returns, so the menu and the
    // parameters must agree.
    EXPECT_STREQ(view_now().line[2], (std::string("Firmware Ver: ") + build).c_str());
    EXPECT_STREQ(view_now().line[3], (std::string("Bootloader Ver: ") + loader).c_str());
    pick("== System Information ==", "Save System Parameters");
    pick("Choose Storage Device", "External");
    message_seen("Saved config.txt to");
    // The save writes config.txt at the root of sdb1, not in DCIM.
    EXPECT_TRUE(stdfs::exists(root + "/dev/sdb1/config.txt"));
    // leave() joined the setup page, so page can take the advanced page's thread next.
    leave();

    // Status message position: moves stop at their bounds and leaving saves
    // the origin of the standard in use.
    done = false;
    page = std::thread([this] {
        show_advanced_config_menu(&ui);
        done = true;
    });
    ui.status_x = 7;
    ui.status_y = 6;
    pick("== Advanced Configuration ==", "Advanced options");
    pick("== Advanced Options ==", "Status Message Position");
    pick("== Status Message Position ==", "Move Up");
    pick("== Status Message Position ==", "Move Left");
    pick("== Status Message Position ==", "Movement");
    pick("== Status Message Position ==", "Move Right");
    press(DVR_BTN_STOP_BACK);
    // The origin ends at (6,5). The PAL Y value stays at 50, so leaving saved only the origin of
    // the standard in use.
    ASSERT_TRUE(wait_for([] { return board.params.DVR_StatusX == 6 && board.params.DVR_StatusY == 5; }));
    EXPECT_EQ(board.params.DVR_PAL_StatusY, 50);
    press(DVR_BTN_STOP_BACK);

    // Colour bars while the page is open; the display's overlay record and
    // mode come back after it.
    board.params.Display.DisplayMode = 1;
    pick("== Advanced Configuration ==", "Advanced video");
    pick("== Advanced Video ==", "Colorbars Test");
    // The colour bars switch the display to mode 2 while the page is open.
    ASSERT_TRUE(wait_for([] { return board.display.mode.load() == 2; }));
    pick("== Video Standard ==", "PAL");
    // Picking PAL sets the display's standard to 6.
    ASSERT_TRUE(wait_for([] { return board.display.standard == 6; }));
    press(DVR_BTN_STOP_BACK);
    // Leaving the page restores the display's mode from the parameters, and its standard must
    // match Display.Standard again.
    ASSERT_TRUE(wait_for([] { return board.display.mode.load() == 1; }));
    EXPECT_EQ(board.params.Display.DisplayMode, 1);
    EXPECT_EQ(board.display.standard.load(), (int)board.params.Display.Standard);
    leave();
    // The page also wrote the final origin back into ui.
    EXPECT_EQ(ui.status_x, 6);
    EXPECT_EQ(ui.status_y, 5);
}

TEST_F(MenuPages, WifiLineStartsTheAccessPoint)
{
    // With the Wi-Fi tools unpacked the setup menu offers the access point.
    stdfs::create_directories(root + "/Wifi");
    done = false;
    page = std::thread([this] {
        show_setup_menu(&ui);
        done = true;
    });
    pick("== Setup ==", "Turn WiFi On");
    // The pick must run wifi_configure.sh, which the host's command log records.
    ASSERT_TRUE(wait_for([] {
        for (const auto &line : host_command_log())
            if (line == "/Wifi/wifi_configure.sh")
                return true;
        return false;
    }));
    leave();
}

} // namespace
