// The stream-mode table and its classifiers.  The table is the one place
// that says what each mode number means; everything else asks it.

#include "core/stream_mode.h"

#include <cstddef>

#include "core/log.h"

namespace {

// One mode number with its name and the mux, elementary-stream format and audio type it stands
// for.
struct StreamModeRow {
    int mode;
    const char *name;
    int mux;
    int es;
    int audio;
};

// Mode 15 interleaves no audio queue: its FLV output carries video only.
const StreamModeRow stream_mode_table[] = {
    {0, "StreamMode_H264_AAC_TS", MUX_TS, ES_H264, AUDIO_AAC},
    {1, "StreamMode_H264_TS", MUX_TS, ES_H264, AUDIO_NONE},
    {2, "StreamMode_H264_ES", MUX_NONE, ES_H264, AUDIO_NONE},
    {3, "StreamMode_JPEG", MUX_NONE, ES_JPEG, AUDIO_NONE},
    {4, "StreamMode_G711", MUX_NONE, ES_G711, AUDIO_NONE},
    {5, "StreamMode_UYVY", MUX_NONE, ES_UYVY, AUDIO_NONE},
    {6, "StreamMode_NV12", MUX_NONE, ES_NV12, AUDIO_NONE},
    {7, "StreamMode_Y8", MUX_NONE, ES_Y8, AUDIO_NONE},
    {8, "StreamMode_MPEG4_AAC_TS", MUX_TS, ES_MPEG4, AUDIO_AAC},
    {9, "StreamMode_MPEG4_TS", MUX_TS, ES_MPEG4, AUDIO_NONE},
    {10, "StreamMode_MPEG4_ES", MUX_NONE, ES_MPEG4, AUDIO_NONE},
    {11, "StreamMode_MPEG4_AAC_MP4", MUX_MP4, ES_MPEG4, AUDIO_AAC},
    {12, "StreamMode_MPEG4_MP4", MUX_MP4, ES_MPEG4, AUDIO_NONE},
    {13, "StreamMode_H264_AAC_MP4", MUX_MP4, ES_H264, AUDIO_AAC},
    {14, "StreamMode_H264_MP4", MUX_MP4, ES_H264, AUDIO_NONE},
    {15, "StreamMode_H264_AAC_FLV", MUX_FLV, ES_H264, AUDIO_NONE},
    {16, "unknown", MUX_NONE, ES_UNKNOWN, AUDIO_NONE},
    {17, "StreamMode_Audio_AAC", MUX_NONE, ES_NONE, AUDIO_AAC},
    {18, "StreamMode_Audio_PCM", MUX_NONE, ES_NONE, AUDIO_PCM},
    {255, "StreamMode_None", MUX_NONE, ES_NONE, AUDIO_NONE},
};

// (format, audio, mux) -> mode, for the conflict override.  Not the inverse
// of the table above: G.711 is found as (no video, G.711 audio) and FLV as
// H.264 with AAC.
struct ModeKey {
    // Matched on es, audio and mux; mode is the result.
    int es, audio, mux, mode;
};
// The first match wins. (ES_H264 = 2, AUDIO_AAC = 1, MUX_FLV = 2) gives 15, even though the table
// gives mode 15 no audio, so 15 as the other channel finds no key.
const ModeKey stream_mode_keys[] = {
    {2, 1, 1, 0}, {2, 0, 1, 1}, {2, 0, 0, 2}, {3, 0, 0, 3}, {255, 4, 0, 4},
    {5, 0, 0, 5}, {6, 0, 0, 6}, {7, 0, 0, 7}, {10, 1, 1, 8}, {10, 0, 1, 9},
    {10, 0, 0, 10}, {10, 1, 3, 11}, {10, 0, 3, 12}, {2, 1, 3, 13}, {2, 0, 3, 14},
    {2, 1, 2, 15}, {16, 0, 0, 16}, {255, 1, 0, 17}, {255, 3, 0, 18},
};

// Linear search; a number that is not in the table gives nullptr.
const StreamModeRow *stream_mode_row(int mode)
{
    for (const auto &row : stream_mode_table)
        if (row.mode == mode)
            return &row;
    return nullptr;
}

} // namespace

const char *stream_mode_name(int mode)
{
    const StreamModeRow *row = stream_mode_row(mode);
    return row ? row->name : "unknown";
}

int stream_mode_mux_type(int mode)
{
    const StreamModeRow *row = stream_mode_row(mode);
    return row ? row->mux : MUX_NONE;
}

int stream_mode_es_mode(int mode)
{
    const StreamModeRow *row = stream_mode_row(mode);
    // A mode that is not in the table returns its own number as the format, while the other
    // classifiers fall back to none.
    return row ? row->es : mode;
}

int stream_mode_audio_type(int mode)
{
    const StreamModeRow *row = stream_mode_row(mode);
    return row ? row->audio : AUDIO_NONE;
}

int stream_mode_lookup(int es_mode, int audio_type, int mux_type)
{
    for (const auto &k : stream_mode_keys)
        if (k.es == es_mode && k.audio == audio_type && k.mux == mux_type)
            return k.mode;
    return StreamMode_None;
}

void check_h264_mpeg4_conflict_modes(uint8_t modes[2], int channel)
{
    // Only channels 0 and 1 are handled; XOR picks the other one.
    if (channel < 0 || channel > 1)
        return;
    int other = channel ^ 1;
    log_printf("%s: Video[%d].StreamMode=%s test Video[%d].StreamMode=%s\n", __func__, channel,
               stream_mode_name(modes[channel]), other, stream_mode_name(modes[other]));
    int es = stream_mode_es_mode(modes[channel]);
    int other_es = stream_mode_es_mode(modes[other]);
    // Only H.264 against MPEG-4 counts; any other pair, such as JPEG with H.264, is left as it is.
    bool conflict = (es == ES_H264 && other_es == ES_MPEG4) || (es == ES_MPEG4 && other_es == ES_H264);
    if (!conflict)
        return;
    // Channel 0 at mode 0 (H.264 AAC TS) and channel 1 at mode 12 (MPEG-4 MP4): lookup(2, 0, 3)
    // gives 14, so channel 1 becomes H.264 MP4.
    int mode = stream_mode_lookup(es, stream_mode_audio_type(modes[other]),
                                  stream_mode_mux_type(modes[other]));
    // A failed lookup must not wipe the other channel's mode.
    if (mode == StreamMode_None)
        return;
    modes[other] = (uint8_t)mode;
    log_printf("%s: Video[%d].StreamMode=%s override Video[%d].StreamMode=%s\n", __func__,
               channel, stream_mode_name(modes[channel]), other, stream_mode_name(modes[other]));
}
