// The tavik frame protocol (serial protocol 6): an outside device presses
// the recorder's keys, sets the clock and feeds the distance count with its
// unit in short framed commands.  Recorder actions go as DVR commands
// through a DVR client to the DVR command service on 127.0.0.1:12200;
// distance values go straight to the encoder counts.
//
// A frame is AB, LEN (the whole frame, 7..254), A1, A2 (the address group),
// CMD or the reply letter, LEN - 7 data bytes, the byte sum of everything
// before it, and '>'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct SerialEnv;

#define TAVIK_START 0xAB
#define TAVIK_END 0x3E
#define TAVIK_MAX 255

// Frame assembly, a pure function of the bytes: a frame starts at AB and is
// examined once LEN bytes are held; 255 bytes without a frame are dropped.
struct TavikReader {
    uint8_t buf[TAVIK_MAX];
    size_t n = 0;
};
// Feeds one byte: 1 when buf[0..n) holds a frame to examine (the caller
// examines it and calls tavik_reader_reset), else 0.
int tavik_reader_feed(TavikReader *r, uint8_t byte);
void tavik_reader_reset(TavikReader *r);
// Checks a frame: NULL when good, else the status text ("StartErr",
// "LenErr", "CksumErr", "AdrErr").
const char *tavik_frame_check(std::span<const uint8_t> frame);
uint8_t tavik_checksum(std::span<const uint8_t> bytes);

// Carries out a checked frame and writes its reply into out (room for
// TAVIK_MAX bytes): the reply length, or 0 for no reply.
size_t tavik_process_frame(std::span<const uint8_t> frame, uint8_t *out);

int open_tavik(void);
void close_tavik(void);
// Runs until quit or an event: 1 (restart requested) unless the event read
// was 1.
int tavik_command_loop(SerialEnv *env, int port, int efd);
// The appliance changed the distance count: the next distance frame reports
// it instead of taking the device's.
void tavik_mark_local_count(void);
