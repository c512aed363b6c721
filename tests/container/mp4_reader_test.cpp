// MP4 reader: every sample the writer wrote comes back with its offset,
// size, time and flag; ffmpeg-made files (plain and faststart) play; seeking
// lands on key frames; reverse play retraces forward play; hostile files end
// in an error code, never a crash.
#include <gtest/gtest.h>

#include <algorithm>

#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

// One sample as a callback reports it. Equality leaves out track, which only serves the of()
// filter.
struct Sample {
    uint64_t offset;
    uint64_t time;
    uint32_t size;
    int flag;
    int track; // 1 video, 2 sound (reader side: told apart by the callback order)
    bool operator==(const Sample &o) const
    {
        return offset == o.offset && time == o.time && size == o.size && flag == o.flag;
    }
};

// Google Test finds this overload by argument-dependent lookup and uses it to print Samples in
// failure messages.
void PrintTo(const Sample &s, std::ostream *os)
{
    *os << "{off " << s.offset << " t " << s.time << " size " << s.size << " flag " << s.flag << "}";
}

// Reader-side callback: client must point to a std::vector<Sample>. Flag 2 is filed as sound
// (track 2), any other flag as video (track 1), and every sample returns 0.
int collect(void *client, uint64_t offset, uint64_t time, uint32_t size, int flag)
{
    ((std::vector<Sample> *)client)->push_back({offset, time, size, flag, flag == 2 ? 2 : 1});
    return 0;
}

struct Written {
    std::vector<Sample> video, sound;
};

// Writer-side callback: client must point to a Written, and the same flag rule splits samples into
// its sound and video lists.
int collect_video(void *c, uint64_t o, uint64_t t, uint32_t s, int f)
{
    auto *w = (Written *)c;
    (f == 2 ? w->sound : w->video).push_back({o, t, s, f, f == 2 ? 2 : 1});
    return 0;
}

// Writes the fixture as the recorder does and returns what the writer's
// sample callback reported.
Written write_fixture(const std::string &path)
{
    const Media &md = media();
    Written w;
    mp4_muxer *m = mp4_create();
    // A 90000-tick timescale with 3003 ticks per frame gives 29.97 pictures a second.
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    // 1920 ticks of 90000 are 1024 samples at 48000 Hz.
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    // 45000 ticks is half a second at the 90 kHz timescale.
    mp4_set_interleave(m, 45000);
    FILE *f = fopen(path.c_str(), "wb");
    mp4_set_file(m, f);
    mp4_set_sample_callback(m, collect_video, &w);
    size_t vi = 0, ai = 0;
    while (vi < md.video.size() || ai < md.audio.size()) {
        // Video goes next while its start time vi*3003 is not past the sound's ai*1920. For
        // example, vi=1 against ai=1 compares 3003 to 1920, so sound goes; at ai=2 (3840) video
        // goes. Once either list runs out, the other drains.
        if (ai >= md.audio.size() || (vi < md.video.size() && vi * 3003 <= ai * 1920)) {
            mp4_write_track(m, 1, md.video[vi].data.data(), md.video[vi].data.size(), 3003);
            vi++;
        } else {
            mp4_write_track(m, 2, md.audio[ai].data.data(), md.audio[ai].data.size(), 1920);
            ai++;
        }
    }
    mp4_finalize(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    // The muxer is deleted before fclose, because the test and not the muxer closes f.
    mp4_delete(m);
    fclose(f);
    return w;
}

struct Reader {
    // Created by the member initializer before the constructor body runs, so the body can set the
    // file and callback on it.
    mp4_muxer *m = mp4_create_reader();
    FILE *f = nullptr;
    std::vector<Sample> got;
    explicit Reader(const std::string &path)
    {
        f = fopen(path.c_str(), "rb");
        mp4_set_file(m, f);
        mp4_set_sample_callback(m, collect, &got);
    }
    ~Reader()
    {
        mp4_delete(m);
        if (f)
            fclose(f);
    }
    // Counts the mp4_play calls that returned 0, stopping at the first nonzero result. The limit
    // bounds the loop for a file that never ends.
    int play_all(size_t limit = 1000000)
    {
        int calls = 0;
        while (mp4_play(m) == 0 && (size_t)calls < limit)
            calls++;
        return calls;
    }
    std::vector<Sample> of(int track) const
    {
        std::vector<Sample> v;
        for (const Sample &s : got)
            if (s.track == track)
                v.push_back(s);
        return v;
    }
};

} // namespace

