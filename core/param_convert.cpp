// Text conversions of the settings: the bounded number readers every row
// uses, and the format/parse pairs of the converted rows (MAC and IPv4
// addresses, net masks, frame rates, aspect ratios, H.264 level and profile,
// video standards).
//
// Texts reach param_set with a length and no promise of a terminator (web
// form values, serial frames, config.txt lines), so nothing here reads past
// that length.  A parse failure leaves the field as it was.

#include <arpa/inet.h>
#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"
#include "core/video_input.h"
#include "core/log.h"
#include "core/param_internal.h"
#include "core/display_control.h"

static const char kInvalidValue[] = "Invalid value";

int64_t param_text_to_int(const char *text, size_t length)
{
    size_t i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // Past 2^62 the exact value no longer matters: every limit is 32-bit.
    const int64_t cap = INT64_C(1) << 62;
    int64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++)
        value = value >= cap / 10 ? cap : value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

const char param_err_bad_number[] = "Invalid number";
const char param_err_bad_char[] = "Invalid character";
const char param_err_too_long[] = "Value too long";

static bool is_text_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool param_text_to_int_strict(const char *text, size_t length, int64_t *value)
{
    size_t i = 0;
    while (i < length && is_text_blank(text[i]))
        i++;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        i++;
    size_t digits = i;
    while (i < length && text[i] >= '0' && text[i] <= '9')
        i++;
    if (i == digits)
        return false;
    while (i < length && is_text_blank(text[i]))
        i++;
    if (i != length)
        return false;
    *value = param_text_to_int(text, length);
    return true;
}

bool param_text_to_float(const char *text, size_t length, float *value, bool *junk)
{
    bool dummy;
    bool &bad = junk ? *junk : dummy;
    bad = true;
    // strtof needs a terminated copy; a longer text is no number anyone
    // meant.
    char copy[64];
    if (length >= sizeof copy || std::memchr(text, 0, length))
        return false;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    char *end = nullptr;
    float f = std::strtof(copy, &end);
    if (end == copy)
        return false;
    while (*end && is_text_blank(*end))
        end++;
    if (*end)
        return false;
    bad = false;
    if (std::isnan(f) || std::isinf(f))
        return false;
    *value = f;
    return true;
}

