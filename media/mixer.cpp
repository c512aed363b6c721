// Routing and gains of the audio codec (setMixerVolume) and the web mixer
// page (printMixerForm, setMixerFromForm).  See mixer.h.
//
// setMixerVolume keeps one mixer open for the process (sound_status
// .setupMixer) and files the 19 elements the routing needs in
// sound_status.elem on its first call; both sound threads call it, so one
// lock covers the whole call.  A codec without one of those elements is
// reported once and the routing goes on with what there is.  The web page
// opens a mixer of its own for every call, so it never waits on the sound
// threads.
#include "media/mixer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/log.h"
#include "media/sound.h"

// State shared by both sound threads. setupMixer and elem are written only while g_setup_lock is
// held, in setup_locked and sound_mixer_forget. route_input reads audioModel with an atomic load.
SoundStatus sound_status;

namespace {

// Held for the whole of setMixerVolume, not just the set-up. If two threads make their first call
// at once, only one of them opens and files the mixer.
std::mutex g_setup_lock;
// Read on each setMixerVolume call: model 6384 returns 0 before any mixer is opened. Tests change
// it through sound_set_board_model.
int g_board_model = BOARD_MODEL_NUMBER;

const char *const kCard = "hw:0";

// Pairs an element's exact name with its slot in sound_status.elem. If the codec lists a name
// twice, the later element overwrites the slot.
struct NamedElem { const char *name; SoundElem index; };
// Elements filed by name alone; the volume elements are filed by capability.
const NamedElem kByName[] = {
    {"Left Line1L Mux", SOUND_ELEM_LEFT_LINE1L_MUX},
    {"Right Line1R Mux", SOUND_ELEM_RIGHT_LINE1R_MUX},
    {"Right Line1L Mux", SOUND_ELEM_RIGHT_LINE1L_MUX},
    {"Left Line1R Mux", SOUND_ELEM_LEFT_LINE1R_MUX},
    {"Left PGA Mixer Line1L", SOUND_ELEM_LEFT_PGA_LINE1L},
    {"Left PGA Mixer Line1R", SOUND_ELEM_LEFT_PGA_LINE1R},
    {"Left PGA Mixer Line2L", SOUND_ELEM_LEFT_PGA_LINE2L},
    {"Left PGA Mixer Mic3L", SOUND_ELEM_LEFT_PGA_MIC3L},
    {"Left PGA Mixer Mic3R", SOUND_ELEM_LEFT_PGA_MIC3R},
    {"Right PGA Mixer Line1R", SOUND_ELEM_RIGHT_PGA_LINE1R},
    {"Right PGA Mixer Line1L", SOUND_ELEM_RIGHT_PGA_LINE1L},
    {"Right PGA Mixer Line2R", SOUND_ELEM_RIGHT_PGA_LINE2R},
    {"Right PGA Mixer Mic3R", SOUND_ELEM_RIGHT_PGA_MIC3R},
    {"Right PGA Mixer Mic3L", SOUND_ELEM_RIGHT_PGA_MIC3L},
    {"Line DAC", SOUND_ELEM_LINE_DAC},
    {"LINE1", SOUND_ELEM_LINE1},
};

// Opens a mixer on the codec, with the library's messages on failure.
SoundMixer *open_mixer()
{
    SoundMixer *m = nullptr;
    int rc = sound_mixer_open(&m);
    if (rc < 0) {
        log_printf("[Sound] Failed to open mixer on %s (%s)\n", kCard, sound_mixer_strerror(rc));
        return nullptr;
    }
    // From here on, each failure closes the opened handle before returning null. The caller
    // therefore holds a mixer only when every step has succeeded.
    rc = sound_mixer_attach(m, kCard);
    if (rc < 0) {
        log_printf("[Sound] Failed to attach mixer on %s (%s)\n", kCard, sound_mixer_strerror(rc));
        sound_mixer_close(m);
        return nullptr;
    }
    rc = sound_mixer_register(m);
    if (rc < 0) {
        log_printf("[Sound] Failed to register mixer on %s (%s)\n", kCard, sound_mixer_strerror(rc));
        sound_mixer_close(m);
        return nullptr;
    }
    rc = sound_mixer_load(m);
    if (rc < 0) {
        log_printf("[Sound] Failed to load mixer on %s (%s)\n", kCard, sound_mixer_strerror(rc));
        sound_mixer_close(m);
        return nullptr;
    }
    return m;
}

// Requires channels 0 and 1 as well as a volume, so a mono element named Master or PCM is not
// filed as the playback volume.
bool has_stereo_playback_volume(SoundMixerElem *e)
{
    return sound_mixer_has_playback_volume(e) && sound_mixer_has_playback_channel(e, 0) &&
           sound_mixer_has_playback_channel(e, 1);
}

bool has_stereo_capture_volume(SoundMixerElem *e)
{
    return sound_mixer_has_capture_volume(e) && sound_mixer_has_capture_channel(e, 0) &&
           sound_mixer_has_capture_channel(e, 1);
}

// Line outputs on, headphones off, nothing mixed past the DACs.
void set_line_output(SoundMixerElem *e)
{
    // Names are matched exactly. Elements that match none of the lists are left untouched.
    const char *n = sound_mixer_elem_name(e);
    auto is = [n](const char *s) { return strcmp(n, s) == 0; };
    if (is("HP_Pwr") || is("HPCOM_Pwr")) {
        sound_mixer_set_playback_switch(e, 0, 0);
        sound_mixer_set_playback_switch(e, 1, 0);
    } else if (is("Line_Pwr")) {
        sound_mixer_set_playback_switch(e, 0, 1);
        sound_mixer_set_playback_switch(e, 1, 1);
    } else if (is("Left Line Mixer DACL1") || is("Right Line Mixer DACR1")) {
        // Only channel 0 is switched on for these DAC paths.
        sound_mixer_set_playback_switch(e, 0, 1);
    } else if (is("Left Line Mixer DACR1") || is("Right Line Mixer DACL1") ||
               is("Left Line Mixer Line2R Bypass") || is("Left Line Mixer PGAR Bypass") ||
               is("Right Line Mixer Line2L Bypass") || is("Right Line Mixer PGAL Bypass")) {
        // Besides being switched off, these paths have their volume set to 0.
        sound_mixer_set_playback_switch(e, 0, 0);
        sound_mixer_set_playback_volume(e, 0, 0);
    } else if (is("Left Line Mixer Line2L Bypass") || is("Left Line Mixer PGAL Bypass") ||
               is("Right Line Mixer Line2R Bypass") || is("Right Line Mixer PGAR Bypass")) {
        sound_mixer_set_playback_switch(e, 0, 0);
    }
}

// First call: open the set-up mixer, file the elements, set the outputs.
int setup_locked()
{
    // Runs with g_setup_lock held. setupMixer is stored before the scan, so the scan's result does
    // not decide success. Later calls skip set-up even when elements were missing.
    SoundMixer *m = open_mixer();
    if (!m)
        return -1;
    sound_status.setupMixer = m;
    // Every element goes through set_line_output, whether or not it is filed.
    for (SoundMixerElem *e = sound_mixer_first_elem(m); e; e = sound_mixer_elem_next(e)) {
        const char *n = sound_mixer_elem_name(e);
        // This is an else-chain. A "Master" without stereo volume falls through to the name table
        // and finds no match. When both Master and PCM qualify, the one later in the mixer's order
        // wins.
        if ((!strcmp(n, "Master") || !strcmp(n, "PCM")) && has_stereo_playback_volume(e))
            sound_status.elem[SOUND_ELEM_PLAYBACK_VOLUME] = e;
        else if ((!strcmp(n, "Capture") || !strcmp(n, "PGA")) && has_stereo_capture_volume(e))
            sound_status.elem[SOUND_ELEM_CAPTURE_VOLUME] = e;
        else if (!strcmp(n, "AGC") && sound_mixer_has_playback_switch(e))
            sound_status.elem[SOUND_ELEM_AGC] = e;
        else
            for (const NamedElem &ne : kByName)
                if (!strcmp(n, ne.name))
                    sound_status.elem[ne.index] = e;
        set_line_output(e);
    }
    // Any empty slot triggers one warning per set-up; the break stops a repeat for further gaps.
    for (SoundMixerElem *e : sound_status.elem)
        if (!e) {
            log_printf("*** Missing essential PGA Mixer or Mux element ***\n");
            break;
        }
    return 0;
}

// The routing steps; each skips an element the codec lacks.
void sw(SoundElem i, int on)
{
    // An unfiled element is skipped silently, so the routing goes on without it.
    if (SoundMixerElem *e = sound_status.elem[i])
        sound_mixer_set_playback_switch_all(e, on);
}

// Sets item 0 of the enum. route_input passes mic (1 or 0) or a fixed 0.
void mux(SoundElem i, unsigned item)
{
    if (SoundMixerElem *e = sound_status.elem[i])
        sound_mixer_set_enum_item(e, 0, item);
}

// In agc, bit 0 drives the left AGC switch and bit 1 the right. Both AGC volumes come from the
// left gain, for example left 60 gives 60 / 15 = 4, and right is ignored. Each capture switch is
// on while its mute bit is clear, so mute 2 keeps left on and turns right off.
void agc_gain_and_mute(int agc, int mute, long left, long right, bool halve)
{
    if (SoundMixerElem *e = sound_status.elem[SOUND_ELEM_AGC]) {
        sound_mixer_set_playback_switch(e, 0, agc & 1);
        sound_mixer_set_playback_switch(e, 1, (agc >> 1) & 1);
        sound_mixer_set_playback_volume(e, 0, left / 15);
        sound_mixer_set_playback_volume(e, 1, left / 15);
    }
    if (SoundMixerElem *e = sound_status.elem[SOUND_ELEM_CAPTURE_VOLUME]) {
        sound_mixer_set_capture_volume(e, 0, halve ? left >> 1 : left);
        sound_mixer_set_capture_volume(e, 1, halve ? right >> 1 : right);
        sound_mixer_set_capture_switch(e, 0, !(mute & 1));
        sound_mixer_set_capture_switch(e, 1, !(mute & 2));
    }
}

// Models 8125 to 8129 inclusive.
bool family_wiring(int model) { return model >= 8125 && model <= 8129; }
bool micline_wiring(int model)
{
    return model == 5316 || model == 5352 || model == 7146 || model == 7182;
}

void route_input(const Sound_DeviceAttrs *a, int agc, int mute)
{
    const int model = sound_status.audioModel.load();
    // A soundInput other than 0 or 1 leaves both mic and line at 0. Most switches are then set to
    // 0, and the muxes to item 0.
    const int mic = a->attrs.soundInput == 0;
    const int line = a->attrs.soundInput == 1;
    const long left = a->attrs.leftGain, right = a->attrs.rightGain;
    if (family_wiring(model)) {
        // All four muxes take item 1 for a microphone and item 0 otherwise.
        mux(SOUND_ELEM_LEFT_LINE1L_MUX, mic);
        mux(SOUND_ELEM_RIGHT_LINE1L_MUX, mic);
        mux(SOUND_ELEM_RIGHT_LINE1R_MUX, mic);
        mux(SOUND_ELEM_LEFT_LINE1R_MUX, mic);
        sw(SOUND_ELEM_LEFT_PGA_LINE1L, 1);
        sw(SOUND_ELEM_LEFT_PGA_LINE1R, 0);
        sw(SOUND_ELEM_LEFT_PGA_LINE2L, 0);
        sw(SOUND_ELEM_LEFT_PGA_MIC3L, 0);
        sw(SOUND_ELEM_LEFT_PGA_MIC3R, 0);
        // 8129 always takes Line1L into the right PGA. Other family models switch to Line1R for
        // line input. For a microphone they leave both right Line1 switches as they were.
        if (model == 8129) {
            sw(SOUND_ELEM_RIGHT_PGA_LINE1R, 0);
            sw(SOUND_ELEM_RIGHT_PGA_LINE1L, 1);
        } else if (line) {
            sw(SOUND_ELEM_RIGHT_PGA_LINE1R, 1);
            sw(SOUND_ELEM_RIGHT_PGA_LINE1L, 0);
        }
        sw(SOUND_ELEM_RIGHT_PGA_LINE2R, 0);
        sw(SOUND_ELEM_RIGHT_PGA_MIC3L, 0);
        sw(SOUND_ELEM_RIGHT_PGA_MIC3R, 0);
        // The LINE1 capture volume is 0 for a microphone and 8 for anything else.
        if (SoundMixerElem *e = sound_status.elem[SOUND_ELEM_LINE1])
            sound_mixer_set_capture_volume_all(e, mic ? 0 : 8);
        // The capture gain is halved for line input: left 80 becomes 80 >> 1 = 40.
        agc_gain_and_mute(agc, mute, left, right, line);
    } else if (micline_wiring(model)) {
        log_printf("mic=%d line=%d mute=%d agc=%d %ld %ld\n", mic, line, mute, agc, left, right);
        // On these models the microphone comes in on Line1 through the Line1L muxes, and the line
        // input on Mic3L/Mic3R.
        mux(SOUND_ELEM_LEFT_LINE1L_MUX, mic);
        mux(SOUND_ELEM_RIGHT_LINE1L_MUX, mic);
        mux(SOUND_ELEM_RIGHT_LINE1R_MUX, 0);
        mux(SOUND_ELEM_LEFT_LINE1R_MUX, 0);
        sw(SOUND_ELEM_LEFT_PGA_LINE1L, mic);
        sw(SOUND_ELEM_LEFT_PGA_LINE1R, 0);
        sw(SOUND_ELEM_LEFT_PGA_LINE2L, 0);
        sw(SOUND_ELEM_LEFT_PGA_MIC3L, line);
        sw(SOUND_ELEM_LEFT_PGA_MIC3R, 0);
        sw(SOUND_ELEM_RIGHT_PGA_LINE1R, 0);
        sw(SOUND_ELEM_RIGHT_PGA_LINE1L, mic);
        sw(SOUND_ELEM_RIGHT_PGA_LINE2R, 0);
        sw(SOUND_ELEM_RIGHT_PGA_MIC3L, 0);
        sw(SOUND_ELEM_RIGHT_PGA_MIC3R, line);
        agc_gain_and_mute(agc, mute, left, right, false);
    } else {
        log_printf("%s: UNKNOWN AudioModel %d\n", "setMixerVolume", model);
        // An unknown model still gets routed, but only these four switches and the gains are set.
        sw(SOUND_ELEM_LEFT_PGA_LINE1L, line);
        sw(SOUND_ELEM_LEFT_PGA_MIC3L, mic);
        sw(SOUND_ELEM_RIGHT_PGA_LINE1R, line);
        sw(SOUND_ELEM_RIGHT_PGA_MIC3R, mic);
        agc_gain_and_mute(agc, mute, left, right, false);
    }
}

} // namespace

