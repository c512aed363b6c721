// The settings: one table of 303 named rows over the live ParamBlock.
//
// Every reader and writer of a setting by name (web pages, menus, serial
// protocols, config.txt) goes through this interface; threads that only need
// a value read the ParamBlock members directly.  The table itself is in
// param_table.cpp, the converters in param_convert.cpp, the action rows in
// param_actions.cpp, flash persistence and apply in param_store.cpp.
//
// main calls init_params(&board.params) once at start-up.  Until then every
// accessor works on board.params.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param_block.h"

enum ParamType {
    PARAM_STRING = 0,
    PARAM_INT = 1,
    PARAM_CONVERTED = 2,
    PARAM_ACTION = 3,
    PARAM_FLOAT = 4,
};

enum PermissionLevel {
    PERM_NONE = 0,
    PERM_STREAM_VIEW = 1,
    PERM_CAMERA_CONTROL = 2,
    PERM_STREAM_CONTROL = 3,
    PERM_STREAM_CONFIG = 4,
    PERM_ADMIN = 5,
    PERM_DEMO = 6,
};

// RestartMask bits other than the StreamRunState ids 1..15.
enum RestartBit {
    RESTART_RTSP = 22,
    RESTART_DISPLAY_MODE = 23,
    RESTART_CAPTURE = 24,
    RESTART_USERS = 25,
    RESTART_OSD_DISPLAY = 26,
    RESTART_OSD_VIDEO1 = 27,
    RESTART_OSD_VIDEO0 = 28,
    RESTART_CLOCK = 29,
    RESTART_NETWORK = 30,
};

// Value to text.  field is the value's bytes (converted rows) or NULL (action
// rows, which get their index instead).  Returns the text length or -1.
typedef int (*param_format_fn)(char *buffer, size_t length, uint8_t *field, int index);
// Text to value.  text holds length bytes and need not be terminated.
// Returns NULL on success or an error text.
typedef const char *(*param_parse_fn)(const char *text, size_t length, uint8_t *field, int index);

struct ParamDef {
    const char *name;       // NULL ends the table
    uint32_t type;          // ParamType
    uint32_t restart_bit;   // 0: none
    int32_t minimum;        // float bits for PARAM_FLOAT
    int32_t maximum;
    uint32_t step;
    uint32_t size;          // bytes in the block; 0 for action rows
    uint32_t read_level;    // PermissionLevel
    uint32_t write_level;
    uint32_t offset;        // byte offset, or the index of an action row
    param_format_fn format;
    param_parse_fn parse;
    // The row's functions belong to a subsystem above the settings, which
    // registers them by the row's name (param_register_rows).
    bool by_owner = false;
};

#define PARAM_COUNT 303

extern const ParamDef param_table[PARAM_COUNT + 1];

// ---- access by name (lookup ignores case; the first matching row wins)
//
// What param_set_code returns; param_set returns NULL for PARAM_SET_OK and
// the error text otherwise.  A refused set changes nothing and marks no
// restart.  Callers that answer a peer (the web server) map these to a
// status: PARAM_SET_NO_SUCH to "not found", every other negative code to
// "bad request".
enum ParamSetResult {
    PARAM_SET_OK = 0,
    PARAM_SET_NO_SUCH = -1,      // "No such parameter"
    PARAM_SET_BAD_NUMBER = -2,   // "Invalid number": no digits, or junk around them
    PARAM_SET_OUT_OF_RANGE = -3, // "Value out of range ..." (integer and float rows)
    PARAM_SET_TOO_LONG = -4,     // "Value too long"
    PARAM_SET_BAD_CHAR = -5,     // "Invalid character": a control character in a text
    PARAM_SET_REFUSED = -6,      // a converted or action row's own refusal
                                 // ("Invalid value", "Invalid state", ...)
};

