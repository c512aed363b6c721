// The containers as stream-layer muxers: frames handed the way
// stream_state_dequeue hands them come out as files that ffprobe and ffmpeg
// accept, and a frame that does not fit leaves the output untouched.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"
#include "container/flv.h"
#include "recording/stream_muxers.h"
#include "container/tsmux.h"
#include "tests/support/ts_checker.h"
#include "tests/support/ts_fixture.h"

namespace {

// Result of one muxing run: the bytes of every frame's output joined in order, and how many video
// or audio calls returned nonzero.
struct MuxRun {
    ByteVec bytes;
    int refused = 0;
};

// Video at video_ticks a frame, audio frames of audio_ticks up to each
// video time.
MuxRun mux_all(const StreamMuxerOps &ops, const TsTestMedia &m, int mode, bool with_audio, int stream_id = 1,
               uint32_t video_ticks = 3000, uint32_t audio_ticks = 1920)
{
    // Zeroed first, so any field not set here stays zero; the elementary-stream format is derived
    // from the mode rather than passed in.
    StreamMuxParams p = {};
    p.stream_id = stream_id;
    p.mux_type = ops.mux_type;
    p.mode = mode;
    p.es_format = stream_mode_es_mode(mode);
    p.audio_type = with_audio ? AUDIO_AAC : AUDIO_NONE;
    p.video_frame_ticks = video_ticks;
    p.audio_frame_ticks = audio_ticks;
    // The context lives until destroy at the end and carries state from frame to frame, so frames
    // must arrive in the order built below.
    void *ctx = ops.create(&p);
    EXPECT_NE(ctx, nullptr);
    MuxRun run;
    // One buffer is reused for every video frame: length goes back to 0 at each step, and the
    // video frame plus the audio muxed after it are copied out before the next step.
    std::vector<uint8_t> buf(STREAM_MUX_BUF_SIZE);
    size_t a = 0;
    for (size_t v = 0; v < m.video.size(); v++) {
        StreamMuxOutput out = {buf.data(), buf.size(), 0};
        // Times count in ticks of a 90 kHz clock, as the FLV test's 90000 / fps shows; with the
        // default 3000 ticks, frame 2 is at 6000.
        uint32_t vt = (uint32_t)v * video_ticks;
        StreamMuxFrame vf = {m.video[v].data(), m.video[v].size(), vt, video_ticks,
                             m.keyframe[v] ? STREAM_FLAG_KEYFRAME : 0u};
        if (ops.video(ctx, &vf, &out) != 0)
            run.refused++;
        // Each audio frame starting at or before the current video time follows that video frame.
        // With 3000 and 1920 ticks, frame 0 (time 0) takes audio 0 only; frame 1 (3000) takes
        // audio 1 (1920); audio 2 (3840) waits for frame 2 (6000).
        while (with_audio && a < m.audio.size() && a * audio_ticks <= vt) {
            StreamMuxFrame af = {m.audio[a].data(), m.audio[a].size(), (uint32_t)a * audio_ticks, audio_ticks, 0};
            if (ops.audio(ctx, &af, &out) != 0)
                run.refused++;
            a++;
        }
        // Only the first out.length bytes hold output; the rest of the buffer is left over.
        run.bytes.insert(run.bytes.end(), buf.begin(), buf.begin() + out.length);
    }
    ops.destroy(ctx);
    return run;
}

// The media is generated once for the whole suite and shared by every test through static members.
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

// Each row is muxed, written to a file, then checked three ways: ffprobe's codec names, an ffmpeg
// decode that prints nothing, and a count of decoded video frames equal to the input's.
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
    // Both FLV rows use the same AAC mode; only the audio flag, and so AUDIO_NONE in the params,
    // leaves the audio track out.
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
        // Compared as sets, so a codec listed twice or out of order still matches.
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty())
                names.insert(l);
        std::istringstream wanted(r.streams);
        for (std::string l; std::getline(wanted, l, ',');)
            want.insert(l);
        EXPECT_EQ(names, want) << path;
        // 2>&1 brings ffmpeg's error messages into the captured text, so any decode complaint
        // makes it non-empty.
        ASSERT_EQ(ts_run("ffmpeg -v error -i " + path + " -f null - 2>&1", &decode), 0);
        EXPECT_EQ(decode, "") << path;
        ASSERT_EQ(ts_run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                         "-of csv=p=0 " + path, &frames), 0);
        // atoi reads the first line of output, the frame count of the one selected video stream.
        EXPECT_EQ(atoi(frames.c_str()), (int)media.video.size()) << path;
    }
}

