// The two views of the host's video output (platform/video_out.h): an RGB
// PNG of a picture, and the desktop window.  Only the output device and its
// viewer thread call them.
#pragma once

#include <cstdint>
#include <vector>

struct VideoOutFormat;

// The picture as a viewer sees it: the frame (UYVY or NV12 in the format's
// geometry, BT.601 limited range) converted to RGB24 rows of width x 3
// bytes, with the on-screen display blended over it.  0 or a negative errno.
int video_out_compose_rgb(const VideoOutFormat *f, const uint8_t *frame, std::vector<uint8_t> *rgb);

// Converts the picture (UYVY or NV12 in the format's geometry, BT.601
// limited range) to RGB (video_out_compose_rgb) and writes it as a PNG: into a file beside path,
// then renamed over it.  0 or a negative errno.
int video_out_write_png(const char *path, const VideoOutFormat *f, const uint8_t *frame);

// The window: shows one picture, composed as the PNG is (opening the window first when it is not
// open).  Only the viewer thread calls these.
void video_out_window_show(const VideoOutFormat *f, const uint8_t *frame);
// Handles the window's events; false once the window is gone for good (it
// could not open, or the user closed it).
bool video_out_window_poll(void);
