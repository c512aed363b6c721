// The distance-encoder counts (see core/encoders.h).
#include "core/encoders.h"

#include <atomic>
#include <mutex>

namespace {

// Held for every change of pending and for the count writes that depend on it, so a set, a sent
// and a poll each see pending and its count together; plain readers rely on the atomic alone.
std::mutex lock; // pending and the counts' writes
std::atomic<int32_t> counts[ENCODER_CHANNELS];
bool pending[ENCODER_CHANNELS];
std::atomic<int> offboard[ENCODER_CHANNELS];

bool valid(int channel) { return channel >= 0 && channel < ENCODER_CHANNELS; }

} // namespace

void encoder_set_count(int channel, int32_t count)
{
    if (!valid(channel))
        return;
    std::lock_guard<std::mutex> g(lock);
    counts[channel].store(count);
    pending[channel] = true;
}

int32_t encoder_get_count(int channel) { return valid(channel) ? counts[channel].load() : 0; }

int encoder_count_pending(int channel, int32_t *count)
{
    if (!valid(channel))
        return 0;
    std::lock_guard<std::mutex> g(lock);
    if (!pending[channel])
        return 0;
    *count = counts[channel].load();
    return 1;
}

void encoder_count_sent(int channel, int32_t count)
{
    if (!valid(channel))
        return;
    std::lock_guard<std::mutex> g(lock);
    // Only the count that was written clears pending: if the poll took 100 and 200 was set before
    // this call, 200 stays pending for the next poll.
    if (counts[channel].load() == count)
        pending[channel] = false;
}

void encoder_count_polled(int channel, int32_t count)
{
    if (!valid(channel))
        return;
    std::lock_guard<std::mutex> g(lock);
    // While a set count waits, the microcontroller still holds its old one, so its reading is
    // dropped.
    if (!pending[channel])
        counts[channel].store(count);
}

void encoder_counts_reset(void)
{
    std::lock_guard<std::mutex> g(lock);
    for (int ch = 0; ch < ENCODER_CHANNELS; ch++) {
        pending[ch] = false;
        counts[ch].store(0);
    }
}

void encoder_set_offboard(int channel, int on)
{
    if (valid(channel))
        offboard[channel].store(on ? 1 : 0);
}

int encoder_offboard(int channel) { return valid(channel) ? offboard[channel].load() : 0; }
