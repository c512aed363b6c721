// MP4 streaming mode and the further facilities: memory output read back by
// the buffered reader, overflow delivered in the next buffer, the
// QuickTime flavour, remux and defragmenting of ffmpeg files, the file
// check, the skip box and the subpicture track.
#include <gtest/gtest.h>

#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

// Builds a muxer with a video track and an audio track; the writes below address them as tracks 1
// and 2, and the reader later expects their default sample durations to be 3003 and 1920.
mp4_muxer *stream_writer()
{
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    return m;
}

// What the consumer must get for a sample: headers cut, the first 4-byte
// start code replaced by the length of the rest.
std::vector<uint8_t> expected_payload(const Frame &f, bool video)
{
    const std::vector<uint8_t> &d = f.data;
    size_t off = 0;
    if (!video) {
        // Audio frames carry an ADTS header: when bit 0 of the second byte is set the header is 7
        // bytes, otherwise it is 9, which includes a 2-byte CRC. The caller must pass at least two
        // bytes.
        off = (d[1] & 1) ? 7 : 9;
    } else {
        // Finds the first 3-byte start code whose NAL type is 5 or 1, so any parameter sets or
        // other units before the first slice are dropped. If no slice is found, off stays 0 and
        // the whole frame is kept.
        for (size_t i = 0; i + 4 < d.size(); i++)
            if (!d[i] && !d[i + 1] && d[i + 2] == 1 && ((d[i + 3] & 0x1F) == 5 || (d[i + 3] & 0x1F) == 1)) {
                // A zero just before the 3-byte code makes it a 4-byte code, which is kept so it
                // can be rewritten as a length. For 00 00 00 01 09 F0 00 00 00 01 65, the match is
                // at i=7 and d[6] is zero, so off is 6.
                off = (i > 0 && !d[i - 1]) ? i - 1 : i;
                break;
            }
    }
    std::vector<uint8_t> p(d.begin() + (ptrdiff_t)off, d.end());
    // Only the leading start code becomes a big-endian length; any later start codes in the frame
    // stay as they are. For a 25-byte payload, n is 21, so the first four bytes become 00 00 00
    // 15.
    if (video && p.size() >= 4 && !p[0] && !p[1] && !p[2] && p[3] == 1) {
        uint32_t n = (uint32_t)p.size() - 4;
        p[0] = (uint8_t)(n >> 24);
        p[1] = (uint8_t)(n >> 16);
        p[2] = (uint8_t)(n >> 8);
        p[3] = (uint8_t)n;
    }
    return p;
}

} // namespace

