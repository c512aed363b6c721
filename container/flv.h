// FLV multiplexer: H.264 and AAC frames into FLV tags.
//
// The stream layer drives it for the FLV stream mode (HTTP "streamA.flv" and
// "streamB.flv"); the RTMP server sends the same tag bodies as messages.  The
// caller fills the context (codec ids, rates, picture size, the timestamps in
// milliseconds) and calls, per attachment, flv_write_header once, then per
// keyframe flv_write_avc_header and per frame flv_write_tag.  Every writer is
// given the room left in the output and writes nothing when that is too
// small.  Layout: the public FLV file format with AMF0 script data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#define FLV_TAG_AUDIO 8
#define FLV_TAG_VIDEO 9
#define FLV_TAG_SCRIPT 18
#define FLV_CODEC_AAC 10
#define FLV_CODEC_AVC 7
#define FLV_TAG_HEADER_SIZE 11
#define FLV_AVC_RECORD_MAX 256

struct flv_ctx {
    uint32_t audiocodecid;       // 10 = AAC, 0 = no audio
    double audiodatarate;
    double audiosamplerate;
    uint32_t audiosamplesize;
    uint32_t stereo;
    uint32_t audio_timestamp;    // milliseconds
    uint32_t videocodecid;       // 7 = AVC
    double videodatarate;
    uint32_t width, height;
    double framerate;
    uint32_t video_timestamp;    // milliseconds
    uint8_t audio_flags;         // computed by flv_write_header
    uint8_t aac_packet_type;     // 0 sequence header, 1 raw
    uint8_t avc_packet_type;     // 0 sequence header, 1 NAL units
    uint8_t frame_type;          // used only for frames not in start-code form
    uint32_t composition_time;
};

flv_ctx *flv_create(void);
void flv_delete(flv_ctx *ctx);

// File header, PreviousTagSize0 and the onMetaData tag.  Returns the bytes
// written, 0 when `capacity` is too small.
size_t flv_write_header(flv_ctx *ctx, uint8_t *out, size_t capacity);

// The AVC sequence header tag from the SPS and PPS at the start of the frame
// (start-code form); *data and *length are moved past them.  Returns the
// bytes written, 0 (nothing moved) when the frame does not begin with both.
size_t flv_write_avc_header(flv_ctx *ctx, uint8_t *out, size_t capacity, const uint8_t **data,
                            size_t *length);

// One audio (8) or video (9) tag with its PreviousTagSize.  Video frames in
// start-code form are written as length-prefixed NAL units.  Returns the
// bytes written, 0 when the tag does not fit or the arguments are bad.
size_t flv_write_tag(flv_ctx *ctx, int type, uint8_t *out, size_t capacity, const uint8_t *data,
                     size_t length);

// Room flv_write_tag needs at most for a frame of `length` bytes.
size_t flv_max_tag_size(size_t length);

// ---- H.264 in start-code form, shared with the RTMP server ---------------
// Bytes the frame takes as length-prefixed units (four-byte lengths), and
// whether it holds an IDR slice.
size_t flv_avc_units_size(std::span<const uint8_t> frame, bool *idr);
// The AVCDecoderConfigurationRecord of the first SPS (type 7) and PPS
// (type 8) at the start of the frame, ahead of its first other unit.
// Returns its length, 0 when the frame does not begin with both or the
// record would pass FLV_AVC_RECORD_MAX or `capacity`.  `rest` (may be NULL)
// gets the offset of the first unit that is neither.
size_t flv_avc_record(std::span<const uint8_t> frame, uint8_t *out, size_t capacity, size_t *rest);
