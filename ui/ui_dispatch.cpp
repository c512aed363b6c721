// The idle loop of the menu (ui_key_dispatch), its start (ui_start), the
// recording status line with its elapsed time, the recording LED and the
// recording state.  The status line follows the record stream whoever
// started it: a recording started from the web or a serial protocol is
// taken over by the next pass of the idle loop.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/encoders.h"
#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/display_control.h"
#include "core/board_io.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/output.h"
#include "media/stream.h"
#include "recording/filesys.h"
#include "ui/ui_state.h"
#include "ui/keyboard.h"
#include "ui/keypad.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

Ui the_ui{};
// 1 until the overlay thread begins (a process or test without the menu
// never holds the storage tick back), then 0 until ui_start is done.
std::atomic<int> started{1};
std::atomic<int> recording{0};
std::atomic<int> rec_paused{0};
std::atomic<uint32_t> rec_start{0};
// Paused time is not recording time: the ticks spent paused before the
// current pause, and when the current pause began.
std::atomic<uint32_t> rec_paused_ticks{0};
std::atomic<uint32_t> rec_pause_began{0};
int status_countdown = -1;
// The second of the 90 kHz clock whose tick the status line had last: one
// tick a second, however often the waits wake near the boundary.
uint32_t last_tick_second = 0;
std::atomic<int> storage_problem{0};
OsdRect rec_line{0, 0, 0, 0};

// The bits the menu keeps: recording, playing and their pauses, a menu or
// a snapshot on screen.
const uint32_t kUiStatusBits =
    UI_ST_RECORDING | UI_ST_REC_PAUSED | UI_ST_PLAYING | UI_ST_PLAY_PAUSED | UI_ST_MENU | UI_ST_SNAPSHOT;

// Name table of key words for tests and tools that name keys.
struct KeyName {
    const char *name;
    uint32_t key;
};
const KeyName kKeyNames[] = {
    {"RECORD_PAUSE", DVR_BTN_RECORD_PAUSE}, {"STOP_BACK", DVR_BTN_STOP_BACK},
    {"SNAPSHOT", DVR_BTN_SNAPSHOT},         {"DOWN_MUTE_FF", DVR_BTN_DOWN_MUTE_FF},
    {"MENU_OK", DVR_BTN_MENU_OK},           {"UP_UNMUTE_REW", DVR_BTN_UP_UNMUTE_REW},
    {"UP", DVR_BTN_UP},                     {"DOWN", DVR_BTN_DOWN},
    {"MUTE_TOGGLE", DVR_BTN_MUTE_TOGGLE},   {"PLAY_PAUSE", DVR_BTN_PLAY_PAUSE},
    {"REC_STOP", DVR_BTN_REC_STOP},         {"FF_OK", DVR_BTN_FF_OK},
    {"REW_BACK", DVR_BTN_REW_BACK},         {"RESET_ENCODER1", DVR_BTN_RESET_ENCODER1},
    {"RESET_ENCODER2", DVR_BTN_RESET_ENCODER2}, {"UP_SNAPSHOT", DVR_BTN_UP_SNAPSHOT},
    {"PAGE_UP", DVR_BTN_PAGE_UP},           {"PAGE_DOWN", DVR_BTN_PAGE_DOWN},
    {"ESC", DVR_BTN_ESC},                   {"ADVANCED_CFG", DVR_KEY_ADVANCED_CFG},
    {"TITLE_OVERLAY", DVR_KEY_TITLE_OVERLAY}, {"CODED_OVERLAY", DVR_KEY_CODED_OVERLAY},
    {"EXTRA_OVERLAY", DVR_KEY_EXTRA_OVERLAY}, {"ADDTL_OVERLAY", DVR_KEY_ADDTL_OVERLAY},
    {"DIAG_MENU", DVR_KEY_DIAG_MENU},       {"OVERLAY_MENU", DVR_KEY_OVERLAY_MENU},
    {"TEXT_CHANGED", DVR_KEY_TEXT_CHANGED}, {"OVERLAY_POSITION", DVR_KEY_OVERLAY_POSITION},
    {"MOUSE_EVENT", DVR_KEY_MOUSE_EVENT},   {"RECORD", DVR_KEY_RECORD},
    {"SET_DISTANCE", DVR_KEY_SET_DISTANCE}, {"PLAY_VIDEO", DVR_KEY_PLAY_VIDEO},
    {"VIEW_SNAPSHOT", DVR_KEY_VIEW_SNAPSHOT}, {"EDIT_EXIT", DVR_KEY_EDIT_EXIT},
};

} // namespace

