// The decoder's picture controls on a UYVY picture (see picture_adjust.h).
//
// Luma goes through a table made once per picture: Y' = (Y - 16) x
// contrast / 128 + 16 + (brightness - 128).  Chroma is the vector (U - 128,
// V - 128) turned by hue x 180 / 128 degrees and scaled by saturation / 128,
// in 12-bit fixed point; without a turn it is a table too.  A picture is
// about 350 000 samples, so a pass costs a fraction of a millisecond.
#include "platform/picture_adjust.h"

#include <algorithm>
#include <cmath>

namespace {

uint8_t legal(int v) { return (uint8_t)std::clamp(v, 1, 254); }

PictureControls clamped(const PictureControls &c)
{
    PictureControls k;
    k.brightness = std::clamp(c.brightness, 0, 255);
    k.contrast = std::clamp(c.contrast, 0, 255);
    k.saturation = std::clamp(c.saturation, 0, 255);
    k.hue = std::clamp(c.hue, -128, 127);
    return k;
}

} // namespace

bool picture_controls_neutral(const PictureControls &c)
{
    PictureControls k = clamped(c);
    return k.brightness == 128 && k.contrast == 128 && k.saturation == 128 && k.hue == 0;
}

void picture_adjust_uyvy(uint8_t *uyvy, int width, int height, int pitch, const PictureControls &controls)
{
    if (!uyvy || width < 2 || height < 1 || pitch < width * 2 || picture_controls_neutral(controls))
        return;
    const PictureControls c = clamped(controls);
    uint8_t luma[256], chroma[256];
    for (int v = 0; v < 256; v++) {
        // Rounded to the nearest, halves away from zero, for either sign.
        int y = (v - 16) * c.contrast;
        y = (y >= 0 ? y + 64 : y - 64) / 128;
        luma[v] = legal(y + 16 + c.brightness - 128);
        int d = (v - 128) * c.saturation;
        d = (d >= 0 ? d + 64 : d - 64) / 128;
        chroma[v] = legal(128 + d);
    }
    const bool turn = c.hue != 0;
    const double angle = c.hue * M_PI / 128.0, gain = c.saturation / 128.0;
    const int kc = (int)std::lround(gain * std::cos(angle) * 4096.0);
    const int ks = (int)std::lround(gain * std::sin(angle) * 4096.0);
    const int pairs = width / 2;
    for (int y = 0; y < height; y++) {
        uint8_t *p = uyvy + (size_t)y * (size_t)pitch;
        for (int x = 0; x < pairs; x++, p += 4) {
            if (turn) {
                int du = p[0] - 128, dv = p[2] - 128;
                p[0] = legal(128 + ((du * kc - dv * ks + 2048) >> 12));
                p[2] = legal(128 + ((du * ks + dv * kc + 2048) >> 12));
            } else {
                p[0] = chroma[p[0]];
                p[2] = chroma[p[2]];
            }
            p[1] = luma[p[1]];
            p[3] = luma[p[3]];
        }
    }
}
