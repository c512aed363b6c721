// The serial port thread "serial" and its protocol modes: keyframe feed of a
// video stream, TCP server, TCP client and UDP bridges, the tavik frame
// protocol, the DVR packet protocol and the login console.  Other threads
// steer it through its control eventfd and read its status lines
// (core/serial_link.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/serial_link.h"

struct ParamBlock;
struct SerialEnv;

enum SerialProtocol {
    SERIAL_KEYFRAMES_1 = 1,
    SERIAL_KEYFRAMES_2 = 2,
    SERIAL_TCP_SERVER = 3,
    SERIAL_TCP_CLIENT = 4,
    SERIAL_UDP = 5,
    SERIAL_TAVIK = 6,
    SERIAL_DVR = 7,
    SERIAL_CONSOLE = 8,
};

void *serialThrFxn(void *arg);
// Reads the eventfd's count: 1 or 2 as read, else 0.
int serial_read_event(int fd);
// Writes a reply to the port unless fd is -1.
int serial_send_response(int fd, const uint8_t *buffer, size_t length);

// The termios speed of a Serial.BaudRate value (921000 gives the 921600
// line rate), or 0 when the value is not in the table.
unsigned serial_baud_speed(uint32_t baud);

// The DVR packet protocol's frame assembly, a pure function of the bytes:
// frames end at a 0 byte and hold at most 255 bytes with it; a longer run is
// dropped up to its 0 and assembly starts again behind it.
struct SerialFrameReader {
    uint8_t buf[255];
    size_t n = 0;
    bool dropping = false;
};
// Feeds bytes; calls on_frame(frame with its 0, arg) for every complete
// frame of more than 3 bytes.
void serial_frame_feed(SerialFrameReader *r, std::span<const uint8_t> bytes,
                       void (*on_frame)(std::span<const uint8_t> frame, void *arg), void *arg);
