// Decoding for the file playback: the video decoder of the stream's format,
// one access unit per call into a picture buffer of the thread's table, the
// JPEG decoder for snapshots, and the hand-over of each picture to the
// display thread through the display's carrier records.
//
// A picture buffer's use mask says who holds it: bit 1 the decoder (until
// it releases the buffer), bit 2 the display (until it has copied the
// picture).  A buffer is free for the next picture when both are clear.
// Decoder calls run under the codec lock shared with the encoders.
#include <time.h>

#include <cstring>

#include "core/log.h"
#include "media/capture.h"
#include "media/display.h"
#include "media/output_internal.h"
#include "platform/codec_engine.h"

namespace {

constexpr uint32_t kDecoderHolds = 1;
constexpr uint32_t kDisplayHolds = 2;

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A free picture buffer, marked as the decoder's.  NULL when playback must
// give up: stopped, or every carrier is back from the display and still no
// buffer is free (a buffer was lost).
Buffer_Handle free_buffer(OutputCtx &c, ColorSpace_Type cs, const char *what)
{
    DisplayEnv *disp = c.env->display;
    for (int waited = 0;; waited += 40) {
        Buffer_Handle b = BufTab_getFreeBuf(c.tab);
        if (b) {
            Buffer_setUseMask(b, kDecoderHolds);
            BufferGfx_setColorSpace(b, cs);
            BufferGfx_Dimensions d{0, 0, 720, 576, cs == ColorSpace_UYVY ? 1440 : 736};
            BufferGfx_setDimensions(b, &d);
            Buffer_setNumBytesUsed(b, 0);
            return b;
        }
        if (disp && Fifo_getNumEntries(disp->hOutFifo) == 5) {
            for (int i = 0; i < BufTab_getNumBufs(c.tab); i++)
                log_printf("Buffer %d use is %d\n", i, (int)Buffer_getUseMask(BufTab_getBuf(c.tab, i)));
            return nullptr;
        }
        if (waited % 1000 == 0 && waited > 0)
            log_printf("%s: video buffer not available yet\n", what);
        if (!output_sleep(c, 40))
            return nullptr;
    }
}

// Puts the unit into the input buffer (unless it is there) and points the
// decoder's view at it.  False when it does not fit.
bool stage_input(OutputCtx &c, const uint8_t *data, size_t n)
{
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    if (n > OUTPUT_IN_SIZE) {
        log_printf("Ringbuffer overflow\n");
        return false;
    }
    if (data != in)
        memmove(in, data, n);
    Buffer_setNumBytesUsed(c.in, (Int32)n);
    return true;
}

// Points the decoders' view at the n bytes staged at the front of the
// input buffer.
Buffer_Handle input_view(OutputCtx &c, size_t n)
{
    Buffer_setUserPtr(c.inRef, Buffer_getUserPtr(c.in));
    Buffer_setSize(c.inRef, (Int32)n);
    Buffer_setNumBytesUsed(c.inRef, (Int32)n);
    return c.inRef;
}

// Fits the table to what the decoder asks for at its first picture.
void fit_table(OutputCtx &c)
{
    int need = Vdec2_getMinOutBufs(c.vdec) + 1;
    int32_t size = Vdec2_getOutBufSize(c.vdec);
    if (size > BufTab_getBufSize(c.tab, 0)) {
        log_printf("%s %d: Failed to get buffer requirements\n", c.env->name, __LINE__);
        return;
    }
    int have = BufTab_getNumBufs(c.tab);
    if (have < need && BufTab_expand(c.tab, need - have) != 0) {
        log_printf("%s %d: Failed to expand BufTab with %d buffers of frameSize %ld\n", c.env->name, __LINE__,
                   need - have, (long)size);
        log_printf("%s %d: failed to resize BufTab\n", c.env->name, __LINE__);
    }
}

// The time of a unit given to the decoder, kept until a picture takes it.
// Units whose picture never came (a damaged one) are forgotten once they
// lie a second behind the newest.
void note_time(OutputCtx &c, uint32_t ts)
{
    int64_t u = c.pendingTimes.empty() ? (int64_t)ts : c.lastUnwrapped + (int32_t)(ts - (uint32_t)c.lastUnwrapped);
    c.lastUnwrapped = u;
    c.pendingTimes.insert(u);
    while (!c.pendingTimes.empty() && *c.pendingTimes.begin() < u - 90000)
        c.pendingTimes.erase(c.pendingTimes.begin());
}

// The time of the next picture out: the earliest of the units not shown
// yet (pictures come out in display order); fallback when none is left.
uint32_t take_time(OutputCtx &c, uint32_t fallback)
{
    if (c.pendingTimes.empty())
        return fallback;
    uint32_t t = (uint32_t)*c.pendingTimes.begin();
    c.pendingTimes.erase(c.pendingTimes.begin());
    return t;
}

// Sends every picture the decoder released, then lets go of the buffers it
// no longer needs.
int collect_pictures(OutputCtx &c, uint32_t ts, bool show)
{
    int rc = 0;
    while (Buffer_Handle d = Vdec2_getDisplayBuf(c.vdec)) {
        uint32_t t = take_time(c, ts);
        BufferGfx_Dimensions dim{};
        BufferGfx_getDimensions(d, &dim);
        if (c.firstPicture) {
            log_printf("%s: dim %ldx%ld   (%ld)\n", c.env->name, (long)dim.width, (long)dim.height,
                       (long)dim.lineLength);
            fit_table(c);
            c.firstPicture = false;
        }
        if (Buffer_getNumBytesUsed(d) <= 0) {
            log_printf("%s %d: %s: display buf is empty\n", c.env->name, __LINE__, c.decoderName);
            continue;
        }
        c.env->framesDecoded++;
        c.decodeFailures = 0;
        if (show && output_send_frame(c, d, t) != 0)
            rc = -1;
    }
    while (Buffer_Handle f = Vdec2_getFreeBuf(c.vdec))
        Buffer_freeUseMask(f, kDecoderHolds);
    return rc;
}

void rebuild_decoder(OutputCtx &c)
{
    int format = c.vdecFormat;
    codec_lock();
    Vdec2_delete(c.vdec);
    codec_unlock();
    c.vdec = nullptr;
    c.vdecFormat = 0;
    select_video_decoder(c, format);
}

} // namespace

