// Stand-in for the distance encoder counts (Encoder[n].Count).

#include <atomic>

#include "core/param_links.h"

namespace {
// One count for each of channels 0..3. The atomics let a writer and a reader on different threads
// skip a lock; any other channel reads as 0.
std::atomic<int32_t> standin_count[4];
}

void encoder_set_count(int channel, int32_t count)
{
    if (channel >= 0 && channel < 4)
        standin_count[channel] = count;
}

int32_t encoder_get_count(int channel)
{
    return channel >= 0 && channel < 4 ? standin_count[channel].load() : 0;
}
