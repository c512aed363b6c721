// The advanced configuration pages of the on-screen menu: advanced options,
// the video decoder's picture settings and filters, the keypad inputs, and
// the reset, save and load of all settings.  Like the setup pages, every
// choice goes through param_set at once and leaving a page commits.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config_text.h"
#include "core/display_control.h"
#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "ui/menu_setup.h"
#include "ui/osd.h"
#include "video_overlay/overlay.h"
#include "ui/menu_common.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

const char *enabled(bool on) { return ui_text(on ? UI_TXT_ENABLED : UI_TXT_DISABLED); }

// The number editor: steps of 100, 10 and 1 and the default, clamped.
template <typename Field>
void number_editor(Ui *ui, const char *title_format, const char *name, const Field *field, int minimum,
                   int maximum, int def)
{
    static const int steps[] = {100, 10, 1, -1, -10, -100};
    // The cursor is kept across passes, so pressing the same step again repeats it. For example,
    // three presses of "+10" from 40 give 70.
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        char title[64], dflt[64];
        // The field is read again on every pass, so the title shows the value as it stands after
        // the last menu_set_int.
        snprintf(title, sizeof title, title_format, (int)*field);
        snprintf(dflt, sizeof dflt, "%s %d", ui_text(UI_TXT_DEFAULT), def);
        std::vector<std::string> lines = {title, "+100", " +10", "  +1", "  -1", " -10", "-100", dflt};
        int r = menu_choose(ui, lines, cursor);
        // Back or cancel (r <= 0) leaves the editor. Each step has already been stored, so nothing
        // is undone.
        if (r <= 0)
            return;
        cursor = r;
        // Stepping is clamped, so 250 with "+100" under a 0..255 range gives 255. The default is
        // taken as given and is not clamped.
        int v = r == 7 ? def : std::clamp((int)*field + steps[r - 1], minimum, maximum);
        menu_set_int(name, v);
    }
}

} // namespace

void reset_parameters(Ui *ui)
{
    ParamBlock *p = ui->params;
    // The serial settings outlive a reset; so do the keypad map and the
    // back option when the defaults are used.
    auto serial = p->Serial;
    // The last slot holds MenuBackOption, so one buffer carries everything that must survive the
    // load of defaults.
    uint8_t keys[PARAM_KEYMAP_COUNT + 1];
    memcpy(keys, p->Keys.Map, PARAM_KEYMAP_COUNT);
    keys[PARAM_KEYMAP_COUNT] = p->Keys.MenuBackOption;
    struct stat st;
    // When the host has its own config.txt, that file replaces the settings. In that case the
    // saved keypad map and back option are not put back; only the serial values are.
    if (stat(host_path("/usr/html/config.txt").c_str(), &st) == 0) {
        load_config_file("/usr/html/config.txt");
    } else {
        load_default_params();
        // The map is restored element by element through menu_set_int, so each value goes through
        // the same setter as a menu choice would.
        for (int k = 0; k < PARAM_KEYMAP_COUNT; k++)
            menu_set_int(("Keys.Map[" + std::to_string(k) + "]").c_str(), keys[k]);
        menu_set_int("Keys.MenuBackOption", keys[PARAM_KEYMAP_COUNT]);
    }
    // The serial values are restored after either branch, so both the file load and the defaults
    // keep them.
    menu_set_int("Serial.BaudRate", serial.BaudRate);
    menu_set_int("Serial.Interval", serial.Interval);
    menu_set_int("Serial.StartMode", serial.StartMode);
    menu_set_int("Serial.StreamID", serial.StreamID);
    menu_set_int("Serial.TCPPort", serial.TCPPort);
    // apply_params commits everything set above before the overlay and the message use the new
    // settings.
    apply_params();
    // Snapshots (channel 3) burn what stream A burns.
    overlay_copy_channel(0, 3);
    // A key still pending from the menu is dropped, so it cannot dismiss the message box at once.
    ui_drop_key();
    ui_message_box(ui, ui_text(UI_TXT_SYSTEM_PARAMETERS_RESET_TO_DEFAULT));
}