const char *select_video_decoder(OutputCtx &c, int format)
{
    const char *name = format == 2 ? "h264dec" : format == 10 ? "mpeg4dec" : format == 16 ? "mpeg2dec" : nullptr;
    if (!name)
        return nullptr;
    if (c.vdec && c.vdecFormat == format) {
        c.decoderName = name;
        return name;
    }
    codec_lock();
    if (c.vdec)
        Vdec2_delete(c.vdec);
    VIDDEC2_Params p = VIDDEC2_PARAMS_DEFAULT; // at most 720 x 576
    c.vdec = Vdec2_create(c.engine, name, &p);
    codec_unlock();
    c.vdecFormat = c.vdec ? format : 0;
    if (!c.vdec) {
        log_error("%s %d: failed to create video decoder %s\n", c.env->name, __LINE__, name);
        return nullptr;
    }
    Vdec2_setBufTab(c.vdec, c.tab);
    c.decoderName = name;
    return name;
}

int output_decode_unit(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    if (n == 0 || !c.vdec)
        return 0;
    if (!stage_input(c, data, n)) {
        stream_set_state(&c.run, 0);
        return -1;
    }
    Buffer_Handle dst = free_buffer(c, ColorSpace_YUV420PSEMI, c.env->name);
    if (!dst)
        return output_should_stop(c) ? 0 : -1;
    Buffer_Handle view = input_view(c, n);
    note_time(c, ts);
    int64_t t0 = now_us();
    codec_lock();
    int rc = Vdec2_process(c.vdec, view, dst);
    codec_unlock();
    c.env->codecTimeUs += (uint64_t)(now_us() - t0);
    collect_pictures(c, ts, true);
    if (rc != 0) {
        log_printf("%s %d: failed to decode video buffer\n", c.env->name, __LINE__);
        rebuild_decoder(c);
        // A file whose pictures never decode (damaged, or larger than the
        // display) ends its playback instead of failing unit after unit.
        if (++c.decodeFailures >= 30 && c.firstPicture) {
            output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: no picture after %d units, file not playable\n", c.env->name,
                        c.decodeFailures);
            stream_set_state(&c.run, 0);
        }
        return -5;
    }
    int32_t consumed = Buffer_getNumBytesUsed(c.inRef);
    c.env->bytesDecoded += (uint64_t)(consumed > 0 ? consumed : 0);
    return consumed;
}

