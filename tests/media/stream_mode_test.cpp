// The stream-mode classifiers and the H.264 / MPEG-4 conflict override.

#include <gtest/gtest.h>

#include "core/stream_mode.h"

TEST(StreamMode, Classifiers)
{
    struct Row {
        int mode;
        const char *name;
        int mux, es, audio;
    };
    const Row rows[] = {
        {0, "StreamMode_H264_AAC_TS", MUX_TS, ES_H264, AUDIO_AAC},
        {3, "StreamMode_JPEG", MUX_NONE, ES_JPEG, AUDIO_NONE},
        {13, "StreamMode_H264_AAC_MP4", MUX_MP4, ES_H264, AUDIO_AAC},
        {15, "StreamMode_H264_AAC_FLV", MUX_FLV, ES_H264, AUDIO_NONE}, // no audio queue
        {16, "unknown", MUX_NONE, 16, AUDIO_NONE},
        {18, "StreamMode_Audio_PCM", MUX_NONE, ES_NONE, AUDIO_PCM},
        {255, "StreamMode_None", MUX_NONE, ES_NONE, AUDIO_NONE},
        {40, "unknown", MUX_NONE, 40, AUDIO_NONE}, // format is the value itself
        {-3, "unknown", MUX_NONE, -3, AUDIO_NONE},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(stream_mode_name(r.mode), r.name) << r.mode;
        EXPECT_EQ(stream_mode_mux_type(r.mode), r.mux) << r.mode;
        EXPECT_EQ(stream_mode_es_mode(r.mode), r.es) << r.mode;
        EXPECT_EQ(stream_mode_audio_type(r.mode), r.audio) << r.mode;
    }
}

TEST(StreamMode, ConflictOverride)
{
    struct Row {
        uint8_t before[2];
        int channel;
        uint8_t after[2];
    };
    const Row rows[] = {
        {{13, 10}, 1, {11, 10}}, // H.264+AAC in MP4 becomes MPEG-4+AAC in MP4
        {{0, 10}, 1, {8, 10}},
        {{10, 2}, 1, {2, 2}}, // channel 1 is H.264: channel 0 follows it
        {{10, 2}, 0, {10, 10}},
        {{2, 3}, 1, {2, 3}},     // JPEG beside H.264: no conflict
        {{15, 9}, 1, {15, 9}}, // MPEG-4 into FLV has no mode: unchanged
    };
    for (const Row &r : rows) {
        uint8_t modes[2] = {r.before[0], r.before[1]};
        check_h264_mpeg4_conflict_modes(modes, r.channel);
        EXPECT_EQ(modes[0], r.after[0]) << (int)r.before[0] << "," << (int)r.before[1];
        EXPECT_EQ(modes[1], r.after[1]) << (int)r.before[0] << "," << (int)r.before[1];
    }
}
