// The recorder UI's functions that the DVR commands call.
#pragma once

// Makes name on device (0 internal, 1 external) the current file: 0 when it
// exists, 5 when not or when the device is not mounted, 6 when the path
// cannot be built.
int dvr_set_filename(int device, const char *name);
void dvr_set_recording_state(int recording, int paused);
void dvr_set_playback_state(int playing, int paused);
// Playback's wind direction: 1 forward, 2 backward, 0 normal.
int dvr_get_play_direction(void);

