// RTMP handshake digests (see rtmp_handshake.h).
#include "streaming/rtmp_handshake.h"

#include <cstring>

#include "core/digest.h"

// Builds and checks the digest form of the RTMP handshake. rtmp_find_client_digest finds C1's
// digest by trying both offset schemes and recomputing an HMAC-SHA256 under the client key.
// rtmp_make_reply writes S0, S1 and S2 into one reply buffer: S1 is signed at an offset from the
// scheme C1 used, and S2 is signed with a key derived from C1's digest. rtmp_check_c2 compares C2
// with S1 from byte 8 on.
const uint8_t rtmp_client_key[30] = {'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', ' ', 'M', 'e', 'd', 'i', 'a', ' ',
                                     'C', 'l', 'i', 'e', 'n', 't', ' ', 'K', 'e', 'y', ' ', '0', '0', '4', '2'};

// 36 characters, then 32 further bytes; the text alone signs S1, the whole
// key derives the key of S2.
const uint8_t rtmp_server_key[68] = {
    'R',  'v',  'f',  'x',  'i',  'v',  'e',  'r',  ' ',  'W',  'g',  'o',  'z',  's',  ' ',  'I',  'r',
    'j',  'u',  'k',  'd',  'm',  'z',  's',  ' ',  'Z',  'v',  'n',  'd',  'm',  'a',  ' ',  '2',  '3',
    '7',  '8',  0x0d, 0xb6, 0xa6, 0xa6, 0x44, 0xf0, 0x0c, 0x00, 0x34, 0xef, 0x0c, 0x61, 0xd2, 0x7b, 0x2c,
    0x64, 0x84, 0xc0, 0xb7, 0x3f, 0x4c, 0x17, 0xe8, 0xe4, 0x38, 0x3c, 0xa7, 0xf5, 0x4f, 0x74, 0xd8, 0x2d,
};

namespace {

using Sig = std::span<const uint8_t, RTMP_HANDSHAKE_SIZE>;

// HMAC of the signature without the 32 digest bytes at `offset`; 0 or -1.
int signature_digest(Sig sig, unsigned offset, std::span<const uint8_t> key, uint8_t out[RTMP_DIGEST_SIZE])
{
    // The bytes before and after the digest field go in as two pieces, so the field itself is
    // never hashed.
    return hmac_sha256(key, {sig.first(offset), sig.subspan(offset + RTMP_DIGEST_SIZE)}, out);
}

} // namespace

unsigned rtmp_digest_offset(Sig sig, int scheme)
{
    unsigned at = scheme == 0 ? 772 : 8;
    unsigned sum = unsigned(sig[at]) + sig[at + 1] + sig[at + 2] + sig[at + 3];
    // Scheme 1 with bytes 1, 2, 3, 4 at 8..11 gives 10 % 728 + 8 + 4 = 22. Results run from at + 4
    // to at + 731, past the four bytes that chose them.
    return sum % 728 + at + 4;
}

int rtmp_find_client_digest(Sig c1, unsigned *offset)
{
    for (int scheme = 0; scheme < 2; scheme++) {
        unsigned at = rtmp_digest_offset(c1, scheme);
        // This is written on every try, so when no scheme matches it holds the scheme-1 offset.
        if (offset)
            *offset = at;
        uint8_t want[RTMP_DIGEST_SIZE];
        if (signature_digest(c1, at, rtmp_client_key, want) == 0 && memcmp(want, c1.data() + at, RTMP_DIGEST_SIZE) == 0)
            return scheme;
    }
    return -1;
}

int rtmp_make_reply(Sig c1, std::span<const uint8_t, 1528 + 1504> random, std::span<uint8_t, RTMP_REPLY_SIZE> reply)
{
    uint8_t *s0 = reply.data();
    uint8_t *s1 = s0 + 1;
    uint8_t *s2 = s1 + RTMP_HANDSHAKE_SIZE;
    s0[0] = 3;
    memset(s1, 0, 8); // time 0, then four zero bytes
    memcpy(s1 + 8, random.data(), 1528);

    unsigned c1_offset = 0;
    int scheme = rtmp_find_client_digest(c1, &c1_offset);
    Sig s1_sig(s1, RTMP_HANDSHAKE_SIZE);
    // With no match, S1 is signed by scheme 0, but S2's key still comes from the scheme-1 offset
    // left above.
    unsigned s1_offset = rtmp_digest_offset(s1_sig, scheme < 0 ? 0 : scheme);
    uint8_t digest[RTMP_DIGEST_SIZE];
    if (signature_digest(s1_sig, s1_offset, std::span<const uint8_t>(rtmp_server_key, 36), digest) != 0)
        return -1;
    memcpy(s1 + s1_offset, digest, RTMP_DIGEST_SIZE);

    uint8_t key[RTMP_DIGEST_SIZE];
    if (hmac_sha256(rtmp_server_key, {c1.subspan(c1_offset, RTMP_DIGEST_SIZE)}, key) != 0)
        return -1;
    memcpy(s2, random.data() + 1528, 1504);
    // S2 is 1504 random bytes followed by their HMAC.
    return hmac_sha256(key, {std::span<const uint8_t>(s2, 1504)}, s2 + 1504);
}

int rtmp_check_c2(Sig s1, Sig c2)
{
    return memcmp(s1.data() + 8, c2.data() + 8, RTMP_HANDSHAKE_SIZE - 8) == 0 ? 0 : RTMP_HANDSHAKE_C2_MISMATCH;
}
