// The server side of the RTMP handshake as pure functions over the bytes:
// C0+C1 in, S0+S1+S2 out, C2 checked against S1.
//
// Clients that sign their C1 (a digest at one of two places, the "schemes")
// get a signed S1 and an S2 keyed from their digest; plain clients get the
// same signed answer and are accepted when C2 echoes S1.  The event loop
// (rtmp_server.cpp) does the socket side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#define RTMP_HANDSHAKE_SIZE 1536
#define RTMP_DIGEST_SIZE 32
#define RTMP_REPLY_SIZE (1 + 2 * RTMP_HANDSHAKE_SIZE) // S0, S1, S2
#define RTMP_HANDSHAKE_C2_MISMATCH (-3)

extern const uint8_t rtmp_client_key[30];
extern const uint8_t rtmp_server_key[68];

// Offset of the digest in a 1536-byte signature by scheme: 0 from the four
// bytes at 772 (digest in 776..1503), 1 from the four bytes at 8 (12..739).
unsigned rtmp_digest_offset(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> sig, int scheme);

// The scheme whose digest C1 carries (0, then 1 is tried), or -1 when
// neither matches.  *offset is the digest offset of the last scheme tried.
int rtmp_find_client_digest(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> c1, unsigned *offset);

// Fills `reply` with S0 (3), S1 and S2 for C1.  `random` supplies the
// 1528 + 1504 unsigned bytes the answer needs (S1 after its 8-byte header,
// then the S2 body); it is the only source of chance, so tests are exact.
// 0, or -1 when a digest could not be computed (no memory).
int rtmp_make_reply(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> c1,
                     std::span<const uint8_t, 1528 + 1504> random,
                     std::span<uint8_t, RTMP_REPLY_SIZE> reply);

// 0 when C2 echoes bytes 8..1535 of S1, else RTMP_HANDSHAKE_C2_MISMATCH.
int rtmp_check_c2(std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> s1,
                  std::span<const uint8_t, RTMP_HANDSHAKE_SIZE> c2);
