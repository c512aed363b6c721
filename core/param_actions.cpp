// The action rows of the settings table: rows that store nothing of their
// own and instead read a live value or act (start a stream, set the clock,
// press a key, delete a user).  Each pair here is a row's format and parse
// function; the index argument is the row's index column (stream number,
// StreamRunState id, user number, encoder number).
//
// What they act on belongs to other modules of core, reached through their
// headers; the rows whose functions belong to a subsystem above (run states,
// status texts, the recorder, the firmware update) are registered by that
// subsystem (param_register_rows).  The debug address is the only state
// kept here.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/video_input.h"
#include "core/serial_link.h"
#include "core/encoders.h"
#include "core/board.h"
#include "core/board_version.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/hw.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/param_internal.h"
#include "core/display_control.h"
#include "core/net_utils.h"
#include "core/board_io.h"
#include "core/process.h"
#include "core/quit.h"
#include "platform/host.h"

namespace {

// The error text returned by every parse function here that rejects a value without a more
// specific message.
const char kInvalidValue[] = "Invalid value";

// The only state kept by this module: param_do_debug_addr sets it, and both debug-data rows read
// it on each call. Zero makes a read of the debug-data row print 0 without touching any register.
std::atomic<uint32_t> debug_addr{0};

// A number in hexadecimal with "0x", else in decimal; 32 bits, saturating.
// False when the text is not one number (junk must not reach a register).
bool text_to_u32_auto(const char *t, size_t n, uint32_t *out)
{
    // Leading blanks are skipped only on this path. Decimal text goes whole to
    // param_text_to_int_strict.
    size_t i = 0;
    while (i < n && (t[i] == ' ' || t[i] == '\t'))
        i++;
    // Needs at least two characters, so a lone "0" falls through to the decimal path.
    if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        uint64_t v = 0;
        size_t first = i + 2;
        for (i = first; i < n; i++) {
            char c = t[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            v = v * 16 + (unsigned)d;
            // Once the value passes 32 bits it is pinned at 2^32. One more digit then gives at
            // most 2^36+15, which still fits in 64 bits. So "0x1FFFFFFFF" ends as UINT32_MAX
            // instead of wrapping.
            if (v > UINT32_MAX)
                v = UINT32_MAX + UINT64_C(1); // keeps saturating without overflow
        }
        while (i < n && (t[i] == ' ' || t[i] == '\t'))
            i++;
        // i == first rejects a bare "0x" with no digits. i != n rejects anything after the digits
        // and trailing blanks, such as "0x10z".
        if (i == first || i != n)
            return false;
        *out = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
        return true;
    }
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return false;
    // Negative decimals keep their 32-bit two's-complement pattern after clamping at INT32_MIN.
    // For example, "-1" gives 0xFFFFFFFF.
    if (v < 0)
        *out = (uint32_t)(int32_t)(v < INT32_MIN ? INT32_MIN : v);
    else
        *out = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    return true;
}

// Only the low bit of n picks the entry, so an index of 2 reaches Video[0] and 3 reaches Video[1].
ParamVideo &video(int n) { return get_params()->Video[n & 1]; }

// The size a stream follows when none is configured.
void detected_size(int n, int *w, int *h)
{
    *w = 0;
    *h = 0;
    // If the capture input size cannot be read, both values report as 0 rather than keeping
    // whatever the call left behind.
    if (capture_get_input_size(w, h) != 0) {
        *w = *h = 0;
        return;
    }
    // Only stream 1 is passed through reduce_resolution. Stream 0 follows the input size as
    // detected.
    if (n == 1)
        reduce_resolution(w, h);
}

} // namespace

// ---- Video[n].Width / Height / ScaledWidth / Resolution

int param_fmt_width(char *b, size_t n, uint8_t *, int i)
{
    // A stored Width of 0 means automatic, so the row shows the detected size rather than 0.
    int w = video(i).Width, dw, dh;
    if (!w) {
        detected_size(i, &dw, &dh);
        w = dw;
    }
    return param_printf(b, n, "%d", w);
}

int param_fmt_height(char *b, size_t n, uint8_t *, int i)
{
    int h = video(i).Height, dw, dh;
    if (!h) {
        detected_size(i, &dw, &dh);
        h = dh;
    }
    return param_printf(b, n, "%d", h);
}

// Accepts 0, which means automatic, or 160 to 800. Both bounds fit in the uint16_t field. The
// block mutex is taken only for the store, after validation.
const char *param_do_width(const char *t, size_t n, uint8_t *, int i)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number; // not "auto" (0)
    if (v != 0 && (v < 160 || v > 800))
        return kInvalidValue;
    std::lock_guard<std::mutex> g(param_block_mutex());
    video(i).Width = (uint16_t)v;
    return nullptr;
}

