// MP4 box serialiser: every tree the library writes reads back and writes
// again to the same bytes; headers, nesting limits, descriptors and the dump
// labels.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

// Writes a tree into memory and returns the bytes.
std::vector<uint8_t> serialise(Mp4Box *tree, uint8_t flags = 0)
{
    // The tree is measured first so the buffer has exactly that size. mp4_buf_take must then
    // report the same number of bytes, which proves that measuring and writing agree.
    mp4_muxer *m = mp4_create();
    m->flags |= flags;
    uint64_t size = mp4_box_measure(m, tree);
    std::vector<uint8_t> out(size);
    mp4_buf_put(m, out.data(), out.size());
    mp4_rw_box(m, tree);
    EXPECT_EQ(mp4_buf_take(m), size);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    return out;
}

// Reads one box from bytes with a reader over a memory buffer.
Mp4Box *parse(const std::vector<uint8_t> &bytes, int *error = nullptr)
{
    // A reader over a memory buffer. Passing nullptr to mp4_rw_box asks it to build a new box,
    // which the caller frees. The error is read before the reader is deleted, and a box may come
    // back even when an error is set.
    mp4_muxer *r = mp4_create_reader();
    mp4_buf_put(r, const_cast<uint8_t *>(bytes.data()), bytes.size());
    Mp4Box *b = mp4_rw_box(r, nullptr);
    if (error)
        *error = mp4_get_error(r);
    mp4_buf_take(r);
    mp4_delete(r);
    return b;
}

// A writer's moov after some samples, as finalize would write it.
Mp4Box *built_moov(uint8_t flags, bool subpicture = false, uint32_t video_fourcc = MP4_FOURCC('a', 'v', 'c', '1'))
{
    mp4_muxer *m = mp4_create();
    m->flags |= flags;
    mp4_video_track_create(m, video_fourcc, 90000, 3003, 0, 320, 240, 77, 40);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 44100, 1);
    if (subpicture)
        mp4_subpicture_track_create(m, 90000, 3003, 320, 240, nullptr);
    // The SPS bytes 77 and 40 at positions 1 and 3 are what DecoderConfigurationFields expects as
    // the profile and level.
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 77, 0, 40, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                                      0, 0, 0, 1, 0x65, 1, 2, 3};
    const std::vector<uint8_t> vol = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0xB6, 0x10, 0x20};
    const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 9};
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0xFF, 0xFC, 0x21, 0x10};
    const std::vector<uint8_t> &first = video_fourcc == MP4_FOURCC('m', 'p', '4', 'v') ? vol : key;
    // Track 1 is video (3003 ticks a sample) and track 2 is audio (1920 ticks); two samples of
    // each are interleaved.
    mp4_write_track(m, 1, first.data(), first.size(), 3003);
    mp4_write_track(m, 2, adts.data(), adts.size(), 1920);
    mp4_write_track(m, 1, p.data(), p.size(), 3003);
    mp4_write_track(m, 2, adts.data(), adts.size(), 1920);
    // Held samples are flushed before the moov is rebuilt, so that both samples of each track are
    // counted.
    mp4_flush_all_held(m);
    EXPECT_EQ(mp4_update_moov(m, true), 0);
    // The moov is detached so mp4_delete leaves it alone; the caller owns it and frees it with
    // mp4_box_free.
    Mp4Box *moov = m->moov;
    m->moov = nullptr;
    mp4_delete(m);
    return moov;
}

} // namespace

TEST(Mp4Box, EveryWrittenTreeReadsBackToTheSameBytes)
{
    struct Row {
        const char *what;
        Mp4Box *tree;
        uint8_t flags;
    } rows[] = {
        {"H.264 and AAC", built_moov(0), 0},
        {"QuickTime flavour", built_moov(MP4_FLAG_QT, false), MP4_FLAG_QT},
        {"with a subpicture track", built_moov(0, true), 0},
        {"MPEG-4 Visual", built_moov(0, false, MP4_FOURCC('m', 'p', '4', 'v')), 0},
    };
    for (Row &row : rows) {
        ASSERT_NE(row.tree, nullptr) << row.what;
        // Writing, reading and writing again must give identical bytes, for each flavour under the
        // same flags.
        std::vector<uint8_t> once = serialise(row.tree, row.flags);
        int error = -1;
        Mp4Box *back = parse(once, &error);
        ASSERT_NE(back, nullptr) << row.what;
        EXPECT_EQ(error, 0) << row.what;
        EXPECT_EQ(serialise(back, row.flags), once) << row.what;
        mp4_box_free(back);
        mp4_box_free(row.tree);
    }
}

