// The DVR command server: the device side of the DVR packet protocol.  It
// answers the requests that arrive over the serial port (protocol 7), keeps
// the DVR status word that the UI, capture, storage and Wi-Fi code update,
// the list of recorded files, 16 on-screen text blocks and 16 image upload
// slots.
#pragma once

#include <cstdint>

#include "remote/dvr_packet.h"

struct ParamBlock;

int dvr_server_init(ParamBlock *params);
void dvr_server_shutdown(void);

// Runs one decoded request (read position at its command byte) and writes
// the reply (started by the caller with dvr_packet_reply).  Returns the
// reply's status.
int dvr_dispatch_command(DvrPacket *request, DvrPacket *reply);

uint32_t dvr_get_status(void);
// Replaces the bits of mask with those of value; label names the change in
// the subscribers' events.
void dvr_set_status_bits(uint32_t value, uint32_t mask, const char *label);
void set_video_status(int on);
void set_wifi_status(int on);
void set_mem_attached(int on);
void set_recording_state(int recording, int paused);
void dvr_mark_file_list_dirty(void);

// Distance encoders as the DVR commands see them: the scale of a channel
// (the selected Encoder[n].ScaleFactor for channels 0 and 1) and whether an
// outside device feeds the counts in place of the front-panel
// microcontroller.
void set_encoder_scalar(int channel, float scale);
float get_encoder_scalar(int channel);
void set_encoder_unit(int channel, const char *unit);
void dvr_set_offboard_encoder(int channel, int offboard);
int dvr_offboard_encoder(int channel);

// How long commands 20 and 41 wait for the recorder's file name (tests
// shorten it).
void dvr_server_set_name_wait(int ms);