// Save (1) or load (0) the settings as config.txt on a chosen drive.
void save_load_parameters(Ui *ui, int save)
{
    // A negative device means no drive was chosen. In that case nothing is saved, loaded or shown.
    int device = ui_choose_storage_device(ui);
    if (device < 0)
        return;
    char text[160];
    if (save) {
        // A return of zero from filesys_save_config counts as success. The message format then
        // takes the drive's name.
        int ok = filesys_save_config(device) == 0;
        snprintf(text, sizeof text,
                 ok ? ui_text(UI_TXT_SAVED_CONFIG_TXT_TO) : ui_text(UI_TXT_FAILED_TO_SAVE_SYSTEM_PARAMETERS),
                 ui_storage_name(device));
    } else {
        int ok = filesys_load_config(device) == 0;
        snprintf(text, sizeof text,
                 ok ? ui_text(UI_TXT_LOADED_CONFIG_TXT_FROM)
                    : ui_text(UI_TXT_FAILED_TO_LOAD_SYSTEM_PARAMETERS),
                 ui_storage_name(device));
        // apply_params runs after a load whether it succeeded or not, then the result message is
        // shown.
        apply_params();
    }
    ui_message_box(ui, text);
}

namespace {

void reset_save_load(Ui *ui)
{
    std::vector<std::string> lines = {"== Reset/Save/Load Params ==",
                                      ui_text(UI_TXT_RESET_SYSTEM_PARAMETERS)};
    // Save and load are listed only when drive 0 or 1 is present. Without a drive, choices 2 and 3
    // do not exist and only reset is reachable.
    bool storage = filesys_present(0) || filesys_present(1);
    if (storage) {
        lines.push_back(ui_text(UI_TXT_SAVE_SYSTEM_PARAMETERS));
        lines.push_back(ui_text(UI_TXT_LOAD_SYSTEM_PARAMETERS));
    }
    int r = menu_choose(ui, lines, 1);
    // Choice 2 is save and choice 3 is load, which is why r == 2 is passed as the save flag.
    if (r == 1)
        reset_parameters(ui);
    else if (r == 2 || r == 3)
        save_load_parameters(ui, r == 2);
}

// The status line's origin: "STATUS MSG" drawn where it is while the page
// is open; leaving saves it for the video standard in use.
void save_status_position(Ui *ui, int x, int y)
{
    // Standard 6 is the one the pages label PAL, so PAL and NTSC each keep their own status
    // position keys.
    bool pal = ui->params->Capture.Standard == 6;
    menu_set_int(pal ? "DVR_PAL_StatusX" : "DVR_StatusX", x);
    menu_set_int(pal ? "DVR_PAL_StatusY" : "DVR_StatusY", y);
    apply_params();
    // The UI's copy is updated too, so the next opening of the page starts from the saved spot.
    ui->status_x = x;
    ui->status_y = y;
}

void status_position(Ui *ui)
{
    // The step starts coarse at 5 px. Choice 5 toggles it between 5 and 1.
    int x = ui->status_x, y = ui->status_y, step = 5;
    int cursor = 1;
    const char *word = "STATUS MSG";
    while (get_quit_code() == QUIT_RUN) {
        // The highlight box is 16 px per character for the ten characters of "STATUS MSG", 160 by
        // 18. It is filled at the menu's alpha level while the menu is up.
        OsdRect mark{(long)x, (long)y, 16L * 10, 18};
        fillSquare(&mark, 0, ui->menu_level);
        ui_draw_line(x, y, word, 10);
        bool pal = ui->params->Capture.Standard == 6;
        std::vector<std::string> lines = {"== Status Message Position ==",
                                          ui_text(UI_TXT_MOVE_UP),
                                          ui_text(UI_TXT_MOVE_DOWN),
                                          ui_text(UI_TXT_MOVE_LEFT),
                                          ui_text(UI_TXT_MOVE_RIGHT),
                                          step == 5 ? "Movement : Coarse (5 px)" : "Movement : Fine (1 px)",
                                          "Reset to default",
                                          pal ? "Video Standard : PAL" : "Video Standard : NTSC"};
        int r = menu_choose(ui, lines, cursor);
        // The box is cleared after every choice, so the next pass redraws it at the new position.
        fillSquare(&mark, 0, 0);
        if (r <= 0)
            break;
        cursor = r;
        // The right limit is the width less 16, capped at 715. For example, a width of 720 gives
        // 704.
        int right = std::min(ui->width - 16, 715);
        switch (r) {
        case 1:
            // Moves stop 5 px from the top and left edges. At the bottom they stop at height - 19,
            // so y 470 on a 480-line screen cannot pass 461.
            y = std::max(5, y - step);
            break;
        case 2:
            y = std::min(ui->height - 19, y + step);
            break;
        case 3:
            x = std::max(5, x - step);
            break;
        case 4:
            x = std::min(right, x + step);
            break;
        case 5:
            step = step == 5 ? 1 : 5;
            break;
        case 6:
            // Reset puts the marker at (50, 50) but does not save it until the page is left or the
            // standard line is chosen.
            x = y = 50;
            break;
        case 7:
            // Choosing the video standard line saves the current position for the standard in use;
            // it does not change the standard.
            save_status_position(ui, x, y);
            break;
        }
    }
    // Leaving flips the OSD and then saves, so the position always persists on exit, including on
    // quit.
    osd_flip();
    save_status_position(ui, x, y);
}

// The display overlay draws from the settings' record itself (the display
// thread reads it while it is written): a record is put there byte by byte.
OverlayOsdRecord get_display_osd(const ParamBlock *p)
{
    OverlayOsdRecord record;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&p->Display.OSD);
    uint8_t *d = reinterpret_cast<uint8_t *>(&record);
    // Each byte is loaded atomically on its own, matching the display thread, which reads the same
    // record concurrently.
    for (size_t i = 0; i < sizeof record; i++)
        d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
    return record;
}

