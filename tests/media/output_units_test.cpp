// The file playback's handling of file bytes: access units cut from
// elementary streams, MP4 length prefixes turned into start codes, TS audio
// PES split into records of whole ADTS frames, the JPEG completeness check,
// the keyframe index search and the sound frame-drop rule.
#include <gtest/gtest.h>

#include <vector>

#include "media/output.h"
#include "platform/audio_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A NAL unit with a 4-byte start code: header byte, then filler.
Bytes nal(uint8_t header, size_t payload, uint8_t first = 0x88)
{
    Bytes b = {0, 0, 0, 1, header, first};
    b.resize(6 + payload, 0x55);
    return b;
}

TEST(OutputUnits, H264AccessUnitsEndAtTheNextPicture)
{
    Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 300), p1 = nal(0x41, 200);
    Bytes idr_slice2 = nal(0x65, 100, 0x08); // first_mb_in_slice != 0: same picture
    Bytes stream = cat({aud, sps, pps, idr, idr_slice2, aud, p1, p1});
    size_t first = aud.size() + sps.size() + pps.size() + idr.size() + idr_slice2.size();
    struct Case {
        size_t length;
        bool eos;
        size_t want;
    } cases[] = {
        {stream.size(), false, first},                    // up to the next delimiter
        {first + 5, false, first},                        // the next code just visible
        {first + 3, false, 0},                            // not yet
        {first, false, 0},                                // its end not seen yet
        {first, true, first},                             // the end of the stream ends it
        {4, false, 0},
        {0, true, 0},
    };
    for (const Case &c : cases) {
        std::span<const uint8_t> d(stream.data(), c.length);
        EXPECT_EQ(output_access_unit(d, 2, c.eos), c.want) << c.length;
    }
    // Without delimiters a new picture starts at a slice with first_mb 0.
    Bytes bare = cat({idr, p1, p1});
    EXPECT_EQ(output_access_unit(bare, 2, false), idr.size());
    EXPECT_EQ(output_access_unit(std::span<const uint8_t>(bare).subspan(idr.size()), 2, false), p1.size());
    // Bytes before the first start code are a unit of their own.
    Bytes junk = cat({{0x12, 0x34, 0x56}, idr, p1});
    EXPECT_EQ(output_access_unit(junk, 2, false), 3u);
    Bytes zeros = cat({{0, 0}, idr, p1});
    EXPECT_EQ(output_access_unit(zeros, 2, false), 2 + idr.size()) << "leading zeros belong to the unit";
}

TEST(OutputUnits, Mpeg4AccessUnitsEndAfterTheirPicture)
{
    Bytes vos = {0, 0, 1, 0xB0, 0xF5}, vo = {0, 0, 1, 0xB5, 0x09}, vol = {0, 0, 1, 0x20, 0x08, 0x10};
    Bytes vop_i = {0, 0, 1, 0xB6, 0x10, 1, 2, 3}, vop_p = {0, 0, 1, 0xB6, 0x50, 4, 5};
    Bytes stream = cat({vos, vo, vol, vop_i, vop_p, vop_p});
    size_t first = vos.size() + vo.size() + vol.size() + vop_i.size();
    EXPECT_EQ(output_access_unit(stream, 10, false), first);
    EXPECT_EQ(output_access_unit(std::span<const uint8_t>(stream).subspan(first), 10, false), vop_p.size());
    EXPECT_EQ(output_access_unit(std::span<const uint8_t>(stream).subspan(first + vop_p.size()), 10, false), 0u);
    EXPECT_EQ(output_access_unit(std::span<const uint8_t>(stream).subspan(first + vop_p.size()), 10, true),
              vop_p.size());
}

TEST(OutputUnits, LengthPrefixesBecomeStartCodesOnlyWhenTheyAddUp)
{
    struct Case {
        Bytes in;
        bool rewritten;
        Bytes out;
    } cases[] = {
        {{0, 0, 0, 2, 0x65, 0xAA}, true, {0, 0, 0, 1, 0x65, 0xAA}},
        {{0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x65, 0xAA}, true, {0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65, 0xAA}},
        {{0, 0, 0, 3, 0x65, 0xAA}, false, {0, 0, 0, 3, 0x65, 0xAA}},           // runs past the end
        {{0, 0, 0, 1, 0x65, 0xAA}, false, {0, 0, 0, 1, 0x65, 0xAA}},           // bytes left over
        {{0, 0, 0, 0, 0x65}, false, {0, 0, 0, 0, 0x65}},                       // empty unit
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}}, // huge length
        {{0, 0, 0}, false, {0, 0, 0}},
        {{}, false, {}},
    };
    for (Case &c : cases) {
        Bytes b = c.in;
        EXPECT_EQ(output_lengths_to_start_codes(b), c.rewritten);
        EXPECT_EQ(b, c.out);
    }
}

