// H.264 parameter sets of key frames: see h264_params.h.  The SPS reader
// follows the sequence parameter set syntax of ITU-T H.264 (7.3.2.1.1) up
// to the frame cropping fields and the VUI (E.1.1) up to its timing; every
// read is bounded by the NAL unit, and Exp-Golomb codes longer than 32 bits
// fail the parse.

#include "container/h264_params.h"

#include <algorithm>

#include "platform/annexb.h"

namespace {

class Bits {
public:
    explicit Bits(std::span<const uint8_t> nal)
    {
        // RBSP: the emulation prevention byte of 00 00 03 goes.
        rbsp_.reserve(nal.size());
        int zeros = 0;
        for (uint8_t b : nal) {
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (pos_ >= rbsp_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            pos_++;
        }
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && u(1) == 0)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        if (!ok_)
            return 0;
        return (uint32_t)(((uint64_t)1 << zeros) - 1 + u(zeros));
    }
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool ok_ = true;
};

bool high_profile(uint32_t p)
{
    static const uint32_t list[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(list), std::end(list), p) != std::end(list);
}

void scaling_list(Bits &b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && b.ok(); j++) {
        if (next != 0) {
            int32_t delta = b.se();
            if (delta < -128 || delta > 127) {
                b.fail(); // delta_scale lies in -128..127
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// The timing fields of the VUI, when the SPS has a VUI with them.  A VUI
// cut short leaves them 0: the size read before it still stands.
void vui_timing(Bits &b, H264SpsInfo *out)
{
    if (!b.u(1)) // vui_parameters_present_flag
        return;
    if (b.u(1) && b.u(8) == 255) { // aspect_ratio_info_present_flag, aspect_ratio_idc
        b.u(16);                   // sar_width
        b.u(16);                   // sar_height
    }
    if (b.u(1)) // overscan_info_present_flag
        b.u(1); // overscan_appropriate_flag
    if (b.u(1)) { // video_signal_type_present_flag
        b.u(3);   // video_format
        b.u(1);   // video_full_range_flag
        if (b.u(1)) { // colour_description_present_flag
            b.u(8);   // colour_primaries
            b.u(8);   // transfer_characteristics
            b.u(8);   // matrix_coefficients
        }
    }
    if (b.u(1)) { // chroma_loc_info_present_flag
        b.ue();   // chroma_sample_loc_type_top_field
        b.ue();   // chroma_sample_loc_type_bottom_field
    }
    if (!b.u(1)) // timing_info_present_flag
        return;
    uint32_t units = b.u(32);
    uint32_t scale = b.u(32);
    if (b.ok() && units != 0 && scale != 0) {
        out->num_units_in_tick = units;
        out->time_scale = scale;
    }
}

} // namespace

bool h264_parameter_sets(std::span<const uint8_t> unit, std::vector<uint8_t> *sps, std::vector<uint8_t> *pps)
{
    sps->clear();
    pps->clear();
    size_t pos = 0, code_at;
    std::span<const uint8_t> nal;
    while (annexb_next_unit(unit, pos, nal, code_at)) {
        if (nal.empty())
            continue;
        uint8_t type = nal[0] & 0x1F;
        if (type == 1 || type == 5)
            break; // the picture begins: parameter sets come before it
        if (type == 7 && sps->empty())
            sps->assign(nal.begin(), nal.end());
        if (type == 8 && pps->empty())
            pps->assign(nal.begin(), nal.end());
    }
    return !sps->empty() || !pps->empty();
}

int h264_sps_info(std::span<const uint8_t> sps, H264SpsInfo *out)
{
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7)
        return -1;
    Bits b(sps.subspan(1));
    uint32_t profile = b.u(8);
    b.u(8); // constraint flags
    uint32_t level = b.u(8);
    b.ue(); // seq_parameter_set_id
    uint32_t chroma = 1;
    bool separate = false;
    if (high_profile(profile)) {
        chroma = b.ue();
        if (chroma > 3)
            return -1;
        if (chroma == 3)
            separate = b.u(1);
        b.ue(); // bit_depth_luma_minus8
        b.ue(); // bit_depth_chroma_minus8
        b.u(1); // qpprime_y_zero_transform_bypass_flag
        if (b.u(1)) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); i++)
                if (b.u(1))
                    scaling_list(b, i < 6 ? 16 : 64);
        }
    }
    b.ue(); // log2_max_frame_num_minus4
    uint32_t poc = b.ue();
    if (poc == 0) {
        b.ue();
    } else if (poc == 1) {
        b.u(1);
        b.se();
        b.se();
        uint32_t cycle = b.ue();
        if (cycle > 255)
            return -1;
        for (uint32_t i = 0; i < cycle && b.ok(); i++)
            b.se();
    } else if (poc != 2) {
        return -1;
    }
    b.ue(); // max_num_ref_frames
    b.u(1); // gaps_in_frame_num_value_allowed_flag
    uint32_t w_mbs = b.ue() + 1;
    uint32_t h_units = b.ue() + 1;
    uint32_t frame_mbs_only = b.u(1);
    if (!frame_mbs_only)
        b.u(1); // mb_adaptive_frame_field_flag
    b.u(1);     // direct_8x8_inference_flag
    uint32_t crop[4] = {0, 0, 0, 0};
    if (b.u(1))
        for (uint32_t &c : crop)
            c = b.ue();
    if (!b.ok() || w_mbs > 1024 || h_units > 1024)
        return -1;
    uint32_t array_type = separate ? 0 : chroma;
    uint32_t sub_w = array_type == 1 || array_type == 2 ? 2 : 1;
    uint32_t sub_h = array_type == 1 ? 2 : 1;
    uint32_t unit_x = array_type == 0 ? 1 : sub_w;
    uint32_t unit_y = (array_type == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
    uint64_t width = (uint64_t)w_mbs * 16, height = (uint64_t)h_units * 16 * (2 - frame_mbs_only);
    uint64_t cut_x = (uint64_t)unit_x * ((uint64_t)crop[0] + crop[1]);
    uint64_t cut_y = (uint64_t)unit_y * ((uint64_t)crop[2] + crop[3]);
    if (cut_x >= width || cut_y >= height)
        return -1;
    out->width = (int)(width - cut_x);
    out->height = (int)(height - cut_y);
    out->profile = (int)profile;
    out->level = (int)level;
    out->num_units_in_tick = out->time_scale = 0;
    vui_timing(b, out);
    return 0;
}
