// What the video output shows, composed: the UYVY or NV12 frame converted to
// RGB by libswscale (BT.601, limited range, with the conversion ffmpeg
// applies to a decoded picture) with the on-screen display blended over it.
// The display PNG and the desktop window both show this picture.  PNGs are
// encoded with libpng's simplified writer and put in place with
// host_file_replace, so that a reader (a test, a user's image viewer) never
// sees half a picture, and a kill at any moment leaves either the old file
// or the new one.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/fb.h"
#include "platform/host_file.h"
#include "platform/video_out.h"
#include "platform/video_out_view.h"

int video_out_compose_rgb(const VideoOutFormat *f, const uint8_t *frame, std::vector<uint8_t> *rgb)
{
    if (f == nullptr || frame == nullptr || rgb == nullptr || f->width <= 0 || f->height <= 0 ||
        f->width > 4096 || f->height > 4096)
        return -EINVAL;
    bool nv12 = f->pixelformat == VIDEO_OUT_NV12;
    int w = f->width, h = f->height;
    const uint8_t *src[4] = {frame, nullptr, nullptr, nullptr};
    int src_stride[4] = {(int)f->bytesperline, 0, 0, 0};
    AVPixelFormat in = AV_PIX_FMT_UYVY422;
    std::vector<uint8_t> planar;
    if (nv12) {
        // Planes apart first (no arithmetic), so that the conversion to RGB
        // is the one ffmpeg runs on a decoded 4:2:0 picture.
        int cw = (w + 1) / 2, ch = (h + 1) / 2;
        planar.resize((size_t)w * h + 2 * (size_t)cw * ch);
        uint8_t *py = planar.data(), *pu = py + (size_t)w * h, *pv = pu + (size_t)cw * ch;
        const uint8_t *uv = frame + (size_t)f->bytesperline * h;
        for (int y = 0; y < h; y++)
            memcpy(py + (size_t)y * w, frame + (size_t)y * f->bytesperline, (size_t)w);
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                pu[(size_t)y * cw + x] = uv[(size_t)y * f->bytesperline + 2 * x];
                pv[(size_t)y * cw + x] = uv[(size_t)y * f->bytesperline + 2 * x + 1];
            }
        src[0] = py, src[1] = pu, src[2] = pv;
        src_stride[0] = w, src_stride[1] = src_stride[2] = cw;
        in = AV_PIX_FMT_YUV420P;
    }
    // ffmpeg's default conversion (bicubic, no extra flags).
    SwsContext *sws = sws_getContext(w, h, in, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws == nullptr)
        return -ENOMEM;
    rgb->resize((size_t)w * h * 3);
    uint8_t *dst[4] = {rgb->data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 3, 0, 0, 0};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    // The on-screen display lies over the picture.
    fb_blend_rgb(rgb->data(), w, h);
    return 0;
}

int video_out_write_png(const char *path, const VideoOutFormat *f, const uint8_t *frame)
{
    if (path == nullptr)
        return -EINVAL;
    std::vector<uint8_t> rgb;
    int rc = video_out_compose_rgb(f, frame, &rgb);
    if (rc != 0)
        return rc;
    int w = f->width, h = f->height;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_RGB;
    // Encoded in memory (libpng gives an upper bound of the size first),
    // then put in place in one step.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
    std::vector<uint8_t> png(size);
    bool encoded = png_image_write_to_memory(&img, png.data(), &size, 0, rgb.data(), w * 3, nullptr);
    png_image_free(&img);
    if (!encoded)
        return -EIO;
    // Not synced: the picture shows the moment, and a cut leaves the old
    // picture or the new one either way.
    return host_file_replace(path, {HostBytes(png.data(), size)}, 0644, HOST_FILE_NO_SYNC);
}
