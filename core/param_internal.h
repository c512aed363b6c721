// Shared by the files of the settings module only: the bounded text helpers
// and the format/parse functions the table rows point at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/params.h"

// Held while a field of the live block is written and while a save copies
// the block, so a saved copy never holds a half-written field.
std::mutex &param_block_mutex(void);

// Waits for a coalesced save that is running and drops one that is pending
// (param_save.cpp); param_use_block calls it before switching blocks.
void param_save_forget(void);

// ---- bounded text helpers (param_convert.cpp)
// atoi within length: leading blanks, a sign, digits; stops at the first
// other character; saturates instead of overflowing.  No digits gives 0.
int64_t param_text_to_int(const char *text, size_t length);
// The whole text as one decimal number: blanks, an optional sign, at least
// one digit, blanks; anything else (an empty text, "abc", "12abc", "1.5") is
// false.  Saturates like param_text_to_int.
bool param_text_to_int_strict(const char *text, size_t length, int64_t *value);
// The whole text as a decimal float (blanks around it allowed); false for
// junk, NaN and infinity (which no limit can check).  *junk, when given, says
// which: true when the text is no number at all.
bool param_text_to_float(const char *text, size_t length, float *value, bool *junk = nullptr);
// True when the text holds a C0 control character or DEL: such a byte in a
// stored text would break config.txt lines, log lines and shell arguments.
bool param_text_has_control(const char *text, size_t length);
// Refusal texts that param_set_code maps to their own codes.
extern const char param_err_bad_number[];  // "Invalid number"
extern const char param_err_bad_char[];    // "Invalid character"
extern const char param_err_too_long[];    // "Value too long"
// Signed/unsigned little-endian integer of 1, 2 or 4 bytes.
int64_t param_load_int(const uint8_t *field, uint32_t size, bool is_signed);
void param_store_int(uint8_t *field, uint32_t size, int64_t value);

// ---- converted rows (param_convert.cpp)
int param_fmt_mac(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_mac(const char *t, size_t n, uint8_t *f, int i);
int param_fmt_ip(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_ip(const char *t, size_t n, uint8_t *f, int i);
const char *param_parse_mask(const char *t, size_t n, uint8_t *f, int i);
int param_fmt_framerate(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_framerate(const char *t, size_t n, uint8_t *f, int i);
int param_fmt_aspect(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_aspect(const char *t, size_t n, uint8_t *f, int i);
int param_fmt_byte(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_h264_level(const char *t, size_t n, uint8_t *f, int i);
const char *param_parse_h264_profile(const char *t, size_t n, uint8_t *f, int i);
int param_fmt_standard(char *b, size_t n, uint8_t *f, int i);
const char *param_parse_capture_standard(const char *t, size_t n, uint8_t *f, int i);
const char *param_parse_display_standard(const char *t, size_t n, uint8_t *f, int i);
// Text rows with a check of their own: NULL when the text may be stored,
// else why not (set before the copy; repaired by the validation).
const char *param_check_record_dir(const char *t, size_t n, uint8_t *f, int i);
// The frame-rate base: 30 with NTSC capture, else 25.
int param_base_frame_rate(void);

// ---- action rows (param_actions.cpp)
#define PARAM_ACTION_FNS(x)                                                   \
    int param_fmt_##x(char *b, size_t n, uint8_t *f, int i);                  \
    const char *param_do_##x(const char *t, size_t n, uint8_t *f, int i);
PARAM_ACTION_FNS(width)
PARAM_ACTION_FNS(height)
PARAM_ACTION_FNS(scaled_width)
PARAM_ACTION_FNS(resolution)
PARAM_ACTION_FNS(passthru)
PARAM_ACTION_FNS(colorbars)
PARAM_ACTION_FNS(user_password)
PARAM_ACTION_FNS(user_delete)
PARAM_ACTION_FNS(telnet)
PARAM_ACTION_FNS(video_lock)
PARAM_ACTION_FNS(video_counter)
PARAM_ACTION_FNS(gpio_in)
PARAM_ACTION_FNS(gpio_out)
PARAM_ACTION_FNS(clock)
PARAM_ACTION_FNS(firmware_version)
PARAM_ACTION_FNS(firmware_build)
PARAM_ACTION_FNS(bootloader_version)
PARAM_ACTION_FNS(serial_number)
PARAM_ACTION_FNS(cpu_load)
PARAM_ACTION_FNS(debug_addr)
PARAM_ACTION_FNS(debug_data)
PARAM_ACTION_FNS(timestamp_set)
PARAM_ACTION_FNS(timestamp_get)
PARAM_ACTION_FNS(reboot)
PARAM_ACTION_FNS(key_press)
PARAM_ACTION_FNS(encoder_count)
PARAM_ACTION_FNS(board_model)
PARAM_ACTION_FNS(latency)
#undef PARAM_ACTION_FNS
