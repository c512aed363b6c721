// Reading and writing settings by name: lookup, param_set/param_get and
// their family, the access rules, the RestartMask, and the stream size and
// rate queries built on the settings.
//
// Owns the current-block pointer (board.params unless init_params or a test
// chose another), the RestartMask with its mutex, the block mutex that keeps
// a flash save from copying a half-written field, the latency records and the
// pending video counter.  Called by the web server, the menus, the serial
// protocols and config.txt import.

#include <strings.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/video_input.h"
#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/param_internal.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/stream_mode.h"

namespace {

std::atomic<ParamBlock *> current_block{nullptr};

std::mutex restart_lock;
uint32_t restart_mask = 0;

std::mutex latency_lock;
LatencyStats latency[LATENCY_COUNT] = {
    {9000000, 0, 0, 0}, {9000000, 0, 0, 0}, {9000000, 0, 0, 0}, {9000000, 0, 0, 0}};

std::atomic<uint32_t> pending_video_counter{0};
std::atomic<bool> pending_video_counter_set{false};

// The functions their owners registered for the rows marked by_owner.
std::atomic<const ParamRowHandler *> owned[PARAM_COUNT];
const char kNotAvailable[] = "Not available";

const ParamRowHandler *owner_of(const ParamDef *d)
{
    return d->by_owner ? owned[d - param_table].load(std::memory_order_acquire) : nullptr;
}

// Range errors are formatted per thread: two threads failing at once each
// get their own text.
thread_local char range_error[96];

const ParamDef *row_of(int row)
{
    if (row < 0 || row >= PARAM_COUNT)
        return nullptr;
    return &param_table[row];
}

// Names ignore case; a page fills dozens of settings, each looked up several
// times, so lookup hashes instead of walking the 303 rows.
constexpr unsigned kNameSlots = 1024; // a power of two, over twice PARAM_COUNT

unsigned name_hash(const char *name)
{
    uint32_t h = 2166136261u; // FNV-1a over the lower-case bytes
    for (; *name; name++)
        h = (h ^ (uint8_t)(*name >= 'A' && *name <= 'Z' ? *name + ('a' - 'A') : *name)) * 16777619u;
    return h & (kNameSlots - 1);
}

struct NameIndex {
    int16_t slot[kNameSlots];
    NameIndex()
    {
        static_assert(kNameSlots >= 2 * PARAM_COUNT);
        for (int16_t &s : slot)
            s = -1;
        for (int i = 0; i < PARAM_COUNT; i++) {
            unsigned h = name_hash(param_table[i].name);
            bool taken = false;
            for (; slot[h] >= 0; h = (h + 1) & (kNameSlots - 1))
                taken = taken || strcasecmp(param_table[slot[h]].name, param_table[i].name) == 0;
            // A later row of the same name is never found: the first row wins.
            if (!taken)
                slot[h] = (int16_t)i;
        }
    }
};

const NameIndex &name_index()
{
    static const NameIndex index;
    return index;
}

} // namespace

std::mutex &param_block_mutex(void)
{
    static std::mutex m;
    return m;
}

ParamBlock *get_params(void)
{
    ParamBlock *p = current_block.load();
    return p ? p : &board.params;
}

void param_use_block(ParamBlock *block)
{
    // A save pending for the block being left must not run on the new one.
    param_save_forget();
    current_block.store(block);
}

int param_find(const char *name)
{
    if (!name)
        return -1;
    const NameIndex &index = name_index();
    for (unsigned h = name_hash(name); index.slot[h] >= 0; h = (h + 1) & (kNameSlots - 1))
        if (strcasecmp(param_table[index.slot[h]].name, name) == 0)
            return index.slot[h];
    return -1;
}

const char *param_name(int row)
{
    const ParamDef *d = row_of(row);
    return d ? d->name : nullptr;
}

int param_is_action(int row)
{
    const ParamDef *d = row_of(row);
    return d && d->type == PARAM_ACTION ? 1 : 0;
}

