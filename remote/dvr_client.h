// The DVR client library: DVR protocol commands as UDP datagrams to a DVR
// command service (in this system dvr_service.h's, on 127.0.0.1:12200 plus
// the --port-offset) and their replies, and the service's status events.
// One transaction at a time per handle; a handle stays usable after any
// failure.  Every function returns a DvrError.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/dvr_packet.h"

#define DVR_SERVICE_PORT 12200

struct DvrClient;

void dvr_client_ref(void);
void dvr_client_unref(void);
uint32_t dvr_client_users(void);

// ip NULL means "127.0.0.1".  Device id d > 0 binds the command socket to
// local port 12200 + 2d and the event socket to 12201 + 2d, both shifted
// by the --port-offset as the service's port is; d = 0 takes any ports.
// Each socket announces itself to the service with one empty datagram.
int dvr_client_open(int device, int service_port, const char *ip, int timeout_ms, DvrClient **out);
// Unsubscribes (command 4), closes both sockets (a reader blocked in
// another thread ends with 136) and frees the handle.  0.
int dvr_client_close(DvrClient *client);
// Sends the request in packet (type, command and arguments written) and
// leaves the reply in it, read position behind the status byte.  The
// result is the reply's status or an interface error.
int dvr_transaction(DvrClient *client, DvrPacket *packet);
// The command socket's local port (tests), and the event socket's (the
// port command 4 subscribes).
int dvr_client_local_port(DvrClient *client);
int dvr_client_event_port(DvrClient *client);

// A status event: the new status word, the bits that changed (within the
// subscriber's mask) and the label of the change.
struct DvrEvent {
    uint32_t status;
    uint32_t changed;
    char label[DVR_PACKET_MAX];
};
// Waits up to timeout_ms (0: for ever) for the next event on the handle's
// event socket.  164 for a datagram that is not an event, 168 for an event
// of another kind; 136 when the handle is closed meanwhile.
int dvr_event_recv(DvrClient *client, DvrEvent *event, int timeout_ms);

// Command 69's results.
struct DvrOsdBlock {
    uint8_t enable, background;
    uint16_t y, x;
};
// Command 119's results.
struct DvrAudioState {
    uint8_t input, volume_left, volume_right, mute_left, mute_right, agc_left, agc_right;
};

