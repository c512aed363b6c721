// The video decoder's picture controls, applied to a captured UYVY picture.
//
// On the board the tvp5150 adjusts the picture before the capture block
// sees it: brightness shifts the luma, contrast scales it around black,
// saturation scales the colour difference and hue turns it.  The host's
// capture device (platform/capture.cpp) does the same to every picture its
// sources give, so a picture control changes what every stream, recording
// and the display show.  Pure: a function of the picture and the four
// values, with nothing kept between calls.
//
// Values as the decoder takes them: brightness, contrast and saturation
// 0..255 with 128 neutral, hue -128..127 (a full turn either way) with 0
// neutral.  Values out of range are clamped.  Samples stay within 1..254,
// the range a BT.656 link carries.
#pragma once

#include <cstdint>

struct PictureControls {
    int brightness = 128;
    int contrast = 128;
    int saturation = 128;
    int hue = 0;
};

// Whether the controls leave a picture as it is.
bool picture_controls_neutral(const PictureControls &c);

// Adjusts width x height pixels of a UYVY picture in place; pitch is the
// line length in bytes (at least width x 2); an odd width leaves the last
// pixel alone.  Nothing happens for neutral controls or a bad geometry.
void picture_adjust_uyvy(uint8_t *uyvy, int width, int height, int pitch, const PictureControls &c);
