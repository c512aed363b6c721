// The named values of the settings whose numbers stand for choices (a date
// style, a rate-control mode, a key's action, ...): one row per setting
// family, read by the "setting_options" generator, which fills the options
// of a <select> naming such a setting with the names a person reads, and by
// the tests that check that every page offers these settings as choices.
//
// A family name matches a setting whose indexes in brackets may differ
// ("Video[0].OSD.DateFormat" matches "Video[n].OSD.DateFormat").  Only the
// values the setting's own range takes are offered, so the display's
// narrower date range gets only its styles; a value set elsewhere that the
// list lacks is kept as it is (gen_param_options).

#include <cctype>
#include <cstring>
#include <string>

#include "core/params.h"
#include "core/stream_mode.h"
#include "web/template.h"

namespace {

const SettingChoice date_formats[] = {
    {0, "MM-DD-YYYY"},   {1, "DD-MM-YYYY"},  {2, "MM-DD-YY"},      {3, "DD-MM-YY"},
    {4, "MMM-DD-YYYY"},  {5, "DD-MMM-YYYY"}, {6, "MMM-DD-YY"},     {7, "DD-MMM-YY"},
    {8, "MMM DD, YYYY"}, {9, "DDMMMYYYY"},   {10, "MMM DD, YY"},   {11, "DDMMMYY"},
    {12, "YYYYMMDD"},    {13, "YYYYMMMDD"},  {14, "YYMMDD"},       {15, "YYMMMDD"},
};
const SettingChoice time_formats[] = {
    {0, "HH:MM:SS"}, {1, "HH:MM:SS.S"}, {2, "HH:MM:SS.SS"}, {3, "HH:MM:SS.SSS"},
    {4, "HH:MM"},    {5, "HH:MM AM/PM"}, {6, "HH:MM a/p"},
};
// The text styles of the overlays (the display takes the first four).
const SettingChoice backgrounds[] = {
    {0, "Black"},     {1, "Transparent"},       {2, "50% black"},
    {3, "75% black"}, {4, "Transparent black"}, {5, "White"},
};
// The encoder's rate control by mode: the algorithm (constant for every
// mode but 0 and 2) and the quantiser range it may use.
const SettingChoice rate_modes[] = {
    {0, "Constrained variable, QP 0-51"}, {1, "Constant, QP 0-45"},
    {2, "Variable, QP 0-51"},             {3, "Constant, QP 10-45"},
    {4, "Constant, QP 20-45"},            {5, "Constant, QP 30-51"},
    {6, "Constant, QP 40-51"},
};
// Bits 0 and 1 turn the picture, bit 2 turns JPEG pictures a quarter turn.
const SettingChoice flips[] = {
    {0, "None"},
    {1, "Mirrored"},
    {2, "Upside down"},
    {3, "Mirrored and upside down"},
    {4, "None; JPEG turned 90°"},
    {5, "Mirrored; JPEG turned 90°"},
    {6, "Upside down; JPEG turned 90°"},
    {7, "Mirrored and upside down; JPEG turned 270°"},
};
const SettingChoice interlacing[] = {{0, "Progressive"}, {1, "Interlaced"}};
const SettingChoice display_modes[] = {
    {1, "Live picture"},
    {2, "Colour bars"},
    {3, "White picture and test tone"},
    {4, "Playback"},
};
const SettingChoice clock_modes[] = {{0, "Set by hand"}, {1, "From the time server"}};
const SettingChoice network_modes[] = {
    {0, "No fixed address"}, {1, "Address set 1"}, {2, "Address set 2"}};
const SettingChoice serial_streams[] = {
    {1, "Key frames of stream A"}, {2, "Key frames of stream B"}, {3, "TCP server"},
    {4, "TCP client"},             {5, "UDP peer"},               {6, "Tavik frames"},
    {7, "DVR packets"},            {8, "Console"},
};
// A key's action: the order of the keypad set-up menu.
const SettingChoice key_actions[] = {
    {0, "Record/Pause"},   {1, "Stop/Back"},       {2, "Snapshot"},
    {3, "Down/Mute/FF"},   {4, "Menu/Ok"},         {5, "Up/Unmute/Rew"},
    {6, "Up"},             {7, "Down"},            {8, "Mute toggle"},
    {9, "Play/Pause"},     {10, "Rec/Stop"},       {11, "FF/Ok"},
    {12, "Rew/Back"},      {13, "Unused"},         {14, "Reset encoder 1"},
    {15, "Reset encoder 2"}, {16, "Up/Snapshot"},  {17, "Recording LED, active high"},
    {18, "Recording LED, active low"},
};
const SettingChoice back_options[] = {{0, "On the bottom"}, {1, "On top"}, {2, "Off"}};
const SettingChoice mute_at_start[] = {
    {0, "Leave as it is"}, {1, "Mute both channels"}, {2, "Unmute"}};
const SettingChoice motion_vectors[] = {{0, "Off"}, {1, "Stream A"}, {2, "Stream B"}};
// The decoder's filter registers: their values, the default marked.
const SettingChoice chroma_filter[] = {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"},
                                       {4, "4 (default)"}, {5, "5"}, {6, "6"}, {7, "7"}};
const SettingChoice two_bits_default_3[] = {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3 (default)"}};
const SettingChoice two_bits_default_1[] = {{0, "0"}, {1, "1 (default)"}, {2, "2"}, {3, "3"}};
const SettingChoice two_bits_default_0[] = {{0, "0 (default)"}, {1, "1"}, {2, "2"}, {3, "3"}};

#define FAMILY(name, list) {name, list, (int)(sizeof list / sizeof list[0])}
const SettingChoices families[] = {
    FAMILY("Video[n].OSD.DateFormat", date_formats),
    FAMILY("Display.OSD.DateFormat", date_formats),
    FAMILY("Video[n].OSD.TimeFormat", time_formats),
    FAMILY("Display.OSD.TimeFormat", time_formats),
    FAMILY("Video[n].OSD.Transparent", backgrounds),
    FAMILY("Display.OSD.Transparent", backgrounds),
    FAMILY("DVR_SecondaryOverlay[n].background", backgrounds),
    FAMILY("Video[n].RateMode", rate_modes),
    FAMILY("Video[n].Flip", flips),
    FAMILY("Video[n].Interlaced", interlacing),
    FAMILY("Display.DisplayMode", display_modes),
    FAMILY("ClockSetting.Mode", clock_modes),
    FAMILY("NetworkMode", network_modes),
    FAMILY("Serial.StreamID", serial_streams),
    FAMILY("Keys.Map[n]", key_actions),
    FAMILY("Keys.MenuBackOption", back_options),
    FAMILY("Recording.MuteAtStart", mute_at_start),
    FAMILY("MotionVectorStream", motion_vectors),
    FAMILY("Capture_ChromaFilter", chroma_filter),
    FAMILY("Capture_LumaFilter", two_bits_default_3),
    FAMILY("Capture_CombFilter", two_bits_default_3),
    FAMILY("Capture_AutoGain", two_bits_default_1),
    FAMILY("Capture_AutoBrightness", two_bits_default_1),
    FAMILY("Capture_ColorKiller", two_bits_default_0),
};

// "Keys.Map[3]" against "Keys.Map[n]": equal but for what stands in
// brackets, without regard to case.
bool family_matches(const char *family, const char *name)
{
    while (*family && *name) {
        if (*family == '[' && *name == '[') {
            while (*family && *family != ']')
                family++;
            while (*name && *name != ']')
                name++;
            continue;
        }
        if (std::tolower((unsigned char)*family) != std::tolower((unsigned char)*name))
            return false;
        family++;
        name++;
    }
    return !*family && !*name;
}

} // namespace

const SettingChoices *setting_choices(const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &f : families)
        if (family_matches(f.family, name))
            return &f;
    return nullptr;
}

