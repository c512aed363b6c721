// The analog video input as the rest of the appliance sees it: the size and
// rate the capture thread found, and the video decoder's register writes.
//
// The capture thread (media/capture.cpp) publishes the input once it knows
// the standard; the settings (the detected sizes of Video[n].Width and
// Height, the NTSC/PAL frame-rate base, getStreamResolution), the encoders
// and the streaming sessions read it here.  Reads never block; 0 x 0 (a
// result of -1) means not known yet.
#pragma once

#include <cstdint>

// Input size and source rate once the standard is known: 0, else -1.
int capture_get_input_size(int *width, int *height);
int capture_get_source_rate(void); // milli-frames per second, 0 until known
// The capture thread's side of the two: the size and rate it now captures.
void capture_publish_input(int width, int height, int rate);

// The second picture's size from the input size: unchanged up to 768 x 576,
// halved up to a width of 1536, a third up to a height of 2304, else 640 x 480.
void reduce_resolution(int *width, int *height);

// One register of the video decoder (its low 8 bits): the settings'
// DebugData and the diagnostics page write them directly.
void video_decoder_write_reg(uint32_t reg, uint32_t value);