uint32_t ui_key_command(uint32_t key)
{
    if ((key & DVR_KEY_COMMAND_MASK) == 0 || (key & DVR_KEY_BUTTON_MASK) != 0)
        return 0;
    return key;
}

uint32_t ui_key_buttons(uint32_t key) { return (key & DVR_KEY_COMMAND_MASK) ? 0 : key; }

int ui_key_from_name(const char *name, uint32_t *key)
{
    if (name == nullptr || key == nullptr || name[0] == '\0')
        return -1;
    const char *n = name;
    if (strncasecmp(n, "DVR_BTN_", 8) == 0)
        n += 8;
    else if (strncasecmp(n, "DVR_KEY_", 8) == 0)
        n += 8;
    for (const KeyName &k : kKeyNames)
        if (strcasecmp(n, k.name) == 0) {
            *key = k.key;
            return 0;
        }
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(name, &end, 0);
    if (end != name && *end == '\0' && errno == 0 && v <= 0xFFFFFFFFul && name[0] != '-') {
        *key = (uint32_t)v;
        return 0;
    }
    return -1;
}

Ui *ui_get(void) { return &the_ui; }
int ui_is_started(void) { return started; }
void ui_set_started(int value)
{
    started = value;
    filesys_hold_ticks(!value);
}
int ui_recording(void) { return recording; }
int ui_recording_paused(void) { return rec_paused; }
void ui_set_storage_problem(void) { storage_problem = 1; }
uint32_t ui_recording_start_time(void) { return rec_start; }
void ui_set_recording_start_time(uint32_t t)
{
    rec_start = t;
    rec_paused_ticks = 0;
    rec_pause_began = t;
}

static uint32_t ui_recording_elapsed(uint32_t now)
{
    uint32_t end = rec_paused ? rec_pause_began.load() : now;
    uint32_t ticks = ts_sub(end, rec_start) - rec_paused_ticks;
    // A start time from the future (a clock set back) shows 0, not 13 hours.
    return (int32_t)ticks < 0 ? 0 : ticks;
}

void ui_recording_reset(void)
{
    recording = 0;
    rec_paused = 0;
    status_countdown = -1;
    storage_problem = 0;
    ui_state_set(0, kUiStatusBits, "ui_recording_reset");
    rec_line = {0, 0, 0, 0};
}

void dvr_set_recording_state(int rec, int paused)
{
    uint32_t now = get_hw_timestamp();
    bool was_paused = recording && rec_paused;
    if (rec && paused && !was_paused)
        rec_pause_began = now;
    else if (rec && !paused && was_paused)
        rec_paused_ticks += ts_sub(now, rec_pause_began);
    recording = rec != 0;
    rec_paused = paused != 0;
    board.video[0].paused = paused != 0;
    ui_state_set((rec ? UI_ST_RECORDING : 0) | (paused ? UI_ST_REC_PAUSED : 0),
                        UI_ST_RECORDING | UI_ST_REC_PAUSED, "dvr_set_recording_state");
    post_key_event(0);
}

void dvr_set_playback_state(int playing, int paused)
{
    output_control.pause = paused;
    ui_state_set((playing ? UI_ST_PLAYING : 0) | (paused ? UI_ST_PLAY_PAUSED : 0),
                        UI_ST_PLAYING | UI_ST_PLAY_PAUSED, "dvr_set_playback_state");
    post_key_event(0);
}