// ---- rows owned by the subsystems above

int param_register_rows(const ParamRowHandler *rows, size_t count)
{
    int rc = 0;
    for (size_t i = 0; i < count; i++) {
        int row = param_find(rows[i].name);
        if (row < 0 || !param_table[row].by_owner) {
            log_printf("%s: %s is no row of a subsystem\n", __func__, rows[i].name ? rows[i].name : "(null)");
            rc = -1;
            continue;
        }
        owned[row].store(&rows[i], std::memory_order_release);
    }
    return rc;
}

const char *param_row_unregistered(void)
{
    for (int i = 0; i < PARAM_COUNT; i++)
        if (param_table[i].by_owner && !owned[i].load(std::memory_order_acquire))
            return param_table[i].name;
    return nullptr;
}

// ---- RestartMask

void restart_mask_set(int bit)
{
    if (bit <= 0 || bit > 31)
        return;
    std::lock_guard<std::mutex> g(restart_lock);
    restart_mask |= 1u << bit;
}

uint32_t restart_mask_get(void)
{
    std::lock_guard<std::mutex> g(restart_lock);
    return restart_mask;
}

uint32_t restart_mask_take(void)
{
    std::lock_guard<std::mutex> g(restart_lock);
    uint32_t m = restart_mask;
    restart_mask = 0;
    return m;
}

// ---- format

int param_format(int row, char *buffer, size_t length)
{
    const ParamDef *d = row_of(row);
    if (!d || !buffer || length == 0)
        return -1;
    uint8_t *field = reinterpret_cast<uint8_t *>(get_params()) + d->offset;
    switch (d->type) {
    case PARAM_STRING: {
        size_t n = strnlen(reinterpret_cast<const char *>(field), d->size);
        if (n > length - 1)
            n = length - 1;
        // param_set refuses control characters, but a block written
        // directly or by older firmware may hold them: they leave as blanks,
        // so no reader (config.txt above all) gets a line break in a value.
        for (size_t i = 0; i < n; i++) {
            unsigned char c = field[i];
            buffer[i] = c < 0x20 || c == 0x7f ? ' ' : (char)c;
        }
        buffer[n] = 0;
        return (int)n;
    }
    case PARAM_INT: {
        bool is_signed = d->minimum < 0;
        int64_t v = param_load_int(field, d->size, is_signed);
        return is_signed ? param_printf(buffer, length, "%d", (int)v)
                         : param_printf(buffer, length, "%u", (unsigned)v);
    }
    case PARAM_CONVERTED:
        return d->format ? d->format(buffer, length, field, 0) : -1;
    case PARAM_ACTION: {
        param_format_fn format = d->format;
        if (d->by_owner) {
            const ParamRowHandler *h = owner_of(d);
            format = h ? h->format : nullptr;
        }
        return format ? format(buffer, length, nullptr, (int)d->offset) : -1;
    }
    case PARAM_FLOAT: {
        float f;
        std::memcpy(&f, field, sizeof f);
        return param_printf(buffer, length, "%f", (double)f);
    }
    default:
        return -1;
    }
}

int param_get(const char *name, char *buffer, size_t length)
{
    int row = param_find(name);
    if (row < 0)
        return -1;
    return param_format(row, buffer, length);
}

int param_get_fmt(char *buffer, size_t length, const char *format, ...)
{
    char name[100];
    va_list ap;
    va_start(ap, format);
    vsnprintf(name, sizeof name, format, ap);
    va_end(ap);
    return param_get(name, buffer, length);
}

// ---- set

