// The functions of other modules that the settings reach: the action rows
// (start a stream, press a key, set the clock), the status rows and the
// restarts of apply_params.  Each module defines its own; until it lands, a
// <module>_standin.cpp in its folder holds a small stand-in of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct ParamBlock;
struct OverlayOsdRecord;

// Stream layer: run states by StreamRunState id.
void stream_set_state_by_id(int id, int on);
int stream_get_state_by_id(int id);
void stream_restart(int id);

// Display control of the process frame.
void set_display_standard(int standard);
int setOutputPassthru(const char *text);
int setOutputColorbars(const char *text);
void apply_display_settings(void);
void restore_live_display(void);

// Status texts of the workers.
const char *udp_get_status(int index);
const char *display_get_status(void);
const char *serial_get_status(void);
int get_recording_status(char *text, size_t size);
int get_recording_storage(char *text, size_t size);

// Firmware and custom web content.
const char *firmware_get_status(void);
const char *get_firmware_date(void);
int customzip_clear(void);

// Keys and distance encoders.
void post_key_event(uint32_t key);
void encoder_set_count(int channel, int32_t count);
int32_t encoder_get_count(int channel);

// Overlay text of a channel after its OverlayOsdRecord changed.
void overlay_set_osd(int channel, OverlayOsdRecord *record);

// Process, network and clock utilities.
void init_network(ParamBlock *params);
void telnet_set_enabled(int enable);
int set_system_tm(struct tm *tm);

// Board I/O.
int read_video_lock(void);
int board_safe_boot(void);
void board_ctrl_write(uint32_t reg, uint16_t value);

// Capture: the input size once known (0), else -1; decoder registers.
int capture_get_input_size(int *width, int *height);
void video_decoder_write_reg(uint32_t reg, uint32_t value);

// Video encoders: the second picture's size from the input size.
void reduce_resolution(int *width, int *height);