namespace {

// The numbers and booleans of an FLV's onMetaData by name (a boolean as 0
// or 1).  Every length is checked against the bytes.
std::map<std::string, double> flv_metadata(const ByteVec &flv)
{
    std::map<std::string, double> out;
    // 13 is the 9-byte file header plus the 4-byte PreviousTagSize0, so the first tag's type byte
    // is flv[13] and its 24-bit data size is flv[14..16].
    const size_t start = 13 + 11; // file header, PreviousTagSize0, tag header
    if (flv.size() < start + 13 + 5 || flv[13] != FLV_TAG_SCRIPT)
        return out;
    // The tag's data ends at start plus that size, cut to the file's length so a wrong size cannot
    // read past the bytes.
    size_t end = std::min(flv.size(), start + (size_t(flv[14]) << 16 | size_t(flv[15]) << 8 | flv[16]));
    // 13 is the string marker, 2-byte length and 10 characters of "onMetaData"; 5 is the array
    // marker and its 4-byte count, which is skipped and not used.
    size_t at = start + 13 + 5; // "onMetaData", the ECMA array marker and count
    // Each entry is a 2-byte big-endian name length, the name, then a type byte. An empty name, as
    // in the end marker, or any type but boolean (1) or number (0) ends the walk.
    while (at + 2 <= end) {
        size_t len = size_t(flv[at]) << 8 | flv[at + 1];
        if (len == 0 || at + 2 + len + 1 > end)
            break;
        std::string key(flv.begin() + long(at + 2), flv.begin() + long(at + 2 + len));
        at += 2 + len;
        if (flv[at] == 1 && at + 2 <= end) {
            out[key] = flv[at + 1];
            at += 2;
        } else if (flv[at] == 0 && at + 9 <= end) {
            // The number's 8 bytes are big-endian; they are gathered into an integer and copied
            // into a double's storage.
            uint64_t bits = 0;
            for (int i = 1; i <= 8; i++)
                bits = bits << 8 | flv[at + size_t(i)];
            double v;
            memcpy(&v, &bits, sizeof v);
            out[key] = v;
            at += 9;
        } else {
            break;
        }
    }
    return out;
}

} // namespace