TEST(Mp4Stream, MemoryOutputReadsBackSampleBySample)
{
    const Media &md = media();
    mp4_muxer *w = stream_writer();
    std::vector<uint8_t> stream, buf(1 << 20);
    // The initialisation segment comes first.
    mp4_set_parameter_data(w, md.video[0].data.data(), md.video[0].data.size());
    mp4_buf_put(w, buf.data(), buf.size());
    mp4_finalize(w);
    // mp4_buf_take returns how many bytes the muxer wrote into the buffer handed over by
    // mp4_buf_put. A fresh buffer is handed over before each group of writes.
    size_t n = mp4_buf_take(w);
    stream.insert(stream.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    EXPECT_EQ(top_level_boxes(stream), (std::vector<std::string>{"ftyp", "moov"}));
    // Then one mdat per sample; the input ring is only read.
    const size_t count = 20;
    std::vector<std::vector<uint8_t>> expect;
    for (size_t i = 0; i < count; i++) {
        Frame v = md.video[i];
        mp4_buf_put(w, buf.data(), buf.size());
        mp4_write_track(w, 1, v.data.data(), v.data.size(), 3003);
        mp4_write_track(w, 2, md.audio[i].data.data(), md.audio[i].data.size(), 1920);
        n = mp4_buf_take(w);
        stream.insert(stream.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
        EXPECT_EQ(v.data, md.video[i].data) << "the input frame was modified";
        // Payloads are expected video first, then audio, for each sample, matching the order of
        // the writes.
        expect.push_back(expected_payload(md.video[i], true));
        expect.push_back(expected_payload(md.audio[i], false));
    }
    EXPECT_EQ(mp4_get_error(w), 0);
    mp4_delete(w);

    // The consumer queues the stream in pieces of 1000 bytes.
    mp4_muxer *r = mp4_create_reader();
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> pending;
    size_t fed = 0;
    // The loop keeps going while unfed bytes remain or a partial box is still pending.
    while (fed < stream.size() || !pending.empty()) {
        size_t add = std::min<size_t>(1000, stream.size() - fed);
        pending.insert(pending.end(), stream.begin() + (ptrdiff_t)fed, stream.begin() + (ptrdiff_t)(fed + add));
        fed += add;
        mp4_buf_put(r, pending.data(), pending.size());
        const uint8_t *p;
        size_t len;
        // Each payload pointer must lie inside the pending buffer, so the reader hands out views
        // into that buffer rather than copies.
        while (mp4_get_mdat(r, &p, &len) == 0) {
            ASSERT_GE(p, pending.data());
            ASSERT_LE(p + len, pending.data() + pending.size());
            got.emplace_back(p, p + len);
        }
        // Only the consumed leading bytes are dropped; an incomplete box stays at the front of
        // pending and is completed by the next 1000-byte piece.
        size_t used = mp4_buf_take(r);
        pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)used);
        // Once the input is exhausted, nothing new arrives and nothing is consumed, so without
        // this break any leftover bytes would loop forever. For example, a 2500-byte stream is fed
        // as 1000, 1000 and 500 bytes, then add becomes 0.
        if (add == 0 && used == 0)
            break;
    }
    EXPECT_EQ(mp4_get_error(r), 0);
    EXPECT_EQ(got, expect);
    // Track times advance by the trex default durations.
    EXPECT_EQ(mp4_get_sample_duration(r, 1), 3003u);
    EXPECT_EQ(mp4_get_sample_duration(r, 2), 1920u);
    // mp4_track_next_timestamp returns the current time and then advances it by the duration, so
    // two calls give 0 and then 3003.
    EXPECT_EQ(mp4_track_next_timestamp(r, 1), 0u);
    EXPECT_EQ(mp4_track_next_timestamp(r, 1), 3003u);
    // Track 3 was never created, yet the call still returns 0.
    EXPECT_EQ(mp4_track_next_timestamp(r, 3), 0u);
    size_t ps = mp4_get_parameter_size(r);
    ASSERT_GT(ps, 8u);
    mp4_delete(r);
}

TEST(Mp4Stream, OverflowBytesComeFirstInTheNextBuffer)
{
    const Media &md = media();
    const Frame &key = md.video[0];
    // Reference: the same sample into a buffer large enough.
    std::vector<uint8_t> big(1 << 20);
    mp4_muxer *ref = stream_writer();
    mp4_buf_put(ref, big.data(), big.size());
    mp4_write_track(ref, 1, key.data.data(), key.data.size(), 3003);
    size_t whole = mp4_buf_take(ref);
    mp4_delete(ref);
    // The reference must exceed 1000 bytes, or the 1000-byte buffer below would never overflow.
    ASSERT_GT(whole, 1000u);

    mp4_muxer *w = stream_writer();
    std::vector<uint8_t> small(1000), out;
    mp4_buf_put(w, small.data(), small.size());
    mp4_write_track(w, 1, key.data.data(), key.data.size(), 3003);
    size_t n = mp4_buf_take(w);
    EXPECT_EQ(n, small.size()) << "at most the buffer size";
    // An overflow is reported as an error even though the remaining bytes are kept and delivered
    // later.
    EXPECT_EQ(mp4_get_error(w), MP4_ERR_OVERFLOW);
    out.insert(out.end(), small.begin(), small.begin() + (ptrdiff_t)n);
    EXPECT_EQ(mp4_overflow_pending(w), whole - small.size());
    // Later buffers hand on the rest before anything new.
    while (mp4_overflow_pending(w)) {
        mp4_buf_put(w, small.data(), small.size());
        n = mp4_buf_take(w);
        ASSERT_GT(n, 0u);
        out.insert(out.end(), small.begin(), small.begin() + (ptrdiff_t)n);
    }
    // The pieces joined together must be byte-identical to the single-buffer output, so splitting
    // loses, reorders or duplicates nothing.
    EXPECT_EQ(out, std::vector<uint8_t>(big.begin(), big.begin() + (ptrdiff_t)whole));
    mp4_delete(w);
}