namespace {

const char *set_int(const ParamDef *d, uint8_t *field, const char *text, size_t length)
{
    // atoi would store "abc" as 0: a text that is not a number is refused.
    int64_t v;
    if (!param_text_to_int_strict(text, length, &v))
        return param_err_bad_number;
    if (v < d->minimum || v > d->maximum) {
        std::snprintf(range_error, sizeof range_error, "Value out of range %lld (%d-%d)",
                      (long long)v, d->minimum, d->maximum);
        return range_error;
    }
    int64_t step = d->step ? d->step : 1;
    v -= (v - d->minimum) % step;
    std::lock_guard<std::mutex> g(param_block_mutex());
    param_store_int(field, d->size, v);
    return nullptr;
}

const char *set_float(const ParamDef *d, uint8_t *field, const char *text, size_t length)
{
    float v;
    bool junk;
    if (!param_text_to_float(text, length, &v, &junk))
        return junk ? param_err_bad_number : "Invalid value";
    float lo = std::bit_cast<float>(d->minimum);
    float hi = std::bit_cast<float>(d->maximum);
    if (v < lo || v > hi) {
        std::snprintf(range_error, sizeof range_error, "Value out of range %f (%f-%f)",
                      (double)v, (double)lo, (double)hi);
        return range_error;
    }
    std::lock_guard<std::mutex> g(param_block_mutex());
    std::memcpy(field, &v, sizeof v);
    return nullptr;
}

const char *set_string(const ParamDef *d, uint8_t *field, const char *text, size_t length)
{
    // The terminator needs a byte: the longest value is size - 1 characters.
    if (length >= d->size)
        return param_err_too_long;
    // A line break stored here would come out of config.txt as a line of
    // its own (a setting planted by whoever may write this text).
    if (param_text_has_control(text, length))
        return param_err_bad_char;
    if (d->parse) {
        if (const char *err = d->parse(text, length, nullptr, 0))
            return err;
    }
    std::lock_guard<std::mutex> g(param_block_mutex());
    std::memcpy(field, text, length);
    // The rest is cleared so that equal settings are equal bytes in flash.
    std::memset(field + length, 0, d->size - length);
    return nullptr;
}

// The code of an error text; the shared refusal texts are told apart by
// their address, the rows' own texts all count as refusals.
int error_code(const ParamDef *d, const char *err)
{
    if (err == param_err_bad_number)
        return PARAM_SET_BAD_NUMBER;
    if (err == param_err_bad_char)
        return PARAM_SET_BAD_CHAR;
    if (!std::strcmp(err, param_err_too_long))
        return PARAM_SET_TOO_LONG;
    if (err == range_error && (d->type == PARAM_INT || d->type == PARAM_FLOAT))
        return PARAM_SET_OUT_OF_RANGE;
    return PARAM_SET_REFUSED;
}

const char *set_by_row(const ParamDef *d, const char *text, size_t length)
{
    if (!text) {
        text = "";
        length = 0;
    }
    uint8_t *field = reinterpret_cast<uint8_t *>(get_params()) + d->offset;

    uint8_t before[256];
    bool kept = d->restart_bit && d->size && d->size <= sizeof before;
    if (kept)
        std::memcpy(before, field, d->size);

    const char *err = nullptr;
    switch (d->type) {
    case PARAM_INT:
        err = set_int(d, field, text, length);
        break;
    case PARAM_CONVERTED: {
        if (!d->parse)
            return "Invalid value";
        std::lock_guard<std::mutex> g(param_block_mutex());
        err = d->parse(text, length, field, 0);
        break;
    }
    case PARAM_ACTION: {
        param_parse_fn parse = d->parse;
        if (d->by_owner) {
            const ParamRowHandler *h = owner_of(d);
            if (!h)
                return kNotAvailable;
            parse = h->parse;
        }
        if (parse)
            err = parse(text, length, nullptr, (int)d->offset);
        break;
    }
    case PARAM_STRING:
        err = set_string(d, field, text, length);
        break;
    case PARAM_FLOAT:
        err = set_float(d, field, text, length);
        break;
    default:
        return "No such parameter";
    }
    if (err)
        return err;

    if ((kept && std::memcmp(before, field, d->size) != 0) || (d->restart_bit && !d->size)) {
        log_printf("%s triggered restart\n", d->name);
        restart_mask_set((int)d->restart_bit);
    }
    return nullptr;
}

// What set_by_row would answer, on a copy of the field: nothing changes.
// Action rows act as they parse, so they are taken as they come.
const char *check_by_row(const ParamDef *d, const char *text, size_t length)
{
    if (!text) {
        text = "";
        length = 0;
    }
    uint8_t scratch[256] = {};
    if (d->size > sizeof scratch)
        return nullptr;
    if (d->size) {
        std::lock_guard<std::mutex> g(param_block_mutex());
        std::memcpy(scratch, reinterpret_cast<uint8_t *>(get_params()) + d->offset, d->size);
    }
    switch (d->type) {
    case PARAM_INT:
        return set_int(d, scratch, text, length);
    case PARAM_FLOAT:
        return set_float(d, scratch, text, length);
    case PARAM_STRING:
        return set_string(d, scratch, text, length);
    case PARAM_CONVERTED:
        if (!d->parse)
            return "Invalid value";
        // The display's standard takes effect as it parses; its text is
        // that of the capture's.
        if (d->parse == param_parse_display_standard)
            return param_parse_capture_standard(text, length, scratch, 0);
        return d->parse(text, length, scratch, 0);
    case PARAM_ACTION:
        return d->by_owner && !owner_of(d) ? kNotAvailable : nullptr;
    default:
        return nullptr;
    }
}

} // namespace

