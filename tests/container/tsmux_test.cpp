// Transport packets, PES headers, tables, timing and bounds of tsmux_write.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/crc.h"
#include "container/tsmux.h"
#include "tests/support/ts_checker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a new context with H.264 on the default video PID and AAC on the default audio
// PID; TearDown frees it.
struct MuxFixture : ::testing::Test {
    tsmux_ctx *ctx = nullptr;
    void SetUp() override
    {
        ctx = tsmux_create();
        ASSERT_NE(ctx, nullptr);
        ctx->video.pid = TSMUX_DEFAULT_VIDEO_PID;
        ctx->video.stream_type = TS_STREAM_TYPE_H264;
        ctx->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
        ctx->audio.stream_type = TS_STREAM_TYPE_AAC;
    }
    void TearDown() override { tsmux_delete(ctx); }

    // No tables and no PCR due: only the PES packets come out.
    void quiet() { ctx->last_table_time = ctx->pcr_time; ctx->last_pcr = ctx->pcr_time; }

    // capacity is the room offered to tsmux_write. The result is shrunk to the count written, so
    // an empty result means the frame was refused.
    Bytes write(uint32_t pid, const Bytes &data, size_t capacity = 1 << 20)
    {
        Bytes out(capacity);
        size_t n = tsmux_write(ctx, pid, out.data(), out.size(), data.data(), data.size());
        out.resize(n);
        return out;
    }
};

// The 13-bit PID from bytes 1 and 2 of a packet.
unsigned pid_of(const uint8_t *p) { return unsigned((p[1] & 0x1F) << 8 | p[2]); }

// The contents (PES bytes) of the packets, adaptation fields skipped.
Bytes contents(const Bytes &ts)
{
    Bytes c;
    // A trailing partial packet is ignored.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t *p = &ts[at];
        size_t off = 4;
        // When adaptation_field_control has 0x20, the length byte and that many field bytes come
        // before the payload; the payload is taken only when 0x10 is set.
        if (p[3] & 0x20)
            off += 1 + p[4];
        if (p[3] & 0x10)
            c.insert(c.end(), p + off, p + 188);
    }
    return c;
}

// The prefix comes first, then bytes i * 7 + 3. The resize cuts a prefix longer than n.
Bytes frame(size_t n, const Bytes &prefix = {})
{
    Bytes f(prefix);
    while (f.size() < n)
        f.push_back(uint8_t(f.size() * 7 + 3));
    // A prefix longer than n is cut to n here.
    f.resize(n);
    return f;
}

