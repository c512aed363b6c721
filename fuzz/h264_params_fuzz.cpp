// Fuzz target: the recorder's reading of H.264 parameter sets over hostile
// access units (a key frame's bytes as a stream queue holds them).
//
// Finds the SPS and PPS of the unit and reads the picture size of the SPS:
// both must stay inside the unit, and a size that is reported must be a
// picture the SPS could describe.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "container/h264_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> unit(data, size);
    std::vector<uint8_t> sps, pps;
    h264_parameter_sets(unit, &sps, &pps);
    if (sps.size() > size || pps.size() > size)
        abort();
    H264SpsInfo info{};
    // Also the whole input as one SPS.
    for (std::span<const uint8_t> s : {std::span<const uint8_t>(sps), unit})
        if (h264_sps_info(s, &info) == 0 &&
            (info.width <= 0 || info.height <= 0 || info.width > 16384 || info.height > 32768))
            abort();
    return 0;
}
