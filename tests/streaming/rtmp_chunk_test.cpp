// RTMP chunk streams and AMF0: hand-made chunk bytes parse into the right
// messages whatever way they are split, the bounds end the connection, the
// writer's output parses back, and AMF0 values are built byte-exactly and
// read back without ever reading past a truncated input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Got {
    RtmpHeader h;
    Bytes body;
};

int collect(void *arg, const RtmpMessage &m)
{
    static_cast<std::vector<Got> *>(arg)->push_back({m.header, Bytes(m.body.begin(), m.body.end())});
    return 0;
}

// Feeds `in` in pieces of `step` bytes as a connection does, keeping what
// the parser leaves.  Returns the last result.
long feed(RtmpChunkReader &r, const Bytes &in, size_t step, std::vector<Got> &out)
{
    Bytes pending;
    long rc = 0;
    for (size_t pos = 0; pos < in.size(); pos += step) {
        pending.insert(pending.end(), in.begin() + long(pos), in.begin() + long(std::min(in.size(), pos + step)));
        rc = rtmp_chunk_parse(&r, pending, collect, &out);
        if (rc < 0)
            return rc;
        pending.erase(pending.begin(), pending.begin() + rc);
    }
    EXPECT_LT(pending.size(), size_t(RTMP_MAX_CHUNK_HEADER));
    return rc;
}

Bytes fill(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i);
    return b;
}