TEST_F(MuxFixture, PacketsArePaddedOnlyAtTheEndOfAFrame)
{
    // The PES header here is 14 bytes (6 fixed, 3 flag bytes, 5 PTS) and a packet carries 184. For
    // 100: 114 contents leave 70 bytes, filled by length 69 = flags byte + 68 stuffing. For 171:
    // 185 spills 1 byte into packet 2, length 182. For 5000: 5014 = 27 * 184 + 46, 28 packets,
    // length 183 - 46 = 137.
    struct Case {
        size_t payload;
        size_t packets;
        int last_af;          // adaptation length of the last packet, -1 = none
    } cases[] = {
        {100, 1, 69},         // 14 + 100 = 114 contents: flags byte and 68 stuffing
        {169, 1, 0},          // 183 contents: a length byte and nothing else
        {170, 1, -1},         // exactly 184
        {171, 2, 182},        // one byte spills into a second packet
        {184 * 3 - 14, 3, -1},
        {5000, 28, 183 - (5014 - 27 * 184)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        quiet();
        Bytes data = frame(c.payload);
        Bytes ts = write(ctx->audio.pid, data);
        ASSERT_EQ(ts.size(), c.packets * 188);
        for (size_t k = 0; k < c.packets; k++) {
            const uint8_t *p = &ts[k * 188];
            EXPECT_EQ(p[0], 0x47);
            EXPECT_EQ(pid_of(p), TSMUX_DEFAULT_AUDIO_PID);
            EXPECT_EQ(bool(p[1] & 0x40), k == 0) << "unit start only on the first packet";
            bool last = k + 1 == c.packets;
            // Packets before the last, and a last packet that comes out exactly full, carry
            // payload only.
            if (!last || c.last_af < 0) {
                EXPECT_EQ(p[3] & 0x30, 0x10);
                continue;
            }
            EXPECT_EQ(p[3] & 0x30, 0x30);
            EXPECT_EQ(p[4], c.last_af);
            if (c.last_af > 0) {
                // A non-zero field holds a zero flags byte and then 0xFF stuffing up to the
                // payload.
                EXPECT_EQ(p[5], 0x00) << "flags byte";
                for (int s = 1; s < c.last_af; s++)
                    ASSERT_EQ(p[5 + s], 0xFF);
            }
        }
        Bytes pes = contents(ts);
        // The contents must be the 14 header bytes plus the frame, with nothing else added for
        // audio.
        ASSERT_EQ(pes.size(), 14 + c.payload);
        EXPECT_EQ(Bytes(pes.begin() + 14, pes.end()), data);
        EXPECT_EQ(pes[3], 0xA0) << "audio stream id";
        // PES_packet_length counts the bytes behind the field: 3 flag bytes, 5 PTS bytes and the
        // payload.
        EXPECT_EQ(unsigned(pes[4] << 8 | pes[5]), 8 + c.payload);
    }
}

// Forty video frames with a keyframe every tenth, each followed by a 300-byte audio frame. The
// checker then verifies the joined stream as a whole.
TEST_F(MuxFixture, ContinuityAndPriorityFollowTheFrames)
{
    Bytes all;
    for (int i = 0; i < 40; i++) {
        ctx->video.random_access = (i % 10) == 0;
        // Each frame's PCR time is set 900 ticks after its PTS, 3000 ticks apart.
        ctx->video.pts = uint32_t(i * 3000);
        ctx->pcr_time = ctx->video.pts + 900;
        Bytes ts = write(ctx->video.pid, frame(1000 + i * 37, {0, 0, 0, 1, 0x41}));
        for (size_t at = 0; at < ts.size(); at += 188) {
            if (pid_of(&ts[at]) == TSMUX_DEFAULT_VIDEO_PID) {
                // Bit 0x20 of byte 1 (transport_priority) must be set on every video packet of a
                // keyframe and clear on every other frame's packets.
                EXPECT_EQ(bool(ts[at + 1] & 0x20), bool(ctx->video.random_access));
            }
        }
        all.insert(all.end(), ts.begin(), ts.end());
        ctx->audio.pts = uint32_t(i * 3000);
        Bytes a = write(ctx->audio.pid, frame(300));
        all.insert(all.end(), a.begin(), a.end());
    }
    TsCheckReport r = ts_check(all);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.pes_per_pid[TSMUX_DEFAULT_VIDEO_PID], 40u);
    EXPECT_EQ(r.pes_per_pid[TSMUX_DEFAULT_AUDIO_PID], 40u);
    // Forty PCRs for forty video writes, on the default PCR PID.
    EXPECT_EQ(r.pcr_values.size(), 40u);
    EXPECT_EQ(r.pcr_pid, unsigned(TSMUX_DEFAULT_PCR_PID));
}

// The tables repeat only once more than 9000 ticks (100 ms of the 90 kHz clock) have passed. 9900
// is exactly 9000 after the first write and gets none, while 9901 does. A keyframe forces them and
// restarts the count, so 18000 gets none and 24001, 9001 after 15000, does.
TEST_F(MuxFixture, TablesComeFirstAndThenEveryHundredMillisecondsAndBeforeKeyframes)
{
    struct Step {
        uint32_t pcr;
        bool key;
        bool tables;
    } steps[] = {
        {900, false, true},    // the initial table time lies 0x100000 ticks back
        {3900, false, false},
        {9900, false, false},  // 9000 after the tables
        {9901, false, true},   // 9001 after
        {12000, false, false},
        {15000, true, true},   // a keyframe: a receiver may start here
        {18000, false, false}, // the 100 ms count starts again at it
        {24001, false, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.pcr);
        ctx->pcr_time = s.pcr;
        ctx->video.pts = s.pcr - 900;
        ctx->video.random_access = s.key;
        Bytes ts = write(ctx->video.pid, frame(100, {0, 0, 0, 1, uint8_t(s.key ? 0x65 : 0x41)}));
        ASSERT_GE(ts.size(), 188u * 2);
        // With tables the order is PAT, PMT, then the PCR packet; without them the write opens
        // with the PCR packet.
        if (s.tables) {
            EXPECT_EQ(pid_of(&ts[0]), 0u);
            EXPECT_EQ(pid_of(&ts[188]), unsigned(TSMUX_DEFAULT_PMT_PID));
            EXPECT_EQ(pid_of(&ts[376]), unsigned(TSMUX_DEFAULT_PCR_PID));
        } else {
            EXPECT_EQ(pid_of(&ts[0]), unsigned(TSMUX_DEFAULT_PCR_PID));
        }
    }
}