void put_display_osd(ParamBlock *p, const OverlayOsdRecord &record)
{
    uint8_t *d = reinterpret_cast<uint8_t *>(&p->Display.OSD);
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&record);
    for (size_t i = 0; i < sizeof record; i++)
        __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
    // Overlay channel 2 is handed the settings' own record, not the local copy, so later writes to
    // it are seen directly.
    overlay_set_osd(2, &p->Display.OSD);
}

// Colour bars on the display output until Back, with a note of their own
// in the display's overlay; the live picture and its overlay come back.
void colorbars_test(Ui *ui)
{
    ParamBlock *p = ui->params;
    OverlayOsdRecord saved = get_display_osd(p);
    int saved_mode = p->Display.DisplayMode;
    // The note's record starts all zero, so every field not set below stays off or empty.
    OverlayOsdRecord bars{};
    bars.Enabled = 1;
    bars.X = 280;
    bars.Y = 240;
    snprintf(bars.Message, sizeof bars.Message, "%s", "Colorbars Test Mode ^d ^t");
    put_display_osd(p, bars);
    setOutputColorbars("1");
    // Any display standard other than 6 is treated as 5, the value the list labels NTSC.
    int standard = p->Display.Standard == 6 ? 6 : 5;
    while (get_quit_code() == QUIT_RUN) {
        std::vector<std::string> lines = {ui_text(UI_TXT_VIDEO_STANDARD_TITLE), ui_text(UI_TXT_NTSC),
                                          ui_text(UI_TXT_PAL)};
        int r = menu_choose(ui, lines, standard == 6 ? 2 : 1);
        if (r <= 0)
            break;
        standard = r == 2 ? 6 : 5;
        // Only the output changes here; p->Display.Standard itself is never written, and the
        // output is set back to it after the loop.
        set_display_standard(standard);
    }
    // Order on exit: the saved overlay record goes back first, then the bars are turned off and
    // the live picture is restored.
    put_display_osd(p, saved);
    setOutputColorbars("0");
    restore_live_display();
    set_display_standard(p->Display.Standard);
    // The display mode is written back only when it changed and the saved mode was 1 or more.
    if (p->Display.DisplayMode != saved_mode && saved_mode >= 1)
        menu_set_int("Display.DisplayMode", saved_mode);
}

