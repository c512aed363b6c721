// DVR packets: the command, reply and event packets that travel over the
// serial port (protocol 7), from the DVR command server and between the DVR
// client library and the outside DVR command service.
//
// A packet is type, command or status, the arguments in the command's order
// (little-endian integers, 0-terminated texts, raw blocks that run to the
// end) and a checksum byte that makes the byte sum 0.  On the wire it is
// COBS-encoded and followed by one 0 byte.  A frame is at most 255 bytes
// with its 0, so a packet holds at most 253 bytes with its checksum: the
// writer refuses more (error 144) and every frame it makes fits a receiver.
//
// DvrPacket is one packet in memory with a read and a write position and a
// sticky error byte: once an operation fails nothing else happens, a read
// past the end yields zeros.  Every read is bounded by the bytes held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum DvrError : uint8_t {
    DVR_OK = 0,
    DVR_ERR_NOT_SUPPORTED = 1,
    DVR_ERR_RANGE = 2,
    DVR_ERR_MISSING_ARG = 3,
    DVR_ERR_STATE = 4,
    DVR_ERR_NO_FILE = 5,
    DVR_ERR_NO_MEMORY = 6,
    DVR_ERR_OPEN = 128,
    DVR_ERR_CLOSE = 129,
    DVR_ERR_SOCKET = 130,
    DVR_ERR_BIND = 131,
    DVR_ERR_RECEIVER = 132,
    DVR_ERR_TRANSMITTER = 133,
    DVR_ERR_MUTEX = 134,
    DVR_ERR_LOCK = 135,
    DVR_ERR_SHUTDOWN = 136,
    DVR_ERR_TOO_LARGE = 144,
    DVR_ERR_SEND = 145,
    DVR_ERR_READ = 160,
    DVR_ERR_SHORT = 161,
    DVR_ERR_LONG = 162,
    DVR_ERR_CHECKSUM = 163,
    DVR_ERR_TYPE = 164,
    DVR_ERR_MISSING_DATA = 165,
    DVR_ERR_STRING_SIZE = 166,
    DVR_ERR_TIMEOUT = 167,
    DVR_ERR_EVENT_TYPE = 168,
    DVR_ERR_RENAME = 169,
    DVR_ERR_NO_VIDEO = 170,
};

enum DvrPacketType : uint8_t {
    DVR_TYPE_REQUEST = 0x00,
    DVR_TYPE_REPLY = 0x40,
    DVR_TYPE_EVENT = 0x80,
};

#define DVR_FRAME_MAX 255   // received frame, final 0 included
#define DVR_PACKET_MAX 253  // type through checksum, so that its frame fits
#define DVR_EVENT_STATUS 1  // event subtype: status change

// DvrStatusWord bits.
#define DVR_ST_RECORDING 0x1u
#define DVR_ST_PLAYING 0x2u
#define DVR_ST_VIDEO 0x4u
#define DVR_ST_KEYBOARD 0x8u
#define DVR_ST_STORAGE 0x10u
#define DVR_ST_WIFI 0x20u
#define DVR_ST_REC_PAUSED 0x40u
#define DVR_ST_PLAY_PAUSED 0x80u
#define DVR_ST_MENU 0x100u
#define DVR_ST_SNAPSHOT 0x200u
#define DVR_ST_SUBSCRIBER 0x1000000u
#define DVR_ST_SHUTDOWN 0x2000000u

struct DvrPacket {
    uint8_t data[DVR_PACKET_MAX];
    uint8_t error;   // a DvrError, 0 while all is well
    uint16_t rpos;   // next byte read
    uint16_t wpos;   // bytes held
};

const char *dvr_error_text(int code);

// Starting a packet empties it.
void dvr_packet_request(DvrPacket *p, uint8_t command);
void dvr_packet_reply(DvrPacket *p);
void dvr_packet_event(DvrPacket *p, uint8_t subtype);
// Replaces the status byte of a reply and drops the results written so far.
void dvr_packet_set_status(DvrPacket *p, uint8_t status);

void dvr_put_u8(DvrPacket *p, uint8_t v);
void dvr_put_u16(DvrPacket *p, uint16_t v);
void dvr_put_u32(DvrPacket *p, uint32_t v);
void dvr_put_u64(DvrPacket *p, uint64_t v);
void dvr_put_double(DvrPacket *p, double v);
void dvr_put_text(DvrPacket *p, const char *text);
void dvr_put_block(DvrPacket *p, const void *data, size_t length);

uint8_t dvr_get_u8(DvrPacket *p);
uint16_t dvr_get_u16(DvrPacket *p);
uint32_t dvr_get_u32(DvrPacket *p);
uint64_t dvr_get_u64(DvrPacket *p);
double dvr_get_double(DvrPacket *p);
// Copies a 0-terminated text into buffer (size bytes with its terminator):
// 165 when the packet holds no terminator, 166 when it does not fit.
// Returns the error byte.
int dvr_get_text(DvrPacket *p, char *buffer, size_t size);
// The text in place (terminated inside the packet), or NULL with 165.
const char *dvr_get_text_ref(DvrPacket *p);
// The rest of the packet as a block.
std::span<const uint8_t> dvr_get_block(DvrPacket *p);
size_t dvr_packet_remaining(const DvrPacket *p);

// Appends the checksum unless the error byte is set.
void dvr_packet_checksum(DvrPacket *p);

// COBS over any bytes, as the standard has it (a run of 254 non-zero bytes
// takes code 255 and a new block).  cobs_encode writes the encoded bytes and
// the final 0 into out; returns the frame length or 0 when cap is too small.
size_t cobs_encode(std::span<const uint8_t> in, uint8_t *out, size_t cap);
// Decodes the bytes of one frame (without its final 0, no 0 inside); returns
// the decoded length, or -1 for a 0 byte inside, a code running past the
// end, or output beyond cap.
int cobs_decode(std::span<const uint8_t> in, uint8_t *out, size_t cap);

// Checksummed packet to frame (final 0 included): the frame length, or 0
// when the packet's error byte is set.
size_t dvr_packet_frame(const DvrPacket *p, uint8_t *out, size_t cap);
// One received frame (final 0 included) into a packet: 162 when the frame's
// first 0 is not its last byte or it is too long, 161 when the frame holds 3
// bytes or fewer before its 0, 163 for a bad checksum; 0 with the packet
// ready to read from the type byte (the checksum no longer counts as data).
int dvr_packet_receive(DvrPacket *p, std::span<const uint8_t> frame);