// The FLV metadata says what the stream is: the picture's size and frame
// rate (as ffprobe finds them in the stream itself), the configured rates,
// and the sound only when there is sound, as it is captured.
TEST_F(StreamMuxers, FlvMetadataTellsTheStream)
{
    // stream_id picks which Video[] bit rate the metadata should show; fps is the rate the row's
    // format string stands for.
    struct Row {
        TsMediaFormat format;
        bool audio;
        int stream_id;
        double fps;
    } rows[] = {
        {{"720x480", "30000/1001", 48000, 2}, false, 1, 30000.0 / 1001},
        {{"352x288", "25", 44100, 1}, true, 2, 25},
    };
    // The test changes the board's global params and puts back the copy at the end.
    ParamBlock saved = board.params;
    // Set in bit/s; the metadata is expected in kbit/s, e.g. 3500000 gives 3500.
    board.params.Video[0].BitRate = 3500000;
    board.params.Video[1].BitRate = 1000000;
    board.params.Audio.BitRate = 64000;
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.format.size);
        board.params.Audio.SampleRate = r.format.sample_rate;
        board.params.Audio.Channels = r.format.channels;
        std::string sub = dir + "/meta" + std::to_string(i);
        std::filesystem::create_directories(sub);
        TsTestMedia m = ts_make_media(sub, 1.0, r.format);
        ASSERT_FALSE(m.video.empty());
        // Video ticks: 90000 / (30000/1001) rounds to 3003, and 90000 / 25 is 3600. Audio ticks
        // are 1024 samples per frame: 48000 Hz gives 1920; 44100 Hz gives 2089 after integer
        // division.
        MuxRun run = mux_all(flv_stream_ops, m, StreamMode_H264_AAC_FLV, r.audio, r.stream_id,
                             (uint32_t)std::lround(90000 / r.fps), 1024 * 90000 / r.format.sample_rate);
        std::map<std::string, double> meta = flv_metadata(run.bytes);
        // Eleven entries with or without audio: the audio fields are still written and are
        // expected as 0 when there is no sound.
        ASSERT_EQ(meta.size(), 11u);
        int width = 0, height = 0;
        sscanf(r.format.size, "%dx%d", &width, &height);
        EXPECT_EQ(meta["width"], width);
        EXPECT_EQ(meta["height"], height);
        EXPECT_NEAR(meta["framerate"], r.fps, 0.001);
        EXPECT_EQ(meta["videodatarate"], r.stream_id == 1 ? 3500 : 1000) << "kbit/s";
        EXPECT_EQ(meta["audiocodecid"], r.audio ? FLV_CODEC_AAC : 0);
        EXPECT_EQ(meta["audiosamplerate"], r.audio ? r.format.sample_rate : 0);
        EXPECT_EQ(meta["stereo"], r.audio && r.format.channels == 2 ? 1 : 0);
        EXPECT_EQ(meta["audiodatarate"], r.audio ? 64 : 0);

        // What ffprobe finds in the stream agrees.
        std::string path = dir + "/meta" + std::to_string(i++) + ".flv";
        ASSERT_TRUE(ts_write_file(path, run.bytes));
        std::string out;
        ASSERT_EQ(ts_run("ffprobe -v error -show_entries stream=width,height,r_frame_rate,sample_rate,channels "
                         "-of default=noprint_wrappers=1 " + path, &out), 0) << out;
        // Each wanted line ends in a newline, so "width=72" could not match inside "width=720".
        for (std::string want : {"width=" + std::to_string(width), "height=" + std::to_string(height),
                                 std::string("r_frame_rate=") + (r.fps == 25 ? "25/1" : "30000/1001")})
            EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << " not in\n" << out;
        if (r.audio)
            for (std::string want : {"sample_rate=" + std::to_string(r.format.sample_rate),
                                     "channels=" + std::to_string(r.format.channels)})
                EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << " not in\n" << out;
    }
    board.params = saved;
}

// A 64-byte buffer already holding 10 bytes cannot take a keyframe. The call must return -1 and
// leave the length at 10, and the same context must then mux the frame into a full-size buffer.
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
        // More than the frame's own bytes, since the container adds its headers around the
        // payload.
        EXPECT_GT(out2.length, media.video[0].size());
        ops->destroy(ctx);
    }
}

// After registration returns 0, each mux type finds its own ops table.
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
    // ts_check gives, for each PID, how far each PES's timestamp leads the PCR before it.
    MuxRun run = mux_all(tsmux_stream_ops, media, StreamMode_H264_AAC_TS, true);
    TsCheckReport r = ts_check(run.bytes);
    ASSERT_TRUE(r.ok()) << r.summary();
    const TsPcrLead &v = r.pcr_lead[TSMUX_DEFAULT_VIDEO_PID];
    // One PES per video frame, each exactly TSMUX_PTS_DELAY ahead, since min and max are both that
    // value.
    EXPECT_EQ(v.count, media.video.size());
    EXPECT_EQ(v.min, int64_t(TSMUX_PTS_DELAY));
    EXPECT_EQ(v.max, int64_t(TSMUX_PTS_DELAY));
    const TsPcrLead &a = r.pcr_lead[TSMUX_DEFAULT_AUDIO_PID];
    EXPECT_GT(a.count, 0u);
    // Audio leads by more than zero but never by more than the video's delay, and no PES of either
    // kind falls behind the PCR.
    EXPECT_GT(a.min, 0);
    EXPECT_LE(a.max, int64_t(TSMUX_PTS_DELAY));
    EXPECT_EQ(a.behind, 0u);
    EXPECT_EQ(v.behind, 0u);
}
