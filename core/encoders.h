// The counts of the four distance-encoder channels, shared by every reader
// and writer of a distance: the front panel's microcontroller poll (ui's
// keypad), the Encoder[n].Count settings, the overlays' distance text, the
// menus and the DVR commands.
//
// Channels 0 and 1 live in the microcontroller: a count set here is pending
// until the poll has written it there, and the poll's own reading does not
// overwrite a count that is still pending.  A channel marked offboard (DVR
// command 123: its distance comes from an outside device) no longer follows
// the microcontroller either way.  Channels 2 and 3 are counts only.
#pragma once

#include <cstdint>

#define ENCODER_CHANNELS 4

// Counts of channels 0..3; other channels are ignored (and read 0).
void encoder_set_count(int channel, int32_t count);
int32_t encoder_get_count(int channel);

// The microcontroller poll's side.  1 with the count to write when channel
// has one pending, else 0.
int encoder_count_pending(int channel, int32_t *count);
// The microcontroller took count: it is no longer pending, unless a newer
// count was set meanwhile.
void encoder_count_sent(int channel, int32_t count);
// What the microcontroller counted: kept unless a count set here is pending.
void encoder_count_polled(int channel, int32_t count);
// Every count 0 and nothing pending (the microcontroller went away).
void encoder_counts_reset(void);

void encoder_set_offboard(int channel, int offboard);
int encoder_offboard(int channel);
