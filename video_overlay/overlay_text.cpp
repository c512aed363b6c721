// Template expansion of the overlay texts and the colour conversions.
//
// A template is copied character by character; '^' and the character after
// it become the date, the time, the frame count, a distance reading, the
// wireless address or a newline (escape table below).  The local time is
// read once per expansion from the system's clock (which carries the
// board's clock offset).  Every item is cut so that the text never passes
// its maximum.  Called by the compositor once per frame and text layer.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/encoders.h"
#include "core/board.h"
#include "core/net_utils.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

const char *const kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Out {
    char *p;
    size_t used, max;
    void put(char c)
    {
        if (used < max)
            p[used++] = c;
    }
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[96];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        for (int i = 0; i < n && i < (int)sizeof tmp - 1; i++)
            put(tmp[i]);
    }
};

void put_year(Out &o, const struct tm &tm, bool two_digit)
{
    int year = tm.tm_year + 1900;
    if (two_digit)
        o.print("%02d", year % 100);
    else
        o.print("%4d", year);
}

void put_date(Out &o, const struct tm &tm, unsigned format)
{
    unsigned style = ((format >> 1) & ~1u) | (format & 1);
    bool two = format & 2;
    int m = tm.tm_mon + 1, d = tm.tm_mday;
    const char *mon = kMonth[tm.tm_mon % 12];
    switch (style) {
    case 0: o.print("%02d-%02d-", m, d); put_year(o, tm, two); break;
    case 1: o.print("%02d-%02d-", d, m); put_year(o, tm, two); break;
    case 2: o.print("%s-%02d-", mon, d); put_year(o, tm, two); break;
    case 3: o.print("%02d-%s-", d, mon); put_year(o, tm, two); break;
    case 4: o.print("%s %d, ", mon, d); put_year(o, tm, two); break;
    case 5: o.print("%02d%s", d, mon); put_year(o, tm, two); break;
    case 6: put_year(o, tm, two); o.print("%02d%02d", m, d); break;
    case 7: put_year(o, tm, two); o.print("%s%02d", mon, d); break;
    case 8: put_year(o, tm, two); o.print("-%02d-%02d", m, d); break;
    case 9: put_year(o, tm, two); o.print("-%s-%02d", mon, d); break;
    default: put_year(o, tm, two); break;
    }
}

void put_time(Out &o, const struct tm &tm, long usec, unsigned format)
{
    int h = tm.tm_hour, h12 = (h + 11) % 12 + 1;
    switch (format) {
    case 0: o.print("%02d:%02d:%02d", h, tm.tm_min, tm.tm_sec); break;
    case 1: o.print("%02d:%02d:%02d.%1d", h, tm.tm_min, tm.tm_sec, (int)(usec / 100000)); break;
    case 2: o.print("%02d:%02d:%02d.%02d", h, tm.tm_min, tm.tm_sec, (int)(usec / 10000)); break;
    case 3: o.print("%02d:%02d:%02d.%03d", h, tm.tm_min, tm.tm_sec, (int)(usec / 1000)); break;
    case 4: o.print("%02d:%02d", h, tm.tm_min); break;
    // Width 2 without a sign column: 12:07AM, " 1:05PM".
    case 5: o.print("%2d:%02d%s", h12, tm.tm_min, h > 11 ? "PM" : "AM"); break;
    case 6: o.print("%2d:%02d%s", h12, tm.tm_min, h > 11 ? "p" : "a"); break;
    default: break;
    }
}

// Distance channel n: the encoder count times its scale.  Only channels 0
// and 1 have an encoder with a scale; the others read 1.0.
void put_distance(Out &o, int n)
{
    int32_t count = encoder_get_count(n);
    float scale = 1.0f;
    char label[21] = "";
    if (n < 2) {
        const ParamEncoder &e = board.params.Encoder[n];
        int sel = __atomic_load_n(&e.ScaleSelect, __ATOMIC_RELAXED) & 1;
        std::memcpy(&scale, &e.ScaleFactor[sel], sizeof scale);
        for (size_t i = 0; i + 1 < sizeof label; i++) {
            label[i] = __atomic_load_n(&e.ScaleLabel[sel][i], __ATOMIC_RELAXED);
            if (!label[i])
                break;
        }
    }
    if (scale == 1.0f) {
        o.print("%d", count);
        return;
    }
    double value = (double)((float)count * scale);
    if (n < 2)
        o.print("% 8.2f%s", value, label);
    else
        o.print("%8.1f%s", value, label);
}

} // namespace

uint8_t rgb_to_y(const uint8_t *p)
{
    return (uint8_t)((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
}

uint8_t rgb_to_cr(const uint8_t *p)
{
    return (uint8_t)((112 * p[0] - 94 * p[1] - 18 * p[2] + 32768) >> 8);
}

uint8_t rgb_to_cb(const uint8_t *p)
{
    return (uint8_t)((-38 * p[0] - 74 * p[1] + 112 * p[2] + 32768) >> 8);
}

void overlay_expand_text(int channel, const OverlayOsdRecord *record, const char *templ, char *out,
                         size_t max)
{
    struct timeval tv;
    host_gettimeofday(&tv);
    time_t secs = tv.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    uint32_t counter =
        channel >= 0 && channel < OVERLAY_CHANNELS ? overlay_channel(channel).frame_counter : 0;

    Out o{out, 0, max};
    // The template is the record's 160-byte Message, NUL-terminated unless
    // all 160 bytes are used.
    size_t limit = sizeof record->Message;
    for (size_t i = 0; i < limit && templ[i]; i++) {
        char c = templ[i];
        if (c != '^') {
            o.put(c);
            continue;
        }
        if (i + 1 >= limit || !templ[i + 1])
            break; // a '^' at the end ends the text
        char e = templ[++i];
        switch (e) {
        case 'c': o.print("%07d", (int)counter); break;
        case 'd': put_date(o, tm, record->DateFormat); break;
        case 't': put_time(o, tm, (long)tv.tv_usec, record->TimeFormat); break;
        case 'e': put_distance(o, 0); break;
        case 'f': put_distance(o, 1); break;
        case 'q': put_distance(o, 2); break;
        case 'w': put_distance(o, 3); break;
        case 'i': o.print("%s", get_wlan0_address()); break;
        case 'n': o.put('\n'); break;
        case 'a': case 'h': case 'l': case 'm': case 'p': case 's': case 'u':
            break; // the short text fields are empty
        default: o.put(e); break;
        }
    }
    out[o.used] = '\0';
}