void advanced_options(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        // These are ui_text ids indexed by MenuBackOption. Values above 2 show the third text.
        static const int back_texts[3] = {39, 37, 38};
        int show = p->DVR_RecordingShow;
        // DVR_RecordingShow packs the REC status in bits 0 and 1 and the red dot in bit 2. Bit 0
        // is tested first, so 3 reads as Disabled.
        const char *rec = (show & 1)   ? ui_text(UI_TXT_DISABLED)
                          : (show & 2) ? "Hide 5sec"
                                       : ui_text(UI_TXT_ENABLED);
        const char *layout = p->DVR_KeyboardLayout == 0 ? "US" : p->DVR_KeyboardLayout == 1 ? "UK" : "err";
        std::vector<std::string> lines = {
            "== Advanced Options ==",
            menu_pair(ui_text(UI_TXT_BACK_MENU_OPTION),
                      ui_text(back_texts[std::min<int>(p->Keys.MenuBackOption, 2)])),
            menu_pair(ui_text(UI_TXT_EXTERNAL_USB_PORTS), enabled(!p->DVR_DisableExtPorts)),
            menu_pair(ui_text(UI_TXT_RESET_SAVE_LOAD_MENU), enabled(!p->DVR_HideParamsMenu)),
            "Reset/Save/Load Params...",
            menu_pair("REC Status", rec),
            menu_pair("Show Status Red Dot", enabled(show & 4)),
            "Status Message Position...",
            menu_pair("Status Icons", enabled(p->DVR_StatusIcons)),
            "Menu Alpha...",
            menu_pair("Esc stops recording", enabled(!p->DVR_Esc_disabled)),
            "Create English.txt",
            "Audio Configuration...",
            menu_pair("Keyboard layout", layout),
        };
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        switch (r) {
        case 1:
            // The back option cycles 0 → 1 → 2 → 0.
            menu_set_int("Keys.MenuBackOption", (p->Keys.MenuBackOption + 1) % 3);
            break;
        case 2:
            menu_set_int("DVR_DisableExtPorts", p->DVR_DisableExtPorts ? 0 : 1);
            break;
        case 3:
            menu_set_int("DVR_HideParamsMenu", p->DVR_HideParamsMenu ? 0 : 1);
            break;
        case 4:
            reset_save_load(ui);
            break;
        case 5:
            // This cycles Enabled → Disabled → Hide 5sec → Enabled and leaves bit 2 alone. For
            // example, 4 → 5 → 6 → 4.
            menu_set_int("DVR_RecordingShow", (show & 1) ? ((show & ~1) | 2) : (show & 2) ? (show & ~2) : (show | 1));
            break;
        case 6:
            // XOR with 4 toggles only the red-dot bit.
            menu_set_int("DVR_RecordingShow", show ^ 4);
            break;
        case 7:
            status_position(ui);
            break;
        case 8:
            menu_set_int("DVR_StatusIcons", p->DVR_StatusIcons ? 0 : 1);
            break;
        case 9: {
            std::vector<std::string> alpha = {"== Menu Alpha ==", "0 - Transparent"};
            for (int n = 1; n <= 6; n++)
                alpha.push_back(std::to_string(n));
            alpha.push_back("7 - Opaque");
            // The list has eight levels. Line c is level c - 1, so the cursor starts at the
            // current alpha plus one.
            int c = menu_choose(ui, alpha, p->DVR_MenuAlpha + 1);
            if (c > 0) {
                menu_set_int("DVR_MenuAlpha", c - 1);
                // menu_level is also the fill level of the status marker box, so a new alpha
                // applies there at once.
                ui->menu_level = c - 1;
            }
            break;
        }
        case 10:
            menu_set_int("DVR_Esc_disabled", p->DVR_Esc_disabled ? 0 : 1);
            break;
        case 11:
            ui_message_box(ui, ui_write_english_file() >= 0 ? "English.txt saved" : "English.txt not saved");
            break;
        case 12: {
            std::vector<std::string> cfg = {"== Audio Configuration ==", "Unknown", "8126", "8127", "8128", "8129"};
            // The five entries store 0..4. Cancel keeps the current value.
            int c = menu_choose(ui, cfg, p->DVR_AudioCfg + 1);
            if (c > 0)
                menu_set_int("DVR_AudioCfg", c - 1);
            break;
        }
        case 13: {
            std::vector<std::string> kb = {"== Keyboard Layout ==", "US", "UK"};
            int c = menu_choose(ui, kb, p->DVR_KeyboardLayout == 1 ? 2 : 1);
            if (c > 0)
                menu_set_int("DVR_KeyboardLayout", c - 1);
            break;
        }
        }
    }
    // Leaving the page commits every change made on it.
    apply_params();
}

