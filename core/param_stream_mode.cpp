// The encoder-format conflict rule applied to the settings block: the two
// video encoders cannot run H.264 and MPEG-4 at once, so when one channel's
// StreamMode changed the other follows its format (core/stream_mode.cpp
// holds the rule itself).  Called by apply_params for restart bits 1 and 2.

#include <mutex>

#include "core/param_internal.h"
#include "core/params.h"
#include "core/stream_mode.h"

void check_h264_mpeg4_conflict(ParamBlock *params, int channel)
{
    if (!params || channel < 0 || channel > 1)
        return;
    std::lock_guard<std::mutex> g(param_block_mutex());
    uint8_t modes[2] = {params->Video[0].StreamMode, params->Video[1].StreamMode};
    check_h264_mpeg4_conflict_modes(modes, channel);
    params->Video[0].StreamMode = modes[0];
    params->Video[1].StreamMode = modes[1];
}