TEST(Mp4Box, DecoderConfigurationFields)
{
    Mp4Box *moov = built_moov(0);
    std::vector<uint8_t> bytes = serialise(moov);
    Mp4Box *back = parse(bytes);
    ASSERT_NE(back, nullptr);
    Mp4Box *avcc = mp4_box_find_path(mp4_trak_find(back, 1), "mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_NE(avcc, nullptr);
    EXPECT_EQ(avcc->avc_profile, 77); // from SPS byte 1
    EXPECT_EQ(avcc->avc_level, 40);   // from SPS byte 3
    EXPECT_EQ(avcc->length_size, 3);
    Mp4Box *mp4a = mp4_box_find_path(mp4_trak_find(back, 2), "mdia/minf/stbl/stsd/mp4a");
    ASSERT_NE(mp4a, nullptr);
    // The sample rate is held as 16.16 fixed point, so 44100 becomes 44100<<16.
    EXPECT_EQ(mp4a->samplerate, 44100u << 16);
    Mp4Box *esds = mp4_box_find(mp4a, MP4_FOURCC('e', 's', 'd', 's'));
    ASSERT_NE(esds, nullptr);
    EXPECT_EQ(esds->size, 8u + 4 + 39 - 12); // 39-byte box as laid out
    EXPECT_EQ(esds->desc.es_id, 1);
    EXPECT_EQ(esds->desc.object_type, 0x40);
    EXPECT_EQ(esds->desc.stream_type, 5);
    EXPECT_EQ(esds->desc.buffer_size_db, 15000u);
    // AAC LC, 44100 Hz (index 4), one channel.
    EXPECT_EQ(esds->desc.dsi, (std::vector<uint8_t>{0x12, 0x08}));
    EXPECT_EQ(esds->desc.sl_predefined, 2);
    // The bitrate comes from the sample bytes over the duration.
    EXPECT_EQ(esds->desc.avg_bitrate, 2u * 2 * 8 * 90000 / (2 * 1920));
    Mp4Box *elst = mp4_box_find_path(mp4_trak_find(back, 1), "edts/elst");
    ASSERT_NE(elst, nullptr);
    // 6006 is the two 3003-tick video samples.
    EXPECT_EQ(elst->table, (std::vector<uint64_t>{6006, 0, 1, 0}));
    Mp4Box *sbgp = mp4_box_find_path(mp4_trak_find(back, 2), "mdia/minf/stbl/sbgp");
    ASSERT_NE(sbgp, nullptr);
    // A single row whose first cell, 2, matches the two audio samples written.
    EXPECT_EQ(sbgp->table, (std::vector<uint64_t>{2, 1}));
    mp4_box_free(back);
    mp4_box_free(moov);
}

TEST(Mp4Box, MpegFourVisualDescriptorLengths)
{
    // Configuration headers of 10 and 128 bytes: the lengths follow the
    // header and take a second byte at 128 and above.
    for (size_t n : {10u, 128u}) {
        Mp4Box esds;
        esds.type = MP4_FOURCC('e', 's', 'd', 's');
        esds.desc.tag = 3;
        esds.desc.es_flags = 0x1F;
        esds.desc.object_type = 0x20;
        esds.desc.stream_type = 4;
        esds.desc.has_decoder_config = esds.desc.has_dsi = esds.desc.has_sl = true;
        esds.desc.sl_predefined = 2;
        esds.desc.dsi.assign(n, 0x5A);
        std::vector<uint8_t> b = serialise(&esds);
        SCOPED_TRACE(n);
        if (n < 128) {
            // Below 128, each descriptor length is one byte, so the box is 37+n bytes and the
            // ES_Descriptor length is 23+n.
            EXPECT_EQ(b.size(), 37 + n);
            EXPECT_EQ(b[13], 23 + n); // ES_Descriptor length
        } else {
            // The DSI and DecoderConfig lengths take two bytes as well:
            // 3 + (1 + 2 + 13 + 1 + 2 + 128) + 3 = 153.
            EXPECT_EQ(b[13], 0x81);
            // 0x81 has the continuation bit set and carries 1, and the next byte carries 25: 1×128
            // + 25 = 153.
            EXPECT_EQ(b[14], 153 - 128);
        }
        Mp4Box *back = parse(b);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->desc.dsi, esds.desc.dsi);
        EXPECT_EQ(back->desc.object_type, 0x20);
        mp4_box_free(back);
    }
}