TEST(Mp4Reader, RoundTripGivesBackEverySampleAsWritten)
{
    std::string file = media().dir + "/roundtrip.mp4";
    Written w = write_fixture(file);
    ASSERT_EQ(w.video.size(), media().video.size());
    Reader r(file);
    r.play_all();
    // Video must come back identical to what the writer reported: same offsets, times, sizes and
    // flags, in the same order.
    EXPECT_EQ(r.of(1), w.video);
    // Sound later than the last picture is not handed out by play.
    std::vector<Sample> sound = r.of(2);
    ASSERT_LE(sound.size(), w.sound.size());
    // At most two sound samples may be held back behind the last picture.
    EXPECT_GE(sound.size() + 2, w.sound.size());
    EXPECT_EQ(sound, std::vector<Sample>(w.sound.begin(), w.sound.begin() + (ptrdiff_t)sound.size()));
    EXPECT_EQ(mp4_get_fourcc(r.m, 1), MP4_FOURCC('a', 'v', 'c', '1'));
    EXPECT_EQ(mp4_get_fourcc(r.m, 2), MP4_FOURCC('m', 'p', '4', 'a'));
    EXPECT_EQ(mp4_get_timescale(r.m, 1), 90000u);
    EXPECT_EQ(mp4_get_samplerate(r.m, 2), 48000u);
    EXPECT_EQ(mp4_get_fourcc(r.m, 9), 0u);
    EXPECT_EQ(mp4_get_error(r.m), 0);
    // The sound never runs ahead of the picture: each sound sample comes
    // before the first video sample that is later than it.
    uint64_t last_video = 0;
    for (const Sample &s : r.got) {
        if (s.track == 1)
            last_video = s.time;
        else
            EXPECT_LE(s.time, last_video + 3003);
    }
    // The decoder set-up: start code, SPS, start code, PPS.
    size_t n = mp4_get_parameter_size(r.m);
    ASSERT_GT(n, 8u);
    std::vector<uint8_t> p(n);
    ASSERT_EQ(mp4_get_parameter_data(r.m, p.data()), 0);
    // 0x67 is the H.264 NAL header of a sequence parameter set (nal_ref_idc 3, type 7).
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    const std::vector<uint8_t> &first = media().video[0].data;
    // The first 12 bytes of the set-up must occur in the raw first picture, so the reader rebuilds
    // the same start-code form the fixture carries.
    EXPECT_NE(std::search(first.begin(), first.end(), p.begin(), p.begin() + 12), first.end());
}

TEST(Mp4Reader, PlaysFfmpegFilesPlainAndFaststart)
{
    const Media &md = media();
    // With no flags the moov follows the mdat; faststart moves it ahead, so both layouts are read.
    for (const char *flags : {"", "-movflags +faststart"}) {
        std::string file = md.dir + "/ff" + (flags[0] ? "fast" : "plain") + ".mp4";
        run("ffmpeg -v error -y -f h264 -r 30 -i " + md.dir + "/v.h264 -i " + md.dir + "/a.aac -c copy " + flags +
            " " + file);
        Reader r(file);
        r.play_all();
        SCOPED_TRACE(flags);
        std::vector<Sample> v = r.of(1), a = r.of(2);
        EXPECT_EQ(v.size(), md.video.size());
        // ffmpeg's sound runs to its own end; most of it is handed out while
        // the video plays (different timescales are compared by time).
        EXPECT_GE(a.size() + 4, md.audio.size() * 120 / 128);
        ASSERT_FALSE(v.empty());
        size_t keys = 0;
        for (size_t i = 0; i < v.size(); i++) {
            // Flag 1 marks key frames, and it must match the fixture frame by frame.
            EXPECT_EQ(v[i].flag == 1, md.video[i].key) << i;
            keys += v[i].flag == 1;
        }
        EXPECT_EQ(keys, 4u);
        // Each video sample starts with a 4-byte NAL length inside the file.
        std::vector<uint8_t> bytes = read_all(file);
        for (const Sample &s : v) {
            ASSERT_LE(s.offset + s.size, bytes.size());
            // Big-endian length of the sample's first NAL, which must fit in the sample together
            // with its 4-byte prefix.
            uint32_t len = (uint32_t)bytes[s.offset] << 24 | bytes[s.offset + 1] << 16 |
                           bytes[s.offset + 2] << 8 | bytes[s.offset + 3];
            EXPECT_LE(len + 4, s.size);
        }
    }
}

