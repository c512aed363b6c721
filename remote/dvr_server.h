// The DVR command server: the device side of the DVR packet protocol.  It
// answers the requests that arrive over the serial port (protocol 7) and
// the UDP service (dvr_service.h), keeps the DVR status word that the UI,
// capture, storage and Wi-Fi code update and sends its events to the
// subscribers, the list of recorded files, 16 on-screen text blocks and 16
// image upload slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/dvr_packet.h"

struct ParamBlock;

int dvr_server_init(ParamBlock *params);
void dvr_server_shutdown(void);

// Runs one decoded request (read position at its command byte) and writes
// the reply (started by the caller with dvr_packet_reply).  Returns the
// reply's status.
int dvr_dispatch_command(DvrPacket *request, DvrPacket *reply);

// Answers one received frame (its final 0 included): the reply frame
// written to out (room for DVR_FRAME_MAX + 1 bytes), or 0 when nothing is
// to be sent.  Frames of 3 bytes or fewer and frames that are not one
// frame go unanswered, and so does anything whose type byte is not a
// request: an answer to a reply or an event could go back and forth
// without end between two peers that both answer.  A request with a bad
// checksum is answered with status 163.
size_t dvr_answer_frame(std::span<const uint8_t> frame, uint8_t *out, size_t cap);

// The socket status events are sent from (-1: none, events stay here).
void dvr_server_set_event_socket(int fd);

uint32_t dvr_get_status(void);
// Replaces the bits of mask with those of value; label names the change in
// the subscribers' events.
void dvr_set_status_bits(uint32_t value, uint32_t mask, const char *label);
// The capture delivers pictures (1) or not; the video bit of the status
// word is set while it does and the decoder's lock input says so too.
void set_video_status(int on);
// Takes the lock input into the video bit again (events when it changed).
void dvr_refresh_video_status(void);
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
// An outside device that feeds channel 0's distance (the tavik, serial
// protocol 6) holds its scale and unit while its session runs: what it sets
// is in force on the appliance but never saved, and the end of the session
// puts back the user's values (or what the user chose meanwhile).
void encoder_session_begin(void);
void encoder_session_set(float scale, const char *unit);
void encoder_session_end(void);

// How long commands 20 and 41 wait for the recorder's file name (tests
// shorten it).
void dvr_server_set_name_wait(int ms);
