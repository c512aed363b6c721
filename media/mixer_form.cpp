// The diagnostic mixer page of the web interface: every control of the
// codec as a table of text fields (printMixerForm), and the handler of one
// posted field (setMixerFromForm).  Both open a mixer of their own for the
// call.
//
// Posted fields are outside input: a field must name an existing element,
// one of its channels and a control it has, and the value must be a plain
// decimal number within that control's range; anything else is refused
// without touching the codec.  The page is written with a bounded appender
// that never goes past the caller's buffer.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "media/mixer.h"
#include "media/sound.h"

namespace {

// Bounds both the channels probed for each row of the page and the channel number a posted field
// may name.
const int kMaxChannel = 30;

// The else-if chain stops at the first failing step, so rc holds that step's code. A failure at
// any step closes the handle.
SoundMixer *open_page_mixer()
{
    SoundMixer *m = nullptr;
    int rc = sound_mixer_open(&m);
    if (rc < 0) {
        log_printf("[Sound] Failed to open mixer on %s (%s)\n", "hw:0", sound_mixer_strerror(rc));
        return nullptr;
    }
    if ((rc = sound_mixer_attach(m, "hw:0")) < 0)
        log_printf("[Sound] Failed to attach mixer on %s (%s)\n", "hw:0", sound_mixer_strerror(rc));
    else if ((rc = sound_mixer_register(m)) < 0)
        log_printf("[Sound] Failed to register mixer on %s (%s)\n", "hw:0", sound_mixer_strerror(rc));
    else if ((rc = sound_mixer_load(m)) < 0)
        log_printf("[Sound] Failed to load mixer on %s (%s)\n", "hw:0", sound_mixer_strerror(rc));
    if (rc < 0) {
        sound_mixer_close(m);
        return nullptr;
    }
    return m;
}

// Closes at scope exit, so every return after the open releases the mixer. A null pointer is
// allowed.
struct MixerCloser {
    SoundMixer *m;
    ~MixerCloser() { if (m) sound_mixer_close(m); }
};

// Appends whole pieces; once a piece does not fit, nothing more is added.
struct Page {
    char *buf;
    size_t size;
    size_t len = 0;
    bool full = false;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Marks the page full once only the terminator's byte is left, even before a piece
        // overflows.
        if (full || len + 1 >= size) {
            full = true;
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the piece needs. If that reaches the room left, writing
        // '\0' at len drops the partial piece. For example, with size 100, len 90 and a
        // 20-character piece, 20 ≥ 10, so buf[90] is cleared.
        if (n < 0 || (size_t)n >= size - len) {
            buf[len] = '\0';
            full = true;
            return;
        }
        len += (size_t)n;
    }
};

// The first matching capability in this order gives the label. A capture volume is named before a
// playback switch.
const char *elem_class(const SoundMixerElem *e)
{
    bool pv = sound_mixer_has_playback_volume(e), ps = sound_mixer_has_playback_switch(e);
    if (pv && ps) return "Playback Volume/Switch";
    if (pv) return "Playback Volume";
    if (sound_mixer_has_capture_volume(e)) return "Capture Volume";
    if (sound_mixer_has_common_volume(e)) return "Common Volume";
    if (ps) return "Playback Switch";
    if (sound_mixer_has_capture_switch(e)) return "Capture Switch";
    if (sound_mixer_has_common_switch(e)) return "Common Switch";
    return "Other mixer";
}

// The row is built whole and added with one call, so Page keeps or drops the entire row. This is
// the row-boundary cut of printMixerForm.
void print_row(Page &p, SoundMixerElem *e)
{
    const char *name = sound_mixer_elem_name(e);
    std::string row = "<tr><td>";
    char cell[256];
    row += elem_class(e);
    row += "</td><td>";
    row += name;
    row += "</td>";
    for (int ch = 0; ch <= kMaxChannel; ch++) {
        long v;
        int s;
        // A getter returning 0 means the channel exists. Capture and playback volumes of the same
        // channel produce fields with the same name.
        if (sound_mixer_get_capture_volume(e, ch, &v) == 0) {
            snprintf(cell, sizeof cell, "<td>vol%d<input type='text' name='%s_%d_vol' value='%ld' size=4></td>\n", ch, name, ch, v);
            row += cell;
        }
        if (sound_mixer_get_capture_switch(e, ch, &s) == 0) {
            snprintf(cell, sizeof cell, "<td>sw%d<input type='text' name='%s_%d_sw' value='%d' size=4></td>\n", ch, name, ch, s);
            row += cell;
        }
        if (sound_mixer_get_playback_volume(e, ch, &v) == 0) {
            snprintf(cell, sizeof cell, "<td>vol%d<input type='text' name='%s_%d_vol' value='%ld' size=4></td>\n", ch, name, ch, v);
            row += cell;
        }
        if (sound_mixer_get_playback_switch(e, ch, &s) == 0) {
            snprintf(cell, sizeof cell, "<td>sw%d<input type='text' name='%s_%d_sw' value='%d' size=4></td>\n", ch, name, ch, s);
            row += cell;
        }
    }
    row += "</tr>\n";
    p.add("%s", row.c_str());
}

// "123" -> 123; anything but 1-6 decimal digits is refused.
bool parse_number(const char *text, long *out)
{
    if (!text || !*text || strlen(text) > 6)
        return false;
    long v = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + (*c - '0');
    }
    *out = v;
    return true;
}

} // namespace