TEST(Mp4Reader, SeekLandsOnTheKeyFrameAtOrBeforeTheTime)
{
    std::string file = media().dir + "/seek.mp4";
    write_fixture(file);
    // Key frames every 30 frames: at 0, 90090, 180180, 270270 ticks.
    struct Row {
        uint64_t target;
        uint64_t lands;
    } rows[] = {
        {0, 0},           {3003, 0},       {90089, 0},      {90090, 90090},
        {100000, 90090},  {270270, 270270}, {1ull << 40, 270270},
    };
    // Each row gets a fresh reader, so no earlier seek affects it. 90089 is one tick short of the
    // second key frame and lands on 0; 2^40 is past the end and lands on the last key frame.
    for (const Row &row : rows) {
        Reader r(file);
        ASSERT_EQ(mp4_seek(r.m, 0, row.target), 0);
        // The first play after a seek must hand out exactly one picture, the key frame.
        ASSERT_EQ(mp4_play(r.m), 0);
        std::vector<Sample> v = r.of(1);
        ASSERT_EQ(v.size(), 1u) << row.target;
        mp4_play(r.m);
        std::vector<Sample> a = r.of(2);
        EXPECT_EQ(v[0].time, row.lands) << row.target;
        EXPECT_EQ(v[0].flag, 1);
        // The sound follows to the key frame's time.
        ASSERT_FALSE(a.empty()) << row.target;
        // The first sound sample must start within one 1920-tick sound frame of the key frame's
        // time, on either side.
        EXPECT_GE(a.front().time + 1920, row.lands);
        EXPECT_LE(a.front().time, row.lands + 1920);
    }
}

TEST(Mp4Reader, ReversePlayRetracesForwardPlay)
{
    std::string file = media().dir + "/reverse.mp4";
    write_fixture(file);
    Reader r(file);
    // 50 checked forward plays give the stretch that reverse play must retrace.
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(mp4_play(r.m), 0);
    std::vector<Sample> forward = r.of(1);
    r.got.clear();
    while (mp4_play_reverse(r.m) == 0) {
    }
    std::vector<Sample> back = r.of(1);
    // Once reversed, the backward pictures must equal the forward ones in number and content.
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, forward);
    // Back at the start: forward play starts over with the same sample.
    r.got.clear();
    ASSERT_EQ(mp4_play(r.m), 0);
    EXPECT_EQ(r.of(1).front(), forward.front());
}

TEST(Mp4Reader, FilesWithoutVideoOrMoovDoNotPlay)
{
    const Media &md = media();
    std::string audio_only = md.dir + "/audio-only.mp4";
    run("ffmpeg -v error -y -i " + md.dir + "/a.aac -c copy " + audio_only);
    Reader r(audio_only);
    // With no video track, play and seek fail with -1, yet the metadata is still read; the sound
    // is track 1 here.
    EXPECT_EQ(mp4_play(r.m), -1);
    EXPECT_EQ(mp4_seek(r.m, 0, 0), -1);
    EXPECT_EQ(mp4_get_samplerate(r.m, 1), 48000u);

    std::string junk = md.dir + "/junk.mp4";
    FILE *f = fopen(junk.c_str(), "wb");
    fputs("not an mp4 file at all", f);
    fclose(f);
    Reader j(junk);
    EXPECT_EQ(mp4_play(j.m), -1);

    // A writer is not a reader.
    mp4_muxer *w = mp4_create();
    // A muxer from mp4_create rejects play and reports no tracks.
    EXPECT_EQ(mp4_play(w), -1);
    EXPECT_EQ(mp4_get_fourcc(w, 1), 0u);
    mp4_delete(w);
}

namespace {
// Builds a box: size, type, payload.
std::vector<uint8_t> box(const char *type, const std::vector<uint8_t> &payload)
{
    // The size counts the 8-byte header; only the 32-bit size form is built.
    uint32_t n = (uint32_t)payload.size() + 8;
    std::vector<uint8_t> b = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                              (uint8_t)type[0], (uint8_t)type[1], (uint8_t)type[2], (uint8_t)type[3]};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> vals)
{
    std::vector<uint8_t> v;
    for (uint32_t x : vals)
        v.insert(v.end(), {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x});
    return v;
}