TEST(Mp4Stream, QuickTimeFlavourPlays)
{
    const Media &md = media();
    std::string file = md.dir + "/qt.mov";
    mp4_muxer *m = mp4_create_qt();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    for (const Frame &v : md.video)
        mp4_write_track(m, 1, v.data.data(), v.data.size(), 3003);
    mp4_finalize(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    std::vector<uint8_t> b = read_all(file);
    EXPECT_EQ(top_level_boxes(b), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    // Bytes 8 to 11 of the file are the ftyp major brand, which follows the 4-byte size and the
    // 4-byte type.
    EXPECT_EQ(std::string((const char *)b.data() + 8, 4), "qt  ");
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(ffmpeg_decode_errors(file), "");
}

TEST(Mp4Stream, RemuxAndDefragmentFfmpegFiles)
{
    const Media &md = media();
    std::string src = md.dir + "/in.mp4";
    // With faststart the source has its moov before the mdat; the fragmented copy below starts
    // with an empty moov.
    run("ffmpeg -v error -y -f h264 -r 30 -i " + md.dir + "/v.h264 -i " + md.dir + "/a.aac -c copy -movflags +faststart " +
        src);
    std::string frag = md.dir + "/frag.mp4";
    run("ffmpeg -v error -y -i " + src + " -c copy -movflags frag_keyframe+empty_moov " + frag);
    // The per-stream packet counts are captured as CSV text and compared as strings with each
    // output.
    std::string count_src = run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
                                src);

    // Remux: the writer handle opens its output and is handed the input.
    std::string out = md.dir + "/remuxed.mp4";
    mp4_muxer *rm = mp4_create_remuxer();
    ASSERT_NE(mp4_open_file(rm, out.c_str()), nullptr);
    FILE *in = fopen(src.c_str(), "rb");
    mp4_set_file(rm, in);
    EXPECT_EQ(mp4_remux(rm), 0);
    mp4_finalize(rm);
    EXPECT_EQ(mp4_get_error(rm), 0);
    mp4_delete(rm);
    fclose(in);
    EXPECT_EQ(top_level_boxes(read_all(out)), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    EXPECT_EQ(ffprobe_errors(out), "");
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
    EXPECT_EQ(run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + out), count_src);

    // Defragment: the reader handle opens its input and is handed the output.
    std::string out2 = md.dir + "/defragged.mp4";
    mp4_muxer *df = mp4_create_defragmenter();
    ASSERT_NE(mp4_open_file(df, frag.c_str()), nullptr);
    // The output is opened for both reading and writing and is truncated first.
    FILE *o = fopen(out2.c_str(), "w+b");
    mp4_set_file(df, o);
    EXPECT_EQ(mp4_remux(df), 0);
    mp4_finalize(df);
    EXPECT_EQ(mp4_get_error(df), 0);
    mp4_delete(df);
    fclose(o);
    EXPECT_EQ(ffprobe_errors(out2), "");
    EXPECT_EQ(ffmpeg_decode_errors(out2), "");
    EXPECT_EQ(run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + out2),
              count_src);

    // Two writers (or two readers) are not a remuxable pair.
    mp4_muxer *lone = mp4_create();
    EXPECT_EQ(mp4_remux(lone), -1);
    mp4_delete(lone);
    mp4_muxer *bad = mp4_create_remuxer();
    // An output path that cannot be opened yields nullptr and leaves MP4_ERR_OPEN set on the
    // handle.
    EXPECT_EQ(mp4_open_file(bad, "/nonexistent/dir/x.mp4"), nullptr);
    EXPECT_EQ(mp4_get_error(bad), MP4_ERR_OPEN);
    mp4_delete(bad);
}

