// FLV multiplexer: file header with onMetaData, AVC sequence header, tags.
//
// Encoded H.264 arrives in start-code (Annex B) form; FLV carries NAL units
// with four-byte lengths, so every start code of a frame becomes the length
// of the unit after it, and the AVCDecoderConfigurationRecord is built from
// the SPS and PPS in front of a keyframe (profile, compatibility and level
// taken from the SPS itself).  The frame type of a video tag is worked out
// from the NAL units: 1 when the frame holds an IDR slice, 2 otherwise, so
// that players seek only to real keyframes.
//
// All output goes through a bounded writer: a tag that would not fit the
// caller's room is not written at all.
#include "container/flv.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/annexb.h"
#include "platform/bytes.h"
#include "core/log.h"

namespace {

using Bytes = std::span<const uint8_t>;

struct Writer {
    uint8_t *base;
    size_t capacity;
    size_t n = 0;
    bool overflow = false;

    bool room(size_t k)
    {
        if (overflow || k > capacity - n)
            overflow = true;
        return !overflow;
    }
    void u8(uint8_t v) { if (room(1)) base[n++] = v; }
    void u16(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
    void u24(uint32_t v) { u8(uint8_t(v >> 16)); u16(uint16_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)); u16(uint16_t(v)); }
    void bytes(const void *src, size_t k)
    {
        if (k && room(k)) {
            memcpy(base + n, src, k);
            n += k;
        }
    }
    void put24_at(size_t at, uint32_t v) { bytes_wb24(base + at, v); }
};

void flv_write_amf_string(Writer &w, const char *s)
{
    size_t len = strlen(s);
    w.u16(uint16_t(len));
    w.bytes(s, len);
}

void flv_write_amf_number(Writer &w, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    w.u8(0x00);                                     // AMF0 number
    w.u32(uint32_t(bits >> 32));
    w.u32(uint32_t(bits));
}

// Tag header with the data size left open; returns where the size goes.
size_t tag_start(Writer &w, uint8_t type, uint32_t timestamp)
{
    w.u8(type);
    size_t size_at = w.n;
    w.u24(0);                                       // data size, filled by tag_end
    w.u24(timestamp & 0xFFFFFF);
    w.u8(uint8_t(timestamp >> 24));                 // extended timestamp
    w.u24(0);                                       // stream id
    return size_at;
}

size_t tag_end(Writer &w, size_t size_at)
{
    if (w.overflow)
        return 0;
    uint32_t data_size = uint32_t(w.n - size_at - 3 - 7);
    w.put24_at(size_at, data_size);
    w.u32(FLV_TAG_HEADER_SIZE + data_size);         // PreviousTagSize
    return w.overflow ? 0 : w.n;
}

void write_length_prefixed(Writer &w, Bytes b)
{
    size_t pos = 0, code_at;
    Bytes unit;
    while (annexb_next_unit(b, pos, unit, code_at)) {
        if (unit.empty())
            continue;
        w.u32(uint32_t(unit.size()));
        w.bytes(unit.data(), unit.size());
    }
}

} // namespace

size_t flv_avc_record(std::span<const uint8_t> frame, uint8_t *out, size_t capacity, size_t *rest)
{
    std::span<const uint8_t> sps, pps, unit;
    size_t pos = 0, code_at = 0, end = frame.size();
    while (annexb_next_unit(frame, pos, unit, code_at)) {
        if (unit.empty())
            continue;
        unsigned type = unit[0] & 0x1F;
        if (type == 7 && sps.empty())
            sps = unit;
        else if (type == 8 && pps.empty())
            pps = unit;
        else if (type != 7 && type != 8 && type != 9) {  // delimiters ride along
            end = code_at;
            break;
        }
    }
    // Both sets, and a record of at most 256 bytes: 11 fixed bytes around them.
    size_t n = 11 + sps.size() + pps.size();
    if (sps.size() < 4 || pps.empty() || n > FLV_AVC_RECORD_MAX || n > capacity)
        return 0;
    uint8_t *p = out;
    *p++ = 0x01;                                    // configuration version
    *p++ = sps[1];                                  // profile
    *p++ = sps[2];                                  // profile compatibility
    *p++ = sps[3];                                  // level
    *p++ = 0xFF;                                    // four-byte lengths
    *p++ = 0xE1;                                    // one SPS
    *p++ = uint8_t(sps.size() >> 8);
    *p++ = uint8_t(sps.size());
    memcpy(p, sps.data(), sps.size());
    p += sps.size();
    *p++ = 0x01;                                    // one PPS
    *p++ = uint8_t(pps.size() >> 8);
    *p++ = uint8_t(pps.size());
    memcpy(p, pps.data(), pps.size());
    if (rest)
        *rest = end;
    return n;
}