bool param_text_has_control(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool param_text_is_prefix(const char *text, size_t length, const char *word)
{
    return length > 0 && length <= std::strlen(word) && strncasecmp(text, word, length) == 0;
}

int param_printf(char *buffer, size_t length, const char *format, ...)
{
    if (length == 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, length, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    return (size_t)n >= length ? (int)(length - 1) : n;
}

int64_t param_load_int(const uint8_t *field, uint32_t size, bool is_signed)
{
    switch (size) {
    case 1:
        return is_signed ? (int64_t)(int8_t)field[0] : (int64_t)field[0];
    case 2: {
        uint16_t v = (uint16_t)(field[0] | field[1] << 8);
        return is_signed ? (int64_t)(int16_t)v : (int64_t)v;
    }
    case 4: {
        uint32_t v = bytes_rl32(field);
        return is_signed ? (int64_t)(int32_t)v : (int64_t)v;
    }
    default:
        return 0;
    }
}

void param_store_int(uint8_t *field, uint32_t size, int64_t value)
{
    for (uint32_t i = 0; i < size && i < 4; i++)
        field[i] = (uint8_t)((uint64_t)value >> (8 * i));
}

// ---- MAC address

int param_fmt_mac(char *b, size_t n, uint8_t *f, int)
{
    return param_printf(b, n, "%02x:%02x:%02x:%02x:%02x:%02x", f[0], f[1], f[2], f[3], f[4], f[5]);
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *param_parse_mac(const char *t, size_t n, uint8_t *f, int)
{
    uint8_t mac[6];
    size_t j = 0;
    auto skip_blanks = [&] {
        while (j < n && (t[j] == ' ' || t[j] == '\t'))
            j++;
    };
    for (int i = 0; i < 6; i++) {
        skip_blanks();
        if (j >= n)
            return "MAC address is formed incorrectly";
        if (hex_value(t[j]) < 0)
            return "MAC address contains invalid character";
        unsigned v = 0;
        while (j < n && hex_value(t[j]) >= 0) {
            v = v * 16 + (unsigned)hex_value(t[j++]);
            if (v > 0xff) {
                log_printf("i=%d j=%d\n", i, (int)j);
                return "MAC address component out of range 0-ff";
            }
        }
        mac[i] = (uint8_t)v;
        skip_blanks();
        if (i == 5)
            break;
        if (j >= n)
            return "MAC address is formed incorrectly";
        if (t[j] != ':')
            return "MAC address missing ':'";
        j++;
    }
    skip_blanks();
    if (j < n && t[j] != 0)
        return "MAC address contains invalid character";
    std::memcpy(f, mac, 6);
    return nullptr;
}

// ---- IPv4 addresses and masks

int param_fmt_ip(char *b, size_t n, uint8_t *f, int)
{
    return param_printf(b, n, "%d.%d.%d.%d", f[0], f[1], f[2], f[3]);
}

static bool parse_ip(const char *t, size_t n, uint8_t out[4])
{
    if (n == 0 || t[0] == 0) {
        std::memset(out, 0, 4);
        return true;
    }
    char copy[64];
    if (n >= sizeof copy)
        return false;
    std::memcpy(copy, t, n);
    copy[n] = 0;
    struct in_addr a;
    if (!inet_aton(copy, &a))
        return false;
    std::memcpy(out, &a.s_addr, 4); // already network order
    return true;
}

const char *param_parse_ip(const char *t, size_t n, uint8_t *f, int)
{
    uint8_t ip[4];
    if (!parse_ip(t, n, ip))
        return "IP address is invalid";
    std::memcpy(f, ip, 4);
    return nullptr;
}

const char *param_parse_mask(const char *t, size_t n, uint8_t *f, int)
{
    uint8_t m[4];
    if (!parse_ip(t, n, m))
        return "IP address is invalid";
    // Leading 255 bytes, one partial byte, then zeros; all ones is refused.
    int i = 0;
    while (i < 4 && m[i] == 255)
        i++;
    if (i == 4)
        return "Netmask is formed incorrectly";
    static const uint8_t partial[] = {0, 128, 192, 224, 240, 248, 252, 254};
    if (!std::memchr(partial, m[i], sizeof partial))
        return "Netmask is formed incorrectly";
    for (int k = i + 1; k < 4; k++)
        if (m[k] != 0)
            return "Netmask is formed incorrectly";
    std::memcpy(f, m, 4);
    return nullptr;
}

// ---- frame rate: the stored byte is the divisor of the base rate

int param_base_frame_rate(void)
{
    int standard = get_params()->Capture.Standard;
    if (standard == 5)
        return 30;
    if (standard == 6)
        return 25;
    // Detected by the decoder: the rate of the standard it found (525 lines,
    // 480 of them shown, run at 29.97), PAL's until it found one.
    int width = 0, height = 0;
    return capture_get_input_size(&width, &height) == 0 && height == 480 ? 30 : 25;
}

static int divisor_for_rate(int base, double rate)
{
    return (int)std::floor(base / rate + 0.5);
}

// "%d" when the base rate divides evenly, else one decimal with a ".0" cut;
// where one decimal cannot tell two divisors apart (30/21 and 30/22 are both
// "1.4") a second decimal is used, so that every text parses back to the
// divisor it came from.
int param_fmt_framerate(char *b, size_t n, uint8_t *f, int)
{
    int base = param_base_frame_rate();
    int divisor = f[0];
    if (divisor == 0)
        return -1;
    if (base % divisor == 0)
        return param_printf(b, n, "%d", base / divisor);
    char text[32];
    for (int decimals = 1; decimals <= 3; decimals++) {
        std::snprintf(text, sizeof text, "%.*f", decimals, (double)base / divisor);
        size_t len = std::strlen(text);
        while (len > 1 && text[len - 1] == '0')
            text[--len] = 0;
        if (text[len - 1] == '.')
            text[--len] = 0;
        if (divisor_for_rate(base, std::strtod(text, nullptr)) == divisor)
            break;
    }
    return param_printf(b, n, "%s", text);
}

// The rate is read as a decimal number so that what the formatter writes
// ("7.5", "4.3") parses back to the divisor it came from; the nearest divisor
// is the one an integer rate would get by (base + r / 2) / r.
const char *param_parse_framerate(const char *t, size_t n, uint8_t *f, int)
{
    int base = param_base_frame_rate();
    float rate;
    bool junk;
    if (!param_text_to_float(t, n, &rate, &junk))
        return junk ? param_err_bad_number : kInvalidValue;
    if (rate < 1.0f || rate > 2.0f * base)
        return kInvalidValue;
    int divisor = divisor_for_rate(base, rate);
    if (divisor < 1 || divisor > 255)
        return kInvalidValue;
    f[0] = (uint8_t)divisor;
    return nullptr;
}

// ---- aspect ratio

int param_fmt_aspect(char *b, size_t n, uint8_t *f, int)
{
    static const char *const names[] = {"None", "4:3", "16:9"};
    return param_printf(b, n, "%s", f[0] < 3 ? names[f[0]] : "");
}

const char *param_parse_aspect(const char *t, size_t n, uint8_t *f, int)
{
    if (n == 4 && strncasecmp(t, "none", 4) == 0)
        f[0] = 0;
    else if (n == 3 && std::memcmp(t, "4:3", 3) == 0)
        f[0] = 1;
    else if (n == 4 && std::memcmp(t, "16:9", 4) == 0)
        f[0] = 2;
    else
        return kInvalidValue;
    return nullptr;
}

// ---- H.264 level and profile

int param_fmt_byte(char *b, size_t n, uint8_t *f, int) { return param_printf(b, n, "%d", f[0]); }

const char *param_parse_h264_level(const char *t, size_t n, uint8_t *f, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    bool ok = (v >= 9 && v <= 13) || (v >= 20 && v <= 22) || (v >= 30 && v <= 32) ||
              (v >= 40 && v <= 42) || v == 50;
    if (!ok)
        return kInvalidValue;
    f[0] = (uint8_t)v;
    return nullptr;
}

const char *param_parse_h264_profile(const char *t, size_t n, uint8_t *f, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    if (v != 66 && v != 77 && v != 100)
        return kInvalidValue;
    f[0] = (uint8_t)v;
    return nullptr;
}

// ---- video standards: 5 NTSC, 6 PAL, 0 AUTO

int param_fmt_standard(char *b, size_t n, uint8_t *f, int)
{
    const char *name = f[0] == 5 ? "NTSC" : f[0] == 6 ? "PAL" : f[0] == 0 ? "AUTO" : "NONE";
    return param_printf(b, n, "%s", name);
}

const char *param_parse_capture_standard(const char *t, size_t n, uint8_t *f, int)
{
    if (param_text_is_prefix(t, n, "NTSC"))
        f[0] = 5;
    else if (param_text_is_prefix(t, n, "PAL"))
        f[0] = 6;
    else if (param_text_is_prefix(t, n, "AUTO"))
        f[0] = 0;
    else
        return kInvalidValue;
    return nullptr;
}

const char *param_parse_display_standard(const char *t, size_t n, uint8_t *f, int i)
{
    const char *err = param_parse_capture_standard(t, n, f, i);
    if (!err)
        set_display_standard(f[0]);
    return err;
}

bool param_name_stays_inside(const char *text, size_t length)
{
    if (!text || length == 0)
        return false;
    std::string_view name(text, length);
    if (name.find("..") != std::string_view::npos || name.find_first_of("/\\") != std::string_view::npos)
        return false;
    return !param_text_has_control(text, length) && name.find('\0') == std::string_view::npos;
}

const char *param_check_record_dir(const char *t, size_t n, uint8_t *, int)
{
    // Empty: the default folder (the validation fills it in).
    if (n == 0 || param_name_stays_inside(t, n))
        return nullptr;
    return "Not a folder name on the drive";
}
