// MP4 writer: files made from real H.264 and AAC play in ffmpeg, hold the
// samples, durations and key frames written, keep the moov at the end, and
// survive the size limit, a failing mirror and a failing drive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <map>

#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

// One sample as the sample callback reports it: where it landed in the file, its time, its stored
// size (after start codes become lengths) and its flag, in the callback's argument order.
struct Written {
    uint64_t offset;
    uint64_t time;
    uint32_t size;
    int flag;
};

// The outcome of one recording. error holds mp4_get_error after finalize, and the frame counts say
// how far feed got, which falls short of the fixture when the size limit stops it.
struct Recording {
    std::vector<Written> samples[3]; // by track id
    int error = 0;
    size_t video_frames = 0, audio_frames = 0;
};

// Sample callback for the tests: client must point to a std::vector<Written>, and each report is
// appended in call order. It returns 0 every time.
int record_cb(void *client, uint64_t offset, uint64_t time, uint32_t size, int flag)
{
    auto *v = (std::vector<Written> *)client;
    v->push_back({offset, time, size, flag});
    return 0;
}

// A FILE that takes `budget` bytes and then fails every write.
struct FailingSink {
    // Bytes accepted before every write fails. SIZE_MAX never trips, and setting it to
    // bytes.size() makes every later write fail.
    size_t budget;
    std::vector<uint8_t> bytes;
};
// A write that would cross the budget is refused whole with -1 and nothing is kept, so bytes never
// exceeds budget. For example, with budget 100 and 90 stored, a 20-byte write fails and 90 stay.
ssize_t failing_write(void *c, const char *buf, size_t n)
{
    auto *s = (FailingSink *)c;
    if (s->bytes.size() + n > s->budget)
        return -1;
    s->bytes.insert(s->bytes.end(), buf, buf + n);
    return (ssize_t)n;
}
// Keeps no position: SEEK_END adds the stored length to *off, any other whence leaves *off as
// given, and it always reports success. Since failing_write only appends, a seek back to patch a
// header does not move where bytes go.
int failing_seek(void *c, off64_t *off, int whence)
{
    auto *s = (FailingSink *)c;
    if (whence == SEEK_END)
        *off += (off64_t)s->bytes.size();
    return 0;
}

// Feeds the fixture's frames in time order as the stream layer would:
// video track 1 (90 kHz, 3003 per frame), AAC track 2 (1920 per frame).
// `before_video(i)`, when given, runs before video frame i goes in.
void feed(mp4_muxer *m, Recording &r, size_t video_limit = SIZE_MAX,
          const std::function<void(size_t)> &before_video = nullptr)
{
    // The fixture holds the H.264 and AAC frames the test cases compare against.
    const Media &md = media();
    size_t vi = 0, ai = 0;
    // video_limit caps only the video frames, and audio is still fed to the end.
    size_t nv = std::min(video_limit, md.video.size());
    while (vi < nv || ai < md.audio.size()) {
        // Both start times are in 90 kHz ticks, and video goes first on a tie. For example, vi=1
        // (3003) against ai=1 (1920) picks audio, then ai=2 (3840) lets video 1 in. Once the audio
        // runs out, only video is fed.
        bool video = ai >= md.audio.size() || (vi < nv && vi * 3003 <= ai * 1920);
        if (video) {
            if (before_video)
                before_video(vi);
            mp4_write_track(m, 1, md.video[vi].data.data(), md.video[vi].data.size(), 3003);
            vi++;
        } else {
            mp4_write_track(m, 2, md.audio[ai].data.data(), md.audio[ai].data.size(), 1920);
            ai++;
        }
        // Only the size limit stops feeding. Under any other error, frames keep going in and are
        // still counted.
        if (mp4_get_error(m) == MP4_ERR_SIZE_LIMIT)
            break;
    }
    // The counts include the frame whose write hit the limit, because the index moves before the
    // check.
    r.video_frames = vi;
    r.audio_frames = ai;
}