TEST(Mp4Stream, FileCheck)
{
    const Media &md = media();
    std::string ok = md.dir + "/check-ok.mp4";
    run("ffmpeg -v error -y -f h264 -r 30 -i " + md.dir + "/v.h264 -c copy " + ok);
    std::string init = md.dir + "/check-init.mp4";
    {
        mp4_muxer *m = stream_writer();
        FILE *f = fopen(init.c_str(), "wb");
        mp4_set_file(m, f);
        // Finalizing with no samples leaves only ftyp and moov, which the check reports as 1,
        // unlike the playable ffmpeg file.
        mp4_finalize(m);
        mp4_delete(m);
        fclose(f);
    }
    std::string junk = md.dir + "/check-junk.mp4";
    {
        FILE *f = fopen(junk.c_str(), "wb");
        fputs("\0\0\0\x10moovxxxxxxxx", f);
        fclose(f);
    }
    struct Row {
        std::string file;
        int result;
    } rows[] = {{ok, 0}, {init, 1}, {junk, -1}};
    for (const Row &row : rows) {
        mp4_muxer *r = mp4_create_reader();
        FILE *f = fopen(row.file.c_str(), "rb");
        mp4_set_file(r, f);
        // The file offset and the reader's own pos are both set to 5, and mp4_check_file must
        // leave the offset there when it returns.
        fseeko(f, 5, SEEK_SET);
        r->pos = 5;
        EXPECT_EQ(mp4_check_file(r), row.result) << row.file;
        EXPECT_EQ(ftello(f), 5) << "the position is restored";
        mp4_delete(r);
        fclose(f);
    }
    mp4_muxer *nofile = mp4_create_reader();
    // A reader that has no file attached checks as -1.
    EXPECT_EQ(mp4_check_file(nofile), -1);
    mp4_delete(nofile);
}

TEST(Mp4Stream, SkipBoxAndSubpictureTrack)
{
    std::string file = temp_dir() + "/subp.mp4";
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    uint8_t palette[64];
    for (int i = 0; i < 64; i++)
        palette[i] = (uint8_t)i;
    // The subpicture track is numbered right after the video track; the 64-byte palette later
    // appears as the esds decoder-specific info.
    uint32_t sp = mp4_subpicture_track_create(m, 90000, 3003, 320, 240, palette);
    EXPECT_EQ(sp, 2u);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    const uint8_t skip[3] = {1, 2, 3};
    // A zero length writes no box, so the layout below contains only one skip.
    mp4_write_skip(m, skip, 0); // nothing
    mp4_write_skip(m, skip, 3);
    // Start codes introduce NAL types 7, 8 and 5: a parameter-set pair followed by a key slice.
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 66, 0, 30, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                                      0, 0, 0, 1, 0x65, 1, 2, 3};
    const uint8_t sub[4] = {0, 4, 0, 0};
    mp4_write_track(m, 1, key.data(), key.size(), 3003);
    mp4_write_track(m, sp, sub, sizeof sub, 3003);
    // This call comes after samples have opened the mdat, so it adds no second skip box.
    mp4_write_skip(m, skip, 3); // refused: the mdat is open
    mp4_finalize(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    std::vector<uint8_t> b = read_all(file);
    EXPECT_EQ(top_level_boxes(b), (std::vector<std::string>{"ftyp", "skip", "free", "mdat", "moov"}));
    // The skip box begins at offset 32, right after the 32-byte ftyp: a size of 11 (8 header bytes
    // plus the 3 payload bytes), then the type, then the payload.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.begin() + 43),
              (std::vector<uint8_t>{0, 0, 0, 11, 's', 'k', 'i', 'p', 1, 2, 3}));
    mp4_muxer *r = mp4_create_reader();
    FILE *in = fopen(file.c_str(), "rb");
    mp4_set_file(r, in);
    EXPECT_EQ(mp4_get_fourcc(r, 2), MP4_FOURCC('m', 'p', '4', 's'));
    // The reader resolves track 2 from the moov it parsed and walks down to the esds box inside
    // the mp4s sample entry.
    Mp4Box *esds = mp4_box_find_path(mp4_trak_find(r->moov, 2), "mdia/minf/stbl/stsd/mp4s/esds");
    ASSERT_NE(esds, nullptr);
    EXPECT_EQ(esds->desc.object_type, 0xE0);
    EXPECT_EQ(esds->desc.stream_type, 0x38);
    EXPECT_EQ(esds->desc.dsi, std::vector<uint8_t>(palette, palette + 64));
    EXPECT_NE(mp4_box_find_path(mp4_trak_find(r->moov, 2), "mdia/minf/nmhd"), nullptr);
    EXPECT_EQ(mp4_box_find(mp4_trak_find(r->moov, 2), MP4_FOURCC('t', 'k', 'h', 'd'))->flags, 7u);
    mp4_delete(r);
    fclose(in);
}
