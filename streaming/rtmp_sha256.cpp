// SHA-256 and HMAC-SHA256 (see rtmp_sha256.h).
#include "streaming/rtmp_sha256.h"

#include <algorithm>
#include <cstring>

namespace {

// One constant per compression round, added into t1 at round t of sha256_digest; there are exactly
// as many entries as rounds.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Rotates x right by n bits. Every caller passes an n from 2 to 25, so neither shift reaches 32,
// which would be undefined for a uint32_t.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

void sha256_init(Sha256 *c)
{
    // Every hash starts from this state. Resetting length and fill as well lets a context be used
    // again after sha256_final.
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, iv, sizeof iv);
    c->length = 0;
    c->fill = 0;
}

void sha256_digest(Sha256 *c, const uint8_t block[SHA256_BLOCK])
{
    uint32_t w[64];
    // The first 16 schedule words are read big-endian, so the bytes 01 02 03 04 give 0x01020304.
    for (int t = 0; t < 16; t++)
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 |
               uint32_t(block[4 * t + 2]) << 8 | block[4 * t + 3];
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // The working copy is named cc because c is already the context pointer.
    uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3];
    uint32_t e = c->h[4], f = c->h[5], g = c->h[6], h = c->h[7];
    for (int t = 0; t < 64; t++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = cc;
        cc = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the old state, not written over it, which chains each block
    // to every block before it.
    c->h[0] += a;
    c->h[1] += b;
    c->h[2] += cc;
    c->h[3] += d;
    c->h[4] += e;
    c->h[5] += f;
    c->h[6] += g;
    c->h[7] += h;
}

void sha256_update(Sha256 *c, Sha256Piece data)
{
    // This counts every byte given, including bytes that are only buffered, because sha256_final
    // needs the total bit count.
    c->length += data.size();
    size_t i = 0;
    // A partial block left by an earlier call is completed first. With fill 60 and 10 new bytes, k
    // is 4 and the block is digested. No whole block remains in the 6 bytes after that, so they
    // are buffered and fill becomes 6.
    if (c->fill) {
        size_t k = std::min(data.size(), SHA256_BLOCK - c->fill);
        memcpy(c->block + c->fill, data.data(), k);
        c->fill += k;
        i = k;
        if (c->fill < SHA256_BLOCK)
            return;
        sha256_digest(c, c->block);
        c->fill = 0;
    }
    // Whole blocks are compressed straight from the caller's bytes, with no copy.
    for (; i + SHA256_BLOCK <= data.size(); i += SHA256_BLOCK)
        sha256_digest(c, data.data() + i);
    // Fewer than 64 bytes remain here, so fill is always below SHA256_BLOCK on return.
    if (i < data.size()) {
        memcpy(c->block, data.data() + i, data.size() - i);
        c->fill = data.size() - i;
    }
}

void sha256_final(Sha256 *c, uint8_t out[SHA256_SIZE])
{
    // The bit count is taken before the padding bytes are added to the block.
    uint64_t bits = c->length * 8;
    c->block[c->fill++] = 0x80;
    // The 8-byte length must fit after the 0x80 marker. With 56 bytes buffered, fill becomes 57,
    // so this block is zero-filled and digested, and the length goes into a further block of
    // zeros.
    if (c->fill > SHA256_BLOCK - 8) {
        memset(c->block + c->fill, 0, SHA256_BLOCK - c->fill);
        sha256_digest(c, c->block);
        c->fill = 0;
    }
    memset(c->block + c->fill, 0, SHA256_BLOCK - 8 - c->fill);
    // The message length in bits is stored big-endian in the last 8 bytes.
    for (int k = 0; k < 8; k++)
        c->block[SHA256_BLOCK - 1 - k] = uint8_t(bits >> (8 * k));
    sha256_digest(c, c->block);
    for (int k = 0; k < 8; k++) {
        out[4 * k] = uint8_t(c->h[k] >> 24);
        out[4 * k + 1] = uint8_t(c->h[k] >> 16);
        out[4 * k + 2] = uint8_t(c->h[k] >> 8);
        out[4 * k + 3] = uint8_t(c->h[k]);
    }
}

void sha256(std::initializer_list<Sha256Piece> pieces, uint8_t out[SHA256_SIZE])
{
    Sha256 c;
    sha256_init(&c);
    for (Sha256Piece p : pieces)
        sha256_update(&c, p);
    sha256_final(&c, out);
}

void hmac_sha256(Sha256Piece key, std::initializer_list<Sha256Piece> pieces, uint8_t out[SHA256_SIZE])
{
    // A key of up to 64 bytes is zero-padded to a full block. A longer key is replaced by its
    // 32-byte hash, followed by zeros.
    uint8_t k[SHA256_BLOCK] = {};
    if (key.size() > SHA256_BLOCK)
        sha256({key}, k);
    else if (!key.empty())
        memcpy(k, key.data(), key.size());
    uint8_t pad[SHA256_BLOCK];
    for (int i = 0; i < SHA256_BLOCK; i++)
        pad[i] = k[i] ^ 0x36;
    Sha256 c;
    sha256_init(&c);
    sha256_update(&c, pad);
    for (Sha256Piece p : pieces)
        sha256_update(&c, p);
    uint8_t inner[SHA256_SIZE];
    sha256_final(&c, inner);
    // The same buffer is reused for the outer pad. The result is the hash of the outer pad
    // followed by the inner digest.
    for (int i = 0; i < SHA256_BLOCK; i++)
        pad[i] = k[i] ^ 0x5c;
    sha256({Sha256Piece(pad), Sha256Piece(inner)}, out);
}
