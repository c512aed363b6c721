// The demultiplexer against damaged and hostile transport streams: every
// length it reads is wrong somewhere in these cases, and it must keep the
// good PES packets, drop the bad ones and never read or write out of bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "core/crc.h"
#include "container/tsmux.h"
#include "tests/support/ts_fixture.h"

namespace {

// Four video frames of 400 bytes muxed without audio.  Packet layout:
// 0 PAT, 1 PMT, then per frame k a PCR packet at 2 + 4k and the three
// packets of its PES at 3 + 4k .. 5 + 4k.
constexpr size_t kFrames = 4;

// Builds kFrames frames, each opening with a start code and NAL header 0x65. Each is filled to 400
// bytes with values from its index and position, so no two frames are equal. Frame big_frame gets
// big_size bytes instead; the default index kFrames matches no frame. Only frame 0 is marked a
// keyframe.
TsTestMedia four_frames(size_t big_frame = kFrames, size_t big_size = 0)
{
    TsTestMedia m;
    for (size_t k = 0; k < kFrames; k++) {
        ByteVec f = {0, 0, 0, 1, 0x65};
        size_t n = k == big_frame ? big_size : 400;
        // A size under 5 leaves the frame at its 5-byte head, because the loop never shrinks it.
        while (f.size() < n)
            f.push_back(uint8_t(k * 31 + f.size()));
        m.video.push_back(f);
        m.keyframe.push_back(k == 0);
    }
    return m;
}

// Address of packet index in a stream of whole 188-byte packets; the index is not checked against
// the size.
uint8_t *packet(ByteVec &ts, size_t index) { return &ts[index * 188]; }

// Rewrites the CRC of the section in a table packet after an edit, so that
// the damage reaches the length checks behind the CRC.
void reseal(ByteVec &ts, size_t index)
{
    // The section starts at byte 5: a 4-byte header, then a pointer field taken to be 0 and no
    // adaptation field.
    uint8_t *s = packet(ts, index) + 5;
    // Bytes the CRC covers: 3 header bytes plus section_length, less the 4 CRC bytes. A PAT with
    // section_length 17 gives 3 + 17 - 4 = 16.
    size_t length = 3 + (((s[1] & 0x0F) << 8) | s[2]) - 4;
    ASSERT_LE(length + 4, 183u);
    // The new CRC is stored big-endian right behind the covered bytes, where the old one was.
    uint32_t crc = crc32_mpeg2(s, length);
    s[length] = uint8_t(crc >> 24);
    s[length + 1] = uint8_t(crc >> 16);
    s[length + 2] = uint8_t(crc >> 8);
    s[length + 3] = uint8_t(crc);
}

TEST(TsDemux, DamagedPacketsLoseOnlyTheirOwnPes)
{
    // Frame k's PES opens at packet 3 + 4k: packet 3 for frame 0, 7 to 9 for frame 1, 11 to 13 for
    // frame 2. The damage below targets these. short_size 20 - 8 is a PES length of 20 less the 8
    // header bytes behind the length field. capacity 1000 cannot hold the 5000-byte frame 2. Some
    // damage loses its frame without counting it in dropped.
    struct Case {
        const char *name;
        void (*damage)(ByteVec &);
        std::vector<size_t> frames;   // frames expected back, in order
        uint32_t dropped;
        size_t capacity = 1 << 16;
        size_t big_frame = kFrames, big_size = 0;
        size_t short_frame = kFrames, short_size = 0;   // a frame that comes back cut
    } cases[] = {
        {"intact", [](ByteVec &) {}, {0, 1, 2, 3}, 0},
        {"adaptation field longer than a packet",
         [](ByteVec &ts) { packet(ts, 7)[3] |= 0x30; packet(ts, 7)[4] = 200; }, {0, 2, 3}, 0},
        {"PES header length past the packet", [](ByteVec &ts) { packet(ts, 7)[4 + 8] = 250; },
         {0, 2, 3}, 1},
        {"no PES start code", [](ByteVec &ts) { packet(ts, 11)[4 + 2] = 7; }, {0, 1, 3}, 1},
        {"lost continuation packet",
         [](ByteVec &ts) { ts.erase(ts.begin() + 8 * 188, ts.begin() + 9 * 188); }, {0, 2, 3}, 1},
        {"reserved adaptation control", [](ByteVec &ts) { packet(ts, 12)[3] &= 0x0F; }, {0, 1, 3}, 1},
        {"PES length shorter than the payload",
         [](ByteVec &ts) { packet(ts, 3)[4 + 4] = 0; packet(ts, 3)[4 + 5] = 20; }, {0, 1, 2, 3}, 0,
         1 << 16, kFrames, 0, 0, 20 - 8},             // the PES ends where its length says
        {"PES larger than the output", [](ByteVec &) {}, {0, 1, 3}, 1, 1000, 2, 5000},
        {"cut in the last packet", [](ByteVec &ts) { ts.resize(ts.size() - 100); }, {0, 1, 2, 3}, 0,
         1 << 16, kFrames, 0, 3, 400 - 46},           // the partial packet of 46 bytes is lost
        {"garbage with stray sync bytes in front",
         [](ByteVec &ts) {
             ByteVec junk(1000, 0x11);
             // The stray sync bytes sit 97 apart, so no two of them are a packet length (188)
             // apart, and 1000 bytes shift every real packet off a 188 boundary.
             for (size_t i = 0; i < junk.size(); i += 97)
                 junk[i] = 0x47;
             ts.insert(ts.begin(), junk.begin(), junk.end());
         },
         {0, 1, 2, 3}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TsTestMedia m = four_frames(c.big_frame, c.big_size);
        ByteVec ts = ts_mux_media(m, false);
        c.damage(ts);
        // A chunk of 200 splits packets across calls; 1 MiB takes the whole stream at once. Both
        // must give the same result.
        for (size_t chunk : {size_t(200), size_t(1 << 20)}) {
            TsDemuxed d = ts_demux_pid(ts, TSMUX_DEFAULT_VIDEO_PID, chunk, c.capacity);
            ASSERT_EQ(d.units.size(), c.frames.size()) << "chunk " << chunk;
            for (size_t i = 0; i < c.frames.size(); i++) {
                ByteVec want = m.video[c.frames[i]];
                // The expected bytes of a frame that comes back cut are its first short_size
                // bytes.
                if (c.frames[i] == c.short_frame)
                    want.resize(c.short_size);
                EXPECT_EQ(d.units[i], want) << "unit " << i;
                // The PTS is checked against the original frame index, so a lost frame leaves a
                // gap in the timestamps.
                EXPECT_EQ(d.pts[i], c.frames[i] * 3000u + TSMUX_START_TIME + TSMUX_PTS_DELAY);
            }
            EXPECT_EQ(d.dropped, c.dropped);
        }
    }
}

TEST(TsDemux, DamagedTablesAreIgnored)
{
    // video_pid 0 means the PMT was refused and the stream never set. Profile 100 is what a fresh
    // context holds, so it shows that the AVC descriptor was not taken.
    struct Case {
        const char *name;
        void (*damage)(ByteVec &);
        uint32_t pmt_pid, video_pid;
        uint8_t profile;
    } cases[] = {
        {"intact", [](ByteVec &) {}, 0x100, 0x1011, 77},
        {"PAT CRC", [](ByteVec &ts) { packet(ts, 0)[20] ^= 1; }, 0x100, 0x1011, 77},
        {"PAT section longer than the packet", [](ByteVec &ts) { packet(ts, 0)[6] = 0xB3; }, 0x100,
         0x1011, 77},
        {"PAT pointer field past the packet", [](ByteVec &ts) { packet(ts, 0)[4] = 190; }, 0x100,
         0x1011, 77},
        {"PAT names another PMT",
         [](ByteVec &ts) { packet(ts, 0)[15] = 0xE0; packet(ts, 0)[16] = 0x77; reseal(ts, 0); }, 0x77,
         0, 100},
        {"PMT CRC", [](ByteVec &ts) { packet(ts, 1)[20] ^= 0x40; }, 0x100, 0, 100},
        {"PMT program info past the section",
         [](ByteVec &ts) { packet(ts, 1)[15] = 0xF0; packet(ts, 1)[16] = 0xFF; reseal(ts, 1); }, 0x100, 0,
         100},
        {"PMT ES info past the section",
         [](ByteVec &ts) { packet(ts, 1)[26] = 0xF0; packet(ts, 1)[27] = 0xC8; reseal(ts, 1); }, 0x100, 0,
         100},
        {"AVC descriptor past its ES info",
         [](ByteVec &ts) { packet(ts, 1)[39] = 0x30; reseal(ts, 1); }, 0x100, 0x1011, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A single keyframe written at pcr_time 900 puts the PAT in packet 0 and the PMT in packet
        // 1, which the byte offsets in the cases rely on.
        tsmux_ctx *mux = tsmux_create();
        mux->video.pid = TSMUX_DEFAULT_VIDEO_PID;
        mux->video.stream_type = TS_STREAM_TYPE_H264;
        mux->video.avc_profile = 77;
        mux->pcr_time = 900;
        ByteVec frame = four_frames().video[0], ts(4096);
        ts.resize(tsmux_write(mux, mux->video.pid, ts.data(), ts.size(), frame.data(), frame.size()));
        tsmux_delete(mux);
        // 0x28 is the AVC descriptor tag in the PMT. The last case changes the length byte right
        // behind it.
        ASSERT_EQ(packet(ts, 1)[38], 0x28) << "layout the damage assumes";
        c.damage(ts);

        tsmux_ctx *ctx = tsmux_create();
        // Probe returns 0x1011 in every case, even where the damaged PMT leaves the context's
        // video PID at 0.
        EXPECT_EQ(tsdemux_probe(ctx, ts.data(), ts.size()), 0x1011u);
        EXPECT_EQ(ctx->pmt_pid, c.pmt_pid);
        EXPECT_EQ(ctx->video.pid, c.video_pid);
        EXPECT_EQ(ctx->video.avc_profile, c.profile);
        tsmux_delete(ctx);
    }
}

// A seek: the playback thread jumps to an indexed keyframe, resets the
// demultiplexer and reads on from there.
TEST(TsDemux, ResetAfterASeekResumesAtTheKeyframe)
{
    TsTestMedia m = four_frames();
    m.keyframe = {true, false, true, false};
    ByteVec ts = ts_mux_media(m, false);
    TsDemuxed whole = ts_demux_pid(ts, TSMUX_DEFAULT_VIDEO_PID, ts.size());
    ASSERT_EQ(whole.units.size(), kFrames);
    EXPECT_EQ(whole.random_access, (std::vector<bool>{true, false, true, false}));

    tsmux_ctx *ctx = tsmux_create();
    // The first 9 packets run up to frame 1's second packet, so frame 0 completes when frame 1
    // starts and frame 1 stays incomplete.
    ByteVec out(1 << 16);
    // Read the first frame, leaving the second pending.
    ASSERT_GT(tsdemux_parse(ctx, TSMUX_DEFAULT_VIDEO_PID, out.data(), out.size(), ts.data(), 9 * 188), 0);
    // The rest of those 9 packets gives nothing: frame 1 is still waiting for its third packet.
    ASSERT_EQ(tsdemux_parse(ctx, TSMUX_DEFAULT_VIDEO_PID, out.data(), out.size(), ts.data() + ctx->demux.consumed,
                            9 * 188 - ctx->demux.consumed), 0);
    // Offset of the packet that opens frame 2, the keyframe at which playback resumes.
    uint64_t seek = whole.offsets[2];
    // Reset discards the pending half of frame 1. demux.bytes is then set to the seek offset so
    // that done_offset comes out as a file position.
    tsdemux_reset(ctx);
    ctx->demux.bytes = seek;
    // With this flag set, frame 3 is expected back too, although no later unit start ever follows
    // it.
    ctx->dump_on_end = 1;
    std::vector<ByteVec> got;
    std::vector<uint64_t> offsets;
    size_t at = seek;
    long n;
    // Each call returns the length of one unit, and demux.consumed says how far to move on in the
    // input.
    while ((n = tsdemux_parse(ctx, TSMUX_DEFAULT_VIDEO_PID, out.data(), out.size(), ts.data() + at, ts.size() - at)) > 0) {
        got.emplace_back(out.begin(), out.begin() + n);
        offsets.push_back(ctx->demux.done_offset);
        at += ctx->demux.consumed;
    }
    EXPECT_EQ(got, (std::vector<ByteVec>{m.video[2], m.video[3]})) << "nothing of frame 1 leaks in";
    EXPECT_EQ(offsets, (std::vector<uint64_t>{whole.offsets[2], whole.offsets[3]}));
    tsmux_delete(ctx);
}

TEST(TsDemux, BadArgumentsAndEmptyInput)
{
    tsmux_ctx *ctx = tsmux_create();
    uint8_t out[16];
    const uint8_t junk[100] = {0x47};
    // A null output buffer, a null input or a null context each return -1.
    EXPECT_EQ(tsdemux_parse(ctx, 0x100, nullptr, 16, junk, sizeof junk), -1);
    EXPECT_EQ(tsdemux_parse(ctx, 0x100, out, sizeof out, nullptr, 10), -1);
    EXPECT_EQ(tsdemux_parse(nullptr, 0x100, out, sizeof out, junk, sizeof junk), -1);
    // 100 bytes are less than one packet, so the call yields no unit and consumes nothing.
    EXPECT_EQ(tsdemux_parse(ctx, 0x100, out, sizeof out, junk, sizeof junk), 0);
    EXPECT_EQ(ctx->demux.consumed, 0u) << "a part packet waits for more data";
    // Probe finds no tables in junk or in empty input and returns 0.
    EXPECT_EQ(tsdemux_probe(ctx, junk, sizeof junk), 0u);
    EXPECT_EQ(tsdemux_probe(ctx, nullptr, 0), 0u);
    tsmux_delete(ctx);
}

} // namespace