Bytes adts_frame(int payload, int sf_index = 3)
{
    Bytes f(ADTS_HEADER_SIZE + payload, 0x21);
    adts_write_header(f.data(), sf_index, 2, payload);
    return f;
}

TEST(OutputUnits, AdtsPayloadsSplitIntoRecordsOfWholeFrames)
{
    Bytes a = adts_frame(1500), b = adts_frame(1500), c = adts_frame(1500), big = adts_frame(5000);
    struct Case {
        const char *name;
        Bytes payload;
        std::vector<std::pair<size_t, unsigned>> pieces; // length, frames before
        unsigned dropped;
    } cases[] = {
        {"three frames, two records", cat({a, b, c}), {{a.size() * 2, 0}, {c.size(), 2}}, 0},
        {"a frame larger than a record", cat({a, big, b}), {{a.size(), 0}, {b.size(), 2}}, 1},
        {"junk before and between", cat({{1, 2, 3}, a, {9, 9}, b}), {{a.size(), 0}, {b.size(), 1}}, 2},
        {"the last frame cut short", cat({a, Bytes(b.begin(), b.begin() + 100)}), {{a.size(), 0}}, 1},
        {"nothing", {}, {}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        unsigned dropped = 99;
        std::vector<AacPiece> p = output_split_adts(k.payload, 4096, &dropped);
        ASSERT_EQ(p.size(), k.pieces.size());
        for (size_t i = 0; i < p.size(); i++) {
            EXPECT_EQ(p[i].length, k.pieces[i].first);
            EXPECT_EQ(p[i].frames_before, k.pieces[i].second);
            EXPECT_LE(p[i].offset + p[i].length, k.payload.size());
            EXPECT_EQ(p[i].sample_rate, 48000);
        }
        EXPECT_EQ(dropped, k.dropped);
    }
    // A change of rate starts a new record (the decoder follows the header).
    std::vector<AacPiece> p = output_split_adts(cat({a, adts_frame(100, 4)}), 4096, nullptr);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].sample_rate, 44100);
}

TEST(OutputUnits, WholeJpegAndKeyframeIndex)
{
    EXPECT_TRUE(output_is_whole_jpeg(Bytes{0xFF, 0xD8, 1, 2, 0xFF, 0xD9}));
    EXPECT_FALSE(output_is_whole_jpeg(Bytes{0xFF, 0xD8, 1, 2, 0xFF}));
    EXPECT_FALSE(output_is_whole_jpeg(Bytes{0xFF, 0xD8, 0xD9}));
    EXPECT_FALSE(output_is_whole_jpeg(Bytes{}));

    std::vector<TsKeyframe> index = {{188, 1000, 0}, {5000, 4000, 0}, {9000, 7000, 0}};
    struct Case {
        uint32_t time;
        long want;
    } cases[] = {{999, -1}, {1000, 0}, {3999, 0}, {4000, 1}, {6999, 1}, {7000, 2}, {4000000, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(output_ts_find_keyframe(index, c.time), c.want) << c.time;
    EXPECT_EQ(output_ts_find_keyframe({}, 5), -1);
    // Times across the wrap of the 32-bit clock still order.
    std::vector<TsKeyframe> wrap = {{0, 0xFFFFF000u, 0}, {100, 0x00000800u, 0}};
    EXPECT_EQ(output_ts_find_keyframe(wrap, 0x00000900u), 1);
    EXPECT_EQ(output_ts_find_keyframe(wrap, 0xFFFFF100u), 0);
}

TEST(OutputUnits, FramesFarAheadOfTheSoundAreDropped)
{
    // Frames 1920 ticks apart, heard at once (on time): none is dropped.
    AudioSyncAverages avg{1920, 0, 0};
    uint32_t offset = 0, prev = 0;
    int dropped = 0;
    for (uint32_t i = 1; i < 200; i++) {
        uint32_t t = i * 1920, now = t;
        dropped += audio_sync_drop(t, prev, now, offset, &avg);
        prev = t;
    }
    EXPECT_EQ(dropped, 0);
    // Frames a steady second ahead of what is heard: some go, and the lead
    // the averages keep shrinks by a period each time.
    for (uint32_t i = 200; i < 400; i++) {
        uint32_t t = i * 1920, now = t - 90000;
        dropped += audio_sync_drop(t, prev, now, offset, &avg);
        prev = t;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 200);
}

} // namespace