int sound_board_model(void) { return g_board_model; }
void sound_set_board_model(int model) { g_board_model = model; }

// Takes the same lock as setMixerVolume, so it cannot clear the table in the middle of a routing.
void sound_mixer_forget(void)
{
    std::lock_guard<std::mutex> g(g_setup_lock);
    if (sound_status.setupMixer)
        sound_mixer_close(sound_status.setupMixer);
    sound_status.setupMixer = nullptr;
    for (SoundMixerElem *&e : sound_status.elem)
        e = nullptr;
}

int setMixerVolume(const Sound_DeviceAttrs *attrs, int agc, int mute)
{
    // A null attrs is refused before the lock is taken.
    if (!attrs)
        return -1;
    std::lock_guard<std::mutex> g(g_setup_lock);
    // If set-up fails, setupMixer stays null, so each later call tries again.
    if (!sound_status.setupMixer) {
        if (sound_board_model() == 6384)
            return 0;
        if (setup_locked() < 0)
            return -1;
    }
    const int mode = attrs->mode;
    if (mode == Sound_Mode_OUTPUT || mode == Sound_Mode_FULLDUPLEX) {
        // The Line DAC is fixed at 118 on every channel, whatever the gains.
        if (SoundMixerElem *e = sound_status.elem[SOUND_ELEM_LINE_DAC])
            sound_mixer_set_playback_volume_all(e, 118);
        if (SoundMixerElem *e = sound_status.elem[SOUND_ELEM_PLAYBACK_VOLUME]) {
            // Maps a percentage to 0-127 with integer arithmetic: 50 gives 127 * 50 / 100 = 63,
            // and 100 gives 127.
            sound_mixer_set_playback_volume(e, 0, 127L * attrs->attrs.leftGain / 100);
            sound_mixer_set_playback_volume(e, 1, 127L * attrs->attrs.rightGain / 100);
        }
    }
    // An output-only mode never touches the input routing.
    if (mode == Sound_Mode_INPUT || mode == Sound_Mode_FULLDUPLEX)
        route_input(attrs, agc, mute);
    return 0;
}
