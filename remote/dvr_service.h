// The DVR command service: the DVR client library's side of the DVR packet
// protocol on UDP 127.0.0.1:12200 (the port shifted by --port-offset like
// every fixed port).  Each datagram holds one request frame; it is answered
// by the same command server as the serial link (dvr_answer_frame), one
// reply datagram to the sender.  The service's socket is also the command
// server's event socket: status events go from it to the subscribers that
// command 4 registered.
//
// Only the loopback network reaches it: the socket is bound to 127.0.0.1
// and a datagram from any other address is dropped unread.  Started by main
// after dvr_server_init, stopped at shutdown after dvr_server_shutdown (so
// the subscribers get the shutdown event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// 0, or -1 when the socket cannot be made (logged; the rest of the system
// runs without the service).
int dvr_service_start(void);
void dvr_service_stop(void);
// The bound port, or -1 while the service is not running.
int dvr_service_port(void);

// One datagram from IPv4 address from (host byte order): the reply frame
// written to out (room for DVR_FRAME_MAX + 1 bytes), or 0 when nothing is
// to be sent (an empty announcement, a sender outside 127.0.0.0/8, a
// datagram that is not one frame, anything dvr_answer_frame leaves
// unanswered).  A pure function of its input apart from the command run.
size_t dvr_service_answer(std::span<const uint8_t> datagram, uint32_t from, uint8_t *out, size_t cap);