TEST_F(MuxFixture, PatAndPmtCarryTheProgramLayout)
{
    ctx->pcr_time = 900;
    Bytes ts = write(ctx->video.pid, frame(50, {0, 0, 0, 1, 0x65}));
    // Sync byte; unit start on PID 0; payload only with counter 0; pointer 0; table 0;
    // section_length 17; stream id 0; version byte; section numbers. Then program 1 at PID 0x100
    // and program 0 at PID 0x1F, with reserved bits set.
    const Bytes pat_head = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 17, 0x00, 0x00, 0xC1, 0x00, 0x00,
                            0x00, 0x01, 0xE1, 0x00, 0x00, 0x00, 0xE0, 0x1F};
    ASSERT_TRUE(std::equal(pat_head.begin(), pat_head.end(), ts.begin()));
    // A CRC-32/MPEG-2 over a section including its own CRC comes out 0. Here that is 16 covered
    // bytes plus 4.
    EXPECT_EQ(crc32_mpeg2(&ts[5], 16 + 4), 0u);
    // Everything behind the PAT's CRC, from byte 25 on, is 0xFF stuffing.
    for (size_t k = 5 + 20; k < 188; k++)
        ASSERT_EQ(ts[k], 0xFF);

    TsCheckReport r = ts_check(ts);
    ASSERT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.pmt_pid, unsigned(TSMUX_DEFAULT_PMT_PID));
    EXPECT_EQ(r.pcr_pid, unsigned(TSMUX_DEFAULT_PCR_PID));
    EXPECT_EQ(r.program_descriptors, (Bytes{0x05, 0x04, 'H', 'D', 'M', 'V'}));
    ASSERT_EQ(r.streams.size(), 2u);
    EXPECT_EQ(r.streams[TSMUX_DEFAULT_VIDEO_PID].stream_type, 0x1Bu);
    // A registration descriptor with four extra bytes, then the AVC descriptor (tag 0x28, length
    // 4) with profile 100 and level 40, then a 0x2A descriptor. The fixture sets neither profile
    // nor level, so these are the values of a fresh context.
    EXPECT_EQ(r.streams[TSMUX_DEFAULT_VIDEO_PID].descriptors,
              (Bytes{0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F, 0x28, 0x04, 100, 0x00, 40,
                     0x3F, 0x2A, 0x02, 0x7E, 0xFF}));
    EXPECT_EQ(r.streams[TSMUX_DEFAULT_AUDIO_PID].stream_type, 0x0Fu);
    EXPECT_TRUE(r.streams[TSMUX_DEFAULT_AUDIO_PID].descriptors.empty());
    // PMT PID 0x100, PCR PID bytes 0xF0 0x01 (with reserved bits: 0xF0 | 0x10 >> 8 ...).
    EXPECT_EQ(ts[188 + 1], 0x41);
    EXPECT_EQ(ts[188 + 2], 0x00);
}

