// H.264 parameter sets as the record writer sees them: the SPS and PPS
// that an encoder puts in front of each key frame, and the picture size an
// SPS describes.  The recorder compares them from key frame to key frame
// and starts a new file when the encoder was rebuilt with other ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The first SPS and PPS NAL units (header byte included, start codes not)
// of an Annex B access unit, up to its first slice.  False when it has
// neither.
bool h264_parameter_sets(std::span<const uint8_t> unit, std::vector<uint8_t> *sps, std::vector<uint8_t> *pps);

// Picture size (after cropping), profile_idc and level_idc of an SPS NAL
// unit (header byte included), and the timing of its VUI when it has one
// (both 0 otherwise; a frame lasts 2 * num_units_in_tick / time_scale
// seconds).  -1 when the size cannot be read.
struct H264SpsInfo {
    int width, height;
    int profile, level;
    uint32_t num_units_in_tick, time_scale;
};
int h264_sps_info(std::span<const uint8_t> sps, H264SpsInfo *out);