// Track ids follow creation order, and feed writes to ids 1 and 2, so the EXPECTs guard that link.
// Both tracks use a 90 kHz timescale, where 1920 ticks is 21.33 ms, the length of 1024 samples at
// 48 kHz.
mp4_muxer *recorder_muxer()
{
    mp4_muxer *m = mp4_create();
    uint32_t v = mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    uint32_t a = mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(a, 2u);
    // 45000 ticks at 90 kHz is half a second, which the interleave test checks chunk by chunk.
    mp4_set_interleave(m, 45000);
    return m;
}

// Finalize runs even after an error, so a recording stopped by the limit or a failed write still
// gets its moov. The muxer is deleted before the file is closed, and the mirror is left open for
// the caller to close.
Recording record(const std::string &path, uint64_t max_size = 0, FILE *mirror = nullptr, size_t video_limit = SIZE_MAX)
{
    Recording r;
    mp4_muxer *m = recorder_muxer();
    FILE *f = fopen(path.c_str(), "wb");
    mp4_set_file(m, f);
    mp4_set_max_size(m, max_size);
    if (mirror)
        mp4_set_mirror_file(m, mirror);
    feed(m, r, video_limit);
    mp4_finalize(m);
    r.error = mp4_get_error(m);
    mp4_delete(m);
    fclose(f);
    return r;
}

// Turns ffprobe's key=value lines for one stream into a map, and lines without '=' are skipped.
// -count_packets is what makes nb_read_packets appear.
std::map<std::string, std::string> probe_stream(const std::string &file, const char *sel)
{
    std::map<std::string, std::string> kv;
    std::string out = run(std::string("ffprobe -v error -count_packets -select_streams ") + sel +
                          " -show_entries stream=codec_name,nb_read_packets,duration,width,height,sample_rate,"
                          "channels,profile -of default=noprint_wrappers=1 " + file);
    size_t i = 0;
    while (i < out.size()) {
        size_t nl = out.find('\n', i);
        // On the last line nl is npos, so nl - i wraps and substr takes the rest of the output.
        std::string line = out.substr(i, nl - i);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        if (nl == std::string::npos)
            break;
        i = nl + 1;
    }
    return kv;
}

} // namespace

TEST(Mp4Writer, RealH264AndAacPlayAndMatchWhatWasWritten)
{
    const Media &md = media();
    // A small or empty fixture means ffmpeg failed to build it, and the counts below would then
    // prove nothing.
    ASSERT_GT(md.video.size(), 100u) << "ffmpeg did not make the fixture";
    ASSERT_GT(md.audio.size(), 100u);
    std::string file = md.dir + "/rec.mp4";
    Recording r = record(file);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(ffmpeg_decode_errors(file), "");

    auto v = probe_stream(file, "v:0");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    // Every frame fed must come back as a packet, none merged or dropped.
    EXPECT_EQ(v["nb_read_packets"], std::to_string(md.video.size()));
    // The duration is frames × 3003 / 90000 seconds. For example, 300 frames give 10.01 s.
    EXPECT_NEAR(std::stod(v["duration"]), md.video.size() * 3003 / 90000.0, 0.001);
    auto a = probe_stream(file, "a:0");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");
    EXPECT_EQ(a["nb_read_packets"], std::to_string(md.audio.size()));
    EXPECT_NEAR(std::stod(a["duration"]), md.audio.size() * 1920 / 90000.0, 0.001);

    // Key frames: ffprobe's K flags sit exactly on the frames with an IDR.
    std::string flags = run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + file);
    std::string got, expect;
    // Keeps only the first character of each csv line, the K or _ of the flags field, giving one
    // character per packet.
    for (size_t i = 0; i < flags.size(); i++)
        if (i == 0 || flags[i - 1] == '\n')
            got += flags[i];
    // Built in the same per-frame form from the fixture's key marks, so the two strings line up
    // frame by frame.
    for (const Frame &f : md.video)
        expect += f.key ? 'K' : '_';
    EXPECT_EQ(got, expect);

    // The free box sits between ftyp and mdat, and the moov comes after all the media.
    EXPECT_EQ(top_level_boxes(read_all(file)), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
}

