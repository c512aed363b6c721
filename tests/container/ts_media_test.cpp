// MPEG-TS with real H.264 and AAC: what ffprobe and ffmpeg make of our
// streams, our demultiplexer on our own and on ffmpeg's streams, and the
// round trip of the elementary bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "container/tsmux.h"
#include "tests/support/ts_checker.h"
#include "tests/support/ts_fixture.h"

namespace {

// One set of media is made once for the whole suite and shared by every test. The directory and
// the media sit behind static pointers so that they live from SetUpTestSuite to TearDownTestSuite,
// where they are freed.
class TsMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(ts_test_dir("ts_media"));
        // ts_make_media takes the suite directory, so dir_ has to be set before this line; the
        // media's h264_path and aac_path are later used as ffmpeg inputs.
        media_ = new TsTestMedia(ts_make_media(*dir_, 4.0));
    }
    static void TearDownTestSuite()
    {
        delete media_;
        std::error_code ec;
        // The error_code overload reports a failed removal in ec instead of throwing, so teardown
        // never aborts over leftover files.
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
    }
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test here. Too few frames then gives one clear message
        // rather than out-of-range failures in the indexed loops below.
        ASSERT_GE(media_->video.size(), 100u) << "ffmpeg could not make the test media";
        ASSERT_GE(media_->audio.size(), 150u);
    }
    static std::string *dir_;
    static TsTestMedia *media_;
};
std::string *TsMedia::dir_;
TsTestMedia *TsMedia::media_;

// Keeps every non-empty NAL unit whose type (low five bits of its first byte) is not 9, the access
// unit delimiter. Two streams that differ only in their delimiters therefore compare equal.
std::vector<ByteVec> without_delimiters(const std::vector<ByteVec> &nals)
{
    std::vector<ByteVec> v;
    for (const ByteVec &n : nals)
        if (!n.empty() && (n[0] & 0x1F) != 9)
            v.push_back(n);
    return v;
}

// Joins the units back to back in order; an empty list gives an empty vector.
ByteVec concat(const std::vector<ByteVec> &units)
{
    ByteVec all;
    for (const ByteVec &u : units)
        all.insert(all.end(), u.begin(), u.end());
    return all;
}

// The delimiter the muxer puts in front of a frame, if any.
ByteVec with_delimiter(const ByteVec &au)
{
    ByteVec v;
    // Only a frame that opens with a four-byte start code is looked at. NAL type 1 gets the 0x30
    // delimiter and type 7 gets the 0x10 one. Any other type, for example 0x65 (type 5), a
    // three-byte start code, or a frame shorter than 5 bytes comes back unchanged.
    if (au.size() >= 5 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) {
        uint8_t t = au[4] & 0x1F;
        if (t == 1)
            v = {0, 0, 0, 1, 0x09, 0x30};
        else if (t == 7)
            v = {0, 0, 0, 1, 0x09, 0x10};
    }
    v.insert(v.end(), au.begin(), au.end());
    return v;
}

// "stream_index,pts" lines of ffprobe, grouped by stream.
std::map<int, std::vector<long long>> probe_pts(const std::string &path)
{
    std::string out;
    // csv=p=0 drops the section name, so each line reads "index,pts". The exit status of ffprobe
    // is not checked here; an empty result shows up as a wrong map size in the caller.
    ts_run("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 " + path, &out);
    std::map<int, std::vector<long long>> pts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int stream;
        long long t;
        // Lines where sscanf cannot read both numbers are skipped, not counted.
        if (sscanf(line.c_str(), "%d,%lld", &stream, &t) == 2)
            pts[stream].push_back(t);
    }
    return pts;
}