namespace {

void set_recording_led(Ui *ui, int on)
{
    // The front panel's recording LED: the keypad's LED pin or the DIO
    // inputs that Keys.Map makes the LED output.
    keypad_set_recording_led(ui->params, on);
}

void erase_rec_line(void)
{
    if (rec_line.width > 0) {
        OsdRect r{rec_line.x - 4, rec_line.y - 4, rec_line.width + 8, rec_line.height + 8};
        fillSquare(&r, 0, 0);
        rec_line.width = 0;
    }
}

const uint16_t *icon_for(const char *state)
{
    if (strcmp(state, "PAUSE") == 0)
        return osd_icon_pause;
    if (strcmp(state, "PLAY") == 0)
        return osd_icon_play;
    if (strcmp(state, "FF  ") == 0)
        return osd_icon_ff;
    if (strcmp(state, "REW ") == 0)
        return osd_icon_rew;
    if (strcmp(state, "LOAD") == 0)
        return osd_icon_load;
    if (strcmp(state, "END") == 0)
        return osd_icon_end;
    return nullptr;
}

} // namespace

// The status line: "<state> h:mm:ss" at the status origin.
void drawTimeStatus(Ui *ui, const char *state, uint32_t ticks)
{
    erase_rec_line();
    uint32_t s = ticks / 90000;
    char line[64];
    bool icons = ui->params->DVR_StatusIcons != 0;
    snprintf(line, sizeof line, "%s %u:%02u:%02u", icons ? " " : state, s / 3600, s / 60 % 60, s % 60);
    int count = ui_char_count(line);
    rec_line = {ui->status_x, ui->status_y, 0, 0};
    OsdRect box{ui->status_x - 4L, ui->status_y - 4L, 16L * count + 8, 24};
    if (box.x < 0)
        box.x = 0;
    fillSquare(&box, 0, ui->menu_level);
    osd_draw_text(&rec_line, line, count, OSD_WHITE);
    if (icons) {
        if (strcmp(state, ui_text(UI_TXT_REC)) == 0 || strstr(state, ui_text(UI_TXT_REC)) != nullptr) {
            osd_draw_icon(ui->status_x, ui->status_y, rec_paused ? osd_icon_pause : osd_icon_record, OSD_RED565);
            if (ui->params->Audio.Mute)
                osd_draw_icon(ui->status_x + 16, ui->status_y, osd_icon_mute, OSD_WHITE565);
        } else if (const uint16_t *icon = icon_for(state)) {
            osd_draw_icon(ui->status_x, ui->status_y, icon, OSD_WHITE565);
        } else {
            log_printf("%s: no icon for %s\n", "drawTimeStatus", state);
        }
    }
    ui_view_set_message(line);
}

void ui_erase_time_status(void) { erase_rec_line(); }

namespace {

void draw_recording_line(Ui *ui)
{
    char state[48];
    bool mute = ui->params->Audio.Mute != 0;
    snprintf(state, sizeof state, "%s%s%s", mute ? ui_text(UI_TXT_MUTE_CAPS) : "", mute ? " " : "",
             rec_paused ? ui_text(UI_TXT_PAUSE) : ui_text(UI_TXT_REC));
    drawTimeStatus(ui, state, ui_recording_elapsed(get_hw_timestamp()));
    osd_flip();
}

} // namespace

void ui_recording_tick(Ui *ui)
{
    if (!recording)
        return;
    uint32_t second = get_hw_timestamp() / 90000;
    if (second == last_tick_second)
        return;
    last_tick_second = second;
    if (!rec_paused) {
        if (status_countdown == 0)
            return;
        if (status_countdown > 0 && --status_countdown == 0) {
            erase_rec_line();
            osd_flip();
            return;
        }
    }
    draw_recording_line(ui);
}

