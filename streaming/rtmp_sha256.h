// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), small and self-contained,
// for the digests of the RTMP handshake.  Inputs are given as a list of
// pieces so that a digest over a buffer with a hole in it (the handshake
// signs everything but its own 32 bytes) needs no copy.
//
// Used by streaming/rtmp_handshake.cpp only; the tests check the FIPS 180-4
// and RFC 4231 vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#define SHA256_SIZE 32
#define SHA256_BLOCK 64

struct Sha256 {
    uint32_t h[8];
    uint64_t length;          // bytes taken so far
    uint8_t block[SHA256_BLOCK];
    size_t fill;              // bytes waiting in block
};

using Sha256Piece = std::span<const uint8_t>;

void sha256_init(Sha256 *ctx);
void sha256_update(Sha256 *ctx, Sha256Piece data);
void sha256_final(Sha256 *ctx, uint8_t out[SHA256_SIZE]);
// One 64-byte block into the state (the compression function).
void sha256_digest(Sha256 *ctx, const uint8_t block[SHA256_BLOCK]);
// The hash of the pieces one after another.
void sha256(std::initializer_list<Sha256Piece> pieces, uint8_t out[SHA256_SIZE]);
// HMAC-SHA256 of the pieces; a key longer than the block is hashed first.
void hmac_sha256(Sha256Piece key, std::initializer_list<Sha256Piece> pieces, uint8_t out[SHA256_SIZE]);