int printMixerForm(char *buffer, size_t size)
{
    // A null or empty buffer returns 0 without opening a mixer.
    if (!buffer || size == 0)
        return 0;
    // Terminated first, so a mixer that fails to open leaves an empty page.
    buffer[0] = '\0';
    MixerCloser mc{open_page_mixer()};
    if (!mc.m)
        return 0;
    Page p{buffer, size};
    p.add("<html><head><style>table.ref{border-collapse:collapse}"
          "table.ref td{border:1px solid rgb(195,195,195);padding:2px}</style></head><body>\n");
    p.add("<form method='POST' action='/mixer_settings'><table class='ref'>");
    // Rows stop where the buffer would overflow; the tail needs its room.
    static const char kTail[] = "</table><input type='submit'></form></body></html>\n";
    // The rows' Page is shortened by the tail's length, so whenever the head fit, the tail still
    // fits after the last row. It starts at p.len and inherits p.full. A size too small for the
    // tail gives size 0, so the first row marks it full.
    Page rows{buffer, size > sizeof kTail ? size - (sizeof kTail - 1) : 0, p.len, p.full};
    for (SoundMixerElem *e = sound_mixer_first_elem(mc.m); e; e = sound_mixer_elem_next(e))
        if (sound_mixer_elem_active(e))
            print_row(rows, e);
    // Only the length is carried back; p.full keeps the head's state.
    p.len = rows.len;
    p.add("%s", kTail);
    return (int)p.len;
}

int setMixerFromForm(const char *key, const char *value)
{
    if (!key || !value)
        return -1;
    size_t klen = strlen(key);
    bool is_vol;
    // "PCM_1_vol" has klen 9, which becomes 5 after "_vol" is removed.
    if (klen > 4 && !strcmp(key + klen - 4, "_vol"))
        is_vol = true, klen -= 4;
    else if (klen > 3 && !strcmp(key + klen - 3, "_sw"))
        is_vol = false, klen -= 3;
    else
        return -1;
    // "<name>_<channel>": the channel is the digits after the last '_'.
    size_t us = klen;
    // Scans back to the last '_'. For "PCM_1" this stops with us at 4, so the channel is "1" and
    // the name is "PCM". Names that themselves contain '_' still split correctly.
    while (us > 0 && key[us - 1] != '_')
        us--;
    // us < 2 means there is no '_' or the name is empty. us == klen means there are no digits.
    // More than two digits are refused.
    if (us < 2 || us == klen || klen - us > 2)
        return -1;
    long ch = 0;
    for (size_t i = us; i < klen; i++) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        ch = ch * 10 + (key[i] - '0');
    }
    if (ch > kMaxChannel)
        return -1;
    std::string name(key, us - 1);
    long v;
    // The value is checked before any mixer is opened, so bad input never reaches the codec.
    if (!parse_number(value, &v))
        return -1;

    MixerCloser mc{open_page_mixer()};
    if (!mc.m)
        return -1;
    SoundMixerElem *e = sound_mixer_first_elem(mc.m);
    while (e && name != sound_mixer_elem_name(e))
        e = sound_mixer_elem_next(e);
    // The first element with exactly this name is used. An inactive one is refused as if unknown.
    if (!e || !sound_mixer_elem_active(e))
        return -1;
    const int c = (int)ch;
    bool named = false, in_range = false;
    // One field sets the capture volume and the playback volume alike, each checked against its
    // own range. Either being accepted makes the field in range.
    if (is_vol) {
        long cur, min, max;
        if (sound_mixer_get_capture_volume(e, c, &cur) == 0 &&
            sound_mixer_get_capture_volume_range(e, &min, &max) == 0) {
            named = true;
            if (v >= min && v <= max) {
                in_range = true;
                // A value already in place counts as success without a write.
                if (cur != v) {
                    sound_mixer_set_capture_volume(e, c, v);
                    log_printf("setting %s to %d\n", key, (int)v);
                }
            }
        }
        if (sound_mixer_get_playback_volume(e, c, &cur) == 0 &&
            sound_mixer_get_playback_volume_range(e, &min, &max) == 0) {
            named = true;
            if (v >= min && v <= max) {
                in_range = true;
                if (cur != v) {
                    sound_mixer_set_playback_volume(e, c, v);
                    log_printf("setting %s to %d\n", key, (int)v);
                }
            }
        }
    } else {
        int cur;
        bool ok = v == 0 || v == 1;
        if (sound_mixer_get_capture_switch(e, c, &cur) == 0) {
            named = true;
            if (ok && cur != v) {
                sound_mixer_set_capture_switch(e, c, (int)v);
                log_printf("setting %s to %d\n", key, (int)v);
            }
        }
        if (sound_mixer_get_playback_switch(e, c, &cur) == 0) {
            named = true;
            if (ok && cur != v) {
                sound_mixer_set_playback_switch(e, c, (int)v);
                log_printf("setting %s to %d\n", key, (int)v);
            }
        }
        // Set after both checks: the 0/1 test alone decides the range for switches.
        in_range = ok;
    }
    // Checked before the range, so a field that names no control is reported as such, even with a
    // bad value.
    if (!named) {
        log_printf("setMixerFromForm: no control %s\n", key);
        return -1;
    }
    if (!in_range) {
        log_printf("setMixerFromForm: %s out of range: %s\n", key, value);
        return -1;
    }
    return 0;
}
