// The containers as stream-layer muxers: frames handed the way
// stream_state_dequeue hands them come out as files that ffprobe and ffmpeg
// accept, and a frame that does not fit leaves the output untouched.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/stream.h"
#include "media/stream_mode.h"
#include "media/stream_muxer.h"
#include "recording/stream_muxers.h"
#include "recording/tsmux.h"
#include "tests/support/ts_checker.h"
#include "tests/support/ts_fixture.h"

namespace {

struct MuxRun {
    ByteVec bytes;
    int refused = 0;
};

// Video at 3000 ticks a frame, audio frames of 1920 ticks up to each video time.
MuxRun mux_all(const StreamMuxerOps &ops, const TsTestMedia &m, int mode, bool with_audio)
{
    StreamMuxParams p = {};
    p.mux_type = ops.mux_type;
    p.mode = mode;
    p.es_format = stream_mode_es_mode(mode);
    p.audio_type = with_audio ? AUDIO_AAC : AUDIO_NONE;
    p.video_frame_ticks = 3000;
    p.audio_frame_ticks = 1920;
    void *ctx = ops.create(&p);
    EXPECT_NE(ctx, nullptr);
    MuxRun run;
    std::vector<uint8_t> buf(STREAM_MUX_BUF_SIZE);
    size_t a = 0;
    for (size_t v = 0; v < m.video.size(); v++) {
        StreamMuxOutput out = {buf.data(), buf.size(), 0};
        uint32_t vt = (uint32_t)v * 3000;
        StreamMuxFrame vf = {m.video[v].data(), m.video[v].size(), vt, 3000,
                             m.keyframe[v] ? STREAM_FLAG_KEYFRAME : 0u};
        if (ops.video(ctx, &vf, &out) != 0)
            run.refused++;
        while (with_audio && a < m.audio.size() && a * 1920 <= vt) {
            StreamMuxFrame af = {m.audio[a].data(), m.audio[a].size(), (uint32_t)a * 1920, 1920, 0};
            if (ops.audio(ctx, &af, &out) != 0)
                run.refused++;
            a++;
        }
        run.bytes.insert(run.bytes.end(), buf.begin(), buf.begin() + out.length);
    }
    ops.destroy(ctx);
    return run;
}

class StreamMuxers : public ::testing::Test {
protected:
    static TsTestMedia media;
    static std::string dir;
    static void SetUpTestSuite()
    {
        dir = ts_test_dir("stream_muxers");
        media = ts_make_media(dir, 3.0);
    }
};
TsTestMedia StreamMuxers::media;
std::string StreamMuxers::dir;

} // namespace

TEST_F(StreamMuxers, TsAndFlvPlayWithAudioAndWithout)
{
    ASSERT_FALSE(media.video.empty());
    struct Row {
        const StreamMuxerOps *ops;
        int mode;
        bool audio;
        const char *ext;
        const char *streams; // ffprobe codec names in order
    };
    const Row rows[] = {
        {&tsmux_stream_ops, StreamMode_H264_AAC_TS, true, "ts", "h264,aac"},
        {&tsmux_stream_ops, StreamMode_H264_TS, false, "ts", "h264"},
        {&flv_stream_ops, StreamMode_H264_AAC_FLV, true, "flv", "h264,aac"},
        {&flv_stream_ops, StreamMode_H264_AAC_FLV, false, "flv", "h264"},
    };
    int i = 0;
    for (const Row &r : rows) {
        MuxRun run = mux_all(*r.ops, media, r.mode, r.audio);
        EXPECT_EQ(run.refused, 0) << r.ext;
        std::string path = dir + "/out" + std::to_string(i++) + "." + r.ext;
        ASSERT_TRUE(ts_write_file(path, run.bytes));
        std::string out, decode, frames;
        ASSERT_EQ(ts_run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path, &out), 0) << out;
        // The set of codecs (ffprobe lists a program's streams again, in any order).
        std::set<std::string> names, want;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty())
                names.insert(l);
        std::istringstream wanted(r.streams);
        for (std::string l; std::getline(wanted, l, ',');)
            want.insert(l);
        EXPECT_EQ(names, want) << path;
        ASSERT_EQ(ts_run("ffmpeg -v error -i " + path + " -f null - 2>&1", &decode), 0);
        EXPECT_EQ(decode, "") << path;
        ASSERT_EQ(ts_run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                         "-of csv=p=0 " + path, &frames), 0);
        EXPECT_EQ(atoi(frames.c_str()), (int)media.video.size()) << path;
    }
}

TEST_F(StreamMuxers, FrameThatDoesNotFitLeavesTheOutputAlone)
{
    for (const StreamMuxerOps *ops : {&tsmux_stream_ops, &flv_stream_ops}) {
        StreamMuxParams p = {};
        p.mux_type = ops->mux_type;
        p.es_format = ES_H264;
        p.audio_type = AUDIO_AAC;
        void *ctx = ops->create(&p);
        ASSERT_NE(ctx, nullptr);
        std::vector<uint8_t> buf(64);
        StreamMuxOutput out = {buf.data(), buf.size(), 10};
        StreamMuxFrame f = {media.video[0].data(), media.video[0].size(), 0, 3000, STREAM_FLAG_KEYFRAME};
        EXPECT_EQ(ops->video(ctx, &f, &out), -1) << ops->name;
        EXPECT_EQ(out.length, 10u) << ops->name;
        // With room it goes through afterwards: nothing was left half-done.
        std::vector<uint8_t> big(STREAM_MUX_BUF_SIZE);
        StreamMuxOutput out2 = {big.data(), big.size(), 0};
        EXPECT_EQ(ops->video(ctx, &f, &out2), 0) << ops->name;
        EXPECT_GT(out2.length, media.video[0].size());
        ops->destroy(ctx);
    }
}

TEST(StreamMuxersRegistry, AllThreeRegister)
{
    ASSERT_EQ(stream_muxers_register(), 0);
    EXPECT_EQ(stream_muxer_find(MUX_TS), &tsmux_stream_ops);
    EXPECT_EQ(stream_muxer_find(MUX_FLV), &flv_stream_ops);
    EXPECT_EQ(stream_muxer_find(MUX_MP4), &mp4_stream_ops);
}

// Every muxed TS consumer (RTSP, HTTP, UDP) gets the recorder's decoder
// delay: each video PES exactly TSMUX_PTS_DELAY after the PCR in front of
// it, and audio never behind the PCR either.
TEST_F(StreamMuxers, TsPresentationTimesFollowThePcr)
{
    ASSERT_FALSE(media.video.empty());
    MuxRun run = mux_all(tsmux_stream_ops, media, StreamMode_H264_AAC_TS, true);
    TsCheckReport r = ts_check(run.bytes);
    ASSERT_TRUE(r.ok()) << r.summary();
    const TsPcrLead &v = r.pcr_lead[TSMUX_DEFAULT_VIDEO_PID];
    EXPECT_EQ(v.count, media.video.size());
    EXPECT_EQ(v.min, int64_t(TSMUX_PTS_DELAY));
    EXPECT_EQ(v.max, int64_t(TSMUX_PTS_DELAY));
    const TsPcrLead &a = r.pcr_lead[TSMUX_DEFAULT_AUDIO_PID];
    EXPECT_GT(a.count, 0u);
    EXPECT_GT(a.min, 0);
    EXPECT_LE(a.max, int64_t(TSMUX_PTS_DELAY));
    EXPECT_EQ(a.behind, 0u);
    EXPECT_EQ(v.behind, 0u);
}