void updateRecordingStatus(Ui *ui)
{
    log_printf("%s: record=%d pause=%d timeout=%d\n", __func__, recording.load(), rec_paused.load(),
               status_countdown);
    uint8_t show = ui->params->DVR_RecordingShow;
    OsdRect icon{40, 20, 16, 16};
    if (recording) {
        if (show & 4) {
            fillSquare(&icon, 0, 0);
            osd_draw_icon(40, 20, rec_paused ? osd_icon_pause : osd_icon_record, OSD_RED565);
        }
        if (!rec_paused)
            set_recording_led(ui, 1);
        status_countdown = (show & 1) ? 0 : (show & 2) ? 6 : -1;
        // The countdown starts now; the second already begun is no tick.
        last_tick_second = get_hw_timestamp() / 90000;
        if (status_countdown != 0)
            draw_recording_line(ui);
        else {
            erase_rec_line();
            osd_flip();
        }
    } else {
        erase_rec_line();
        fillSquare(&icon, 0, 0);
        set_recording_led(ui, 0);
        ui_view_set_message(nullptr);
        osd_flip();
    }
}

namespace {

char loaded_language[sizeof(ParamBlock::DVR_Language) + 1] = "";

// Loads the language named by DVR_Language when it changed since the last
// load (at start, and when a user picks another one).
void follow_language(Ui *ui)
{
    char name[sizeof ui->params->DVR_Language + 1];
    memcpy(name, ui->params->DVR_Language, sizeof ui->params->DVR_Language);
    name[sizeof ui->params->DVR_Language] = '\0';
    if (ui->ready && strcmp(name, loaded_language) == 0)
        return;
    memcpy(loaded_language, name, sizeof loaded_language);
    if (load_language_file(name) != 0)
        ui_reset_language();
}

} // namespace

void ui_take_geometry(Ui *ui)
{
    ParamBlock *p = ui->params;
    ui->width = 720;
    int y;
    if (p->Capture.Standard == 6) {
        ui->height = 576;
        ui->status_x = (int16_t)p->DVR_PAL_StatusX;
        y = (int16_t)p->DVR_PAL_StatusY;
    } else {
        ui->height = 480;
        ui->status_x = (int16_t)p->DVR_StatusX;
        y = (int16_t)p->DVR_StatusY;
    }
    if (osd_ready())
        ui->height = osd_height();
    if (y < 0)
        y += ui->height;
    ui->status_y = std::clamp(y, 5, ui->height - 19);
    ui->status_x = std::clamp(ui->status_x, 0, ui->width - 16);
}

void ui_start(Ui *ui)
{
    ParamBlock *p = ui->params ? ui->params : &board.params;
    ui->params = p;
    ui_reset_language();
    ui_take_geometry(ui);
    ui->menu_x = ui->menu_y = 100;
    ui->menu_level = std::min<int>(p->DVR_MenuAlpha, 7);
    ui->message_time = 3;
    follow_language(ui);
    if (p->Recording.StartMode) {
        rec_start = get_hw_timestamp();
        board.video[0].paused = 0;
    }
    ui_show_splash(ui);
    restore_live_display();
    ui->ready = 1;
    ui_set_started(1);
    log_printf("ui_start: menu ready %dx%d\n", ui->width, ui->height);
    if (ui_peek_key() == 0)
        osd_flip();
    // A recording at power-on: the storage manager posts Rec/Stop when its
    // countdown ends; the dispatcher starts it.
}