TEST(Mp4Writer, ParameterSetsGoToAvcCAndThreeByteStartCodesGrowTheSample)
{
    // SPS (profile 66, level 30), PPS, then an IDR slice behind a 3-byte and
    // a second slice behind another 3-byte start code.
    const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 66, 0xC0, 30, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                        0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 1, 0x65, 0x11, 0x22};
    std::string dir = temp_dir();
    std::string file = dir + "/params.mp4";
    mp4_muxer *m = mp4_create();
    // Profile and level are passed as 0 here, so the 66 and 30 checked below can only come from
    // the SPS in the sample.
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 0, 0);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    std::vector<Written> got;
    mp4_set_sample_callback(m, record_cb, &got);
    mp4_write_track(m, 1, frame.data(), frame.size(), 3003);
    // The SPS and PPS do not count as separate samples, so one write gives one callback.
    ASSERT_EQ(got.size(), 1u);
    // Two NAL units (4 and 3 bytes) behind 3-byte start codes: 7 + 2*4.
    EXPECT_EQ(got[0].size, 15u);
    EXPECT_EQ(got[0].flag, 1);
    // The moov tree is built while writing, so avcC can be inspected before finalize.
    Mp4Box *avcc = mp4_box_find_path(m->moov, "trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_NE(avcc, nullptr);
    EXPECT_EQ(avcc->avc_profile, 66);
    EXPECT_EQ(avcc->avc_level, 30);
    // The SPS is stored without its start code: bytes 4 to 8 of the frame.
    EXPECT_EQ(avcc->sps[0], std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 9));
    EXPECT_EQ(avcc->pps[0], std::vector<uint8_t>(frame.begin() + 13, frame.begin() + 17));
    mp4_finalize(m);
    mp4_delete(m);
    fclose(f);
    std::vector<uint8_t> bytes = read_all(file);
    // Each remaining NAL unit sits behind a 4-byte big-endian length. 48 is where mdat's payload
    // starts in this layout, so the first sample begins there.
    const uint8_t stored[15] = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21, 0, 0, 0, 3, 0x65, 0x11, 0x22};
    ASSERT_GE(bytes.size(), 48u + 15u);
    EXPECT_EQ(memcmp(bytes.data() + 48, stored, 15), 0);
}