TEST_F(TsMedia, FfprobeSeesTheProgramAndFfmpegDecodesSilently)
{
    struct Case {
        const char *name;
        uint32_t start;
    } cases[] = {
        {"plain", 0},
        {"wrap", 0xFFFFFFFFu - 90000},       // the 32-bit clock wraps one second in
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The wrap case starts 90000 ticks before the 32-bit clock overflows, so the wrap falls
        // inside the stream.
        ByteVec ts = ts_mux_media(*media_, true, c.start);
        TsCheckReport r = ts_check(ts);
        ASSERT_TRUE(r.ok()) << r.summary();
        // Each video frame must go out as exactly one PES on the video PID.
        EXPECT_EQ(r.pes_per_pid[TSMUX_DEFAULT_VIDEO_PID], media_->video.size());
        // A lower bound on how often the tables repeat over the whole test media.
        EXPECT_GE(r.pat_packets.size(), 30u);
        std::string path = *dir_ + "/" + c.name + ".ts";
        ASSERT_TRUE(ts_write_file(path, ts));

        std::string out;
        ASSERT_EQ(ts_run("ffprobe -v error -show_entries program=program_id,pmt_pid,pcr_pid:"
                         "stream=index,id,codec_name,profile -of default=noprint_wrappers=1 " + path,
                         &out), 0) << out;
        // ffprobe prints pmt_pid and pcr_pid in decimal (256 is 0x100) and stream ids in hex. Each
        // string carries its newline so that a longer value that merely starts with it cannot
        // match.
        for (const char *want : {"program_id=1\n", "pmt_pid=256\n", "pcr_pid=4097\n",
                                 "codec_name=h264\n", "id=0x1011\n", "codec_name=aac\n", "id=0x1100\n"})
            EXPECT_NE(out.find(want), std::string::npos) << want << " not in\n" << out;

        out.clear();
        // With -v error ffmpeg prints only errors, so a clean decode means exit 0 and empty
        // output.
        EXPECT_EQ(ts_run("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0);
        EXPECT_EQ(out, "") << "ffmpeg complained";

        // Exactly two streams, stream 0 is video with one packet per frame, and each stream's pts
        // must rise strictly. In the wrap case this holds only if the muxer carries the 33rd bit
        // across the 32-bit overflow.
        auto pts = probe_pts(path);
        ASSERT_EQ(pts.size(), 2u);
        EXPECT_EQ(pts[0].size(), media_->video.size());
        for (auto &[stream, list] : pts)
            for (size_t i = 1; i < list.size(); i++)
                ASSERT_GT(list[i], list[i - 1]) << "stream " << stream << " packet " << i;
    }
}

TEST_F(TsMedia, MuxThenDemuxGivesBackTheElementaryBytes)
{
    ByteVec ts = ts_mux_media(*media_, true);
    // The same stream is fed in pieces of one packet, an odd size, 64 KiB and all at once; every
    // split must give identical units.
    for (size_t chunk : {size_t(188), size_t(1000), size_t(65536), ts.size()}) {
        SCOPED_TRACE(chunk);
        TsDemuxed v = ts_demux_pid(ts, TSMUX_DEFAULT_VIDEO_PID, chunk);
        ASSERT_EQ(v.units.size(), media_->video.size());
        for (size_t i = 0; i < v.units.size(); i++) {
            ASSERT_EQ(v.units[i], with_delimiter(media_->video[i])) << "frame " << i;
            // 3000 ticks of the 90 kHz clock per frame, offset by the muxer's start time and PTS
            // delay. Frame 2, for example, is 6000 + TSMUX_START_TIME + TSMUX_PTS_DELAY.
            EXPECT_EQ(v.pts[i], uint64_t(i * 3000 + TSMUX_START_TIME + TSMUX_PTS_DELAY));
            EXPECT_EQ(v.random_access[i], media_->keyframe[i]);
            // The reported offset must point at the sync byte of a packet on the video PID.
            EXPECT_EQ(ts[v.offsets[i]], 0x47);
            EXPECT_EQ(unsigned((ts[v.offsets[i] + 1] & 0x1F) << 8 | ts[v.offsets[i] + 2]),
                      unsigned(TSMUX_DEFAULT_VIDEO_PID));
        }
        // The muxed audio count is the frames of 1920 ticks that start by the last video frame's
        // time, capped at the audio available. With 120 video frames: 119 * 3000 / 1920 = 185,
        // plus the frame at time 0 gives 186.
        TsDemuxed a = ts_demux_pid(ts, TSMUX_DEFAULT_AUDIO_PID, chunk);
        // Audio goes out up to the time of the last video frame.
        size_t muxed = std::min(media_->audio.size(), (media_->video.size() - 1) * 3000 / 1920 + 1);
        ASSERT_EQ(a.units.size(), muxed);
        for (size_t i = 0; i < a.units.size(); i++)
            ASSERT_EQ(a.units[i], media_->audio[i]) << "audio frame " << i;
    }
}

TEST_F(TsMedia, ProbeFindsTheStreamsOfOurFilesAndOfFfmpegFiles)
{
    // ffmpeg remuxes both elementary files without re-encoding. Its default layout puts the PMT on
    // 0x1000 and the streams on 0x100 and 0x101, which the second case expects.
    std::string ff = *dir_ + "/ffmpeg.ts";
    std::string out;
    ASSERT_EQ(ts_run("ffmpeg -nostdin -y -v error -i " + media_->h264_path + " -i " + media_->aac_path +
                     " -c copy -f mpegts " + ff, &out), 0) << out;
    ByteVec theirs = ts_read_file(ff);
    ByteVec ours = ts_mux_media(*media_, true);
    struct Case {
        const ByteVec *ts;
        uint32_t pmt, video, audio;
    } cases[] = {
        {&ours, TSMUX_DEFAULT_PMT_PID, TSMUX_DEFAULT_VIDEO_PID, TSMUX_DEFAULT_AUDIO_PID},
        {&theirs, 0x1000, 0x100, 0x101},
    };
    for (const Case &c : cases) {
        tsmux_ctx *ctx = tsmux_create();
        // In both cases probe returns the video PID and fills the context with the PMT PID,
        // program number and stream types it read from the tables.
        uint32_t first = tsdemux_probe(ctx, c.ts->data(), c.ts->size());
        EXPECT_EQ(first, c.video);
        EXPECT_EQ(ctx->pmt_pid, c.pmt);
        EXPECT_EQ(ctx->program_number, 1u);
        EXPECT_EQ(ctx->video.pid, c.video);
        EXPECT_EQ(ctx->video.stream_type, TS_STREAM_TYPE_H264);
        EXPECT_EQ(ctx->audio.pid, c.audio);
        EXPECT_EQ(ctx->audio.stream_type, TS_STREAM_TYPE_AAC);
        // Each case uses a fresh context, so nothing probed from one file leaks into the next.
        tsmux_delete(ctx);
    }
}

TEST_F(TsMedia, DemuxReadsFfmpegStreams)
{
    std::string ff = *dir_ + "/ffmpeg2.ts";
    std::string out;
    ASSERT_EQ(ts_run("ffmpeg -nostdin -y -v error -i " + media_->h264_path + " -i " + media_->aac_path +
                     " -c copy -f mpegts " + ff, &out), 0) << out;
    ByteVec ts = ts_read_file(ff);
    for (size_t chunk : {size_t(777), size_t(512 * 1024)}) {
        SCOPED_TRACE(chunk);
        TsDemuxed v = ts_demux_pid(ts, 0x100, chunk);
        EXPECT_EQ(v.units.size(), media_->video.size());
        // Only the NAL units are compared, with delimiters removed on both sides, so whatever
        // delimiters either side carries do not matter.
        EXPECT_EQ(without_delimiters(ts_nal_units(concat(v.units))),
                  without_delimiters(ts_nal_units(ts_read_file(media_->h264_path))));
        for (size_t i = 1; i < v.pts.size(); i++)
            ASSERT_GT(v.pts[i], v.pts[i - 1]);
        // ffmpeg packs several ADTS frames per PES; the bytes are the file's.
        TsDemuxed a = ts_demux_pid(ts, 0x101, chunk);
        // The audio units joined back together must equal the ADTS file byte for byte, however
        // ffmpeg split them into PES packets.
        EXPECT_EQ(concat(a.units), ts_read_file(media_->aac_path));
    }
}

// The playback thread takes video and audio from one pass over the file.
TEST_F(TsMedia, AnyStreamModeGivesVideoAndAudioFromOnePass)
{
    std::string ff = *dir_ + "/ffmpeg3.ts";
    std::string out;
    ASSERT_EQ(ts_run("ffmpeg -nostdin -y -v error -i " + media_->h264_path + " -i " + media_->aac_path +
                     " -c copy -f mpegts " + ff, &out), 0) << out;
    ByteVec theirs = ts_read_file(ff);
    ByteVec ours = ts_mux_media(*media_, true);
    struct Case {
        const char *name;
        const ByteVec *ts;
        uint32_t video, audio;
    } cases[] = {
        {"ours", &ours, TSMUX_DEFAULT_VIDEO_PID, TSMUX_DEFAULT_AUDIO_PID},
        {"ffmpeg", &theirs, 0x100, 0x101},
    };
    for (const Case &c : cases) {
        for (size_t chunk : {size_t(1000), size_t(512 * 1024)}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(chunk));
            // With TSDEMUX_ANY_PID one pass returns the units of every elementary stream in file
            // order, each tagged with its PID in all.pids.
            TsDemuxed all = ts_demux_pid(*c.ts, TSDEMUX_ANY_PID, chunk, 512 * 1024);
            TsDemuxed v = ts_demux_pid(*c.ts, c.video, chunk);
            TsDemuxed a = ts_demux_pid(*c.ts, c.audio, chunk);
            std::vector<ByteVec> got_v, got_a;
            for (size_t i = 0; i < all.units.size(); i++) {
                // Only the two elementary PIDs may yield units; table and PCR packets never do.
                ASSERT_TRUE(all.pids[i] == c.video || all.pids[i] == c.audio);
                (all.pids[i] == c.video ? got_v : got_a).push_back(all.units[i]);
                // The offset is that of the packet that opened the PES.
                const uint8_t *pkt = c.ts->data() + all.offsets[i];
                // The packet at the offset must have the sync byte, the unit's PID and the
                // payload_unit_start bit (0x40).
                ASSERT_EQ(pkt[0], 0x47);
                EXPECT_EQ(unsigned((pkt[1] & 0x1F) << 8 | pkt[2]), all.pids[i]);
                EXPECT_TRUE(pkt[1] & 0x40);
            }
            // Splitting the one-pass output by PID must give exactly the single-PID results, in
            // the same order.
            EXPECT_EQ(got_v, v.units);
            EXPECT_EQ(got_a, a.units);
            EXPECT_EQ(v.units.size(), media_->video.size());
            // The any-PID pass must drop nothing, with the 512 KiB output room given above.
            EXPECT_EQ(all.dropped, 0u);
        }
    }
}

} // namespace