void append(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

TEST(RtmpChunkParse, HeadersReassemblyAndSplits)
{
    Bytes in;
    // csid 3, fmt 0: ts 1000, 300 bytes, type 20, stream 1 (little-endian);
    // chunks of 128 continue with fmt 3 headers.
    Bytes body = fill(300, 1);
    append(in, {0x03, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x14, 0x01, 0x00, 0x00, 0x00});
    in.insert(in.end(), body.begin(), body.begin() + 128);
    in.push_back(0xC3);
    in.insert(in.end(), body.begin() + 128, body.begin() + 256);
    // ...interleaved with a whole message on csid 70 (2-byte form: 0, 70 - 64).
    append(in, {0x00, 0x06, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00});
    append(in, {0xAA, 0xBB});
    in.push_back(0xC3);
    in.insert(in.end(), body.begin() + 256, body.end());
    // csid 322 in the 3-byte form, low byte first (322 - 64 = 0x0102), fmt 1
    // from nothing: delta 5, 1 byte, type 18.
    append(in, {0x41, 0x02, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x12, 0x7F});
    // fmt 2 and fmt 3 on csid 3: new messages of the same length and type,
    // times 1000 + 40, then + 40 again.
    append(in, {0x83, 0x00, 0x00, 0x28});
    for (int k = 0; k < 2; k++) {
        Bytes b = fill(300, uint8_t(50 * (k + 1)));
        for (size_t i = 0; i < 300; i += 128) {
            if (i || k)
                in.push_back(0xC3);
            in.insert(in.end(), b.begin() + long(i), b.begin() + long(std::min<size_t>(300, i + 128)));
        }
    }
    for (size_t step : {in.size(), size_t(1), size_t(7), size_t(128)}) {
        RtmpChunkReader r;
        std::vector<Got> got;
        EXPECT_GE(feed(r, in, step, got), 0) << "step " << step;
        ASSERT_EQ(got.size(), 5u) << "step " << step;
        EXPECT_EQ(got[0].h.csid, 70u);
        EXPECT_EQ(got[0].h.type, 4);
        EXPECT_EQ(got[0].body, Bytes({0xAA, 0xBB}));
        EXPECT_EQ(got[1].h.csid, 3u);
        EXPECT_EQ(got[1].h.timestamp, 1000u);
        EXPECT_EQ(got[1].h.stream_id, 1u);
        EXPECT_EQ(got[1].body, body);
        EXPECT_EQ(got[2].h.csid, 322u);
        EXPECT_EQ(got[2].h.timestamp, 5u);
        EXPECT_EQ(got[2].body, Bytes({0x7F}));
        EXPECT_EQ(got[3].h.timestamp, 1040u);
        EXPECT_EQ(got[3].body, fill(300, 50));
        EXPECT_EQ(got[4].h.timestamp, 1080u);
        EXPECT_EQ(got[4].h.type, 20);
        EXPECT_EQ(got[4].body, fill(300, 100));
    }
}

TEST(RtmpChunkParse, ExtendedTimestampRepeatsInFmt3Chunks)
{
    // 200 bytes at time 0x01234567: fmt 0 with 0xFFFFFF, and the continuation
    // chunk carries the extended timestamp again.
    Bytes in = {0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67};
    Bytes body = fill(200, 9);
    in.insert(in.end(), body.begin(), body.begin() + 128);
    append(in, {0xC4, 0x01, 0x23, 0x45, 0x67});
    in.insert(in.end(), body.begin() + 128, body.end());
    for (size_t step : {size_t(1), in.size()}) {
        RtmpChunkReader r;
        std::vector<Got> got;
        EXPECT_GE(feed(r, in, step, got), 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.timestamp, 0x01234567u);
        EXPECT_EQ(got[0].body, body);
    }
}

TEST(RtmpChunkParse, ChunkSizeTakesEffectAndBoundsEndTheConnection)
{
    // Set Chunk Size 4096, then a 1000-byte message in one chunk.
    Bytes in = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00};
    append(in, {0x03, 0, 0, 0, 0x00, 0x03, 0xE8, 0x14, 0, 0, 0, 0});
    append(in, fill(1000, 3));
    RtmpChunkReader r;
    std::vector<Got> got;
    EXPECT_EQ(feed(r, in, in.size(), got), long(in.size()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(r.chunk_size, 4096u);
    EXPECT_EQ(got[1].body.size(), 1000u);

    struct Case {
        const char *what;
        Bytes in;
    } bad[] = {
        {"chunk size 0", {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"chunk size past the limit", {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01}},
        {"chunk size with the top bit", {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x80, 0, 0, 0x80}},
        {"short chunk size message", {0x02, 0, 0, 0, 0, 0, 2, 0x01, 0, 0, 0, 0, 0, 1}},
        {"message over 1 MiB", {0x03, 0, 0, 0, 0x10, 0x00, 0x01, 0x14, 0, 0, 0, 0}},
    };
    for (const Case &c : bad) {
        RtmpChunkReader rr;
        std::vector<Got> g;
        EXPECT_EQ(feed(rr, c.in, c.in.size(), g), RTMP_CHUNK_EPROTO) << c.what;
    }

    // A 21st chunk stream, each holding part of a message.
    Bytes many;
    for (int id = 2; id < 2 + RTMP_CHUNK_SLOTS + 1; id++) {
        append(many, {uint8_t(id), 0, 0, 0, 0, 1, 0, 0x14, 0, 0, 0, 0});
        append(many, fill(128, 0));
    }
    RtmpChunkReader rm;
    std::vector<Got> gm;
    EXPECT_EQ(feed(rm, many, many.size(), gm), RTMP_CHUNK_EPROTO);

    // Messages in progress together may not hold more than 1 MiB: two
    // streams of just under 1 MiB each, in chunks of 64 KiB, one after the
    // other; the 17th chunk passes the bound.
    RtmpChunkReader rb;
    std::vector<Got> gb;
    Bytes flood = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00};
    for (int k = 0; k < 17; k++) {
        if (k < 2)
            append(flood, {uint8_t(3 + k), 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x14, 0, 0, 0, 0});
        else
            flood.push_back(uint8_t(0xC3 + k % 2));
        append(flood, Bytes(65536, 0x55));
    }
    EXPECT_EQ(feed(rb, flood, 4096, gb), RTMP_CHUNK_EPROTO);
    EXPECT_TRUE(gb.size() == 1 && gb[0].h.type == 1);
}

// Readers sharing a pool: a message's declared length is set aside when
// its first bytes come, each reader holds its own few kilobytes, the rest
// comes from the pool, and a reader that finds it spent gets
// RTMP_CHUNK_EPOOL; delivered, dropped and released messages give their
// bytes back.
TEST(RtmpChunkParse, ReadersShareOnePoolForLargeMessages)
{
    RtmpChunkPool pool;
    pool.limit = 128 * 1024;
    // Chunk size 64 KiB, then the head of a message of `length` on csid 3.
    auto message = [](uint32_t length, size_t payload) {
        Bytes in = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00};
        append(in, {0x03, 0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0x14, 0, 0, 0, 0});
        append(in, fill(payload, 1));
        return in;
    };
    RtmpChunkReader a, b;
    a.pool = b.pool = &pool;
    std::vector<Got> ga, gb;
    Bytes big = message(100000, 10); // ten bytes of it hold the whole length
    EXPECT_EQ(feed(a, big, big.size(), ga), long(big.size()));
    EXPECT_EQ(pool.used.load(), 100000u - RTMP_READER_OWN_BYTES);
    EXPECT_GE(a.slots[1].buf.capacity(), 100000u);
    Bytes second = message(100000, 10); // the pool cannot set aside a second one
    EXPECT_EQ(feed(b, second, second.size(), gb), RTMP_CHUNK_EPOOL);
    rtmp_chunk_release(&b);
    EXPECT_EQ(pool.used.load(), 100000u - RTMP_READER_OWN_BYTES) << "the refused reader holds nothing";
    Bytes small = message(1000, 1000); // within its own bytes: always served
    RtmpChunkReader c;
    c.pool = &pool;
    std::vector<Got> gc;
    EXPECT_EQ(feed(c, small, small.size(), gc), long(small.size()));
    EXPECT_EQ(gc.size(), 2u);
    rtmp_chunk_release(&a);
    EXPECT_EQ(pool.used.load(), 0u);
    // With the pool free again the second reader's message comes whole.
    RtmpChunkReader d;
    d.pool = &pool;
    std::vector<Got> gd;
    Bytes whole = message(60000, 60000); // one chunk
    EXPECT_GE(feed(d, whole, 1000, gd), 0);
    ASSERT_EQ(gd.size(), 2u);
    EXPECT_EQ(gd[1].body.size(), 60000u);
    EXPECT_EQ(pool.used.load(), 0u) << "a delivered message gives its bytes back";
}

TEST(RtmpChunkWrite, HeadersAndWholeMessagesParseBack)
{
    struct Case {
        uint32_t csid, timestamp;
        size_t fmt0, fmt3;
    } cases[] = {
        {3, 0, 12, 1},        {63, 0xFFFFFE, 12, 1},      {64, 1000, 13, 2},
        {319, 0, 13, 2},      {320, 0, 14, 3},             {65599, 0xFFFFFF, 18, 7},
        {20, 0x12345678, 16, 5},
    };
    for (const Case &c : cases) {
        RtmpHeader h{c.csid, c.timestamp, 300, RTMP_MSG_VIDEO, 1};
        EXPECT_EQ(rtmp_chunk_header_size(&h, 0), c.fmt0) << c.csid;
        EXPECT_EQ(rtmp_chunk_header_size(&h, 3), c.fmt3) << c.csid;
        EXPECT_EQ(rtmp_chunk_header_size(&h, 1), c.fmt0 - 4) << c.csid;
        EXPECT_EQ(rtmp_chunk_header_size(&h, 2), c.fmt0 - 8) << c.csid;
        Bytes out;
        Bytes body = fill(300, uint8_t(c.csid));
        RtmpChunkWriter w(out, h, 128);
        w.put(body.data(), 100);
        w.u32(0x01020304);
        w.put(body.data() + 104, 196);
        EXPECT_TRUE(w.end());
        EXPECT_EQ(out.size(), rtmp_chunked_size(&h, 128));
        EXPECT_EQ(out.size(), c.fmt0 + 300 + 2 * c.fmt3);
        RtmpChunkReader r;
        std::vector<Got> got;
        EXPECT_EQ(feed(r, out, out.size(), got), long(out.size()));
        ASSERT_EQ(got.size(), 1u) << c.csid;
        EXPECT_EQ(got[0].h.csid, c.csid);
        EXPECT_EQ(got[0].h.timestamp, c.timestamp);
        EXPECT_EQ(got[0].h.stream_id, 1u);
        Bytes want = body;
        want[100] = 1, want[101] = 2, want[102] = 3, want[103] = 4;
        EXPECT_EQ(got[0].body, want);
    }
    // A body that misses or passes its declared length is reported.
    RtmpHeader h{3, 0, 10, RTMP_MSG_AUDIO, 1};
    Bytes out;
    RtmpChunkWriter shorter(out, h, 128);
    shorter.put("abc", 3);
    EXPECT_FALSE(shorter.end());
    RtmpChunkWriter longer(out, h, 128);
    longer.put("0123456789ab", 12);
    EXPECT_FALSE(longer.end());
}

// ---- AMF0 ----------------------------------------------------------------------

TEST(Amf0, BuildsRepliesByteExactly)
{
    Bytes out;
    ASSERT_EQ(amf_build(out, "sd0n{sn}", {"_result", 2.0, 1, "code", "ok", "n", 7}), 0);
    Bytes want = {0x02, 0x00, 0x07, '_', 'r', 'e', 's', 'u', 'l', 't',  // string
                  0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0,                   // 2.0
                  0x05,                                                  // null
                  0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,                   // 1
                  0x03, 0x00, 0x04, 'c', 'o', 'd', 'e', 0x02, 0x00, 0x02, 'o', 'k', 0x00, 0x01, 'n', 0x00, 0x40,
                  0x1C, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09};
    EXPECT_EQ(out, want);
    out.clear();
    ASSERT_EQ(amf_build(out, "icx", {2500000, 2, 0x0102}), 0);
    EXPECT_EQ(out, Bytes({0x00, 0x26, 0x25, 0xA0, 0x02, 0x01, 0x02}));
    out.clear();
    ASSERT_EQ(amf_build(out, "s", {nullptr}), 0);
    EXPECT_EQ(out, Bytes({AMF0_NULL}));
    std::string long_text(70000, 'x');
    out.clear();
    ASSERT_EQ(amf_build(out, "s", {long_text.c_str()}), 0);
    EXPECT_EQ(out.size(), 5u + 70000u);
    EXPECT_EQ(out[0], AMF0_LONG_STRING);

    for (const char *f : {"s", "n", "{", "}", "{s}", "sn?"}) {
        out.assign(3, 0);
        EXPECT_EQ(amf_build(out, f, {"x"}), f[0] == 's' && f[1] == 0 ? 0 : -1) << f;
        if (f[0] != 's' || f[1]) {
            EXPECT_EQ(out.size(), 3u) << "a refused build leaves the output as it was: " << f;
        }
    }
    out.clear();
    EXPECT_EQ(amf_build(out, "n", {"text"}), -1);
    EXPECT_EQ(amf_build(out, "s", {3}), -1);
    EXPECT_EQ(amf_build(out, "n", {1, 2}), -1) << "values left over";
}

TEST(Amf0, ReadsCommandsAndRefusesWhatDoesNotFit)
{
    Bytes cmd;
    ASSERT_EQ(amf_build(cmd, "sn{ssnd}0s",
                        {"play", 4, "app", "live", "flashVer", "LNX", "audioCodecs", 3191, "videoFunction", 1.0,
                         "streamA.m3u8"}),
              0);
    // A strict array, a date, a typed object, an ECMA array, undefined and a
    // boolean ride along at the end.
    append(cmd, {AMF0_STRICT_ARRAY, 0, 0, 0, 2, AMF0_NULL, AMF0_BOOLEAN, 1, AMF0_DATE, 0x40, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, AMF0_TYPED_OBJECT, 0, 1, 'T', 0, 1, 'a', AMF0_UNDEFINED, 0, 0, AMF0_OBJECT_END, AMF0_ECMA_ARRAY,
                 0, 0, 0, 1, 0, 1, 'k', AMF0_NUMBER, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, AMF0_OBJECT_END});
    AmfReader r{cmd};
    AmfValue v;
    ASSERT_EQ(amf_read(&r, &v), 0);
    EXPECT_EQ(v.text, "play");
    ASSERT_EQ(amf_read(&r, &v), 0);
    EXPECT_EQ(v.number, 4);
    AmfValue app;
    ASSERT_EQ(amf_object_get(&r, "app", &app), 0);
    EXPECT_EQ(app.text, "live");
    EXPECT_EQ(amf_object_get(&r, "missing", &app), -1);
    ASSERT_EQ(amf_read(&r, &v), 0);
    EXPECT_EQ(v.type, AMF0_OBJECT);
    ASSERT_EQ(amf_read(&r, &v), 0);
    EXPECT_EQ(v.type, AMF0_NULL);
    ASSERT_EQ(amf_read(&r, &v), 0);
    EXPECT_EQ(v.text, "streamA.m3u8");
    for (uint8_t type : {AMF0_STRICT_ARRAY, AMF0_DATE, AMF0_TYPED_OBJECT, AMF0_ECMA_ARRAY}) {
        ASSERT_EQ(amf_read(&r, &v), 0);
        EXPECT_EQ(v.type, type);
    }
    EXPECT_TRUE(r.at_end());

    // Every truncation of every value is refused and leaves the reader where it was.
    for (size_t n = 0; n < cmd.size(); n++) {
        Bytes part(cmd.begin(), cmd.begin() + long(n));
        AmfReader t{part};
        while (amf_read(&t, &v) == 0) {
        }
        EXPECT_LE(t.pos, n);
    }
    // Nesting past the limit, an unknown marker and an AMF3 switch are refused.
    Bytes deep;
    for (int i = 0; i <= AMF0_MAX_DEPTH + 1; i++)
        append(deep, {AMF0_OBJECT, 0, 1, 'x'});
    AmfReader d{deep};
    EXPECT_EQ(amf_read(&d, &v), -1);
    EXPECT_EQ(d.pos, 0u);
    for (uint8_t m : {4, 14, 17, 0xFF}) {
        Bytes one = {m, 0, 0, 0, 0};
        AmfReader u{one};
        EXPECT_EQ(amf_read(&u, &v), -1) << int(m);
    }
}

} // namespace