// Command functions (arguments and results as the command table has them).
int dvr_cmd_firmware(DvrClient *c, uint32_t *version, uint32_t *status);
int dvr_cmd_model(DvrClient *c, uint32_t *kind, char *text, size_t size, uint32_t *status);
int dvr_cmd_status(DvrClient *c, uint32_t *status);
int dvr_cmd_subscribe(DvrClient *c, uint8_t slot, uint32_t mask, uint16_t port, uint32_t *status);
int dvr_cmd_noop(DvrClient *c, uint8_t value, uint32_t *status);
int dvr_cmd_zero(DvrClient *c, uint8_t *value, uint32_t *status);
int dvr_cmd_set_clock(DvrClient *c, uint32_t time, uint32_t *status);
int dvr_cmd_get_clock(DvrClient *c, uint32_t *time, uint32_t *status);
int dvr_cmd_record_start(DvrClient *c, uint8_t device, uint16_t kbits, char *name, size_t size, uint32_t *status);
int dvr_cmd_record_stop(DvrClient *c, uint32_t *status);
int dvr_cmd_record_pause(DvrClient *c, uint32_t *status);
int dvr_cmd_record_resume(DvrClient *c, uint32_t *status);
int dvr_cmd_seek(DvrClient *c, int16_t n, uint32_t *status);
int dvr_cmd_play(DvrClient *c, uint8_t device, const char *name, uint32_t *status);
int dvr_cmd_play_stop(DvrClient *c, uint32_t *status);
int dvr_cmd_play_pause(DvrClient *c, uint32_t *status);
int dvr_cmd_play_resume(DvrClient *c, uint32_t *status);
// mode: 1 fast forward, 2 rewind, 0 normal speed.
int dvr_cmd_play_control(DvrClient *c, uint8_t mode, uint32_t *status);
// direction: 1 forward, 2 backward, 0 normal.
int dvr_cmd_play_direction(DvrClient *c, uint8_t *direction, uint32_t *status);
int dvr_cmd_view_snapshot(DvrClient *c, uint8_t device, const char *name, uint32_t *status);
int dvr_cmd_snapshot(DvrClient *c, uint8_t device, uint8_t quality, char *name, size_t size, uint32_t *status);
int dvr_cmd_file_count(DvrClient *c, uint8_t device, uint32_t *count, uint32_t *status);
int dvr_cmd_file_name(DvrClient *c, uint8_t device, uint32_t index, char *name, size_t size, uint32_t *status);
int dvr_cmd_file_delete(DvrClient *c, uint8_t device, const char *name, uint32_t *status);
int dvr_cmd_file_rename(DvrClient *c, uint8_t device, const char *from, const char *to, uint32_t *status);
int dvr_cmd_osd_text(DvrClient *c, uint8_t id, const char *text, uint32_t *status);
int dvr_cmd_osd_position(DvrClient *c, uint8_t id, uint16_t y, uint16_t x, uint32_t *status);
int dvr_cmd_osd_enable(DvrClient *c, uint8_t id, uint8_t enable, uint32_t *status);
int dvr_cmd_osd_background(DvrClient *c, uint8_t id, uint8_t background, uint32_t *status);
int dvr_cmd_osd_formats(DvrClient *c, uint8_t date, uint8_t time, uint32_t *status);
int dvr_cmd_osd_get_formats(DvrClient *c, uint8_t *date, uint8_t *time, uint32_t *status);
int dvr_cmd_osd_info(DvrClient *c, uint8_t id, DvrOsdBlock *block, uint32_t *status);
int dvr_cmd_capture_set(DvrClient *c, uint8_t index, uint8_t value, uint32_t *status);
int dvr_cmd_capture_get(DvrClient *c, uint8_t index, uint8_t *value, uint32_t *status);
int dvr_cmd_standard_set(DvrClient *c, uint8_t standard, uint8_t interpolate, uint8_t rate, uint32_t *status);
int dvr_cmd_standard_get(DvrClient *c, uint8_t *standard, uint8_t *interpolate, uint8_t *rate, uint32_t *status);
int dvr_cmd_audio_input(DvrClient *c, uint8_t input, uint32_t *status);
int dvr_cmd_audio_volume(DvrClient *c, uint8_t which, uint8_t volume, uint32_t *status);
int dvr_cmd_audio_mute(DvrClient *c, uint8_t which, uint8_t on, uint32_t *status);
int dvr_cmd_audio_agc(DvrClient *c, uint8_t which, uint8_t on, uint32_t *status);
int dvr_cmd_audio_state(DvrClient *c, DvrAudioState *state, uint32_t *status);
int dvr_cmd_set_count(DvrClient *c, uint8_t channel, uint32_t count, uint32_t *status);
int dvr_cmd_get_count(DvrClient *c, uint8_t channel, uint32_t *count, uint32_t *status);
int dvr_cmd_set_scale(DvrClient *c, uint8_t channel, double scale, uint32_t *status);
// offboard: 1 when the microcontroller's counts are not used or the channel
// has none.
int dvr_cmd_get_scale(DvrClient *c, uint8_t channel, double *scale, uint8_t *offboard, uint32_t *status);
int dvr_cmd_offboard_encoder(DvrClient *c, uint8_t channel, uint8_t offboard, uint32_t *status);
// Uploads an image (1..65535 bytes) in pieces of 240 bytes and shows it.
int dvr_upload_image(DvrClient *c, uint8_t slot, const uint8_t *data, size_t size, uint8_t flag);
