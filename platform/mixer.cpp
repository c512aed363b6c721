// The in-memory codec mixer (see mixer.h).  Its playback volume is applied
// to what the sound output plays, and the capture PGA's gain and switches
// to what the sound input captures (platform/sound_pcm.cpp), on the
// emulated devices and on a real ALSA device alike.  The table below is the codec's
// control list: the names the tlv320aic3x driver gives its simple controls,
// which of playback/capture volume and switch each has, on how many
// channels, and the volume ranges.  One mutex guards every value: the sound
// threads and the web pages use the mixer at the same time.
#include "platform/mixer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One row of the control list; a channel count of 0 means the element lacks that control, and
// every volume range starts at 0.
struct ElemDef {
    const char *name;
    int pvol_ch; long pvol_max; // playback volume: channels, range 0..max
    int psw_ch;                 // playback switch channels
    int cvol_ch; long cvol_max; // capture volume
    int csw_ch;                 // capture switch
    int enum_items;             // enumerated on channel 0 (0: not enumerated)
};

// The rows' order is the order sound_mixer_first_elem and sound_mixer_elem_next walk, and g_elems
// is indexed in parallel with it.
const ElemDef kCodec[] = {
    {"PCM", 2, 127, 0, 0, 0, 0, 0},
    {"Line DAC", 2, 118, 0, 0, 0, 0, 0},
    {"PGA", 0, 0, 0, 2, 119, 2, 0},
    {"AGC", 2, 7, 2, 0, 0, 0, 0},
    {"LINE1", 0, 0, 0, 2, 8, 0, 0},
    {"Left Line1L Mux", 0, 0, 0, 0, 0, 0, 2},
    {"Right Line1R Mux", 0, 0, 0, 0, 0, 0, 2},
    {"Right Line1L Mux", 0, 0, 0, 0, 0, 0, 2},
    {"Left Line1R Mux", 0, 0, 0, 0, 0, 0, 2},
    {"Left PGA Mixer Line1L", 0, 0, 1, 0, 0, 0, 0},
    {"Left PGA Mixer Line1R", 0, 0, 1, 0, 0, 0, 0},
    {"Left PGA Mixer Line2L", 0, 0, 1, 0, 0, 0, 0},
    {"Left PGA Mixer Mic3L", 0, 0, 1, 0, 0, 0, 0},
    {"Left PGA Mixer Mic3R", 0, 0, 1, 0, 0, 0, 0},
    {"Right PGA Mixer Line1R", 0, 0, 1, 0, 0, 0, 0},
    {"Right PGA Mixer Line1L", 0, 0, 1, 0, 0, 0, 0},
    {"Right PGA Mixer Line2R", 0, 0, 1, 0, 0, 0, 0},
    {"Right PGA Mixer Mic3R", 0, 0, 1, 0, 0, 0, 0},
    {"Right PGA Mixer Mic3L", 0, 0, 1, 0, 0, 0, 0},
    {"HP_Pwr", 0, 0, 2, 0, 0, 0, 0},
    {"HPCOM_Pwr", 0, 0, 2, 0, 0, 0, 0},
    {"Line_Pwr", 0, 0, 2, 0, 0, 0, 0},
    {"Left Line Mixer DACL1", 1, 118, 1, 0, 0, 0, 0},
    {"Left Line Mixer DACR1", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer DACR1", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer DACL1", 1, 118, 1, 0, 0, 0, 0},
    {"Left Line Mixer Line2L Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Left Line Mixer PGAL Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Left Line Mixer Line2R Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Left Line Mixer PGAR Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer Line2R Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer PGAR Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer Line2L Bypass", 1, 118, 1, 0, 0, 0, 0},
    {"Right Line Mixer PGAL Bypass", 1, 118, 1, 0, 0, 0, 0},
};
constexpr int kCount = sizeof kCodec / sizeof kCodec[0];

} // namespace

// The live values of one element, kept in g_elems; the arrays hold two channels because no row has
// more. `removed` hides the element from iteration and host lookups until the next reset.
struct SoundMixerElem {
    const ElemDef *def;
    bool removed;
    long pvol[2], cvol[2];
    int psw[2], csw[2];
    unsigned item;
};

// A handle records only its progress through open, attach, register and load; the values it
// reaches are the shared g_elems, so two handles see each other's changes.
struct SoundMixer {
    bool attached = false;
    bool registered = false;
    bool loaded = false;
};