TEST_F(MuxFixture, PmtDescriptorsFollowTheVideoType)
{
    // A fresh context is made per case, so audio exists only when the case sets it. The descriptor
    // after the registration depends on the video type: 0x1B for MPEG-4, 0x02 for MPEG-2, none for
    // type 0, each carrying the level set here.
    struct Case {
        uint8_t type;
        bool audio;
        Bytes tail;           // descriptors after the HDMV registration
    } cases[] = {
        {TS_STREAM_TYPE_MPEG4_VIDEO, true, {0x1B, 0x01, 40}},
        {TS_STREAM_TYPE_MPEG2_VIDEO, false, {0x02, 0x01, 40}},
        {0x00, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        tsmux_ctx *m = tsmux_create();
        m->video.pid = TSMUX_DEFAULT_VIDEO_PID;
        m->video.stream_type = c.type;
        m->video.avc_level = 40;
        if (c.audio) {
            m->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
            m->audio.stream_type = TS_STREAM_TYPE_AAC;
        }
        // 4096 bytes hold the tables plus the few packets of a 10-byte frame.
        Bytes data = frame(10), out(4096);
        size_t n = tsmux_write(m, m->video.pid, out.data(), out.size(), data.data(), data.size());
        out.resize(n);
        TsCheckReport r = ts_check(out);
        ASSERT_TRUE(r.ok()) << r.summary();
        EXPECT_EQ(r.streams.size(), c.audio ? 2u : 1u);
        Bytes want = {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.streams[TSMUX_DEFAULT_VIDEO_PID].descriptors, want);
        tsmux_delete(m);
    }
}

// Each step changes the layout and then writes a keyframe. Since keyframes force the tables, each
// step's PAT and PMT must already show the change.
TEST_F(MuxFixture, TablesFollowALayoutChangeAtTheNextKeyframe)
{
    // The stream layer and the demultiplexer set the layout fields directly,
    // between any two writes.
    struct Step {
        const char *what;
        std::function<void(tsmux_ctx *)> change;
        uint8_t profile;
        size_t streams;
    } steps[] = {
        {"as created", [](tsmux_ctx *) {}, 100, 2},
        {"profile and level", [](tsmux_ctx *c) { c->video.avc_profile = 66, c->video.avc_level = 30; }, 66, 2},
        {"audio off", [](tsmux_ctx *c) { c->audio.pid = 0; }, 66, 1},
        {"audio on, PMT moved", [](tsmux_ctx *c) { c->audio.pid = 0x1200, c->pmt_pid = 0x200; }, 66, 2},
    };
    Bytes all;
    uint32_t t = 900;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change(ctx);
        // t goes up by 3000 per step, and the PTS runs 9000 ahead of the PCR time.
        ctx->pcr_time = t += 3000;
        ctx->video.pts = t + 9000;
        ctx->video.random_access = 1;
        Bytes ts = write(ctx->video.pid, frame(300, {0, 0, 0, 1, 0x65}));
        TsCheckReport r = ts_check(ts);
        ASSERT_TRUE(r.ok()) << r.summary();
        EXPECT_EQ(r.pmt_pid, ctx->pmt_pid);
        ASSERT_EQ(r.streams.size(), s.streams);
        const Bytes &d = r.streams[TSMUX_DEFAULT_VIDEO_PID].descriptors;
        ASSERT_GE(d.size(), 15u);
        // Offset 12 is the profile byte: 10 bytes of registration descriptor, then the 0x28 tag
        // and its length.
        EXPECT_EQ(d[12], s.profile);
        if (s.streams == 2)
            EXPECT_EQ(r.streams.count(ctx->audio.pid), 1u);
        all.insert(all.end(), ts.begin(), ts.end());
    }
    // The PAT's continuity counter counts on across the changes.
    Bytes counters;
    // One PAT per step. Its counter counts 0 to 3 across the moved PMT and never starts over.
    for (size_t at = 0; at < all.size(); at += 188)
        if (pid_of(&all[at]) == 0)
            counters.push_back(all[at + 3] & 0x0F);
    EXPECT_EQ(counters, (Bytes{0, 1, 2, 3}));
}

