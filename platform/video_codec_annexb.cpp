// Annex-B clean-up of the H.264 encoder's output.
//
// libx264 writes 3-byte start codes inside an access unit, a version SEI in
// the first picture and, when asked, AUDs; the system's consumers (the RTP
// framer, the MP4 writer, the keyframe test of the file playback) expect
// every NAL unit behind a 4-byte start code, no SEI, no AUD and SPS/PPS in
// front of every IDR.  This pass rewrites one access unit into the caller's
// buffer under those rules and never writes past dst_cap.
#include <cstring>
#include <span>

#include "platform/annexb.h"
#include "platform/video_codec.h"

namespace {

struct Nal {
    size_t start; // first byte after the start code
    size_t end;   // one past the last byte (trailing zeros excluded)
};

class Writer {
public:
    Writer(uint8_t *dst, int cap) : dst_(dst), cap_(cap > 0 ? (size_t)cap : 0) {}
    bool nal(const uint8_t *p, size_t n)
    {
        if (n == 0 || cap_ - used_ < n + 4) {
            failed_ = true;
            return false;
        }
        static const uint8_t sc[4] = {0, 0, 0, 1};
        memcpy(dst_ + used_, sc, 4);
        memcpy(dst_ + used_ + 4, p, n);
        used_ += n + 4;
        return true;
    }
    size_t used() const { return used_; }
    bool failed() const { return failed_; }

private:
    uint8_t *dst_;
    size_t cap_;
    size_t used_ = 0;
    bool failed_ = false;
};

} // namespace

int h264_annexb_normalise(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap,
                          const uint8_t *sps, int sps_len, const uint8_t *pps, int pps_len,
                          int *has_idr)
{
    if (has_idr)
        *has_idr = 0;
    if (src == nullptr || src_len <= 0 || dst == nullptr)
        return -1;
    std::span<const uint8_t> data(src, (size_t)src_len);

    // Collect the NAL units first: whether SPS/PPS must be added depends on
    // what the whole access unit holds.
    Nal nals[64];
    int count = 0;
    size_t sc = annexb_find_start_code(data, 0);
    while (sc < data.size() && count < 64) {
        size_t start = sc + 3;
        size_t next = annexb_find_start_code(data, start);
        size_t end = next;
        while (end > start && data[end - 1] == 0)
            end--; // trailing zero bytes belong to the next 4-byte start code
        if (end > start)
            nals[count++] = Nal{start, end};
        sc = next;
    }
    if (count == 0 || sc < data.size())
        return -1; // nothing found, or more NAL units than one picture can hold

    bool saw_sps = false, saw_pps = false, idr = false;
    for (int i = 0; i < count; i++) {
        int type = data[nals[i].start] & 0x1F;
        saw_sps |= type == 7;
        saw_pps |= type == 8;
        idr |= type == 5;
    }

    Writer out(dst, dst_cap);
    bool headers_due = idr && !(saw_sps && saw_pps);
    if (headers_due && (sps == nullptr || sps_len <= 0 || pps == nullptr || pps_len <= 0))
        return -1; // an IDR nobody can decode
    for (int i = 0; i < count; i++) {
        const uint8_t *p = data.data() + nals[i].start;
        size_t n = nals[i].end - nals[i].start;
        int type = p[0] & 0x1F;
        if (type == 6 || type == 9)
            continue;
        if (headers_due && (type == 5 || type == 1)) {
            out.nal(sps, (size_t)sps_len);
            out.nal(pps, (size_t)pps_len);
            headers_due = false;
        }
        out.nal(p, n);
    }
    if (out.failed() || out.used() == 0)
        return -1;
    if (has_idr)
        *has_idr = idr ? 1 : 0;
    return (int)out.used();
}