void advanced_video(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        char b[4][40];
        snprintf(b[0], sizeof b[0], "%-10s : %d", "Brightness", p->Capture.Brightness);
        snprintf(b[1], sizeof b[1], "%-10s : %d", "Contrast", p->Capture.Contrast);
        snprintf(b[2], sizeof b[2], "%-10s : %d", "Hue", p->Capture.Hue);
        snprintf(b[3], sizeof b[3], "%-10s : %d", "Saturation", p->Capture.Saturation);
        // Only 0, 1 and 3 have names. Any other comb value shows "?".
        int comb = p->Capture_CombFilter;
        const char *comb_text = comb == 0   ? ui_text(UI_TXT_OFF)
                                : comb == 1 ? ui_text(UI_TXT_ON)
                                : comb == 3 ? ui_text(UI_TXT_ADAPTIVE)
                                            : "?";
        // Colour killer values 0, 2 and 3 are named. Any other value shows "err" and cycles to 0.
        int ck = p->Capture_ColorKiller;
        const char *ck_text = ck == 0   ? ui_text(UI_TXT_AUTO)
                              : ck == 2 ? ui_text(UI_TXT_ENABLED)
                              : ck == 3 ? ui_text(UI_TXT_DISABLED)
                                        : "err";
        std::vector<std::string> lines = {
            "== Advanced Video ==",
            b[0],
            b[1],
            b[2],
            b[3],
            menu_pair(ui_text(UI_TXT_CHROMA_FILTER),
                      ui_text(p->Capture_ChromaFilter == 3 ? UI_TXT_LOW : UI_TXT_HIGH)),
            menu_pair(ui_text(UI_TXT_LUMA_FILTER),
                      ui_text(p->Capture_LumaFilter == 3 ? UI_TXT_LOW : UI_TXT_HIGH)),
            menu_pair(ui_text(UI_TXT_COMB_FILTER), comb_text),
            menu_pair(ui_text(UI_TXT_AUTO_GAIN), ui_text(p->Capture_AutoGain ? UI_TXT_ON : UI_TXT_OFF)),
            menu_pair(ui_text(UI_TXT_AUTO_BRIGHTNESS),
                      ui_text(p->Capture_AutoBrightness ? UI_TXT_ON : UI_TXT_OFF)),
            menu_pair(ui_text(UI_TXT_COLOR_KILLER), ck_text),
            "Colorbars Test...",
        };
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        switch (r) {
        case 1:
            number_editor(ui, "== Brightness : %d ==", "Capture.Brightness", &p->Capture.Brightness, 0, 255,
                          param_default_block()->Capture.Brightness);
            break;
        case 2:
            number_editor(ui, "== Contrast : %d ==", "Capture.Contrast", &p->Capture.Contrast, 0, 255,
                          param_default_block()->Capture.Contrast);
            break;
        case 3:
            // Hue is the only signed setting, with a range of -127..127. The other three use
            // 0..255.
            number_editor(ui, "== Hue : %d ==", "Capture.Hue", &p->Capture.Hue, -127, 127,
                          param_default_block()->Capture.Hue);
            break;
        case 4:
            number_editor(ui, "== Saturation : %d ==", "Capture.Saturation", &p->Capture.Saturation, 0, 255,
                          param_default_block()->Capture.Saturation);
            break;
        case 5:
            // Chroma toggles between 3 (Low) and 4. Any value other than 3 shows High and goes to
            // 3.
            menu_set_int("Capture_ChromaFilter", p->Capture_ChromaFilter == 3 ? 4 : 3);
            break;
        case 6:
            // Luma toggles between 3 (Low) and 0.
            menu_set_int("Capture_LumaFilter", p->Capture_LumaFilter == 3 ? 0 : 3);
            break;
        case 7:
            // Comb cycles 0 → 1 → 3 → 0. An unnamed value goes to 0.
            menu_set_int("Capture_CombFilter", comb == 0 ? 1 : comb == 1 ? 3 : 0);
            break;
        case 8:
            menu_set_int("Capture_AutoGain", p->Capture_AutoGain ? 0 : 1);
            break;
        case 9:
            menu_set_int("Capture_AutoBrightness", p->Capture_AutoBrightness ? 0 : 1);
            break;
        case 10:
            // Colour killer cycles 0 → 2 → 3 → 0.
            menu_set_int("Capture_ColorKiller", ck == 0 ? 2 : ck == 2 ? 3 : 0);
            break;
        case 11:
            colorbars_test(ui);
            break;
        }
    }
    // Leaving the page commits every change made on it.
    apply_params();
}

