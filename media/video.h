// The video encoder threads "videoA" and "videoB": their settings, the
// parameter records they hand the codecs, and the helpers other modules use.
//
// Each thread encodes the pictures the capture thread gives it into its
// stream queue (VIDEO_STREAM1 / VIDEO_STREAM2) as H.264 or JPEG, or leaves
// them raw.  The pure steps (settings, level choice, codec parameters,
// keyframe test, picture averaging) live in media/video_params.cpp so that
// tests check them alone; the thread is media/video.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/video_input.h"
#include "core/param_block.h"
#include "platform/codec_engine.h"
#include "platform/dmai.h"
#include "platform/video_codec.h"

// What one encoder thread runs with, from Video[n] and the capture input.
struct VideoSettings {
    int index;
    int width, height, lineLength;
    int format;               // stream_mode_es_mode of Video[n].StreamMode
    ColorSpace_Type pixfmt;   // UYVY for formats 3 and 5, else NV12
    int flip;
    int interlaced;           // the capture input is progressive: 0
    int sourceRate;           // milli-frames per second of the input
    int divisor;              // Video[n].FrameRate, at least 1
    int frameRate;            // sourceRate / divisor
    int profile, level, jpegQuality, aspect, gop, rateMode;
    int bitRate;
};

// Fills s from Video[index] and the capture input (src_w x src_h at
// src_rate).  A configured size larger than the input is cut to it, since
// the capture cannot give more.  Logs the result.
void video_get_parameters(const ParamBlock *p, int index, int src_w, int src_h, int src_rate,
                          VideoSettings *s);
// The same without the log line, for a running encoder that compares.
void video_read_settings(const ParamBlock *p, int index, int src_w, int src_h, int src_rate,
                         VideoSettings *s);

// How a running encoder follows a change of its settings from `was` to
// `now`: not at all; new dynamic parameters for the running codec instance
// (bit rate, QP limits, GOP, frame rate, aspect, JPEG quality and rotation);
// or a rebuild (another picture geometry or format, or another profile,
// level or entropy coding, which are fixed for the life of an H.264
// instance).
enum { VIDEO_FOLLOW_NONE = 0, VIDEO_FOLLOW_PARAMS = 1, VIDEO_FOLLOW_REBUILD = 2 };
int video_follow_settings(const VideoSettings &was, const VideoSettings &now);

// The first level of H.264 Table A-1 (1, 1b, 1.1 .. 5.1) whose limits hold
// the picture size, macroblock rate and bit rate (x 1.25 for profile 100);
// 10 when none does.
int h264_level_for(int width, int height, int frame_rate_mfps, int bit_rate, int profile,
                   int interlaced);
// The level used: the computed one when it is higher than the configured
// one, or 1b over a configured 1.0; else the configured one.  Pure: the
// encoder logs the raise when it sets up.
int h264_choose_level(int configured, int computed, int interlaced);

// The sample aspect ratio for Video[n].AspectRatio (0 none: 1:1, 1 4:3,
// 2 16:9) of a picture, reduced.  Returns whether the ratio is present.
bool video_sample_aspect(int aspect, int width, int height, int *x, int *y);

void video_h264_params(const VideoSettings &s, VIDENC1_Params *p, VIDENC1_DynamicParams *d);
void video_jpeg_params(const VideoSettings &s, IMGENC1_Params *p, IMGENC1_DynamicParams *d);

// Whether an access unit of format 2 (H.264) or 10/16 (MPEG-4) starts with
// a keyframe; any other format counts as one.  Bounded: reads only data[0..n).
bool is_keyframe(const uint8_t *data, size_t n, int format);

// Averages count pictures (2..4) byte by byte into dst (which may be the
// first of them).
void video_average_pictures(uint8_t *dst, const uint8_t *const *pics, int count, size_t bytes);

// One JPEG of the picture in `in` into out (room bytes), lowering d->qValue
// by 3 and encoding again while the picture does not fit; when it would go
// below 2 the picture is dropped.  The bytes written, or -1.  Never writes
// past out + room.
int jpeg_encode_with_backoff(IMGENC1_Handle h, IMGENC1_DynamicParams *d, const XDM_BufDesc *in,
                             uint8_t *out, int room, const char *name);

// A JPEG picture is not encoded when it was never stamped (both time words
// 0) or was captured more than half a second before now (90 kHz ticks).
#define VIDEO_STALE_TICKS 45000u
bool video_picture_stale(uint32_t ts, uint32_t time2, uint32_t now);

// The pacing of forced keyframes of one encoder: one a second on average
// (90 kHz ticks of the pictures' capture times), with a second one at once
// when none was forced in the second before, so that a client joining soon
// after another starts at once too.  Credit for one forced IDR grows by one
// each VIDEO_FORCED_IDR_TICKS, up to VIDEO_FORCED_IDR_BURST.  A request made
// without credit stays pending and is served when there is; any IDR the
// encoder makes for itself (a GOP start, a reopen) serves the requests made
// before it.
#define VIDEO_FORCED_IDR_TICKS 90000u
#define VIDEO_FORCED_IDR_BURST 2u
struct KeyframePacer {
    uint32_t served;     // request count covered by the last IDR
    uint32_t lastForced; // capture time of the last forced IDR
    uint32_t credit;     // ticks of credit left right after it
    bool forcedOnce;
};
// Whether the picture captured at ts must be forced to an IDR, given the
// request count read before encoding it.
bool keyframe_pacer_due(const KeyframePacer *k, uint32_t requests, uint32_t ts);
// After encoding that picture: whether it came out an IDR, and whether it
// was forced.
void keyframe_pacer_done(KeyframePacer *k, uint32_t requests, uint32_t ts, bool idr, bool forced);

// Requests to a running encoder (any thread, no lock): a JPEG still of the
// next picture, a new bit rate from Video[n].BitRate, a fresh codec instance.
void video_request_snapshot(int index);
void video_request_bitrate_change(int index);
void video_request_codec_reset(int index);
// Asks the encoder of picture A (0) or B (1) to read Video[n] again and
// follow what changed (video_follow_settings) before its next picture.
// apply_params calls it after every save.
void video_request_settings(int index);
// Asks the running H.264 encoder of picture A (0) or B (1) for an IDR with
// its SPS and PPS on the next picture, paced by KeyframePacer: a request is
// never dropped, at worst served a second after the last forced one.  Any
// thread; an index other than 0 or 1 is ignored.
void video_request_keyframe(int index);
