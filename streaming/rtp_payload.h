// Pure helpers that cut the stream queues' bytes into what the RTP payload
// formats carry: H.264 NAL units without start codes, AAC frames without
// their ADTS header, network-order L16 samples, and the 90 kHz to wall
// clock mapping of presentation times.  They read only the span they are
// given, so StreamDeviceSource, the tests and the fuzz target share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

// The first NAL unit of data: *skip is the start code in front of it (0 when
// data does not begin with one), the result the unit's length up to the next
// start code or the end.  A 4-byte start code's leading zero is not part of
// the unit before it.
size_t rtp_h264_nal_unit(std::span<const uint8_t> data, size_t *skip);

// The first SPS (type 7) and PPS (type 8) among the NAL units at the front
// of an access unit, stopping at its first slice: true when both were found
// (each at least the NAL header and, for the SPS, profile, constraints and
// level), with *sps and *pps inside data.  A unit cut off by the end of
// data does not count.
bool rtp_h264_parameter_sets(std::span<const uint8_t> data, std::span<const uint8_t> *sps,
                             std::span<const uint8_t> *pps);

// An AAC frame as the RTP format carries it: the bytes after the ADTS
// header, cut at the frame length the header gives.  Data that does not
// start with a valid ADTS header is taken as a raw frame.  *offset and the
// result give the payload inside data.
size_t rtp_aac_payload(std::span<const uint8_t> data, size_t *offset);

// Copies n bytes of little-endian 16-bit samples to network order (an odd
// last byte is copied as it is).
void rtp_pcm_to_network(uint8_t *dst, const uint8_t *src, size_t n);

// The mapping of 90 kHz timestamps to wall-clock presentation times: fixed
// at the first frame, wrap-aware, never running backwards.
struct RtpClock {
    int64_t offset = 0; // wall time - counter, in 90 kHz ticks; 0 until the first frame
    uint32_t last = 0;  // the newest timestamp used
};
// wall_now and hw_now are read once by the caller at the first frame.
struct timeval rtp_clock_time(RtpClock *clock, uint32_t ts, struct timeval wall_now, uint32_t hw_now);
// The presentation time of the counter value hw_now on that clock (not
// moving it); false before the first frame fixed it.
bool rtp_clock_now(const RtpClock *clock, uint32_t hw_now, struct timeval *now);