namespace {

// While no page is open a keyboard's auto-repeat is ignored: a held R must
// start (or pause) a recording once, not toggle it ten times a second.  The
// pages take repeats again, so a held arrow walks a menu.  A page also ends
// the idle state its message boxes look at (see ui_message_box).
struct PageRepeat {
    Ui *ui;
    int was_idle;
    explicit PageRepeat(Ui *u) : ui(u), was_idle(u->idle)
    {
        keyboard_set_repeat_mask(3);
        ui->idle = 0;
    }
    ~PageRepeat()
    {
        keyboard_set_repeat_mask(1);
        ui->idle = was_idle;
    }
    PageRepeat(const PageRepeat &) = delete;
    PageRepeat &operator=(const PageRepeat &) = delete;
};

// The idle loop's own handling of a key: a message box it shows lies over
// no page.
struct IdleState {
    Ui *ui;
    explicit IdleState(Ui *u) : ui(u) { ui->idle = 1; }
    ~IdleState() { ui->idle = 0; }
    IdleState(const IdleState &) = delete;
    IdleState &operator=(const IdleState &) = delete;
};

void run_command_page(Ui *ui, const char *label, void (*page)(Ui *))
{
    ui_state_set(UI_ST_MENU, UI_ST_MENU, label);
    page(ui);
    ui_state_set(0, UI_ST_MENU, label);
    osd_flip();
}

// A recording started without the menu (the web, a serial protocol, the
// DVR commands' record stream): the status line, its time and the LED
// follow it from now on.  Its time counts from when the menu saw it, at
// most a second late.
void adopt_recording(Ui *ui)
{
    log_printf("%s: the record stream runs, the status line follows it\n", "ui_key_dispatch");
    ui_set_recording_start_time(get_hw_timestamp());
    dvr_set_recording_state(1, board.video[0].paused ? 1 : 0);
    updateRecordingStatus(ui);
}

void set_mute(Ui *ui, int mute)
{
    param_set_string("Audio.Mute", mute ? "3" : "0");
    apply_params();
    if (recording)
        draw_recording_line(ui);
    else
        ui_message_box(ui, ui_text(mute ? UI_TXT_MUTE : UI_TXT_UNMUTE));
}

void set_distance(Ui *ui)
{
    OsdRect box{ui->menu_x - 5L, ui->menu_y - 5L, 298, 118};
    for (;;) {
        fillSquare(&box, 0, ui->menu_level);
        ui_draw_line(ui->menu_x, ui->menu_y + 54, "-999.99 ... 999.99", 20);
        ui_draw_line(ui->menu_x, ui->menu_y + 72, ui_text(UI_TXT_ENTER_TO_CONFIRM), 18);
        ui_draw_line(ui->menu_x, ui->menu_y + 90, ui_text(UI_TXT_ESC_TO_CANCEL), 18);
        char text[10] = "";
        if (ui_text_entry(ui, ui_text(UI_TXT_SET_LENGTH_TITLE), text, sizeof text) != 0 ||
            get_quit_code() != QUIT_RUN) {
            fillSquare(&box, 0, 0);
            osd_flip();
            return;
        }
        char *end = nullptr;
        double v = strtod(text, &end);
        bool number = end != text && end != nullptr && *end == '\0' && std::isfinite(v);
        if (number && v > -999.99 && v < 999.99) {
            float scale = ui->params->Encoder[0].ScaleFactor[0];
            double counts = scale != 0 && std::isfinite(scale) ? v / scale : 0;
            counts = std::clamp(counts, -2147483647.0, 2147483647.0);
            int rounded = (int)std::lround(counts);
            encoder_set_count(0, rounded);
            log_printf("%s: entered %g rounded %d\n", "encoder_set_distance", v, rounded);
            fillSquare(&box, 0, 0);
            osd_flip();
            return;
        }
        fillSquare(&box, 0, 0);
        ui_message_box(ui, ui_text(UI_TXT_OUT_OF_RANGE));
    }
}

void overlay_position_mode(Ui *ui)
{
    int x, y;
    if (!ui_active_secondary_overlay(&x, &y)) {
        ui_message_box(ui, ui_text(UI_TXT_NO_OVERLAY_IS_ACTIVE));
        return;
    }
    bool help = true;
    OsdRect box{ui->menu_x - 5L, ui->menu_y - 5L, 16L * 37 + 10, 47};
    for (;;) {
        if (help) {
            fillSquare(&box, 0, ui->menu_level);
            ui_draw_line(ui->menu_x, ui->menu_y, ui_text(UI_TXT_OVERLAY_POSITION_MODE_TITLE), 37);
            ui_draw_line(ui->menu_x, ui->menu_y + 21, ui_text(UI_TXT_USE_ARROWS_TO_MOVE_F4), 37);
            osd_flip();
        }
        uint32_t key = ui_wait_event(ui, 2);
        if (get_quit_code() != QUIT_RUN || key == DVR_KEY_OVERLAY_POSITION)
            break;
        if (help) {
            fillSquare(&box, 0, 0);
            osd_flip();
            help = false;
        } else if (key == 0) {
            help = true;
        }
        uint32_t b = ui_key_buttons(key);
        if (b & (DVR_BTN_UP | DVR_BTN_UP_UNMUTE_REW | DVR_BTN_UP_SNAPSHOT))
            y -= 10;
        else if (b & (DVR_BTN_DOWN | DVR_BTN_DOWN_MUTE_FF))
            y += 10;
        else if (b & (DVR_BTN_STOP_BACK | DVR_BTN_REW_BACK))
            x -= 10;
        else if (b & (DVR_BTN_MENU_OK | DVR_BTN_FF_OK))
            x += 10;
        else
            continue;
        x = std::clamp(x, 0, ui->width);
        y = std::clamp(y, 0, ui->height);
        ui_move_secondary_overlay(x, y);
    }
    fillSquare(&box, 0, 0);
    osd_flip();
}

} // namespace