namespace {

// Guards g_elems, g_ready and g_fail_next_open. Functions ending in _locked expect the caller to
// hold it.
std::mutex g_lock;
SoundMixerElem g_elems[kCount];
// False until the first call that runs ensure_locked; the table is then filled lazily, so no
// static initialisation order matters.
bool g_ready = false;
// A one-shot error that the next sound_mixer_open returns as given and then clears.
int g_fail_next_open = 0;

// Rebuilds every element from its row, zeroing values and clearing `removed`, so an element taken
// out by sound_mixer_host_remove comes back.
void reset_locked()
{
    for (int i = 0; i < kCount; i++)
        g_elems[i] = SoundMixerElem{&kCodec[i], false, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0};
    // The DAC's digital volume starts at its top (0 dB), as the codec does.
    // The capture PGA starts open at the gain at which the host's input
    // arrives at its own level, so that capture before any set-up is heard.
    for (auto &e : g_elems) {
        // PCM starts at 127 on both channels, giving a playback gain of 1.0.
        if (strcmp(e.def->name, "PCM") == 0)
            e.pvol[0] = e.pvol[1] = e.def->pvol_max;
        // With PGA at SOUND_MIXER_HOST_UNITY_PGA and its switch on, sound_mixer_host_capture_gain
        // starts at exactly 1.0.
        if (strcmp(e.def->name, "PGA") == 0) {
            e.cvol[0] = e.cvol[1] = SOUND_MIXER_HOST_UNITY_PGA;
            e.csw[0] = e.csw[1] = 1;
        }
    }
    g_ready = true;
}

void ensure_locked()
{
    if (!g_ready)
        reset_locked();
}

// Returns the first element at index `from` or later that is not removed, or null past the end;
// for example, with element 1 removed, from 1 gives element 2.
SoundMixerElem *next_present_locked(int from)
{
    for (int i = from; i < kCount; i++)
        if (!g_elems[i].removed)
            return &g_elems[i];
    return nullptr;
}

// Out-of-range values are pulled in rather than refused: 200 with max 127 gives 127, and -5 gives
// 0.
long clampv(long v, long max) { return v < 0 ? 0 : v > max ? max : v; }
// With count 0 every channel fails, which is how a missing control yields -EINVAL.
bool chan_ok(int count, int ch) { return ch >= 0 && ch < count; }

} // namespace

int sound_mixer_open(SoundMixer **mixer)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Runs before the null check, so even a failed open fills the table.
    ensure_locked();
    if (!mixer)
        return -EINVAL;
    *mixer = nullptr;
    // *mixer is already null here, so a caller that tests the handle after an injected failure
    // sees none.
    if (g_fail_next_open) {
        int err = g_fail_next_open;
        g_fail_next_open = 0;
        return err;
    }
    *mixer = new SoundMixer;
    return 0;
}

// Touches only the handle, so it takes no lock; only "hw:0" and "default" are accepted, and any
// other name gives -ENOENT.
int sound_mixer_attach(SoundMixer *mixer, const char *card)
{
    if (!mixer || !card)
        return -EINVAL;
    if (strcmp(card, "hw:0") != 0 && strcmp(card, "default") != 0)
        return -ENOENT;
    mixer->attached = true;
    return 0;
}

// Register needs a prior attach and load a prior register; without the whole sequence,
// sound_mixer_first_elem returns null.
int sound_mixer_register(SoundMixer *mixer)
{
    if (!mixer || !mixer->attached)
        return -EINVAL;
    mixer->registered = true;
    return 0;
}

int sound_mixer_load(SoundMixer *mixer)
{
    if (!mixer || !mixer->registered)
        return -EINVAL;
    mixer->loaded = true;
    return 0;
}

// Frees the handle only; element pointers obtained through it point into g_elems and remain valid
// after close.
int sound_mixer_close(SoundMixer *mixer)
{
    delete mixer;
    return 0;
}

// Accepts errors of either sign, so -EINVAL and EINVAL give the same text.
const char *sound_mixer_strerror(int err) { return strerror(err < 0 ? -err : err); }

SoundMixerElem *sound_mixer_first_elem(SoundMixer *mixer)
{
    if (!mixer || !mixer->loaded)
        return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    return next_present_locked(0);
}

SoundMixerElem *sound_mixer_elem_next(SoundMixerElem *elem)
{
    if (!elem)
        return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    // The element's index is recovered by pointer arithmetic, so `elem` must point into g_elems.
    return next_present_locked((int)(elem - g_elems) + 1);
}