// A minimal one-track video file whose tables are given, with a 64-byte mdat.
std::vector<uint8_t> tiny_file(const std::vector<uint8_t> &stts, const std::vector<uint8_t> &stsz,
                               const std::vector<uint8_t> &stsc, const std::vector<uint8_t> &stco)
{
    // Zero-filled version-0 bodies: bytes 12 to 15 hold the timescale (mvhd, mdhd) or track_ID
    // (tkhd), so setting byte 15 sets a value below 256.
    std::vector<uint8_t> mvhd(100, 0), tkhd(84, 0), mdhd(24, 0);
    mvhd[15] = 0x5F; // timescale 95 (any)
    mvhd[99] = 2;    // next_track_ID
    tkhd[15] = 1;    // track_ID
    mdhd[15] = 30;   // timescale 30
    // hdlr body: version/flags, pre_defined, handler type, three reserved words, then the name "V"
    // with its terminator.
    std::vector<uint8_t> hdlr = cat({u32s({0, 0}), {'v', 'i', 'd', 'e'}, u32s({0, 0, 0}), {'V', 0}});
    std::vector<uint8_t> stbl = box("stbl", cat({box("stts", stts), box("stsz", stsz), box("stsc", stsc),
                                                 box("stco", stco)}));
    std::vector<uint8_t> moov =
        box("moov", cat({box("mvhd", mvhd),
                         box("trak", cat({box("tkhd", tkhd),
                                          box("mdia", cat({box("mdhd", mdhd), box("hdlr", hdlr),
                                                           box("minf", stbl)}))}))}));
    // ftyp takes 16 bytes and the mdat header 8, so the mdat payload spans file offsets 24 to 88,
    // with the moov behind it.
    return cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}), box("mdat", std::vector<uint8_t>(64, 0xAB)), moov});
}

struct MemFile {
    std::vector<uint8_t> bytes;
    FILE *f;
    // bytes is declared before f, so it is filled before fmemopen opens a stream over its buffer,
    // and that buffer must stay put while f is open.
    explicit MemFile(std::vector<uint8_t> b) : bytes(std::move(b)) { f = fmemopen(bytes.data(), bytes.size(), "rb"); }
    ~MemFile() { fclose(f); }
};
} // namespace

TEST(Mp4Reader, HostileTablesAreBoundedNotTrusted)
{
    // mdat payload: offsets 24..88 of the file.
    const std::vector<uint8_t> good_stts = u32s({0, 1, 4, 1}), good_stsc = u32s({0, 1, 1, 2, 1}),
                               good_stco = u32s({0, 1, 24});
    // Each table starts with a zero version/flags word and a count. The good ones are one stts
    // entry of 4 one-tick samples, one stsc entry of 2 samples per chunk from chunk 1, and one
    // chunk at 24.
    struct Row {
        const char *what;
        std::vector<uint8_t> stts, stsz, stsc, stco;
        // In the valid row, chunks at 24 and 40 with two 8-byte samples each give samples at 24,
        // 32, 40 and 48.
        size_t callbacks;
    } rows[] = {
        {"valid: 4 samples of 8 bytes, two chunks", good_stts, u32s({0, 0, 4, 8, 8, 8, 8}), good_stsc,
         u32s({0, 2, 24, 40}), 4},
        {"constant-size stsz has no entry array", good_stts, u32s({0, 8, 4}), good_stsc, u32s({0, 2, 24, 40}), 4},
        {"stsz count far above its entries", good_stts, u32s({0, 0, 0x10000000, 8}), good_stsc, good_stco, 0},
        {"constant size, count of 4 billion", u32s({0, 1, 0xFFFFFFFF, 1}), u32s({0, 8, 0xFFFFFFFF}),
         u32s({0, 1, 1, 0xFFFFFFFF, 1}), good_stco, 8},
        {"chunk offsets beyond the table", good_stts, u32s({0, 0, 4, 8, 8, 8, 8}), good_stsc, good_stco, 2},
        {"sample beyond the mdat gets no callback", good_stts, u32s({0, 0, 4, 8, 8, 8, 60}), good_stsc,
         u32s({0, 2, 24, 40}), 3},
        {"offset near 2^32 wraps nothing", good_stts, u32s({0, 0, 4, 8, 8, 8, 8}), good_stsc,
         u32s({0, 2, 0xFFFFFFF0, 40}), 2},
        {"samples_per_chunk zero", good_stts, u32s({0, 0, 4, 8, 8, 8, 8}), u32s({0, 1, 1, 0, 1}),
         u32s({0, 2, 24, 40}), 2},
        {"stts count zero", u32s({0, 1, 0, 1}), u32s({0, 0, 4, 8, 8, 8, 8}), good_stsc, u32s({0, 2, 24, 40}), 1},
        {"no stts entries", u32s({0, 0}), u32s({0, 0, 4, 8, 8, 8, 8}), good_stsc, u32s({0, 2, 24, 40}), 0},
    };
    // Worked rows: with one chunk at 24 of 8-byte samples, only 8 fit in the 64-byte mdat. A
    // 60-byte last sample at 48 would reach 108, past 88, so only 3 remain. A first chunk at
    // 0xFFFFFFF0 loses its two samples, leaving those at 40 and 48.
    for (const Row &row : rows) {
        MemFile mf(tiny_file(row.stts, row.stsz, row.stsc, row.stco));
        mp4_muxer *m = mp4_create_reader();
        mp4_set_file(m, mf.f);
        std::vector<Sample> got;
        mp4_set_sample_callback(m, collect, &got);
        int calls = 0;
        // The 100-call cap keeps tables that claim billions of samples from holding the test.
        while (mp4_play(m) == 0 && calls < 100)
            calls++;
        EXPECT_EQ(got.size(), row.callbacks) << row.what;
        for (const Sample &s : got) {
            // Whatever the tables say, each sample handed out must lie inside the mdat payload,
            // offsets 24 to 88.
            EXPECT_GE(s.offset, 24u) << row.what;
            EXPECT_LE(s.offset + s.size, 88u) << row.what;
        }
        // Seek and reverse play are only run, never checked. calls carries over, so reverse play
        // gets what remains of 200.
        mp4_seek(m, 0, 3);
        while (mp4_play_reverse(m) == 0 && calls++ < 200) {
        }
        mp4_delete(m);
    }
}