void ui_key_dispatch(Ui *ui)
{
    follow_language(ui);
    keyboard_set_repeat_mask(1);
    // A quarter of a second at a time: a recording started from the web or a
    // serial protocol sends no key, and the screen shows it this soon.
    uint32_t key = ui_wait_event_ms(ui, 250);
    follow_language(ui);
    if (get_quit_code() != QUIT_RUN)
        return;
    int running = stream_get_state_by_id(RECORD_STREAM);
    if (storage_problem.exchange(0) || filesys_take_storage_problem()) {
        ui_state_set(UI_ST_MENU, UI_ST_MENU, "filesys_storage_problem");
        const char *items[2] = {ui_text(UI_TXT_USB_PROBLEM_RESTARTING_NOW), ui_text(UI_TXT_CLOSE)};
        if (show_menu(ui, 2, items, 1) == 1)
            set_quit_code(QUIT_REBOOT);
        ui_state_set(0, UI_ST_MENU, "filesys_storage_problem");
        return;
    }
    if (key == 0 && !recording) {
        if (running)
            adopt_recording(ui);
        return;
    }
    IdleState idle(ui);
    uint32_t cmd = ui_key_command(key);
    uint32_t btn = ui_key_buttons(key);
    if (cmd == DVR_KEY_MOUSE_EVENT && ui_click_pending()) {
        int x, y;
        ui_take_click(&x, &y);
        PageRepeat repeat(ui);
        ui_state_set(UI_ST_MENU, UI_ST_MENU, "DVR_KEY_MOUSE_EVENT");
        show_main_menu(ui, recording);
        ui_state_set(0, UI_ST_MENU, "DVR_KEY_MOUSE_EVENT");
        return;
    }
    if (btn & DVR_BTN_MENU_OK) {
        PageRepeat repeat(ui);
        show_main_menu(ui, recording);
        return;
    }
    if (cmd == DVR_KEY_RECORD) {
        btn = ui->params->DVR_Esc_disabled ? DVR_BTN_REC_STOP : DVR_BTN_RECORD_PAUSE;
        cmd = 0;
    }
    if (btn & (DVR_BTN_RECORD_PAUSE | DVR_BTN_PLAY_PAUSE | DVR_BTN_REC_STOP)) {
        if (recording) {
            if (btn & (DVR_BTN_RECORD_PAUSE | DVR_BTN_PLAY_PAUSE)) {
                dvr_set_recording_state(1, !rec_paused);
                updateRecordingStatus(ui);
            }
        } else if (btn & DVR_BTN_PLAY_PAUSE) {
            PageRepeat repeat(ui);
            ui_play_video_page(ui);
        } else if (read_video_lock()) {
            running = ui_start_recording(ui);
            btn &= ~DVR_BTN_REC_STOP;
        } else {
            ui_message_box(ui, ui_text(UI_TXT_NO_VIDEO_SIGNAL));
        }
    }
    if (recording) {
        if ((btn & DVR_BTN_ESC) == DVR_BTN_ESC) {
            if (ui->params->DVR_Esc_disabled)
                ui_message_box(ui, ui_text(UI_TXT_PRESS_R_TO_STOP_RECORDING));
            else
                ui_stop_recording(ui);
        } else if (btn & (DVR_BTN_REC_STOP | DVR_BTN_STOP_BACK)) {
            ui_stop_recording(ui);
        } else if (!running || !stream_get_state_by_id(RECORD_STREAM)) {
            ui_stop_recording(ui);
        }
    }
    if (btn & DVR_BTN_MUTE_TOGGLE)
        btn |= ui->params->Audio.Mute ? DVR_BTN_UP_UNMUTE_REW : DVR_BTN_DOWN_MUTE_FF;
    if (btn & DVR_BTN_UP_UNMUTE_REW)
        set_mute(ui, 0);
    else if (btn & DVR_BTN_DOWN_MUTE_FF)
        set_mute(ui, 1);
    if (btn & (DVR_BTN_SNAPSHOT | DVR_BTN_UP_SNAPSHOT))
        take_snapshot(ui);
    if (btn & DVR_BTN_RESET_ENCODER1) {
        encoder_set_count(0, 0);
        ui_message_box(ui, "Encoder 1 reset");
    }
    if (btn & DVR_BTN_RESET_ENCODER2) {
        encoder_set_count(1, 0);
        ui_message_box(ui, "Encoder 2 reset");
    }
    PageRepeat repeat(ui);
    switch (cmd) {
    case DVR_KEY_ADVANCED_CFG:
        run_command_page(ui, "DVR_KEY_ADVANCED_CFG", show_advanced_config_menu);
        break;
    case DVR_KEY_TITLE_OVERLAY:
    case DVR_KEY_CODED_OVERLAY:
    case DVR_KEY_EXTRA_OVERLAY:
    case DVR_KEY_ADDTL_OVERLAY:
        ui_state_set(UI_ST_MENU, UI_ST_MENU, "DVR_KEY_SECONDARY_OVERLAY");
        toggle_secondary_overlay(ui, (int)(cmd >> 26) - 1);
        ui_state_set(0, UI_ST_MENU, "DVR_KEY_SECONDARY_OVERLAY");
        osd_flip();
        break;
    case DVR_KEY_DIAG_MENU:
        run_command_page(ui, "DVR_KEY_DIAG_MENU", show_diag_menu);
        break;
    case DVR_KEY_OVERLAY_MENU:
        run_command_page(ui, "DVR_KEY_OVERLAY_MENU", show_overlays_menu);
        break;
    // Playback and the snapshot view keep their own bits (UI_ST_PLAYING,
    // UI_ST_SNAPSHOT) and set the menu bit only while a menu or alert is
    // up inside them: a playback started by a DVR command stays "playing"
    // for the commands that pause, steer and stop it.
    case DVR_KEY_PLAY_VIDEO:
        if (ui_current_name()[0])
            play_video_action(ui, ui_current_name());
        break;
    case DVR_KEY_VIEW_SNAPSHOT:
        if (ui_current_name()[0])
            view_snapshot_action(ui, ui_current_name());
        break;
    case DVR_KEY_OVERLAY_POSITION:
        overlay_position_mode(ui);
        break;
    case DVR_KEY_SET_DISTANCE:
        set_distance(ui);
        break;
    default:
        break;
    }
}