TEST(Mp4Box, HeadersNestingAndShortChildren)
{
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    };
    auto boxed = [&](const char *type, std::vector<uint8_t> payload) {
        std::vector<uint8_t> b = be32((uint32_t)payload.size() + 8);
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    // size 1 and a 64-bit largesize.
    std::vector<uint8_t> large = be32(1);
    large.insert(large.end(), {'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 20, 9, 9, 9, 9});
    Mp4Box *b = parse(large);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 20u);
    EXPECT_EQ(b->header_size, 16);
    mp4_box_free(b);

    // A child declaring less than a header ends its parent's list; the
    // children before it stay.
    std::vector<uint8_t> udta = boxed("free", {});
    // A declared size of 4 is below the 8-byte header. Reading stops there without an error, and
    // only the free box before it stays as a child.
    std::vector<uint8_t> tail = be32(4);
    tail.insert(tail.end(), {'x', 'x', 'x', 'x'});
    udta.insert(udta.end(), tail.begin(), tail.end());
    int error = -1;
    b = parse(boxed("udta", udta), &error);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(error, 0);
    ASSERT_NE(b->first_child, nullptr);
    EXPECT_EQ(b->first_child->next_sibling, nullptr);
    mp4_box_free(b);

    // 20 levels are read; 21 fail with error 5.
    for (int levels : {20, 21}) {
        // A free box wrapped levels-1 times in moov makes a tree that many boxes deep; 20 deep
        // reads, and 21 deep fails with MP4_ERR_RECURSION.
        std::vector<uint8_t> nest = boxed("free", {});
        for (int i = 1; i < levels; i++)
            nest = boxed("moov", nest);
        b = parse(nest, &error);
        EXPECT_EQ(error, levels > 20 ? MP4_ERR_RECURSION : 0) << levels;
        mp4_box_free(b);
    }

    // Writing no box is error 4.
    mp4_muxer *m = mp4_create();
    EXPECT_EQ(mp4_rw_box(m, nullptr), nullptr);
    EXPECT_EQ(mp4_get_error(m), MP4_ERR_NULL_BOX);
    EXPECT_STREQ(mp4_strerror(m), "cannot write null box");
    mp4_delete(m);
}

namespace {
// Keeps only the first 32 bytes but counts every byte, so a 4 GiB write needs no memory.
struct HeadSink {
    std::vector<uint8_t> head;
    uint64_t total = 0;
};
// A write callback for fopencookie; it reports every byte as written.
ssize_t head_write(void *c, const char *buf, size_t n)
{
    auto *s = (HeadSink *)c;
    for (size_t i = 0; i < n && s->head.size() < 32; i++)
        s->head.push_back((uint8_t)buf[i]);
    s->total += n;
    return (ssize_t)n;
}
} // namespace

TEST(Mp4Box, SizesOf4GiBAndMoreAreWrittenAsLargesize)
{
    HeadSink sink;
    cookie_io_functions_t io = {nullptr, head_write, nullptr, nullptr};
    FILE *f = fopencookie(&sink, "w", io);
    // A 1 MiB full buffer cuts the number of callbacks over the 4 GiB written.
    setvbuf(f, nullptr, _IOFBF, 1 << 20);
    mp4_muxer *m = mp4_create();
    mp4_set_file(m, f);
    Mp4Box skip;
    skip.type = MP4_FOURCC('s', 'k', 'i', 'p');
    // 2^32+16 does not fit 32 bits, so the header must be size 1, the type, and the 8-byte
    // largesize 0x0000000100000010. The sink's total shows the whole body is written too.
    skip.size = (1ull << 32) + 16;
    skip.node_flags = 0;
    mp4_write_box(m, &skip);
    // fclose flushes the stdio buffer, so the sink has every byte before it is checked.
    fclose(f);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    EXPECT_EQ(sink.total, (1ull << 32) + 16);
    const std::vector<uint8_t> expect = {0, 0, 0, 1, 's', 'k', 'i', 'p', 0, 0, 0, 1, 0, 0, 0, 16};
    EXPECT_EQ(std::vector<uint8_t>(sink.head.begin(), sink.head.begin() + 16), expect);
}

TEST(Mp4Box, DumpModePrintsBoxesAndFields)
{
    Mp4Box *moov = built_moov(0);
    std::vector<uint8_t> bytes = serialise(moov);
    mp4_box_free(moov);
    // The log ring is emptied so only this parse's dump lines are searched.
    log_ring_reset();
    mp4_muxer *r = mp4_create_reader();
    mp4_set_verbose(r, 1);
    mp4_buf_put(r, bytes.data(), bytes.size());
    Mp4Box *back = mp4_rw_box(r, nullptr);
    mp4_buf_take(r);
    mp4_delete(r);
    mp4_box_free(back);
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_consume(text.data(), text.size()));
    // The movie duration of 6006 ticks at 90000 is 0.0667 s, shown as 0:00:00.066.
    for (const char *label : {"moov  size: ", "    mvhd  size: 108", "timescale: 90000", "duration: 6006 (0:00:00.066)",
                              "sequenceParameterSetNALUnit[0] = 67 4d 00 28 aa", "objectTypeIndication: 0x40",
                              "frequency index: 4 (44100)", "channel config: 1", "handler_type: soun"})
        EXPECT_NE(text.find(label), std::string::npos) << label;
}

