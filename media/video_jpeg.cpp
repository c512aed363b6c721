// The JPEG side of the encoder threads that tests reach alone: one encode
// with the quality back-off, and the test for pictures too old to encode.
// The image encoder runs under both codec mutexes, as the frame copies share
// its engine.
#include "core/log.h"
#include "media/video.h"

namespace {
struct ImageLock {
    ImageLock()
    {
        codec_lock();
        CodecLayer_lock();
    }
    ~ImageLock()
    {
        CodecLayer_unlock();
        codec_unlock();
    }
};
} // namespace

int jpeg_encode_with_backoff(IMGENC1_Handle h, IMGENC1_DynamicParams *d, const XDM_BufDesc *in,
                             uint8_t *out, int room, const char *name)
{
    XDM_BufDesc o{};
    o.numBufs = 1;
    o.bufs[0] = out;
    o.bufSizes[0] = room;
    for (;;) {
        IMGENC1_OutArgs oa{};
        int rc;
        {
            ImageLock lock;
            rc = IMGENC1_process(h, in, &o, nullptr, &oa);
        }
        if (rc == IMGENC1_EOK) {
            int n = oa.bytesGenerated;
            if (n < 4 || out[0] != 0xFF || out[1] != 0xD8 || out[n - 2] != 0xFF || out[n - 1] != 0xD9)
                log_printf("%s: jpeg bytesGenerated=%d  %02x %02x  %02x %02x qValue=%d ext=0x%x\n", name, n,
                           n >= 2 ? out[0] : 0, n >= 2 ? out[1] : 0, n >= 2 ? out[n - 2] : 0,
                           n >= 2 ? out[n - 1] : 0, d->qValue, oa.extendedError);
            return n;
        }
        if (oa.bytesGenerated <= room) {
            log_printf("IMGENC1_process() failed with error (%d ext: 0x%x)\n", rc, oa.extendedError);
            return -1;
        }
        // Too large for the room: lower the quality by 3 and try again, but
        // never below 2; a picture that does not fit even then is dropped.
        if (d->qValue - 3 < 2) {
            log_printf("%s: jpeg of %d bytes does not fit %d at the lowest quality, dropped\n", name,
                       oa.bytesGenerated, room);
            return -1;
        }
        d->qValue -= 3;
        log_printf("%s: jpeg bytesGenerated=%d new JPEGQuality=%d ext=0x%x\n", name, oa.bytesGenerated,
                   d->qValue, oa.extendedError);
        ImageLock lock;
        IMGENC1_control(h, XDM_SETPARAMS, d, nullptr);
    }
}

bool video_picture_stale(uint32_t ts, uint32_t time2, uint32_t now)
{
    if (ts == 0 && time2 == 0)
        return true; // never captured
    return (uint32_t)(now - ts) > VIDEO_STALE_TICKS;
}