TEST(Mp4Writer, StartCodesAnywhereInASampleBecomeLengths)
{
    // Two or three NAL units of every length around the 32-byte steps the
    // start codes are looked for in, behind 3- and 4-byte start codes; the
    // bodies hold lone zero bytes and 00 01 pairs, which are no start code.
    uint32_t seed = 7;
    // Each body is its header byte followed by pseudo-random bytes with the top bit set, so none
    // is zero. A 00 01 pair is only inserted when more bytes follow, so a body never ends in zero,
    // and no 00 00 01 can form inside it.
    auto body = [&](size_t n, uint8_t header) {
        std::vector<uint8_t> b{header};
        while (b.size() < n) {
            seed = seed * 1103515245u + 12345u;
            b.push_back(uint8_t(seed >> 16) | 0x80);
            if (seed % 7 == 0 && b.size() + 2 < n)
                b.insert(b.end(), {0x00, 0x01});
        }
        return b;
    };
    std::vector<std::vector<uint8_t>> samples, stored;
    // 70 first lengths × 9 second lengths × 4 start-code patterns gives 2520 samples.
    for (size_t first = 1; first <= 70; first++)
        for (size_t second : {1, 2, 29, 30, 31, 32, 33, 34, 35})
            for (int codes = 0; codes < 4; codes++) {
                std::vector<std::vector<uint8_t>> nals = {body(first, 0x65), body(second, 0x01)};
                // Pattern 3 adds a third NAL unit of 1 to 5 bytes, so three-unit samples are
                // covered too.
                if (codes == 3)
                    nals.push_back(body(first % 5 + 1, 0x01));
                std::vector<uint8_t> sample, want;
                for (size_t k = 0; k < nals.size(); k++) {
                    // Bit 0 of codes picks a 4-byte start code for the first unit, and bit 1 picks
                    // it for every later one.
                    bool four = k == 0 ? codes & 1 : codes & 2;
                    if (four)
                        sample.push_back(0);
                    sample.insert(sample.end(), {0, 0, 1});
                    sample.insert(sample.end(), nals[k].begin(), nals[k].end());
                    uint32_t n = (uint32_t)nals[k].size();
                    // The expected form swaps each start code for the unit's length in 4
                    // big-endian bytes.
                    want.insert(want.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
                    want.insert(want.end(), nals[k].begin(), nals[k].end());
                }
                samples.push_back(sample);
                stored.push_back(want);
            }
    std::string file = temp_dir() + "/nals.mp4";
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    std::vector<Written> got;
    mp4_set_sample_callback(m, record_cb, &got);
    for (const std::vector<uint8_t> &sample : samples)
        mp4_write_track(m, 1, sample.data(), sample.size(), 3003);
    mp4_finalize(m);
    mp4_delete(m);
    fclose(f);
    std::vector<uint8_t> bytes = read_all(file);
    ASSERT_EQ(got.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
        ASSERT_EQ(got[i].size, stored[i].size()) << "sample " << i;
        ASSERT_LE(got[i].offset + got[i].size, bytes.size());
        // The offset each callback reports must point at exactly those bytes in the finished file.
        ASSERT_TRUE(std::equal(stored[i].begin(), stored[i].end(), bytes.begin() + (long)got[i].offset))
            << "sample " << i;
    }
}

TEST(Mp4Writer, SyncSamplesAndDroppedFrames)
{
    // Each row: the sample as given, and what the tables must record.
    struct Row {
        const char *what;
        std::vector<uint8_t> data;
        int flag; // -1: nothing stored
    } rows[] = {
        {"IDR behind a 4-byte start code", {0, 0, 0, 1, 0x65, 1, 2}, 1},
        {"IDR behind a 3-byte start code", {0, 0, 1, 0x65, 1, 2}, 1},
        {"P slice behind a 3-byte start code", {0, 0, 1, 0x41, 1, 2}, 0},
        {"P slice behind a 4-byte start code", {0, 0, 0, 1, 0x41, 1, 2}, 0},
        {"SEI only: no picture, time goes on", {0, 0, 0, 1, 0x06, 5, 1, 0x80}, -1},
        {"P slice after the dropped frame", {0, 0, 0, 1, 0x41, 9, 9}, 0},
    };
    mp4_muxer *m = mp4_create();
    // No file is set in this test: the sample callback and the stts and mdhd tables are still
    // filled.
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    std::vector<Written> got;
    mp4_set_sample_callback(m, record_cb, &got);
    std::vector<int> expect_flags;
    for (const Row &r : rows) {
        mp4_write_track(m, 1, r.data.data(), r.data.size(), 3003);
        if (r.flag >= 0)
            expect_flags.push_back(r.flag);
    }
    ASSERT_EQ(got.size(), expect_flags.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].flag, expect_flags[i]) << rows[i].what;
    Mp4Box *stts = mp4_box_find_path(m->moov, "trak/mdia/minf/stbl/stts");
    ASSERT_NE(stts, nullptr);
    // Four samples of 3003, the one after the dropped frame carries 6006.
    EXPECT_EQ(stts->table, (std::vector<uint64_t>{4, 3003, 1, 6006}));
    Mp4Box *mdhd = mp4_box_find_path(m->moov, "trak/mdia/mdhd");
    // All six writes count toward the duration, including the dropped one: 6 × 3003 = 18018.
    EXPECT_EQ(mdhd->duration, 6u * 3003);
    mp4_delete(m);
}

TEST(Mp4Writer, SamplingFrequencyIndex)
{
    // A rate outside the standard table, 50000 or 0, maps to index 15.
    const std::pair<uint32_t, uint8_t> rows[] = {{96000, 0}, {48000, 3}, {44100, 4}, {16000, 8},
                                                 {7350, 12},  {50000, 15}, {0, 15}};
    for (auto [rate, index] : rows)
        EXPECT_EQ(mp4_sampling_index(rate), index) << rate;
}

