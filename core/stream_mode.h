// Stream modes: the format a stream is produced or consumed in.  Three
// classifiers derive everything from the mode number: the container a
// consumer's output is muxed into, the encoder's elementary-stream format and
// the audio queue that is interleaved.
#pragma once

#include <cstdint>

struct ParamBlock;

enum StreamMode {
    StreamMode_H264_AAC_TS = 0,
    StreamMode_H264_TS = 1,
    StreamMode_H264_ES = 2,
    StreamMode_JPEG = 3,
    StreamMode_G711 = 4,
    StreamMode_UYVY = 5,
    StreamMode_NV12 = 6,
    StreamMode_Y8 = 7,
    StreamMode_MPEG4_AAC_TS = 8,
    StreamMode_MPEG4_TS = 9,
    StreamMode_MPEG4_ES = 10,
    StreamMode_MPEG4_AAC_MP4 = 11,
    StreamMode_MPEG4_MP4 = 12,
    StreamMode_H264_AAC_MP4 = 13,
    StreamMode_H264_MP4 = 14,
    StreamMode_H264_AAC_FLV = 15,
    StreamMode_Unknown = 16,
    StreamMode_Audio_AAC = 17,
    StreamMode_Audio_PCM = 18,
    StreamMode_None = 255,
};

enum StreamMuxType { MUX_NONE = 0, MUX_TS = 1, MUX_FLV = 2, MUX_MP4 = 3 };

enum StreamEsFormat {
    ES_H264 = 2, ES_JPEG = 3, ES_G711 = 4, ES_UYVY = 5, ES_NV12 = 6, ES_Y8 = 7,
    ES_MPEG4 = 10, ES_UNKNOWN = 16, ES_NONE = 255,
};

enum StreamAudioType { AUDIO_NONE = 0, AUDIO_AAC = 1, AUDIO_G711 = 4, AUDIO_PCM = 3 };

const char *stream_mode_name(int mode);
int stream_mode_mux_type(int mode);
int stream_mode_es_mode(int mode);
int stream_mode_audio_type(int mode);
// (format, audio type, mux kind) back to a mode; 255 when none matches.
int stream_mode_lookup(int es_mode, int audio_type, int mux_type);

// When one channel is H.264 and the other MPEG-4, the other channel takes
// this channel's format, keeping its own audio and mux.  The modes are the
// Video[0].StreamMode / Video[1].StreamMode bytes of the settings; a lookup
// that finds no mode leaves the other channel unchanged.
void check_h264_mpeg4_conflict_modes(uint8_t modes[2], int channel);
void check_h264_mpeg4_conflict(ParamBlock *params, int channel);