// The Keys.Map element of DIO input k: inputs count up where the map's
// elements count down.
int keymap_element(int input) { return PARAM_KEYMAP_COUNT - 1 - input; }

// The name of a keypad action value (0..18).
const char *key_action_text(int value)
{
    // Values 0..16 map through this table of ui_text ids.
    static const int texts[17] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 35, 33, 34, 302};
    if (value >= 0 && value < 17)
        return ui_text(texts[value]);
    // Values 17 and 18 share one name. The keypad page tells them apart as active high (17) and
    // active low (18).
    if (value == 17 || value == 18)
        return ui_text(UI_TXT_RECORDING_LED_OUTPUT);
    return "err";
}

void configure_keypad(Ui *ui)
{
    ParamBlock *p = ui->params;
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        std::vector<std::string> lines = {ui_text(UI_TXT_CONFIGURE_KEYPAD_TITLE)};
        // Line k is input k (DIO33V0 is pin 30 on this board); its action is
        // Keys.Map[8 - k], the element the keypad poll reads for that input.
        for (int k = 0; k < PARAM_KEYMAP_COUNT; k++) {
            char line[96];
            snprintf(line, sizeof line, "DIO33V%d = %s", k, key_action_text(p->Keys.Map[keymap_element(k)]));
            lines.push_back(line);
        }
        lines.push_back("Load default keypad config");
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            break;
        cursor = r;
        // The last line restores the defaults by element index, so no reversal to input order is
        // needed.
        if (r == PARAM_KEYMAP_COUNT + 1) {
            const ParamBlock *defaults = param_default_block();
            for (int k = 0; k < PARAM_KEYMAP_COUNT; k++)
                menu_set_int(("Keys.Map[" + std::to_string(k) + "]").c_str(), defaults->Keys.Map[k]);
            continue;
        }
        std::string element = "Keys.Map[" + std::to_string(keymap_element(r - 1)) + "]";
        std::vector<std::string> actions = {ui_text(UI_TXT_SELECT_KEYPAD_ACTION_TITLE)};
        // The picker lists values 0..17, so its 18th line is the LED output. It opens a sub-choice
        // instead of storing a value.
        for (int v = 0; v <= 17; v++)
            actions.push_back(key_action_text(v));
        int current = p->Keys.Map[keymap_element(r - 1)];
        int c;
        // The cursor caps at 17, so a stored 18 (active low) also lands on the LED line.
        // Cancelling the LED sub-choice shows the action list again.
        while ((c = menu_choose(ui, actions, std::min(current, 17) + 1)) == 18) {
            std::vector<std::string> led = {ui_text(UI_TXT_RECORDING_LED_TITLE), ui_text(UI_TXT_ACTIVE_HIGH),
                                            ui_text(UI_TXT_ACTIVE_LOW)};
            int l = menu_choose(ui, led, current == 18 ? 2 : 1);
            if (l > 0) {
                // Choice 1 stores 17 (active high) and choice 2 stores 18 (active low).
                menu_set_int(element.c_str(), 16 + l);
                break;
            }
        }
        // After an LED choice, c is still 18, so this plain store is skipped and does not
        // overwrite it.
        if (c > 0 && c < 18)
            menu_set_int(element.c_str(), c - 1);
    }
    apply_params();
    // The LED follows the new map at once.
    updateRecordingStatus(ui);
}

} // namespace

void show_advanced_config_menu(Ui *ui)
{
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        std::vector<std::string> lines = {
            ui_text(UI_TXT_ADVANCED_CONFIGURATION_TITLE), ui_text(UI_TXT_ADVANCED_OPTIONS),
            ui_text(UI_TXT_ADVANCED_VIDEO_OPTIONS), ui_text(UI_TXT_CONFIGURE_KEYPAD_GPIO)};
        int r = menu_choose(ui, lines, cursor);
        if (r <= 0)
            return;
        cursor = r;
        // There are only three entries, so any other positive choice is 3, the keypad page.
        if (r == 1)
            advanced_options(ui);
        else if (r == 2)
            advanced_video(ui);
        else
            configure_keypad(ui);
    }
}