// Sets a setting from text (length bytes, no terminator needed).  Returns a
// ParamSetResult; *error (when error is not NULL) receives NULL or the text.
// The caller checks param_can_write first.
int param_set_code(const char *name, const char *text, size_t length, const char **error);
// What param_set_code would return for this text, without setting anything
// (a form checks all its values before it sets any).  Action rows, which act
// as they read their text, are not checked: PARAM_SET_OK.
int param_check_code(const char *name, const char *text, size_t length, const char **error);
// NULL on success or the error text of param_set_code.
const char *param_set(const char *name, const char *text, size_t length);
const char *param_set_string(const char *name, const char *text);
// The formatter's result (text length, or negative), -1 for an unknown name.
int param_get(const char *name, char *buffer, size_t length);
int param_get_fmt(char *buffer, size_t length, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int param_format(int row, char *buffer, size_t length);
void param_get_limits(const char *name, int *minimum, int *maximum, int *step);
int param_can_read(const char *name, int level);
int param_can_write(const char *name, int level);
const char *param_name(int row);
int param_is_action(int row);
int param_find(const char *name);  // row number or -1
ParamBlock *get_params(void);
// Makes block the one every accessor uses (init_params does this; tests too).
void param_use_block(ParamBlock *block);

// A name that stays inside the folder it is taken in (a drive's root, its
// record folder): not empty, no "/", "\\" or "..", no control character.
// The record folder setting and the names of files on the drives pass it.
bool param_name_stays_inside(const char *text, size_t length);

// ---- rows owned by the subsystems above
//
// Some action rows read or act on what a subsystem above the settings owns:
// a run state (UDP[n].State, Display.State, Recording.State, Serial.State),
// a status text, the recorder, the firmware update.  The table marks them
// (by_owner) and the owner registers their functions by name at start-up,
// as a module owns its directives; the settings never name a function
// above them.  A marked row without its functions formats nothing (-1) and
// refuses a set with "Not available"; start-up fails while one is left.
struct ParamRowHandler {
    const char *name;
    param_format_fn format; // NULL: write-only
    param_parse_fn parse;   // NULL: read-only (a set is taken and does nothing)
};
// 0; -1 (logged) when a name is no row marked by_owner.  Registering a
// row again replaces its functions; the handlers stay the caller's.
int param_register_rows(const ParamRowHandler *rows, size_t count);
// The first marked row that has no functions yet, or NULL when none is left.
const char *param_row_unregistered(void);
// For the owners' functions: snprintf that returns the stored length (never
// more than length - 1), or -1 when length is 0; and a case-insensitive
// prefix of word at least one character long ("sta" of "start").
int param_printf(char *buffer, size_t length, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool param_text_is_prefix(const char *text, size_t length, const char *word);

// ---- RestartMask
void restart_mask_set(int bit);
uint32_t restart_mask_get(void);
// Returns the mask and clears it, under the restart mutex.
uint32_t restart_mask_take(void);

// ---- persistence and apply (param_store.cpp)
int init_params(ParamBlock *block);
int get_cur_param_block(ParamBlock *block);
// Writes the block to the next free slot now: 0 when written or unchanged,
// else the negative result of the flash operation that failed.
int save_param_block(ParamBlock *block);
// Called on the copy a save is about to write, outside the block mutex: a
// module whose values are in force only for a while (an outside device's
// distance unit) puts the lasting ones back there, so flash never holds
// the others.  NULL for none.
typedef void (*param_save_filter_fn)(ParamBlock *copy);
void param_set_save_filter(param_save_filter_fn fn);
// Saves and restarts what the changes marked.  The save is coalesced (see
// param_save_request): a burst of applies costs one flash write.
void apply_params(void);
// What a subsystem above does when apply_params acts on the restarts: called
// on the applying thread with the RestartMask bits it took (all of them, 0
// when none), after the settings were made consistent and saved and before
// the network, display mode, users and RTSP restarts of the settings' own.
// The stream layer restarts the run states there, the encoders take their
// new settings and the overlays lay their text out again.
typedef void (*param_apply_fn)(uint32_t restarts, ParamBlock *params);
int param_apply_listen(param_apply_fn fn);      // 0, -1 when no room is left
void param_apply_unlisten(param_apply_fn fn);
// Waits for a network restart that apply_params started (shutdown); one
// asked for but not begun is dropped.
void param_apply_stop(void);
// Notes the user records as they are now as the ones the RTSP server holds
// (init_params, before any server is built).  apply_params tells the server
// to reload its users whenever the records differ from the ones it noted
// last, whichever path changed them: a form, the defaults, a configuration
// file, a name (whose row marks no restart of its own).
void param_users_applied(void);
// Asks for the current block to be saved.  A request with no save in the
// last PARAM_SAVE_WINDOW_MS is written at once (its result returned);
// otherwise it is written by a helper thread when the window has passed
// (returns 1), so a burst of requests writes at most one copy per window.
// A kill -9 inside the window loses only the changes of that window.
int param_save_request(void);
// Writes a pending save now (shutdown, and callers that need the settings on
// flash before going on).  0 when nothing was pending, else as save_param_block.
int param_save_flush(void);
#define PARAM_SAVE_WINDOW_MS 2000
void load_default_params(void);
void restore_defaults_keep_network(void);
void param_validate_all(void);
// The built-in defaults (size 2212, CRC 0, save count 0, MAC not yet set).
const ParamBlock *param_default_block(void);
void param_set_default_mac(ParamBlock *block);
// The board's current address text, set when the network is applied.
const char *param_current_address(void);

// Flash seam: the slots go through these calls (mtd_* by default).  sync
// makes every earlier write durable (the host's flash is a file in the page
// cache); NULL means writes are durable when they return.
struct ParamFlashOps {
    long (*read)(void *buffer, uint32_t offset, size_t length);
    long (*write)(const void *buffer, uint32_t offset, size_t length);
    int (*erase)(uint32_t offset, size_t length);
    int (*sync)(void);
};
// NULL restores the device.
void param_set_flash_ops(const ParamFlashOps *ops);

#define PARAM_SLOT_BASE 0x20000u
#define PARAM_SLOT_END 0x60000u
#define PARAM_SLOT_SIZE 0x2000u
#define PARAM_SLOT_BLOCK 0x20000u
#define PARAM_SLOT_COUNT 32

// ---- stream size and rate queries built on the settings
int getStreamResolution(int stream, int *width, int *height);
// The same from the given block without waiting: -1 while the capture size
// a stream follows is not known yet.
int getStreamResolutionNow(const ParamBlock *p, int stream, int *width, int *height);
void setStreamResolution(int stream, int width, int height);
const char *const *get_resolution_options(void);
int get_stream_bitrate_estimate(int stream, int mode);

// ---- latency statistics fed by the stream layer, read by latency_* rows
struct LatencyStats {
    uint32_t minimum;
    uint32_t maximum;
    uint64_t sum;
    uint32_t count;
};
enum { LATENCY_TS_A, LATENCY_TS_B, LATENCY_RTSP_A, LATENCY_RTSP_B, LATENCY_COUNT };
LatencyStats *latency_stats(int which);
void latency_stats_add(LatencyStats *record, uint32_t timestamp);

// ---- the pending video counter (VideoCounter row); its consumer takes it
// Returns 1 and the value when one is pending (and clears the flag), else 0.
int take_pending_video_counter(uint32_t *value);
