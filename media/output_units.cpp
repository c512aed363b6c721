// What the file playback does with the bytes of a file before they reach a
// decoder: cutting an elementary stream into access units (the decoders take
// one per call), turning MP4's length-prefixed NAL units into start codes,
// splitting a TS audio PES into records of whole ADTS frames, the JPEG
// completeness check, the MPEG-TS keyframe index search and the frame-drop
// rule of the sound pacing.  Files come from removable drives: every length
// is checked against what is left before it is used, and nothing here
// reads or writes outside the span it was given.
#include <algorithm>
#include <cstring>

#include "platform/annexb.h"
#include "platform/bytes.h"
#include "core/hw.h"
#include "media/output.h"
#include "platform/audio_codec.h"

namespace {

// Where the unit that starts at the code at s begins: a 4-byte start code's
// leading zero belongs to it.
size_t unit_start(std::span<const uint8_t> d, size_t s, size_t floor)
{
    return s > floor && d[s - 1] == 0 ? s - 1 : s;
}

bool only_zeros(std::span<const uint8_t> d)
{
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

size_t h264_unit(std::span<const uint8_t> d, bool eos)
{
    size_t s = annexb_find_start_code(d, 0);
    if (s >= d.size())
        return eos ? d.size() : 0;
    if (!only_zeros(d.first(s)))
        return unit_start(d, s, 0); // bytes before the first code: a unit of their own (refused)
    bool seen_slice = false;
    for (;;) {
        if (s + 3 >= d.size())
            return eos ? d.size() : 0;
        int type = d[s + 3] & 0x1F;
        if (seen_slice) {
            bool boundary = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 10 && type <= 18);
            if (type == 1 || type == 5) {
                if (s + 4 >= d.size())
                    return eos ? d.size() : 0;
                boundary = (d[s + 4] & 0x80) != 0; // first_mb_in_slice == 0: a new picture
            }
            if (boundary)
                return unit_start(d, s, 0);
        }
        if (type == 1 || type == 5)
            seen_slice = true;
        size_t next = annexb_find_start_code(d, s + 3);
        if (next >= d.size())
            return eos ? d.size() : 0;
        s = next;
    }
}

size_t mpeg4_unit(std::span<const uint8_t> d, bool eos)
{
    size_t s = annexb_find_start_code(d, 0);
    if (s >= d.size())
        return eos ? d.size() : 0;
    if (!only_zeros(d.first(s)))
        return unit_start(d, s, 0);
    bool seen_vop = false;
    for (;;) {
        if (s + 3 >= d.size())
            return eos ? d.size() : 0;
        uint8_t code = d[s + 3];
        if (seen_vop && (code <= 0x2F || code == 0xB0 || code == 0xB2 || code == 0xB3 || code == 0xB5 ||
                         code == 0xB6))
            return unit_start(d, s, 0);
        if (code == 0xB6)
            seen_vop = true;
        size_t next = annexb_find_start_code(d, s + 3);
        if (next >= d.size())
            return eos ? d.size() : 0;
        s = next;
    }
}

} // namespace

size_t output_access_unit(std::span<const uint8_t> data, int format, bool end_of_stream)
{
    if (data.empty())
        return 0;
    if (format == 10 || format == 16)
        return mpeg4_unit(data, end_of_stream);
    return h264_unit(data, end_of_stream);
}

bool output_lengths_to_start_codes(std::span<uint8_t> s)
{
    size_t off = 0, units = 0;
    while (off < s.size()) {
        if (s.size() - off < 5)
            return false;
        uint32_t len = bytes_rb32(&s[off]);
        if (len == 0 || len > s.size() - off - 4)
            return false;
        off += 4 + (size_t)len;
        units++;
    }
    if (units == 0)
        return false;
    for (off = 0; off < s.size();) {
        uint32_t len = bytes_rb32(&s[off]);
        static const uint8_t code[4] = {0, 0, 0, 1};
        memcpy(&s[off], code, 4);
        off += 4 + (size_t)len;
    }
    return true;
}

std::vector<AacPiece> output_split_adts(std::span<const uint8_t> p, size_t room, unsigned *dropped)
{
    std::vector<AacPiece> pieces;
    unsigned frames = 0, lost = 0;
    size_t off = 0;
    bool in_junk = false;
    while (off < p.size()) {
        AdtsHeader h;
        if (adts_parse_header(p.subspan(off), &h) != 0) {
            // Not a header: look for the next sync word.
            if (!in_junk)
                lost++;
            in_junk = true;
            off++;
            continue;
        }
        in_junk = false;
        size_t len = (size_t)h.frame_length;
        if (len > p.size() - off) {
            lost++; // a frame cut short by the end of the PES
            break;
        }
        if (len > room) {
            lost++;
        } else if (!pieces.empty() && pieces.back().offset + pieces.back().length == off &&
                   pieces.back().length + len <= room && pieces.back().sample_rate == h.sample_rate) {
            pieces.back().length += len;
        } else {
            pieces.push_back(AacPiece{off, len, frames, h.sample_rate});
        }
        frames++;
        off += len;
    }
    if (dropped)
        *dropped = lost;
    return pieces;
}

bool output_is_whole_jpeg(std::span<const uint8_t> d)
{
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9;
}

long output_ts_find_keyframe(const std::vector<TsKeyframe> &index, uint32_t time)
{
    // Binary search over the times, which rise within one recording.
    long lo = 0, hi = (long)index.size() - 1, found = -1;
    while (lo <= hi) {
        long mid = lo + (hi - lo) / 2;
        if ((int32_t)(index[(size_t)mid].time - time) <= 0) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

int audio_sync_drop(uint32_t sample_time, uint32_t prev_sample_time, uint32_t now, uint32_t audio_offset,
                    AudioSyncAverages *a)
{
    // e: how far the frame lies ahead of the sound being heard.
    int32_t e = (int32_t)ts_diff(ts_sub(now, audio_offset), sample_time);
    int64_t lead = ((int64_t)e + 31 * (int64_t)a->lead) / 32;
    int64_t dv = lead - e;
    uint64_t sq = (uint64_t)(dv < 0 ? -dv : dv);
    sq = sq > 0xFFFFFFFFu ? UINT64_MAX / 64 : sq * sq;
    uint64_t var = (31 * (uint64_t)a->variance + sq) >> 5;
    int64_t step = (int32_t)(sample_time - prev_sample_time);
    int64_t period = (step + 31 * (int64_t)a->period) >> 5;
    a->variance = (uint32_t)std::min<uint64_t>(var, UINT32_MAX);
    a->period = (int32_t)period;
    int64_t margin = lead - 2 * period;
    if (lead > 2 * period && (uint64_t)((margin / 3) * (margin / 3)) > var) {
        a->lead = (int32_t)(lead - period);
        return 1;
    }
    a->lead = (int32_t)lead;
    return 0;
}