TEST(Mp4Box, MoviesOf2To31TicksMoveToTimescale600)
{
    mp4_muxer *m = mp4_create();
    // Four tracks are made: 1 video, 2 audio, 3 and 4 video; one written sample below makes the
    // moov exist.
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    const uint8_t v[] = {0, 0, 0, 1, 0x65, 1};
    mp4_write_track(m, 1, v, sizeof v, 3003);
    ASSERT_NE(m->moov, nullptr);
    // Seven and a half hours at 90 kHz, set straight into the tables: stts
    // as given, stsz as that many samples of one size.  The last row's stts
    // counts run far past the samples, as in a damaged file being repaired:
    // only the samples there are get deltas.
    struct Row {
        uint32_t id;
        std::vector<uint64_t> stts;
        uint32_t samples;
        uint32_t timescale; // expected after the move
        std::vector<uint64_t> expect_stts;
    } rows[] = {
        {1, {900000, 3003}, 900000, 30000, {900000, 1001}},
        {2, {1300000, 1920}, 1300000, 375, {1300000, 8}},
        {3, {450000, 3003, 450000, 3004}, 900000, 600, {}},
        {4, {900000, 3003, 5000000, 3003}, 900100, 600, {}},
    };
    for (const Row &r : rows) {
        Mp4Box *trak = mp4_trak_find(m->moov, r.id);
        Mp4Box *stts = mp4_box_find_path(trak, "mdia/minf/stbl/stts");
        Mp4Box *stsz = mp4_box_find_path(trak, "mdia/minf/stbl/stsz");
        Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
        stts->table = r.stts;
        stsz->table.clear();
        stsz->sample_size = 6;
        stsz->sample_count = r.samples;
        // The duration of the samples there are, as the repair reckons it.
        mdhd->duration = 0;
        uint64_t left = r.samples;
        for (size_t e = 0; e < stts->entries(); e++) {
            uint64_t n = std::min<uint64_t>(stts->cell(e, 0), left);
            mdhd->duration += n * stts->cell(e, 1);
            left -= n;
        }
    }
    ASSERT_EQ(mp4_update_moov(m, true), 0);
    Mp4Box *mvhd = mp4_box_find(m->moov, MP4_FOURCC('m', 'v', 'h', 'd'));
    EXPECT_EQ(mvhd->timescale, 600u);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        Mp4Box *trak = mp4_trak_find(m->moov, r.id);
        Mp4Box *stts = mp4_box_find_path(trak, "mdia/minf/stbl/stts");
        Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
        EXPECT_EQ(mdhd->timescale, r.timescale);
        if (!r.expect_stts.empty()) {
            EXPECT_EQ(stts->table, r.expect_stts);
        }
        // The media duration is the sum of the deltas and keeps the time
        // (in seconds) to within one tick of the new scale.
        uint64_t sum = 0, samples = 0;
        for (size_t e = 0; e < stts->entries(); e++) {
            sum += stts->cell(e, 0) * stts->cell(e, 1);
            samples += stts->cell(e, 0);
        }
        EXPECT_EQ(mdhd->duration, sum);
        uint64_t old_ticks = 0, old_samples = 0;
        // The old length in 90 kHz ticks, capped at the samples present, as reference for the
        // tolerance checks.
        for (size_t e = 0; e + 1 < r.stts.size() && old_samples < r.samples; e += 2) {
            uint64_t n = std::min<uint64_t>(r.stts[e], r.samples - old_samples);
            old_ticks += n * r.stts[e + 1];
            old_samples += n;
        }
        EXPECT_EQ(samples, r.samples);
        // The new media time may differ from the old by at most one tick of the new scale.
        EXPECT_NEAR((double)sum / r.timescale, (double)old_ticks / 90000, 1.0 / r.timescale);
        Mp4Box *tkhd = mp4_box_find(trak, MP4_FOURCC('t', 'k', 'h', 'd'));
        EXPECT_NEAR((double)tkhd->duration / 600, (double)old_ticks / 90000, 1.0 / 600);
        // No track may run longer than the movie.
        EXPECT_LE(tkhd->duration, mvhd->duration);
    }
    // A second pass changes nothing (reserved-moov rewrites call it again).
    std::vector<uint8_t> once = serialise(m->moov);
    ASSERT_EQ(mp4_update_moov(m, true), 0);
    EXPECT_EQ(serialise(m->moov), once);
    mp4_delete(m);
}

