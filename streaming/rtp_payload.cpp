// Payload cutting for StreamDeviceSource; see rtp_payload.h.
#include "streaming/rtp_payload.h"

#include <cstring>

#include "platform/annexb.h"
#include "platform/audio_codec.h"

size_t rtp_h264_nal_unit(std::span<const uint8_t> data, size_t *skip)
{
    size_t s = annexb_start_code_length(data);
    *skip = s;
    std::span<const uint8_t> rest = data.subspan(s);
    // Emulation prevention keeps 00 00 01 out of every NAL unit's body, so
    // the next one ends this unit whatever its type.
    size_t i = annexb_find_start_code(rest, 0);
    if (i < rest.size() && i > 0 && rest[i - 1] == 0)
        return i - 1;
    return i;
}

bool rtp_h264_parameter_sets(std::span<const uint8_t> data, std::span<const uint8_t> *sps,
                             std::span<const uint8_t> *pps)
{
    std::span<const uint8_t> found_sps, found_pps;
    size_t at = 0;
    while (at < data.size()) {
        size_t skip = 0;
        size_t n = rtp_h264_nal_unit(data.subspan(at), &skip);
        if (skip + n == 0)
            break;
        bool whole = at + skip + n < data.size(); // another unit follows
        std::span<const uint8_t> unit = data.subspan(at + skip, n);
        at += skip + n;
        if (unit.empty())
            continue;
        unsigned type = unit[0] & 0x1f;
        if (type >= 1 && type <= 5)
            break; // a slice: the parameter sets come before it
        if (!whole)
            break;
        if (type == 7 && found_sps.empty() && unit.size() >= 4)
            found_sps = unit;
        else if (type == 8 && found_pps.empty() && unit.size() >= 2)
            found_pps = unit;
        if (!found_sps.empty() && !found_pps.empty()) {
            *sps = found_sps;
            *pps = found_pps;
            return true;
        }
    }
    return false;
}

size_t rtp_aac_payload(std::span<const uint8_t> data, size_t *offset)
{
    AdtsHeader h;
    if (adts_parse_header(data, &h) < 0) {
        *offset = 0;
        return data.size();
    }
    size_t end = (size_t)h.frame_length < data.size() ? (size_t)h.frame_length : data.size();
    *offset = (size_t)h.header_length;
    return end > *offset ? end - *offset : 0;
}

void rtp_pcm_to_network(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
    if (i < n)
        dst[i] = src[i];
}

namespace {
struct timeval ticks_to_timeval(int64_t t)
{
    struct timeval tv;
    tv.tv_sec = (time_t)(t / 90000);
    tv.tv_usec = (suseconds_t)((t % 90000) * 100 / 9);
    return tv;
}
} // namespace

bool rtp_clock_now(const RtpClock *c, uint32_t hw_now, struct timeval *now)
{
    if (c->offset == 0)
        return false;
    // hw_now is at most a few seconds from the newest frame, in either
    // direction: a signed distance stays right across the counter's wrap.
    *now = ticks_to_timeval(c->offset + c->last + (int32_t)(hw_now - c->last));
    return true;
}

struct timeval rtp_clock_time(RtpClock *c, uint32_t ts, struct timeval now, uint32_t hw_now)
{
    if (c->offset == 0) {
        c->offset = (int64_t)now.tv_sec * 90000 + ((int64_t)now.tv_usec * 9) / 100 - (int64_t)hw_now;
        c->last = ts;
    }
    if ((int32_t)(ts - c->last) > 0) {
        if (ts < c->last) // the counter wrapped
            c->offset += (int64_t)1 << 32;
        c->last = ts;
    }
    return ticks_to_timeval(c->offset + c->last);
}