// Same rules as width, with a range of 120 to 600.
const char *param_do_height(const char *t, size_t n, uint8_t *, int i)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    if (v != 0 && (v < 120 || v > 600))
        return kInvalidValue;
    std::lock_guard<std::mutex> g(param_block_mutex());
    video(i).Height = (uint16_t)v;
    return nullptr;
}

// Starts from the configured size, or the detected one where a side is 0. Then the width is
// derived from the height when an aspect ratio is set: 1 gives 4:3 and 2 gives 16:9. With a height
// of 480, those give 640 and 853 (7680/9, truncated). Any other AspectRatio leaves the width
// unchanged.
int param_fmt_scaled_width(char *b, size_t n, uint8_t *, int i)
{
    const ParamVideo &v = video(i);
    int dw, dh;
    detected_size(i, &dw, &dh);
    int w = v.Width ? v.Width : dw;
    int h = v.Height ? v.Height : dh;
    if (v.AspectRatio == 1)
        w = h * 4 / 3;
    else if (v.AspectRatio == 2)
        w = h * 16 / 9;
    return param_printf(b, n, "%d", w);
}

// Takes any text and stores nothing, so writing this row has no effect.
const char *param_do_scaled_width(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_resolution(char *b, size_t n, uint8_t *, int i)
{
    // This row's index is one higher than the stream number, so index 1 shows Video[0]. "auto" is
    // shown when either side is 0.
    const ParamVideo &v = video(i - 1);
    if (v.Width && v.Height)
        return param_printf(b, n, "%dx%d", v.Width, v.Height);
    return param_printf(b, n, "auto");
}

const char *param_do_resolution(const char *t, size_t n, uint8_t *, int i)
{
    int stream = i - 1;
    // Taking the Auto choice clears both sides, which the width and height rows then report as the
    // detected size.
    if (param_text_is_prefix(t, n, "Auto")) {
        std::lock_guard<std::mutex> g(param_block_mutex());
        video(stream).Width = 0;
        video(stream).Height = 0;
        return nullptr;
    }
    size_t j = 0;
    // Reads a run of digits starting at j and leaves j on the first non-digit. The value stops
    // growing once it reaches 100000, so long input cannot overflow. For example, "1234567" stays
    // at 123456 and is then rejected as "Invalid width". The lambda returns false when no digit
    // was read.
    auto number = [&](int64_t *out) {
        size_t start = j;
        int64_t v = 0;
        for (; j < n && t[j] >= '0' && t[j] <= '9'; j++)
            if (v < 100000)
                v = v * 10 + (t[j] - '0');
        *out = v;
        return j > start;
    };
    int64_t w, h;
    // The text must be exactly digits, then x or X, then digits, with nothing after. "640x480"
    // passes; "640x" and "640x480p" do not.
    if (!number(&w) || j >= n || (t[j] != 'x' && t[j] != 'X'))
        return "Invalid resolution";
    j++;
    if (!number(&h) || j != n)
        return "Invalid resolution";
    // Only upper bounds are checked here. "0x480" stores a width of 0, which the format rows read
    // as automatic.
    if (w > 800)
        return "Invalid width";
    if (h > 600)
        return "Invalid height";
    log_printf("%s: %d %dx%d\n", __func__, i, (int)w, (int)h);
    std::lock_guard<std::mutex> g(param_block_mutex());
    video(stream).Width = (uint16_t)w;
    video(stream).Height = (uint16_t)h;
    return nullptr;
}

// ---- display modes

namespace {
// Copies at most size-1 bytes and always ends with a zero byte. With the 32-byte buffers below,
// text longer than 31 characters is cut short.
void terminated_copy(char *out, size_t size, const char *t, size_t n)
{
    size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(out, t, k);
    out[k] = 0;
}
} // namespace

int param_fmt_passthru(char *b, size_t n, uint8_t *, int)
{
    // Reports 1 only while board.display.mode is 1. param_fmt_colorbars does the same for mode 2.
    return param_printf(b, n, "%d", board.display.mode.load() == 1 ? 1 : 0);
}

const char *param_do_passthru(const char *t, size_t n, uint8_t *, int)
{
    char text[32];
    terminated_copy(text, sizeof text, t, n);
    setOutputPassthru(text);
    return nullptr;
}

int param_fmt_colorbars(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%d", board.display.mode.load() == 2 ? 1 : 0);
}

const char *param_do_colorbars(const char *t, size_t n, uint8_t *, int)
{
    char text[32];
    terminated_copy(text, sizeof text, t, n);
    setOutputColorbars(text);
    return nullptr;
}

// ---- users

int param_fmt_user_password(char *, size_t, uint8_t *, int) { return -1; }

// Only the length and index are logged.
const char *param_do_user_password(const char *t, size_t n, uint8_t *, int i)
{
    // The password itself never reaches the log.
    log_printf("%s: len=%d id=%d\n", __func__, (int)n, i);
    if (i < 0 || i >= PARAM_USER_COUNT)
        return kInvalidValue;
    // The web form shows "password" as a placeholder: sending it back, or
    // nothing, keeps the stored password.
    if (n == 0 || (n == 8 && std::memcmp(t, "password", 8) == 0))
        return nullptr;
    UserRecord &u = get_params()->User[i];
    // Rejecting n >= sizeof keeps at least one trailing zero byte in the field.
    if (n >= sizeof u.Password)
        return param_err_too_long;
    if (param_text_has_control(t, n))
        return param_err_bad_char;
    std::lock_guard<std::mutex> g(param_block_mutex());
    // Zeroing first clears the tail of a longer old password before the new one is copied in.
    std::memset(u.Password, 0, sizeof u.Password);
    std::memcpy(u.Password, t, n);
    return nullptr;
}

int param_fmt_user_delete(char *, size_t, uint8_t *, int) { return -1; }

// Any non-empty text deletes the user, and empty text does nothing. The log shows at most 20
// characters of the value.
const char *param_do_user_delete(const char *t, size_t n, uint8_t *, int i)
{
    log_printf("%s: value=%.*s len=%d id=%d\n", __func__, (int)(n < 20 ? n : 20), t, (int)n, i);
    if (i < 0 || i >= PARAM_USER_COUNT)
        return kInvalidValue;
    if (n == 0)
        return nullptr;
    UserRecord &u = get_params()->User[i];
    std::lock_guard<std::mutex> g(param_block_mutex());
    std::memset(u.Name, 0, sizeof u.Name);
    // A later user in this record must not inherit the old password.
    std::memset(u.Password, 0, sizeof u.Password);
    return nullptr;
}

// ---- board, clock and service rows

int param_fmt_telnet(char *, size_t, uint8_t *, int) { return -1; }

const char *param_do_telnet(const char *t, size_t n, uint8_t *, int)
{
    // Only the exact text "1" enables. Anything else, including empty text, disables.
    telnet_set_enabled(n == 1 && t[0] == '1');
    return nullptr;
}

int param_fmt_video_lock(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%d", read_video_lock());
}

const char *param_do_video_lock(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_gpio_in(char *b, size_t n, uint8_t *, int)
{
    // Reads input pin 27. The output row reads and sets pin 26.
    return param_printf(b, n, "%d", gpio_get_input(27));
}

const char *param_do_gpio_in(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_gpio_out(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%d", gpio_get_output(26));
}

const char *param_do_gpio_out(const char *t, size_t n, uint8_t *, int)
{
    // Only the exact single characters "0" and "1" are accepted.
    if (n != 1 || (t[0] != '0' && t[0] != '1'))
        return kInvalidValue;
    gpio_set_output(26, t[0] - '0');
    return nullptr;
}

int param_fmt_clock(char *b, size_t n, uint8_t *, int)
{
    // The time is formatted in the local time zone through localtime_r, which is reentrant.
    time_t now = (time_t)host_time();
    struct tm tm;
    localtime_r(&now, &tm);
    return param_printf(b, n, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char *param_do_clock(const char *t, size_t n, uint8_t *, int)
{
    static const char kBad[] = "Invalid date format";
    // Accepts "YYYY-MM-DD HH:MM:SS" (19 characters) or the same form without seconds (16
    // characters), which sets the seconds to 0.
    if (n != 19 && n != 16)
        return kBad;
    for (size_t k = 0; k < n; k++) {
        // Expects a separator at each fixed position and a digit everywhere else. Field ranges are
        // not checked, so a month of 13 passes on to set_system_tm.
        char want = k == 4 || k == 7 ? '-' : k == 10 ? ' ' : k == 13 || k == 16 ? ':' : 0;
        if (want ? t[k] != want : (t[k] < '0' || t[k] > '9'))
            return kBad;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t k = at; k < at + len; k++)
            v = v * 10 + (t[k] - '0');
        return v;
    };
    struct tm tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = n == 19 ? num(17, 2) : 0;
    // A value of -1 marks daylight saving as unknown, following the standard struct tm convention.
    tm.tm_isdst = -1;
    set_system_tm(&tm);
    return nullptr;
}

int param_fmt_firmware_version(char *b, size_t n, uint8_t *, int)
{
    char date[32];
    return param_printf(b, n, "%s", board_firmware_date(date, sizeof date));
}

const char *param_do_firmware_version(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_firmware_build(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%d", board_firmware_build());
}

const char *param_do_firmware_build(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_bootloader_version(char *b, size_t n, uint8_t *, int)
{
    char version[16];
    return param_printf(b, n, "%s", board_bootloader_version(version, sizeof version));
}

const char *param_do_bootloader_version(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_serial_number(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%d", (int)board.serial_number);
}

const char *param_do_serial_number(const char *t, size_t n, uint8_t *, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    // Negative values and values above UINT32_MAX are both stored as UINT32_MAX. The text that
    // set_serial_number returns becomes this row's error result.
    return set_serial_number(v < 0 || v > UINT32_MAX ? UINT32_MAX : (uint32_t)v);
}

// The load is sampled at most once every two seconds and otherwise served from the cache. The
// first call always samples because last.tv_sec starts at 0. The static cache is shared by all
// callers, hence the mutex.
int param_fmt_cpu_load(char *b, size_t n, uint8_t *, int)
{
    static std::mutex lock;
    static struct timespec last = {0, 0};
    static int load = 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> g(lock);
    if (last.tv_sec == 0 || now.tv_sec - last.tv_sec >= 2) {
        load = get_cpu_load();
        last = now;
    }
    return param_printf(b, n, "%d", load);
}

const char *param_do_cpu_load(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_debug_addr(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "0x%08x", debug_addr.load());
}

const char *param_do_debug_addr(const char *t, size_t n, uint8_t *, int)
{
    uint32_t addr;
    if (!text_to_u32_auto(t, n, &addr))
        return param_err_bad_number;
    debug_addr.store(addr);
    return nullptr;
}

int param_fmt_debug_data(char *b, size_t n, uint8_t *, int)
{
    uint32_t addr = debug_addr.load();
    return param_printf(b, n, "0x%08x", addr ? reg_read(addr) : 0u);
}

const char *param_do_debug_data(const char *t, size_t n, uint8_t *, int)
{
    uint32_t addr = debug_addr.load();
    uint32_t value;
    if (!text_to_u32_auto(t, n, &value))
        return param_err_bad_number;
    // The stored address picks the target. Below 0x10000 the write goes to the video decoder;
    // below 0x30000 it goes to board control with only the low 16 bits of the value; anything
    // higher goes to reg_write. An address of 0 therefore goes to the video decoder.
    if (addr < 0x10000)
        video_decoder_write_reg(addr, value);
    else if (addr < 0x30000)
        board_ctrl_write(addr, (uint16_t)value);
    else
        reg_write(addr, value);
    return nullptr;
}

// Like the other rows here with nothing to show, formatting returns -1 and writes no text.
int param_fmt_timestamp_set(char *, size_t, uint8_t *, int) { return -1; }

const char *param_do_timestamp_set(const char *t, size_t n, uint8_t *, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    // The cast keeps only the low 32 bits of the parsed number.
    set_hw_timestamp((uint32_t)v);
    return nullptr;
}

int param_fmt_timestamp_get(char *b, size_t n, uint8_t *, int)
{
    return param_printf(b, n, "%lu", (unsigned long)get_hw_timestamp());
}

const char *param_do_timestamp_get(const char *, size_t, uint8_t *, int) { return nullptr; }

int param_fmt_reboot(char *, size_t, uint8_t *, int) { return -1; }

const char *param_do_reboot(const char *t, size_t n, uint8_t *, int)
{
    // Only the exact text "1" requests a reboot. Other text is ignored without an error.
    if (n == 1 && t[0] == '1')
        set_quit_code(QUIT_REBOOT);
    return nullptr;
}

int param_fmt_key_press(char *, size_t, uint8_t *, int) { return -1; }

const char *param_do_key_press(const char *t, size_t n, uint8_t *, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    // Only the low 8 bits are used, and key numbers 32 and above post an empty mask. For example,
    // "3" posts 0x8, "259" also posts 0x8, and "40" posts 0.
    unsigned key = (unsigned)(v & 0xff);
    key_post(key < 32 ? 1u << key : 0u);
    return nullptr;
}

int param_fmt_encoder_count(char *b, size_t n, uint8_t *, int i)
{
    return param_printf(b, n, "%d", (int)encoder_get_count(i));
}

const char *param_do_encoder_count(const char *t, size_t n, uint8_t *, int i)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    // Out-of-range numbers are clamped to the int32_t range, not wrapped.
    v = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
    encoder_set_count(i, (int32_t)v);
    return nullptr;
}

int param_fmt_board_model(char *b, size_t n, uint8_t *, int)
{
    // The value is a compile-time constant. The matching parse function ignores writes.
    return param_printf(b, n, "%d", BOARD_MODEL_NUMBER);
}

const char *param_do_board_model(const char *, size_t, uint8_t *, int) { return nullptr; }