// A sample group description read from a file is written back in a form
// that reads again: its roll entry kept, the entries it does not keep not
// counted (a repaired file's moov is read once more at the next start).
TEST(Mp4Box, SampleGroupDescriptionsReadBackAfterTheyAreWritten)
{
    auto u32 = [](uint32_t v) {
        return std::vector<uint8_t>{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    };
    // Builds an sgpd box: version, zero flags, grouping type roll, then the given body.
    auto sgpd = [&](uint8_t version, std::vector<uint8_t> body) {
        std::vector<uint8_t> payload = {version, 0, 0, 0, 'r', 'o', 'l', 'l'};
        payload.insert(payload.end(), body.begin(), body.end());
        std::vector<uint8_t> b = u32((uint32_t)payload.size() + 8);
        b.insert(b.end(), {'s', 'g', 'p', 'd'});
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> roll = {0xFF, 0xFF}; // -1
    struct Case {
        const char *what;
        std::vector<uint8_t> box;
        bool has_roll;
    } cases[] = {
        {"ours: version 1, default length 2", sgpd(1, cat({u32(2), u32(1), roll})), true},
        {"version 0, two entries with their lengths", sgpd(0, cat({u32(2), u32(2), roll, u32(2), roll})), true},
        {"version 1, lengths per entry, a roll and another",
         sgpd(1, cat({u32(0), u32(2), u32(2), roll, u32(3), {1, 2, 3}})), true},
        {"version 1, one entry of another kind", sgpd(1, cat({u32(4), u32(1), {1, 2, 3, 4}})), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int error = -1;
        Mp4Box *b = parse(c.box, &error);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(error, 0);
        std::vector<uint8_t> written = serialise(b);
        mp4_box_free(b);
        b = parse(written, &error);
        ASSERT_NE(b, nullptr) << "the written box reads again";
        EXPECT_EQ(error, 0);
        // After a round trip only one roll entry remains, even where two were read, and other
        // kinds of entry are dropped.
        EXPECT_EQ(b->entry_count, c.has_roll ? 1u : 0u);
        if (c.has_roll)
            EXPECT_EQ(b->roll_distance, -1);
        mp4_box_free(b);
    }
}