void output_drain(OutputCtx &c)
{
    output_flush_queues(c);
    if (!c.vdec || c.firstPicture)
        return;
    log_printf("flushing codec\n");
    codec_lock();
    Vdec2_flush(c.vdec);
    codec_unlock();
    collect_pictures(c, output_control.position.load(), true);
}

void output_discard(OutputCtx &c)
{
    output_clear_queues(c);
    c.pendingTimes.clear();
    if (!c.vdec)
        return;
    codec_lock();
    Vdec2_flush(c.vdec);
    codec_unlock();
    while (Buffer_Handle d = Vdec2_getDisplayBuf(c.vdec))
        Buffer_freeUseMask(d, kDecoderHolds);
    while (Buffer_Handle f = Vdec2_getFreeBuf(c.vdec))
        Buffer_freeUseMask(f, kDecoderHolds);
}

int output_decode_jpeg(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    std::span<const uint8_t> jpeg(data, n);
    if (!output_is_whole_jpeg(jpeg))
        log_printf("%s: %02x %02x .. %02x %02x\n", "decode_jpeg", n > 0 ? data[0] : 0, n > 1 ? data[1] : 0,
                   n > 1 ? data[n - 2] : 0, n > 0 ? data[n - 1] : 0);
    if (!c.idec || !stage_input(c, data, n))
        return -1;
    Buffer_Handle dst = free_buffer(c, ColorSpace_UYVY, "decode_jpeg");
    if (!dst)
        return output_should_stop(c) ? 0 : -1;
    Buffer_Handle view = input_view(c, n);
    int64_t t0 = now_us();
    int rc;
    codec_lock();
    {
        CodecLayerGuard jpeg; // the JPEG decoder's mutex too
        rc = Idec1_process(c.idec, view, dst);
    }
    codec_unlock();
    c.env->codecTimeUs += (uint64_t)(now_us() - t0);
    if (rc != 0) {
        log_printf("%s: jpeg process return %d\n", "decode_jpeg", rc);
        log_printf("offset is %llx .. %llx\n", 0ull, (unsigned long long)n);
        Buffer_setUseMask(dst, 0);
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        codec_lock();
        Idec1_delete(c.idec);
        IDEC1_Params p = IDEC1_PARAMS_DEFAULT;
        c.idec = Idec1_create(c.engine, "jpegdec", &p);
        codec_unlock();
        if (!c.idec) {
            log_error("%s %d: failed to create video decoder %s\n", c.env->name, __LINE__, "jpegdec");
            stream_set_state(&c.run, 0);
        }
        return -1;
    }
    c.env->bytesDecoded += n;
    c.env->framesDecoded++;
    if (c.firstPicture) {
        BufferGfx_Dimensions d{};
        BufferGfx_getDimensions(dst, &d);
        log_printf("%s: dim %ldx%ld   (%ld)\n", c.env->name, (long)d.width, (long)d.height, (long)d.lineLength);
        c.firstPicture = false;
    }
    int sent = output_send_frame(c, dst, ts);
    Buffer_freeUseMask(dst, kDecoderHolds);
    return sent;
}

int output_send_frame(OutputCtx &c, Buffer_Handle b, uint32_t ts)
{
    DisplayEnv *disp = c.env->display;
    if (!disp || !b)
        return 0;
    FrameRecord *rec = nullptr;
    for (;;) {
        if (disp->mode.load() != 4 || output_should_stop(c))
            return 0; // not shown
        if (Fifo_getNumEntries(disp->hOutFifo) > 0) {
            if (Fifo_get(disp->hOutFifo, &rec) < 0) {
                log_error("%s %d: error getting fifo from display\n", c.env->name, __LINE__);
                return -1;
            }
            if ((uintptr_t)rec >= 256)
                break;
            continue;
        }
        display_sleep_ms(10);
    }
    rec->sequence = ++c.sequence;
    rec->flags &= (uint8_t)~FRAME_FLAG_CAPTURE;
    rec->timestamp = ts;
    rec->buf = b;
    rec->owner = disp->hOutFifo;
    Buffer_setUseMask(b, Buffer_getUseMask(b) | kDisplayHolds);
    if (Fifo_put(disp->hInFifo, rec) < 0) {
        Buffer_freeUseMask(b, kDisplayHolds);
        log_error("%s %d: error putting fifo to display\n", c.env->name, __LINE__);
        return -1;
    }
    return 0;
}