size_t flv_avc_units_size(std::span<const uint8_t> b, bool *idr)
{
    size_t pos = 0, code_at, total = 0;
    std::span<const uint8_t> unit;
    bool has_idr = false;
    while (annexb_next_unit(b, pos, unit, code_at)) {
        if (unit.empty())
            continue;
        if ((unit[0] & 0x1F) == 5)
            has_idr = true;
        total += 4 + unit.size();
    }
    if (idr)
        *idr = has_idr;
    return total;
}

flv_ctx *flv_create(void)
{
    auto *ctx = static_cast<flv_ctx *>(calloc(1, sizeof(flv_ctx)));
    if (!ctx)
        log_error("%s: out of memory\n", __func__);
    return ctx;
}

void flv_delete(flv_ctx *ctx)
{
    free(ctx);
}

size_t flv_max_tag_size(size_t length)
{
    // Every three-byte start code may grow by one byte into a length.
    return FLV_TAG_HEADER_SIZE + 5 + length + length / 3 + 4 + 4;
}

size_t flv_write_header(flv_ctx *ctx, uint8_t *out, size_t capacity)
{
    if (!ctx || !out)
        return 0;
    Writer w{out, capacity};
    uint8_t flags = 0;
    if (ctx->audiocodecid != 0 || ctx->audiosamplerate != 0.0)
        flags |= 0x04;
    if (ctx->videocodecid != 0 || ctx->videodatarate != 0.0)
        flags |= 0x01;
    w.bytes("FLV", 3);
    w.u8(1);                                        // version
    w.u8(flags);
    w.u32(9);                                       // header size
    w.u32(0);                                       // PreviousTagSize0

    size_t size_at = tag_start(w, FLV_TAG_SCRIPT, 0);
    w.u8(0x02);                                     // AMF0 string
    flv_write_amf_string(w, "onMetaData");
    w.u8(0x08);                                     // AMF0 ECMA array
    w.u32(11);
    flv_write_amf_string(w, "width");
    flv_write_amf_number(w, ctx->width);
    flv_write_amf_string(w, "height");
    flv_write_amf_number(w, ctx->height);
    flv_write_amf_string(w, "videodatarate");
    flv_write_amf_number(w, ctx->videodatarate);
    flv_write_amf_string(w, "framerate");
    flv_write_amf_number(w, ctx->framerate);
    flv_write_amf_string(w, "videocodecid");
    flv_write_amf_number(w, ctx->videocodecid);
    flv_write_amf_string(w, "audiodatarate");
    flv_write_amf_number(w, ctx->audiodatarate);
    flv_write_amf_string(w, "audiosamplerate");
    flv_write_amf_number(w, ctx->audiosamplerate);
    flv_write_amf_string(w, "audiosamplesize");
    flv_write_amf_number(w, ctx->audiosamplesize);
    flv_write_amf_string(w, "stereo");
    w.u8(0x01);                                     // AMF0 boolean
    w.u8(ctx->stereo ? 1 : 0);
    flv_write_amf_string(w, "audiocodecid");
    flv_write_amf_number(w, ctx->audiocodecid);
    flv_write_amf_string(w, "duration");
    flv_write_amf_number(w, -1.0);
    w.u8(0x00); w.u8(0x00); w.u8(0x09);             // object end
    if (!tag_end(w, size_at)) {
        log_printf("%s: %zu bytes are not enough\n", __func__, capacity);
        return 0;
    }

    if (ctx->audiocodecid == FLV_CODEC_AAC) {
        ctx->audio_flags = 0xAF;
    } else {
        uint8_t f = uint8_t(ctx->audiocodecid << 4);
        if (ctx->audiosamplerate == 11000.0)
            f |= 0x04;
        else if (ctx->audiosamplerate == 22000.0)
            f |= 0x08;
        else if (ctx->audiosamplerate == 44000.0)
            f |= 0x0C;
        if (ctx->audiosamplesize == 16)
            f |= 0x02;
        if (ctx->stereo)
            f |= 0x01;
        ctx->audio_flags = f;
    }
    return w.n;
}