TEST(Mp4Writer, SizeLimitIsStickyError9AndTheFileStillPlays)
{
    const Media &md = media();
    std::string file = md.dir + "/limited.mp4";
    const uint64_t limit = 100000;
    // A 100000-byte cap on the fixture recording, which would otherwise be larger, since fewer
    // video frames than the fixture get in.
    Recording r = record(file, limit);
    EXPECT_EQ(r.error, MP4_ERR_SIZE_LIMIT);
    EXPECT_STREQ(mp4_error_text(r.error), "maximum size limit reached");
    EXPECT_LT(r.video_frames, md.video.size());
    std::vector<uint8_t> bytes = read_all(file);
    // The file, moov included, stays within the limit but gets past half of it, so the writer
    // stops near the cap rather than far below it.
    EXPECT_LE(bytes.size(), limit);
    EXPECT_GT(bytes.size(), limit / 2);
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(ffmpeg_decode_errors(file), "");

    // Sticky: a small sample after the error is still refused.
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    // A cap of 1 byte refuses even the first small sample.
    mp4_set_max_size(m, 1);
    const uint8_t s[] = {0, 0, 0, 1, 0x65, 1};
    mp4_write_track(m, 1, s, sizeof s, 3003);
    EXPECT_EQ(mp4_get_error(m), MP4_ERR_SIZE_LIMIT);
    // Lifting the cap does not clear the error: the second write is refused as well.
    mp4_set_max_size(m, 0);
    mp4_write_track(m, 1, s, sizeof s, 3003);
    EXPECT_EQ(mp4_get_error(m), MP4_ERR_SIZE_LIMIT);
    EXPECT_TRUE(mp4_has_error(m));
    mp4_delete(m);
}


TEST(Mp4Writer, MirrorIsIdenticalAndItsFailureOnlyDropsIt)
{
    const Media &md = media();
    std::string file = md.dir + "/main.mp4", copy = md.dir + "/mirror.mp4";
    FILE *mirror = fopen(copy.c_str(), "wb");
    Recording r = record(file, 0, mirror);
    fclose(mirror);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(read_all(file), read_all(copy));

    // The mirror takes 200000 bytes and then fails. Unbuffered, each write reaches failing_write
    // at once, so the failure shows up in the middle of the recording.
    FailingSink sink{200000, {}};
    cookie_io_functions_t io = {nullptr, failing_write, failing_seek, nullptr};
    FILE *bad = fopencookie(&sink, "w", io);
    setvbuf(bad, nullptr, _IONBF, 0);
    std::string file2 = md.dir + "/main2.mp4";
    Recording r2 = record(file2, 0, bad);
    fclose(bad);
    EXPECT_EQ(r2.error, 0) << "the recording goes on on the main drive";
    // A failing mirror must not cut the main recording short, so every video frame is still
    // written.
    EXPECT_EQ(r2.video_frames, md.video.size());
    EXPECT_EQ(ffprobe_errors(file2), "");
    EXPECT_EQ(ffmpeg_decode_errors(file2), "");
    EXPECT_LE(sink.bytes.size(), 200000u);
}

TEST(Mp4Writer, TheMirrorTakesOverWithEveryByteWrittenSoFar)
{
    // The main drive goes half way through: its file fails every write
    // from then on, and the mirror becomes the main file, as the recorder
    // does when a drive is pulled.
    const Media &md = media();
    std::string copy = md.dir + "/takeover.mp4";
    // Starts with no budget limit. The switch below freezes it.
    FailingSink sink{SIZE_MAX, {}};
    cookie_io_functions_t io = {nullptr, failing_write, failing_seek, nullptr};
    FILE *main = fopencookie(&sink, "w", io);
    FILE *mirror = fopen(copy.c_str(), "wb");
    mp4_muxer *m = recorder_muxer();
    mp4_set_file(m, main);
    mp4_set_mirror_file(m, mirror);
    Recording r;
    feed(m, r, SIZE_MAX, [&](size_t frame) {
        if (frame != md.video.size() / 2)
            return;
        // From here on every write to the old main file fails, and the mirror, which already holds
        // every byte so far, becomes the only file.
        sink.budget = sink.bytes.size();
        mp4_set_file(m, mirror);
        mp4_set_mirror_file(m, nullptr);
    });
    mp4_finalize(m);
    // The takeover happens before the old file's writes are retried, so no write failure lands on
    // the muxer.
    EXPECT_EQ(mp4_get_error(m), 0) << "the pulled drive is not the recording's error";
    mp4_delete(m);
    fclose(mirror);
    fclose(main);
    EXPECT_EQ(ffprobe_errors(copy), "");
    EXPECT_EQ(ffmpeg_decode_errors(copy), "");
    // The promoted file holds all frames, those from before the switch as well as after.
    EXPECT_EQ(probe_stream(copy, "v:0")["nb_read_packets"], std::to_string(md.video.size()));
}

