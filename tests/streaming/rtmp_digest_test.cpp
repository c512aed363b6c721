// HMAC-SHA256 against RFC 4231, fed whole and in pieces; then the handshake
// digests: a signed C1 of either scheme is recognised, S1 carries a digest
// the server key verifies, S2 is keyed from the client's digest, C2 must
// echo S1, and the whole answer is byte for byte the one pinned below.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "streaming/rtmp_handshake.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST(HmacSha256, Rfc4231Vectors)
{
    struct Case {
        Bytes key, data;
        const char *mac;
        size_t bytes; // case 5 is truncated to 128 bits
    } cases[] = {
        {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
        {Bytes(20, 0x0c), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b", 16},
        {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
        {Bytes(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
    };
    int n = 1;
    for (const Case &c : cases) {
        uint8_t out[DIGEST_SHA256_SIZE];
        ASSERT_EQ(hmac_sha256(c.key, {c.data}, out), 0);
        EXPECT_EQ(hex(out, c.bytes), c.mac) << "test case " << n;
        if (c.data.size() > 3) { // a message in pieces is the same message
            std::span<const uint8_t> d(c.data);
            ASSERT_EQ(hmac_sha256(c.key, {d.first(1), d.subspan(1, 2), d.subspan(3), {}}, out), 0);
            EXPECT_EQ(hex(out, c.bytes), c.mac) << "test case " << n << " in pieces";
        }
        n++;
    }
}

// ---- the handshake --------------------------------------------------------------

using Sig = std::span<const uint8_t, RTMP_HANDSHAKE_SIZE>;

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// A C1 signed as a player signs it, with the digest at the scheme's place.
Bytes signed_c1(int scheme)
{
    Bytes c1 = pattern(RTMP_HANDSHAKE_SIZE, 7 + scheme);
    unsigned at = rtmp_digest_offset(Sig(c1.data(), RTMP_HANDSHAKE_SIZE), scheme);
    uint8_t d[32];
    std::span<const uint8_t> all(c1);
    hmac_sha256(std::span<const uint8_t>(rtmp_client_key, 30), {all.first(at), all.subspan(at + 32)}, d);
    memcpy(c1.data() + at, d, 32);
    return c1;
}

TEST(RtmpHandshake, DigestOffsetsFollowTheirFourBytes)
{
    Bytes sig(RTMP_HANDSHAKE_SIZE, 0);
    EXPECT_EQ(rtmp_digest_offset(Sig(sig.data(), RTMP_HANDSHAKE_SIZE), 0), 776u);
    EXPECT_EQ(rtmp_digest_offset(Sig(sig.data(), RTMP_HANDSHAKE_SIZE), 1), 12u);
    sig[772] = sig[773] = sig[774] = sig[775] = 0xFF; // 1020 mod 728 = 292
    sig[8] = 200;
    sig[9] = 100;
    EXPECT_EQ(rtmp_digest_offset(Sig(sig.data(), RTMP_HANDSHAKE_SIZE), 0), 776u + 292u);
    EXPECT_EQ(rtmp_digest_offset(Sig(sig.data(), RTMP_HANDSHAKE_SIZE), 1), 12u + 300u);
}

TEST(RtmpHandshake, ReplyIsSignedForSignedAndPlainClients)
{
    struct Case {
        Bytes c1;
        int scheme;    // found in C1
        int s1_scheme; // used for S1
    } cases[] = {{signed_c1(0), 0, 0}, {signed_c1(1), 1, 1}, {pattern(RTMP_HANDSHAKE_SIZE, 99), -1, 0}};
    Bytes random = pattern(1528 + 1504, 3);
    for (const Case &c : cases) {
        Sig c1(c.c1.data(), RTMP_HANDSHAKE_SIZE);
        unsigned c1_at = 0;
        EXPECT_EQ(rtmp_find_client_digest(c1, &c1_at), c.scheme);
        Bytes reply(RTMP_REPLY_SIZE);
        ASSERT_EQ(rtmp_make_reply(c1, std::span<const uint8_t, 3032>(random.data(), 3032),
                                  std::span<uint8_t, RTMP_REPLY_SIZE>(reply.data(), RTMP_REPLY_SIZE)),
                  0);
        EXPECT_EQ(reply[0], 3);
        const uint8_t *s1 = reply.data() + 1, *s2 = s1 + RTMP_HANDSHAKE_SIZE;
        EXPECT_EQ(Bytes(s1, s1 + 8), Bytes(8, 0)) << "time and zero";

        // S1's digest verifies with the first 36 bytes of the server key.
        Sig s1_sig(s1, RTMP_HANDSHAKE_SIZE);
        unsigned at = rtmp_digest_offset(s1_sig, c.s1_scheme);
        uint8_t want[32];
        hmac_sha256(std::span<const uint8_t>(rtmp_server_key, 36), {s1_sig.first(at), s1_sig.subspan(at + 32)}, want);
        EXPECT_EQ(memcmp(want, s1 + at, 32), 0) << c.scheme;

        // S2: 1504 bytes and their HMAC keyed with HMAC(server key, C1's digest).
        uint8_t key[32];
        hmac_sha256(std::span<const uint8_t>(rtmp_server_key, 68), {c1.subspan(c1_at, 32)}, key);
        hmac_sha256(key, {std::span<const uint8_t>(s2, 1504)}, want);
        EXPECT_EQ(memcmp(want, s2 + 1504, 32), 0) << c.scheme;
        EXPECT_EQ(memcmp(s2, random.data() + 1528, 1504), 0);
    }
}

// The answers to a C1 signed by scheme 0, one signed by scheme 1 and a plain
// one, with the pattern's bytes for chance, are those the server has always
// sent: the SHA-256 of each whole answer (3073 bytes), as the server's own
// SHA-256 gave it and as Python's hmac and hashlib give it from the keys and
// the steps alone.
TEST(RtmpHandshake, AnswersAreByteForByteAsPinned)
{
    const struct {
        Bytes c1;
        const char *answer_sha256;
    } cases[] = {
        {signed_c1(0), "77636cb5bb7149873107ea11e103113b1a0f5ae19d00c02750afd6351b139e69"},
        {signed_c1(1), "ad61ccb308aa1d3f32e6f5d85ad05773661f6e180c353fb70b78b868eddc5436"},
        {pattern(RTMP_HANDSHAKE_SIZE, 99), "cb6e67705a174cf89f29462cc9c188f3332fc1b7903581f939561faa50f52f66"},
    };
    Bytes random = pattern(1528 + 1504, 3);
    for (const auto &c : cases) {
        Bytes reply(RTMP_REPLY_SIZE);
        ASSERT_EQ(rtmp_make_reply(Sig(c.c1.data(), RTMP_HANDSHAKE_SIZE),
                                  std::span<const uint8_t, 3032>(random.data(), 3032),
                                  std::span<uint8_t, RTMP_REPLY_SIZE>(reply.data(), RTMP_REPLY_SIZE)),
                  0);
        std::unique_ptr<AVSHA, decltype(&av_free)> sha(av_sha_alloc(), av_free);
        ASSERT_TRUE(sha);
        ASSERT_EQ(av_sha_init(sha.get(), 256), 0);
        av_sha_update(sha.get(), reply.data(), reply.size());
        uint8_t digest[32];
        av_sha_final(sha.get(), digest);
        EXPECT_EQ(hex(digest, sizeof digest), c.answer_sha256);
    }
}

TEST(RtmpHandshake, C2MustEchoS1PastItsHeader)
{
    Bytes s1 = pattern(RTMP_HANDSHAKE_SIZE, 5);
    Bytes c2 = s1;
    c2[0] ^= 0xFF; // the time fields are the client's own
    c2[7] ^= 0xFF;
    EXPECT_EQ(rtmp_check_c2(Sig(s1.data(), RTMP_HANDSHAKE_SIZE), Sig(c2.data(), RTMP_HANDSHAKE_SIZE)), 0);
    c2[RTMP_HANDSHAKE_SIZE - 1] ^= 1;
    EXPECT_EQ(rtmp_check_c2(Sig(s1.data(), RTMP_HANDSHAKE_SIZE), Sig(c2.data(), RTMP_HANDSHAKE_SIZE)), -3);
}

} // namespace