// These accessors read only the constant row and the `removed` flag, and take no lock.
const char *sound_mixer_elem_name(const SoundMixerElem *e) { return e->def->name; }
bool sound_mixer_elem_active(const SoundMixerElem *e) { return !e->removed; }
bool sound_mixer_has_playback_volume(const SoundMixerElem *e) { return e->def->pvol_ch > 0; }
bool sound_mixer_has_playback_switch(const SoundMixerElem *e) { return e->def->psw_ch > 0; }
bool sound_mixer_has_capture_volume(const SoundMixerElem *e) { return e->def->cvol_ch > 0; }
bool sound_mixer_has_capture_switch(const SoundMixerElem *e) { return e->def->csw_ch > 0; }
// No element here has volumes or switches shared by playback and capture, so both of these report
// false for every element.
bool sound_mixer_has_common_volume(const SoundMixerElem *) { return false; }
bool sound_mixer_has_common_switch(const SoundMixerElem *) { return false; }
bool sound_mixer_is_enumerated(const SoundMixerElem *e) { return e->def->enum_items > 0; }

bool sound_mixer_has_playback_channel(const SoundMixerElem *e, int ch)
{
    // Channel count is the larger of the volume and switch counts: AGC (2 and 2) has channels 0
    // and 1, while "Left Line Mixer DACL1" (1 and 1) has only channel 0.
    int n = e->def->pvol_ch > e->def->psw_ch ? e->def->pvol_ch : e->def->psw_ch;
    return chan_ok(n, ch);
}

bool sound_mixer_has_capture_channel(const SoundMixerElem *e, int ch)
{
    int n = e->def->cvol_ch > e->def->csw_ch ? e->def->cvol_ch : e->def->csw_ch;
    return chan_ok(n, ch);
}

// The range comes from the constant row, so no lock is taken; an element without playback volume,
// such as PGA, gives -EINVAL and leaves min and max unset.
int sound_mixer_get_playback_volume_range(const SoundMixerElem *e, long *min, long *max)
{
    if (!e->def->pvol_ch)
        return -EINVAL;
    *min = 0;
    *max = e->def->pvol_max;
    return 0;
}

int sound_mixer_get_capture_volume_range(const SoundMixerElem *e, long *min, long *max)
{
    if (!e->def->cvol_ch)
        return -EINVAL;
    *min = 0;
    *max = e->def->cvol_max;
    return 0;
}

// Each getter fails with -EINVAL, without writing *v, when the channel is beyond that control's
// count.
int sound_mixer_get_playback_volume(const SoundMixerElem *e, int ch, long *v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->pvol_ch, ch))
        return -EINVAL;
    *v = e->pvol[ch];
    return 0;
}

int sound_mixer_get_capture_volume(const SoundMixerElem *e, int ch, long *v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->cvol_ch, ch))
        return -EINVAL;
    *v = e->cvol[ch];
    return 0;
}

int sound_mixer_get_playback_switch(const SoundMixerElem *e, int ch, int *v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->psw_ch, ch))
        return -EINVAL;
    *v = e->psw[ch];
    return 0;
}

int sound_mixer_get_capture_switch(const SoundMixerElem *e, int ch, int *v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->csw_ch, ch))
        return -EINVAL;
    *v = e->csw[ch];
    return 0;
}

int sound_mixer_set_playback_volume(SoundMixerElem *e, int ch, long v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->pvol_ch, ch))
        return -EINVAL;
    // Clamped, not refused: setting PCM to 150 stores 127 and still returns 0.
    e->pvol[ch] = clampv(v, e->def->pvol_max);
    return 0;
}

int sound_mixer_set_capture_volume(SoundMixerElem *e, int ch, long v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->cvol_ch, ch))
        return -EINVAL;
    // For PGA, 150 is stored as 119.
    e->cvol[ch] = clampv(v, e->def->cvol_max);
    return 0;
}

int sound_mixer_set_playback_switch(SoundMixerElem *e, int ch, int v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->psw_ch, ch))
        return -EINVAL;
    // Any nonzero value is stored as 1.
    e->psw[ch] = v ? 1 : 0;
    return 0;
}

int sound_mixer_set_capture_switch(SoundMixerElem *e, int ch, int v)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!chan_ok(e->def->csw_ch, ch))
        return -EINVAL;
    e->csw[ch] = v ? 1 : 0;
    return 0;
}

// Returns the last channel's result, or -EINVAL when the element has no channel of this control.
// Each channel is locked separately, so a reader may see channel 0 updated before channel 1.
int sound_mixer_set_playback_volume_all(SoundMixerElem *e, long v)
{
    int rc = -EINVAL;
    for (int ch = 0; ch < e->def->pvol_ch; ch++)
        rc = sound_mixer_set_playback_volume(e, ch, v);
    return rc;
}