int param_check_code(const char *name, const char *text, size_t length, const char **error)
{
    static const char no_such[] = "No such parameter";
    int row = param_find(name);
    const char *err = row < 0 ? no_such : check_by_row(&param_table[row], text, length);
    if (error)
        *error = err;
    if (!err)
        return PARAM_SET_OK;
    return row < 0 ? PARAM_SET_NO_SUCH : error_code(&param_table[row], err);
}

int param_set_code(const char *name, const char *text, size_t length, const char **error)
{
    static const char no_such[] = "No such parameter";
    int row = param_find(name);
    const char *err = row < 0 ? no_such : set_by_row(&param_table[row], text, length);
    if (error)
        *error = err;
    if (!err)
        return PARAM_SET_OK;
    return row < 0 ? PARAM_SET_NO_SUCH : error_code(&param_table[row], err);
}

const char *param_set(const char *name, const char *text, size_t length)
{
    const char *err;
    param_set_code(name, text, length, &err);
    return err;
}

const char *param_set_string(const char *name, const char *text)
{
    return param_set(name, text, text ? std::strlen(text) : 0);
}

// ---- limits and access

void param_get_limits(const char *name, int *minimum, int *maximum, int *step)
{
    int row = param_find(name);
    if (row < 0)
        return;
    const ParamDef *d = &param_table[row];
    if (minimum)
        *minimum = d->minimum;
    if (maximum)
        *maximum = d->maximum;
    if (step)
        *step = (int)d->step;
}

int param_can_read(const char *name, int level)
{
    int row = param_find(name);
    if (row < 0)
        return -1;
    return level >= (int)param_table[row].read_level ? 1 : 0;
}

int param_can_write(const char *name, int level)
{
    int row = param_find(name);
    if (row < 0)
        return -1;
    if (level == PERM_DEMO)
        return 0;
    return level >= (int)param_table[row].write_level ? 1 : 0;
}

// ---- latency records

LatencyStats *latency_stats(int which)
{
    return which >= 0 && which < LATENCY_COUNT ? &latency[which] : nullptr;
}

void latency_stats_add(LatencyStats *record, uint32_t timestamp)
{
    if (!record)
        return;
    uint32_t sample = ts_sub(get_hw_timestamp(), timestamp);
    std::lock_guard<std::mutex> g(latency_lock);
    if (sample < record->minimum)
        record->minimum = sample;
    if (sample > record->maximum)
        record->maximum = sample;
    record->sum += sample;
    record->count++;
}