TEST(Mp4Writer, WriteFailureRescuesAPlayableFileWithConsistentTables)
{
    const Media &md = media();
    std::string file = md.dir + "/full.mp4", copy = md.dir + "/full-mirror.mp4";
    // The drive fills up at 100000 bytes: both files are cut there.
    struct rlimit old;
    // RLIMIT_FSIZE caps every file this process writes at 100000 bytes. With SIGXFSZ ignored, a
    // write past the cap fails with an error instead of ending the process.
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100000, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
    FILE *mirror = fopen(copy.c_str(), "wb");
    Recording r = record(file, 0, mirror);
    fclose(mirror);
    // The old limit is restored right away, so the reads and ffmpeg runs below, and later tests,
    // are not capped.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r.error, MP4_ERR_WRITE);
    std::vector<uint8_t> a = read_all(file), b = read_all(copy);
    EXPECT_LE(a.size(), 100000u);
    EXPECT_EQ(a, b) << "main and mirror are truncated at the same point";
    // Even after the write failure, the moov ends up behind the mdat and the file probes and
    // decodes cleanly.
    EXPECT_EQ(top_level_boxes(a), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(ffmpeg_decode_errors(file), "");
    auto v = probe_stream(file, "v:0");
    EXPECT_GT(std::stoi(v["nb_read_packets"]), 10);
}

TEST(Mp4Writer, StoppedBeforeTheFirstSampleGivesFtypAndInitialisationMoov)
{
    std::string file = temp_dir() + "/empty.mp4";
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    mp4_finalize(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    std::vector<uint8_t> bytes = read_all(file);
    // With no sample written, no free or mdat box appears, only the header boxes.
    EXPECT_EQ(top_level_boxes(bytes), (std::vector<std::string>{"ftyp", "moov"}));
    // The moov is readable by our own parser, with mvex and both tracks.
    mp4_muxer *r = mp4_create_reader();
    FILE *in = fopen(file.c_str(), "rb");
    mp4_set_file(r, in);
    EXPECT_EQ(mp4_check_file(r), 1) << "no track has samples";
    EXPECT_EQ(mp4_get_fourcc(r, 1), MP4_FOURCC('a', 'v', 'c', '1'));
    EXPECT_EQ(mp4_get_fourcc(r, 2), MP4_FOURCC('m', 'p', '4', 'a'));
    // The moov carries mvex and iods even when no sample was written.
    EXPECT_NE(mp4_box_find(r->moov, MP4_FOURCC('m', 'v', 'e', 'x')), nullptr);
    EXPECT_NE(mp4_box_find(r->moov, MP4_FOURCC('i', 'o', 'd', 's')), nullptr);
    mp4_delete(r);
    fclose(in);
}

TEST(Mp4Writer, InterleaveWritesAudioInHalfSecondRuns)
{
    const Media &md = media();
    std::string file = md.dir + "/interleave.mp4";
    record(file);
    mp4_muxer *r = mp4_create_reader();
    FILE *in = fopen(file.c_str(), "rb");
    mp4_set_file(r, in);
    ASSERT_EQ(mp4_seek(r, 0, 0), 0);
    Mp4Box *stsc = mp4_box_find_path(mp4_trak_find(r->moov, 2), "mdia/minf/stbl/stsc");
    ASSERT_NE(stsc, nullptr);
    // 0.5 s of 1920-tick frames is 23 or 24 frames per chunk.
    ASSERT_GE(stsc->entries(), 1u);
    // The last entry is left out: the final chunk holds whatever audio remained and can be short.
    for (size_t e = 0; e + 1 < stsc->entries(); e++) {
        EXPECT_GE(stsc->cell(e, 1), 23u);
        EXPECT_LE(stsc->cell(e, 1), 24u);
    }
    mp4_delete(r);
    fclose(in);
}

TEST(Mp4Writer, ChunkOffsetsBeyond4GiBSwitchToCo64)
{
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    const uint8_t v[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    const uint8_t a[] = {0x21, 0x10, 0x05};
    mp4_write_track(m, 1, v, sizeof v, 3003);
    mp4_write_track(m, 2, a, sizeof a, 1920);
    // No output: the position only advances.  Jump it past 4 GiB.
    m->pos += 5ull << 30;
    m->mdat->size += 5ull << 30;
    mp4_write_track(m, 2, a, sizeof a, 1920);
    Mp4Box *stbl = mp4_box_find_path(mp4_trak_find(m->moov, 2), "mdia/minf/stbl");
    // Once one audio chunk offset needs 64 bits, the track's stco is gone and co64 holds all its
    // offsets, the earlier small one included.
    EXPECT_EQ(mp4_box_find(stbl, MP4_FOURCC('s', 't', 'c', 'o')), nullptr);
    Mp4Box *co64 = mp4_box_find(stbl, MP4_FOURCC('c', 'o', '6', '4'));
    ASSERT_NE(co64, nullptr);
    ASSERT_EQ(co64->entries(), 2u);
    EXPECT_EQ(co64->cell(0, 0), 48u + 8); // behind the 8-byte video sample
    EXPECT_GT(co64->cell(1, 0), 1ull << 32);
    // The video track, still below 4 GiB, keeps stco.
    EXPECT_NE(mp4_box_find_path(mp4_trak_find(m->moov, 1), "mdia/minf/stbl/stco"), nullptr);
    mp4_delete(m);
}

TEST(Mp4Writer, MdatAbove4GiBTakesOverTheFreeBox)
{
    // A write-only file: the header is widened from what the writer knows
    // it wrote, not by reading the file back.
    std::string file = temp_dir() + "/big.mp4";
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    FILE *f = fopen(file.c_str(), "wb");
    mp4_set_file(m, f);
    const uint8_t v[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    mp4_write_track(m, 1, v, sizeof v, 3003);
    // The size counts the 8-byte header. mp4_update_box_size then finds it too big for 32 bits and
    // widens the header.
    m->mdat->size = (5ull << 30) + 8;
    mp4_update_box_size(m, m->mdat);
    EXPECT_EQ(mp4_get_error(m), 0);
    fflush(f);
    std::vector<uint8_t> b = read_all(file);
    ASSERT_GE(b.size(), 48u);
    // A 32-bit size of 1 means a 64-bit size follows. 0x140000010 is 5 GiB + 16, because the
    // header grows from 8 to 16 bytes.
    const uint8_t expect[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0x40, 0, 0, 0x10};
    // The widened header starts at 32, where the free box was, so the payload stays where it was.
    EXPECT_EQ(memcmp(b.data() + 32, expect, 16), 0);
    EXPECT_EQ(m->mdat->size, (5ull << 30) + 16);
    mp4_delete(m);
    fclose(f);
}

TEST(Mp4Writer, BadArgumentsAreIgnored)
{
    mp4_muxer *m = mp4_create();
    const uint8_t v[] = {0, 0, 0, 1, 0x65, 1};
    // A write before any track exists is ignored.
    mp4_write_track(m, 1, v, sizeof v, 3003); // no track yet
    uint32_t id = mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 16, 16, 66, 30);
    // Track id 0, an id past the last track and null data are each ignored.
    mp4_write_track(m, 0, v, sizeof v, 3003);
    mp4_write_track(m, id + 1, v, sizeof v, 3003);
    mp4_write_track(m, id, nullptr, 6, 3003);
    // moov stays null, so none of the writes above reached the tables, and no error was set.
    EXPECT_EQ(m->moov, nullptr);
    EXPECT_EQ(mp4_get_error(m), 0);
    // These calls each accept a null muxer.
    mp4_write_track(nullptr, 1, v, sizeof v, 3003);
    mp4_finalize(nullptr);
    mp4_delete(nullptr);
    mp4_delete(m);
    EXPECT_EQ(mp4_strerror(nullptr), nullptr);
}
