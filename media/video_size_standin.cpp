// Stand-in for the second picture's size rule of the video encoders:
// unchanged up to 768 x 576, halved up to a width of 1536, a third up to a
// height of 2304, else 640 x 480.

#include "core/param_links.h"

void reduce_resolution(int *width, int *height)
{
    int w = *width, h = *height;
    if (w <= 768 && h <= 576)
        return;
    if (w <= 1536) {
        w /= 2;
        h /= 2;
    } else if (h <= 2304) {
        w /= 3;
        h /= 3;
    } else {
        w = 640;
        h = 480;
    }
    *width = w;
    *height = h;
}