int param_fmt_latency(char *b, size_t n, uint8_t *, int index)
{
    LatencyStats *r = latency_stats(index);
    if (!r)
        return -1;
    std::lock_guard<std::mutex> g(latency_lock);
    uint64_t avg = r->sum / (r->count ? r->count : 1);
    int len = param_printf(b, n, "min:%d max:%d avg:%d (ms)", (int)(r->minimum / 90),
                           (int)(r->maximum / 90), (int)(avg / 90));
    *r = {9000000, 0, 0, 0};
    return len;
}

const char *param_do_latency(const char *, size_t, uint8_t *, int) { return nullptr; }

// ---- pending video counter

const char *param_do_video_counter(const char *t, size_t n, uint8_t *, int)
{
    int64_t v;
    if (!param_text_to_int_strict(t, n, &v))
        return param_err_bad_number;
    pending_video_counter.store((uint32_t)v);
    pending_video_counter_set.store(true);
    return nullptr;
}

int param_fmt_video_counter(char *, size_t, uint8_t *, int) { return -1; }

int take_pending_video_counter(uint32_t *value)
{
    if (!pending_video_counter_set.exchange(false))
        return 0;
    if (value)
        *value = pending_video_counter.load();
    return 1;
}

// ---- stream size and bit-rate queries

int getStreamResolution(int stream, int *width, int *height)
{
    if (stream < 0 || stream > 1) {
        log_printf("%s: invalid stream_idx %d\n", "getStreamResolution", stream);
        return -1;
    }
    const ParamVideo &v = get_params()->Video[stream];
    int w = v.Width, h = v.Height;
    if (!w || !h) {
        while (capture_get_input_size(&w, &h) != 0) {
            if (get_quit_code())
                return -1;
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (stream == 1)
            reduce_resolution(&w, &h);
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 0;
}

int getStreamResolutionNow(const ParamBlock *p, int stream, int *width, int *height)
{
    if (stream < 0 || stream > 1)
        return -1;
    int w = p->Video[stream].Width, h = p->Video[stream].Height;
    if (!w || !h) {
        if (capture_get_input_size(&w, &h) != 0)
            return -1;
        if (stream == 1)
            reduce_resolution(&w, &h);
    }
    *width = w;
    *height = h;
    return 0;
}

void setStreamResolution(int stream, int width, int height)
{
    if (stream < 0 || stream > 1) {
        log_printf("%s: invalid stream_idx %d\n", "setStreamResolution", stream);
        return;
    }
    std::lock_guard<std::mutex> g(param_block_mutex());
    get_params()->Video[stream].Width = (uint16_t)width;
    get_params()->Video[stream].Height = (uint16_t)height;
}

const char *const *get_resolution_options(void)
{
    static const char *const pal[] = {"Auto", "720x576", "704x576", "640x480", "360x288",
                                      "352x288", "320x240", "180x144", "176x144", "160x120",
                                      nullptr};
    static const char *const ntsc[] = {"Auto", "720x480", "704x480", "640x480", "360x240",
                                       "352x240", "320x240", "180x120", "176x120", "160x120",
                                       nullptr};
    return get_params()->Capture.Standard == 6 ? pal : ntsc;
}

int get_stream_bitrate_estimate(int stream, int mode)
{
    const ParamBlock *p = get_params();
    int64_t rate = 0;
    switch (stream) {
    case 1:
        rate = p->Video[0].BitRate;
        break;
    case 2:
        rate = p->Video[1].BitRate;
        break;
    case 4:
        mode = StreamMode_Audio_PCM;
        break;
    case 5:
        mode = StreamMode_Audio_AAC;
        break;
    default:
        log_printf("unknown streamid: %d\n", stream);
        break;
    }
    int audio = stream_mode_audio_type(mode);
    if (audio == AUDIO_AAC)
        rate += p->Audio.BitRate;
    else if (audio == AUDIO_PCM)
        rate += (int64_t)p->Audio.Channels * p->Audio.SampleRate * 16;
    if (stream_mode_mux_type(mode) == MUX_TS)
        rate += rate / 188 * 8;
    return (int)rate;
}