TEST_F(MuxFixture, PesHeaderLengthAndDelimiter)
{
    // Audio 65527 + 8 = 65535 just fits the 16-bit length field; 65528 gives 65536, so the field
    // is 0, as for the 200000-byte video. A video frame opening with a four-byte start code of
    // type 1 or 7 gets a 6-byte delimiter, counted in the length. Type 5, a frame that already
    // opens with a delimiter, or a three-byte start code gets none.
    struct Case {
        uint32_t pid;
        size_t length;
        Bytes prefix;
        unsigned pes_length;  // expected field
        Bytes delimiter;      // expected after the 14 header bytes
    } cases[] = {
        {TSMUX_DEFAULT_AUDIO_PID, 65527, {}, 65535, {}},
        {TSMUX_DEFAULT_AUDIO_PID, 65528, {}, 0, {}},          // 65536 does not fit the field
        {TSMUX_DEFAULT_VIDEO_PID, 200000, {0, 0, 0, 1, 0x65}, 0, {}},
        {TSMUX_DEFAULT_VIDEO_PID, 1000, {0, 0, 0, 1, 0x41}, 8 + 6 + 1000, {0, 0, 0, 1, 0x09, 0x30}},
        {TSMUX_DEFAULT_VIDEO_PID, 1000, {0, 0, 0, 1, 0x67}, 8 + 6 + 1000, {0, 0, 0, 1, 0x09, 0x10}},
        {TSMUX_DEFAULT_VIDEO_PID, 1000, {0, 0, 0, 1, 0x09, 0x10}, 8 + 1000, {}},
        {TSMUX_DEFAULT_VIDEO_PID, 1000, {0, 0, 1, 0x41}, 8 + 1000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        quiet();
        Bytes data = frame(c.length, c.prefix);
        Bytes pes = contents(write(c.pid, data));
        // The contents are the header, then the delimiter if any, then the frame unchanged.
        ASSERT_EQ(pes.size(), 14 + c.delimiter.size() + c.length);
        EXPECT_EQ(unsigned(pes[4] << 8 | pes[5]), c.pes_length);
        EXPECT_EQ(pes[3], c.pid == TSMUX_DEFAULT_VIDEO_PID ? 0xE0 : 0xA0);
        EXPECT_EQ(Bytes(pes.begin() + 14, pes.begin() + 14 + long(c.delimiter.size())), c.delimiter);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), pes.begin() + 14 + long(c.delimiter.size())));
    }
}

TEST_F(MuxFixture, PtsAndPcrCarryTheThirtyThirdBitOverTheWrap)
{
    Bytes all;
    // Twelve thousand ticks before the 32-bit limit, frame 4 lands on 0xFFFFFFFF and frame 5 wraps
    // to 2999.
    const uint32_t start = 0xFFFFFFFFu - 4 * 3000;
    std::vector<uint64_t> want_pts;
    for (int i = 0; i < 10; i++) {
        uint32_t t = start + uint32_t(i) * 3000u;
        ctx->video.pts = t;
        ctx->pcr_time = t + 900;
        Bytes ts = write(ctx->video.pid, frame(400, {0, 0, 0, 1, 0x41}));
        all.insert(all.end(), ts.begin(), ts.end());
        // From frame 5 on, the expected PTS has the 33rd bit: 2^32 + 2999 for frame 5.
        want_pts.push_back(i >= 5 ? (1ull << 32) + t : t);
    }
    TsCheckReport r = ts_check(all);
    ASSERT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.pts_per_pid[TSMUX_DEFAULT_VIDEO_PID], want_pts);
    ASSERT_EQ(r.pcr_values.size(), 10u);
    // The PCR is 900 ticks after the PTS, so it wraps one frame earlier. At frame 4, 0xFFFFFFFF +
    // 900 already sets the 33rd bit.
    for (size_t i = 0; i < 10; i++)
        EXPECT_EQ(r.pcr_values[i], ((want_pts[i] + 900) & 0x1FFFFFFFFull) | (i >= 4 ? 1ull << 32 : 0))
            << i;
    // The context keeps the 33rd bits it has reached, so later frames go on carrying them.
    EXPECT_EQ(ctx->pcr_bit32, 1);
    EXPECT_EQ(ctx->video.pts_bit32, 1);
}