int sound_mixer_set_capture_volume_all(SoundMixerElem *e, long v)
{
    int rc = -EINVAL;
    for (int ch = 0; ch < e->def->cvol_ch; ch++)
        rc = sound_mixer_set_capture_volume(e, ch, v);
    return rc;
}

int sound_mixer_set_playback_switch_all(SoundMixerElem *e, int v)
{
    int rc = -EINVAL;
    for (int ch = 0; ch < e->def->psw_ch; ch++)
        rc = sound_mixer_set_playback_switch(e, ch, v);
    return rc;
}

int sound_mixer_set_capture_switch_all(SoundMixerElem *e, int v)
{
    int rc = -EINVAL;
    for (int ch = 0; ch < e->def->csw_ch; ch++)
        rc = sound_mixer_set_capture_switch(e, ch, v);
    return rc;
}

int sound_mixer_get_enum_item(const SoundMixerElem *e, int ch, unsigned *item)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Enumerated elements carry their item on channel 0 only.
    if (!e->def->enum_items || ch != 0)
        return -EINVAL;
    *item = e->item;
    return 0;
}

int sound_mixer_set_enum_item(SoundMixerElem *e, int ch, unsigned item)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Items run from 0 to enum_items - 1; for the two-item muxes, only 0 and 1 are accepted.
    if (!e->def->enum_items || ch != 0 || item >= (unsigned)e->def->enum_items)
        return -EINVAL;
    e->item = item;
    return 0;
}

int sound_mixer_enum_items(const SoundMixerElem *e) { return e->def->enum_items; }

// Also clears a pending injected open failure and brings back every removed element.
void sound_mixer_host_reset(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    reset_locked();
    g_fail_next_open = 0;
}

int sound_mixer_host_remove(const char *name)
{
    std::lock_guard<std::mutex> g(g_lock);
    ensure_locked();
    // Removes only the first element still present with that name; a second call for the same name
    // returns -ENOENT until the next reset.
    for (auto &e : g_elems)
        if (!e.removed && strcmp(e.def->name, name) == 0) {
            e.removed = true;
            return 0;
        }
    return -ENOENT;
}

void sound_mixer_host_fail_next_open(int err)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_next_open = err;
}

// Control is one of "pvol", "cvol", "psw", "csw" or "enum"; stored values are never negative, so
// -1 always means the element, control or channel is missing.
long sound_mixer_host_value(const char *name, const char *control, int ch)
{
    std::lock_guard<std::mutex> g(g_lock);
    ensure_locked();
    for (auto &e : g_elems) {
        if (e.removed || strcmp(e.def->name, name) != 0)
            continue;
        std::string c = control;
        if (c == "pvol" && chan_ok(e.def->pvol_ch, ch)) return e.pvol[ch];
        if (c == "cvol" && chan_ok(e.def->cvol_ch, ch)) return e.cvol[ch];
        if (c == "psw" && chan_ok(e.def->psw_ch, ch)) return e.psw[ch];
        if (c == "csw" && chan_ok(e.def->csw_ch, ch)) return e.csw[ch];
        if (c == "enum" && e.def->enum_items && ch == 0) return e.item;
        // The element matched by name but the control or channel did not, so the search stops
        // without looking at later elements.
        return -1;
    }
    return -1;
}

// Returns 1.0 when PGA is removed or lacks the channel, so capture passes through unchanged.
double sound_mixer_host_capture_gain(int channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    ensure_locked();
    for (auto &e : g_elems) {
        if (e.removed || strcmp(e.def->name, "PGA") != 0 || !chan_ok(e.def->cvol_ch, channel))
            continue;
        // A switch that is off mutes the channel whatever the volume.
        if (chan_ok(e.def->csw_ch, channel) && !e.csw[channel])
            return 0.0;
        // 0.5 dB a step, as the codec's PGA.
        return std::pow(10.0, (double)(e.cvol[channel] - SOUND_MIXER_HOST_UNITY_PGA) * 0.5 / 20.0);
    }
    return 1.0;
}

// Linear in the PCM step, not in dB: step 64 of 127 gives about 0.504. Only PCM counts, and a
// removed PCM gives 1.0.
double sound_mixer_host_playback_gain(int channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    ensure_locked();
    for (auto &e : g_elems)
        if (!e.removed && strcmp(e.def->name, "PCM") == 0 && chan_ok(e.def->pvol_ch, channel) && e.def->pvol_max > 0)
            return (double)e.pvol[channel] / (double)e.def->pvol_max;
    return 1.0;
}