TEST(Mp4Reader, CorruptBoxesSetTheErrorCode)
{
    std::vector<uint8_t> deep = box("free", {});
    for (int i = 0; i < 22; i++)
        deep = box("moov", deep);
    // A size of 4 is below the 8-byte header. A size of 1 announces a 64-bit largesize, here
    // 0x1000 bytes in a 20-byte file. The stts claims 1000 entries and holds none.
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        int error;
    } rows[] = {
        {"box size below 8", cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}), u32s({4}), {'m', 'o', 'o', 'v'}}), 3},
        {"boxes nested 22 deep", cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}), deep}), 5},
        {"table running past its box", cat({box("moov", box("stts", u32s({0, 1000})))}), 3},
        {"largesize past the end", cat({u32s({1}), {'m', 'o', 'o', 'v'}, u32s({0, 0x1000}), u32s({0})}), 3},
    };
    for (const Row &row : rows) {
        MemFile mf(row.bytes);
        mp4_muxer *m = mp4_create_reader();
        mp4_set_file(m, mf.f);
        EXPECT_EQ(mp4_play(m), -1) << row.what;
        EXPECT_EQ(mp4_get_error(m), row.error) << row.what;
        mp4_delete(m);
    }
}

TEST(Mp4Reader, TruncatedCopiesOfARealFileNeverCrash)
{
    std::string file = media().dir + "/cut.mp4";
    write_fixture(file);
    std::vector<uint8_t> whole = read_all(file);
    // Cut inside the moov at many points, and flip bytes in it.
    size_t moov = whole.size();
    // Walks the top-level boxes by their 32-bit sizes until the moov; moov stays at whole.size()
    // if none is found.
    for (size_t i = 0; i + 8 <= whole.size();) {
        uint32_t s = (uint32_t)whole[i] << 24 | whole[i + 1] << 16 | whole[i + 2] << 8 | whole[i + 3];
        if (memcmp(&whole[i + 4], "moov", 4) == 0) {
            moov = i;
            break;
        }
        i += s;
    }
    ASSERT_LT(moov, whole.size());
    // Cuts start at the moov and step 37 bytes, so each copy keeps the mdat and loses part of the
    // moov. The flip pass also toggles every 97th byte behind the moov header with 0x5A.
    for (size_t cut = moov; cut < whole.size(); cut += 37) {
        for (int flip = 0; flip < 2; flip++) {
            std::vector<uint8_t> b(whole.begin(), whole.begin() + (ptrdiff_t)cut);
            if (flip)
                for (size_t k = moov + 8; k < b.size(); k += 97)
                    b[k] ^= 0x5A;
            MemFile mf(b);
            mp4_muxer *m = mp4_create_reader();
            mp4_set_file(m, mf.f);
            // Nothing is asserted. Each copy goes through up to 300 plays, a seek, reverse play
            // and a parameter fetch, and must simply return.
            for (int n = 0; n < 300 && mp4_play(m) == 0; n++) {
            }
            mp4_seek(m, 0, 100000);
            mp4_play_reverse(m);
            size_t ps = mp4_get_parameter_size(m);
            // One spare byte keeps the buffer non-empty when the size is 0.
            std::vector<uint8_t> p(ps + 1);
            mp4_get_parameter_data(m, p.data());
            mp4_delete(m);
        }
    }
}