TEST_F(MuxFixture, AFrameThatDoesNotFitIsDroppedWhole)
{
    ctx->pcr_time = 900;
    Bytes data = frame(3000, {0, 0, 0, 1, 0x65});
    Bytes probe(1 << 16);
    // A first write with ample room learns how many bytes this frame needs. That count must not
    // exceed tsmux_max_output.
    size_t need = tsmux_write(ctx, ctx->video.pid, probe.data(), probe.size(), data.data(), data.size());
    ASSERT_GT(need, 0u);
    EXPECT_LE(need, tsmux_max_output(data.size()));

    // A second context set up the same way, so its refused write can be compared with the first
    // context's output.
    tsmux_ctx *m = tsmux_create();
    m->video.pid = ctx->video.pid;
    m->video.stream_type = ctx->video.stream_type;
    m->audio.pid = ctx->audio.pid;
    m->audio.stream_type = ctx->audio.stream_type;
    m->pcr_time = 900;
    // The buffer is 188 bytes longer than the room offered and filled with 0xEE, so any write
    // beyond need - 1 bytes would show.
    Bytes out(need + 188, 0xEE);
    EXPECT_EQ(tsmux_write(m, m->video.pid, out.data(), need - 1, data.data(), data.size()), 0u);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE) << "nothing written past a refusal";
    // The refusal is counted, and neither the video nor the PAT continuity counter moved.
    EXPECT_EQ(m->dropped_frames, 1u);
    EXPECT_EQ(m->video.cc, 0) << "no counter moved";
    EXPECT_EQ(m->pat_cc, 0);
    // The next frame that fits carries on as though the dropped one never was.
    EXPECT_EQ(tsmux_write(m, m->video.pid, out.data(), need, data.data(), data.size()), need);
    out.resize(need);
    // With need bytes offered, the output equals the first context's bytes exactly, so the refused
    // frame left no trace.
    EXPECT_EQ(out, Bytes(probe.begin(), probe.begin() + long(need)));
    tsmux_delete(m);

    // A DTS that wraps to 0 turns the DTS field on (its 33rd bit is set):
    // five more header bytes, which take 170 payload bytes into a second
    // packet.  The room is checked with them.
    quiet();
    // A first unit just below the wrap, so that DTS 0 in the next unit counts as past it.
    ctx->audio.pts = 0xFFFFF000u;
    ctx->audio.dts = 0xFFFFF000u;
    ASSERT_GT(write(ctx->audio.pid, frame(100)).size(), 0u);
    ctx->audio.pts = 3000;
    ctx->audio.dts = 0;
    Bytes unit = frame(170), room(2 * 188, 0xEE);
    // 170 bytes plus a 19-byte header (14 + 5 DTS bytes) make 189, more than the 184 one packet
    // carries, so 188 bytes of room is refused.
    EXPECT_EQ(tsmux_write(ctx, ctx->audio.pid, room.data(), 188, unit.data(), unit.size()), 0u);
    for (uint8_t b : room)
        ASSERT_EQ(b, 0xEE) << "nothing written past the room given";
    EXPECT_EQ(ctx->audio.dts_bit32, 0) << "the bit moves with a unit that goes out";
    // Given two packets of room, the unit goes out and fills exactly 376 bytes.
    ASSERT_EQ(tsmux_write(ctx, ctx->audio.pid, room.data(), room.size(), unit.data(), unit.size()), room.size());
    Bytes pes = contents(room);
    EXPECT_EQ(pes[7], 0xC0) << "PTS and DTS";
    EXPECT_EQ(pes[14], 0x19) << "DTS prefix 0001, its 33rd bit, a marker";

    // Bad arguments write nothing.
    EXPECT_EQ(tsmux_write(ctx, ctx->video.pid, nullptr, 100, data.data(), data.size()), 0u);
    // A null frame, a PID that is neither the video nor the audio PID, or a null context each
    // return 0.
    EXPECT_EQ(tsmux_write(ctx, ctx->video.pid, out.data(), out.size(), nullptr, 10), 0u);
    EXPECT_EQ(tsmux_write(ctx, 0x1234, out.data(), out.size(), data.data(), data.size()), 0u);
    EXPECT_EQ(tsmux_write(nullptr, 0x1011, out.data(), out.size(), data.data(), data.size()), 0u);
}

} // namespace
