// The byte cutting of the RTP sources over arbitrary input: H.264 NAL units
// walked to the end, the parameter sets in front of a slice, the AAC payload behind an ADTS header, the PCR of each
// transport packet and the L16 byte swap.  Every piece must lie inside the
// input and every walk must make progress.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "streaming/kvan_ts_framer.h"
#include "streaming/rtp_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> all(data, size);

    size_t at = 0;
    while (at < size) {
        size_t skip = 0;
        size_t n = rtp_h264_nal_unit(all.subspan(at), &skip);
        if (skip > 4 || skip + n > size - at)
            abort();
        if (skip + n == 0)
            abort(); // no progress on non-empty input
        at += skip + n;
    }

    std::span<const uint8_t> sps, pps;
    if (rtp_h264_parameter_sets(all, &sps, &pps)) {
        auto inside = [&](std::span<const uint8_t> s) {
            return s.data() >= data && s.size() <= size && s.data() + s.size() <= data + size;
        };
        if (!inside(sps) || !inside(pps) || sps.size() < 4 || pps.size() < 2 || (sps[0] & 0x1f) != 7 ||
            (pps[0] & 0x1f) != 8)
            abort();
    }

    size_t offset = 0;
    size_t n = rtp_aac_payload(all, &offset);
    if (offset > size || n > size - offset)
        abort();

    for (size_t p = 0; p + 188 <= size; p += 188) {
        unsigned pid = 0;
        double seconds = 0;
        bool disc = false;
        if (kvan_ts_packet_pcr(all.subspan(p, 188), &pid, &seconds, &disc)) {
            if (pid > 0x1FFF || !std::isfinite(seconds) || seconds < 0 || seconds > 95444.0)
                abort();
        }
    }
    // Shorter than a packet: never read.
    unsigned pid;
    double seconds;
    bool disc;
    if (size < 188 && kvan_ts_packet_pcr(all, &pid, &seconds, &disc))
        abort();

    std::vector<uint8_t> out(size);
    rtp_pcm_to_network(out.data(), data, size);
    for (size_t i = 0; i + 1 < size; i += 2)
        if (out[i] != data[i + 1] || out[i + 1] != data[i])
            abort();
    return 0;
}