size_t flv_write_avc_header(flv_ctx *ctx, uint8_t *out, size_t capacity, const uint8_t **data,
                            size_t *length)
{
    if (!ctx || !out || !data || !*data || !length)
        return 0;
    uint8_t record[FLV_AVC_RECORD_MAX];
    size_t rest = 0;
    size_t record_len = flv_avc_record(Bytes(*data, *length), record, sizeof record, &rest);
    if (!record_len) {
        log_printf("%s: no usable SPS/PPS in front of the keyframe\n", __func__);
        return 0;
    }
    Writer w{out, capacity};
    size_t size_at = tag_start(w, FLV_TAG_VIDEO, ctx->video_timestamp);
    w.u8(uint8_t(1 << 4 | FLV_CODEC_AVC));          // keyframe, AVC
    w.u8(0);                                        // AVC sequence header
    w.u24(0);                                       // composition time
    w.bytes(record, record_len);
    size_t n = tag_end(w, size_at);
    if (!n) {
        log_printf("%s: %zu bytes are not enough\n", __func__, capacity);
        return 0;
    }
    *data += rest;
    *length -= rest;
    return n;
}

size_t flv_write_tag(flv_ctx *ctx, int type, uint8_t *out, size_t capacity, const uint8_t *data,
                     size_t length)
{
    if (!ctx || !out || (!data && length) || (type != FLV_TAG_AUDIO && type != FLV_TAG_VIDEO)) {
        log_printf("%s: bad arguments type=%d dest=%p src=%p len=%zu\n", __func__, type,
                   (void *)out, (const void *)data, length);
        return 0;
    }
    Bytes frame(data, length);
    Writer w{out, capacity};
    size_t size_at;
    if (type == FLV_TAG_VIDEO) {
        size_at = tag_start(w, FLV_TAG_VIDEO, ctx->video_timestamp);
        bool avc = ctx->videocodecid == FLV_CODEC_AVC;
        bool convert = avc && ctx->avc_packet_type == 1 && annexb_start_code_length(frame) != 0;
        bool idr = false;
        if (convert)
            flv_avc_units_size(frame, &idr);
        uint8_t frame_type = convert ? (idr ? 1 : 2) : (ctx->frame_type ? ctx->frame_type : 1);
        w.u8(uint8_t(frame_type << 4 | (ctx->videocodecid & 0x0F)));
        if (avc) {
            w.u8(ctx->avc_packet_type);
            w.u24(ctx->avc_packet_type == 1 ? ctx->composition_time : 0);
        }
        if (convert)
            write_length_prefixed(w, frame);
        else
            w.bytes(frame.data(), frame.size());
    } else {
        size_at = tag_start(w, FLV_TAG_AUDIO, ctx->audio_timestamp);
        w.u8(ctx->audio_flags);
        if (ctx->audiocodecid == FLV_CODEC_AAC)
            w.u8(ctx->aac_packet_type);
        w.bytes(frame.data(), frame.size());
    }
    size_t n = tag_end(w, size_at);
    if (!n)
        log_printf("%s: tag of %zu bytes does not fit %zu bytes, dropped\n", __func__, length,
                   capacity);
    return n;
}
