// The DVR client library: DVR protocol commands as UDP datagrams to a DVR
// command service (in this system the outside service on 127.0.0.1:12200)
// and their replies.  One transaction at a time per handle; a handle stays
// usable after any failure.  Every function returns a DvrError.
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
// local port 12200 + 2d and the event socket to 12201 + 2d.
int dvr_client_open(int device, int service_port, const char *ip, int timeout_ms, DvrClient **out);
// Unsubscribes (command 4), closes both sockets (a reader blocked in
// another thread ends with 136) and frees the handle.  0.
int dvr_client_close(DvrClient *client);
// Sends the request in packet (type, command and arguments written) and
// leaves the reply in it, read position behind the status byte.  The
// result is the reply's status or an interface error.
int dvr_transaction(DvrClient *client, DvrPacket *packet);
// The command socket's local port (tests).
int dvr_client_local_port(DvrClient *client);

// Command functions (arguments and results as the command table has them).
int dvr_cmd_firmware(DvrClient *c, uint32_t *version, uint32_t *status);
int dvr_cmd_model(DvrClient *c, uint32_t *kind, char *text, size_t size, uint32_t *status);
int dvr_cmd_status(DvrClient *c, uint32_t *status);
int dvr_cmd_subscribe(DvrClient *c, uint8_t slot, uint32_t mask, uint16_t port, uint32_t *status);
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
int dvr_cmd_snapshot(DvrClient *c, uint8_t device, uint8_t quality, char *name, size_t size, uint32_t *status);
int dvr_cmd_file_count(DvrClient *c, uint8_t device, uint32_t *count, uint32_t *status);
int dvr_cmd_file_name(DvrClient *c, uint8_t device, uint32_t index, char *name, size_t size, uint32_t *status);
int dvr_cmd_file_delete(DvrClient *c, uint8_t device, const char *name, uint32_t *status);
int dvr_cmd_osd_text(DvrClient *c, uint8_t id, const char *text, uint32_t *status);
int dvr_cmd_set_count(DvrClient *c, uint8_t channel, uint32_t count, uint32_t *status);
int dvr_cmd_get_count(DvrClient *c, uint8_t channel, uint32_t *count, uint32_t *status);
int dvr_cmd_offboard_encoder(DvrClient *c, uint8_t channel, uint8_t offboard, uint32_t *status);
// Uploads an image (1..65535 bytes) in pieces of 240 bytes and shows it.
int dvr_upload_image(DvrClient *c, uint8_t slot, const uint8_t *data, size_t size, uint8_t flag);