int setting_choice_families(const SettingChoices **list)
{
    *list = families;
    return (int)(sizeof families / sizeof families[0]);
}

int gen_setting_options(DynBuf *out, TemplateState *st)
{
    if (!st->select_known)
        return -1;
    const std::string &name = st->select_name;
    int lo = 0, hi = 0;
    param_get_limits(name.c_str(), &lo, &hi, nullptr);
    std::string texts[32];
    const char *values[32], *labels[32];
    int count = 0;
    if (const SettingChoices *c = setting_choices(name.c_str())) {
        for (int i = 0; i < c->count && count < 32; i++) {
            if (c->choices[i].value < lo || c->choices[i].value > hi)
                continue;
            texts[count] = std::to_string(c->choices[i].value);
            labels[count] = c->choices[i].label;
            count++;
        }
    } else if (family_matches("Display.StreamFormat", name.c_str())) {
        // The playback stream's format is a stream mode.
        for (int m = lo; m <= hi && count < 32; m++) {
            const char *mode = stream_mode_name(m);
            texts[count] = std::to_string(m);
            labels[count] = mode ? mode : "";
            count++;
        }
    }
    for (int i = 0; i < count; i++)
        values[i] = texts[i].c_str();
    TemplateState whole = *st;
    whole.prefix = nullptr; // the setting is named in full
    return gen_param_options(out, &whole, name.c_str(), values, labels, count);
}
