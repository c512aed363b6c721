// The "videoA" and "videoB" threads: encode the pictures of the capture
// thread into VIDEO_STREAM1 / VIDEO_STREAM2.
//
// A thread fills its stream queue (registered under index + 1) and owns its
// codec instances (H.264 or JPEG, and a JPEG instance for stills) and its
// statistics.  It sleeps on its run state until a consumer attaches, sets the
// encoder up from Video[n], tells the capture thread the picture geometry
// (through the buffers it hands back) and encodes each picture straight into
// the queue's memory.  Pictures of another geometry than the configured one
// (in flight across a format change) go back unencoded with the new geometry.
// After a failed set-up, a raw format or a one-shot still it sleeps until the
// run state changes, never spinning.  Codec calls hold codec_lock().
//
// Requests from other threads are read once per picture: a still, a forced
// keyframe (paced to one a second), and new settings after apply_params,
// which go to the running codec instance or, for another geometry, profile,
// level or entropy coding, set the encoder up again without a new start;
// either way a changed stream starts with an IDR carrying its new SPS and
// PPS.  The thread also counts the pictures of its schedule that never
// became frames (from the capture timestamps, plus its own failures) and
// logs them when they grow and in its stop line.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/stream_trace.h"
#include "media/video.h"
#include "platform/codec_engine.h"

namespace {

constexpr int kMaxFrameSize = 1048576;

struct CodecLock {
    CodecLock() { codec_lock(); }
    ~CodecLock() { codec_unlock(); }
};
struct ImageLock {
    ImageLock() { codec_lock(); CodecLayer_lock(); }
    ~ImageLock() { CodecLayer_unlock(); codec_unlock(); }
};

// The queues, their run states and their memory outlive the threads: once
// registered, consumers and stream_stop_all on other threads may reach them
// at any time, so they live in file scope and are registered once.
StreamQueue g_queues[2];
StreamRunState g_run_states[2];
Buffer_Handle g_queue_bufs[2];

struct Encoder {
    Encoder(StreamQueue &q, StreamRunState &rs) : queue(q), runState(rs) {}
    VideoEnv *env = nullptr;
    Engine_Handle engine = nullptr;
    StreamQueue &queue;
    StreamRunState &runState;
    VideoSettings s{};
    VIDENC1_Handle h264 = nullptr;
    VIDENC1_Params h264Static{};         // what the instance was created with
    IMGENC1_Handle jpeg = nullptr;
    IMGENC1_Handle still = nullptr;
    VIDENC1_DynamicParams dyn{};
    IMGENC1_DynamicParams jdyn{};
    int maxFrameSize = -1;
    uint32_t lastTs = 0;
    bool haveLastTs = false;
    uint64_t bytes = 0, frames = 0;
    uint32_t startTs = 0;
    KeyframePacer pacer{};
    // Pictures of this stream's schedule that never became frames: missing
    // between two pictures the capture handed over (by their timestamps),
    // and the ones the encoder could not publish.
    uint32_t droppedBefore = 0, droppedEncoder = 0;
    uint32_t droppedLogged = 0, dropLogTs = 0;
    uint32_t lostAtStart = 0, missedAtStart = 0;
    uint32_t lastPicTs = 0;
    bool havePicTs = false;
    int srcW = 0, srcH = 0, srcRate = 0; // the capture input the set-up used
    bool inputChanged = false;           // set up again without a new start
    bool rebuild = false;                // the settings need a new set-up
};

void delete_codecs(Encoder &e)
{
    CodecLock lock;
    VIDENC1_delete(e.h264);
    e.h264 = nullptr;
    IMGENC1_delete(e.jpeg);
    e.jpeg = nullptr;
    IMGENC1_delete(e.still);
    e.still = nullptr;
}

// Quit, or the shutdown of a failed start-up (which sets no quit code).
bool quitting()
{
    return get_quit_code() != 0 || quit_shutdown_begun();
}

bool stopping(Encoder &e)
{
    return quitting() || stream_is_stopping(&e.runState);
}

// A new capture standard changes the input under a running encoder; its
// pictures could never match the old geometry, so it sets up again.
bool input_changed(Encoder &e)
{
    int w = 0, h = 0;
    if (capture_get_input_size(&w, &h) != 0)
        return false;
    if (w != e.srcW || h != e.srcH || capture_get_source_rate() != e.srcRate)
        e.inputChanged = true;
    return e.inputChanged;
}

bool settings_changed(Encoder &e);

// Sleeps until the run state changes (a stop, or quit), or, when asked, the
// capture input or the settings do.
void wait_until_stop(Encoder &e, bool or_change = false)
{
    while (!stopping(e) && !(or_change && (input_changed(e) || settings_changed(e))))
        stream_wait_state(&e.runState);
}

ColorSpace_Type space_of_mode(int mode)
{
    return mode == 5 ? ColorSpace_UYVY : mode == 6 ? ColorSpace_YUV420PSEMI : ColorSpace_NOTSET;
}

bool has_geometry(Buffer_Handle b, const VideoSettings &s)
{
    BufferGfx_Dimensions d{};
    BufferGfx_getDimensions(b, &d);
    return BufferGfx_getColorSpace(b) == s.pixfmt && d.width == s.width && d.height == s.height &&
           d.lineLength == s.lineLength && d.x == 0 && d.y == 0;
}

void set_geometry(Buffer_Handle b, const VideoSettings &s)
{
    BufferGfx_setColorSpace(b, s.pixfmt);
    BufferGfx_Dimensions d{0, 0, s.width, s.height, s.lineLength};
    BufferGfx_setDimensions(b, &d);
}

// Hands every picture waiting for this encoder back to the capture thread
// in the new geometry, so that the next ones come in it.
void capture_setformat(Encoder &e, int mode)
{
    VideoEnv *env = e.env;
    log_printf("%s: CaptureOutFifo=%d CaptureInFifo=%d\n", env->name, Fifo_getNumEntries(env->hInFifo),
               Fifo_getNumEntries(env->hOutFifo));
    if (space_of_mode(mode) == ColorSpace_NOTSET) {
        log_printf("unhandled colorspace mode=%x\n", mode);
        return;
    }
    for (int n = Fifo_getNumEntries(env->hInFifo); n > 0; n--) {
        FrameRecord *rec = nullptr;
        if (Fifo_get(env->hInFifo, &rec) != 0)
            return;
        if ((uintptr_t)rec >= 256 && rec->buf) {
            set_geometry(rec->buf, e.s);
            log_printf("set format on buffer %d, %ldx%ld (%ld) %s\n", Buffer_getId(rec->buf),
                       (long)e.s.width, (long)e.s.height, (long)e.s.lineLength,
                       e.s.pixfmt == ColorSpace_UYVY ? "UYVY" : "NV12");
        }
        Fifo_put(env->hOutFifo, rec);
    }
}

int setup_h264(Encoder &e)
{
    VIDENC1_Params p;
    video_h264_params(e.s, &p, &e.dyn);
    if (p.levelIdc != e.s.level)
        log_printf("h264Params.levelIdc set to %u\n", (unsigned)p.levelIdc);
    CodecLock lock;
    // Profile, level and entropy coding are fixed for an instance's life: an
    // instance made with others would go on writing the old SPS.
    if (e.h264 && memcmp(&p, &e.h264Static, sizeof p) != 0) {
        log_printf("%s: new VIDENC1_Handle for profile %d level %d entropy %d\n", e.env->name,
                   (int)p.profileIdc, (int)p.levelIdc, (int)p.entropyMode);
        VIDENC1_delete(e.h264);
        e.h264 = nullptr;
    }
    if (e.h264) {
        log_printf("reusing existing VIDENC1_Handle\n");
        if (VIDENC1_control(e.h264, XDM_RESET, &e.dyn, nullptr) != VIDENC1_EOK)
            log_printf("%s %d: XDM_RESET control failed\n", __FILE__, __LINE__);
    } else {
        e.h264 = VIDENC1_create(e.engine, "h264enc", &p);
        e.h264Static = p;
        if (!e.h264) {
            log_printf("%s %d: Failed to open video encode algorithm: %s (0x%x)\n", __FILE__, __LINE__,
                       "h264enc", 0);
            return -1;
        }
    }
    VIDENC1_Status st{};
    if (int rc = VIDENC1_control(e.h264, XDM_SETPARAMS, &e.dyn, &st); rc != VIDENC1_EOK) {
        log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x %s\n", __FILE__, __LINE__, rc,
                   st.extendedError, "H264_ERR");
        return -1;
    }
    if (int rc = VIDENC1_control(e.h264, XDM_GETBUFINFO, &e.dyn, &st); rc != VIDENC1_EOK) {
        log_printf("%s %d: XDM_GETBUFINFO control failed, status=%d, extendedError=%x\n", __FILE__,
                   __LINE__, rc, st.extendedError);
        return -1;
    }
    e.maxFrameSize = std::min(st.minOutBufSize[0], kMaxFrameSize);
    return 0;
}

int setup_jpeg_instance(Encoder &e, IMGENC1_Handle *h, IMGENC1_DynamicParams *d, const VideoSettings &s)
{
    IMGENC1_Params p;
    video_jpeg_params(s, &p, d);
    ImageLock lock;
    if (*h) {
        log_printf("reusing existing IMGENC1_Handle\n");
    } else {
        *h = IMGENC1_create(e.engine, "jpegenc", &p);
        if (!*h) {
            log_printf("%s %d: Can't open imaging encode algorithm\n", __FILE__, __LINE__);
            return -1;
        }
    }
    IMGENC1_Status st{};
    if (int rc = IMGENC1_control(*h, XDM_SETPARAMS, d, &st); rc != IMGENC1_EOK) {
        log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x (%s)\n", __FILE__, __LINE__,
                   rc, st.extendedError, "JPEG_ERR");
        return -1;
    }
    if (int rc = IMGENC1_control(*h, XDM_GETBUFINFO, d, &st); rc != IMGENC1_EOK) {
        log_printf("%s %d: XDM_GETBUFINFO failed, status=%d\n", __FILE__, __LINE__, rc);
        return -1;
    }
    return std::min(st.minOutBufSize[0], kMaxFrameSize);
}

int setup_encoder(Encoder &e)
{
    switch (e.s.format) {
    case ES_H264:
        if (e.jpeg) {
            CodecLock lock;
            IMGENC1_delete(e.jpeg);
            e.jpeg = nullptr;
        }
        return setup_h264(e);
    case ES_JPEG: {
        if (e.h264) {
            CodecLock lock;
            VIDENC1_delete(e.h264);
            e.h264 = nullptr;
        }
        log_printf("JPEG quality = %ld\n", (long)std::clamp(e.s.jpegQuality, 2, 97));
        int max = setup_jpeg_instance(e, &e.jpeg, &e.jdyn, e.s);
        if (max < 0)
            return -1;
        log_printf("creating JPEG image encoder max %dx%d %dx%d (%d), q %d, rot %d\n", 800, 600, e.s.width,
                   e.s.height, e.s.lineLength, e.jdyn.qValue, e.jdyn.rotation);
        e.maxFrameSize = max;
        return 0;
    }
    case ES_UYVY:
    case ES_NV12:
    case ES_Y8:
        return 0;
    default:
        log_printf("%s %d: unexpected video format 0x%x\n", __FILE__, __LINE__, e.s.format);
        return -1;
    }
}

// One JPEG encode of a picture buffer with the quality back-off.
int encode_jpeg(Encoder &e, IMGENC1_Handle h, IMGENC1_DynamicParams *d, Buffer_Handle pic, uint8_t *out,
                int room)
{
    uint8_t *base = (uint8_t *)Buffer_getUserPtr(pic);
    XDM_BufDesc in{};
    bool uyvy = d->inputChromaFormat == XDM_YUV_422ILE;
    in.numBufs = uyvy ? 1 : 2;
    in.bufs[0] = base;
    in.bufSizes[0] = d->captureWidth * d->inputHeight;
    in.bufs[1] = base + (size_t)d->captureWidth * d->inputHeight;
    in.bufSizes[1] = d->captureWidth * d->inputHeight / 2;
    return jpeg_encode_with_backoff(h, d, &in, out, room, e.env->name);
}

// A still of an H.264 stream's picture, published with the still flag.
void take_still(Encoder &e, Buffer_Handle pic, uint32_t ts)
{
    log_printf("\n\ntaking snapshot\n");
    VideoSettings s = e.s;
    s.flip = 0;
    IMGENC1_DynamicParams d{};
    if (setup_jpeg_instance(e, &e.still, &d, s) < 0) {
        log_printf("%s: not configured\n", e.env->name);
        return;
    }
    int room = kMaxFrameSize;
    int64_t off = ringbuffer_preallocate(&e.queue, (uint32_t)room);
    if (off < 0)
        return;
    uint8_t *out = (uint8_t *)e.queue.user + off;
    int n = encode_jpeg(e, e.still, &d, pic, out, room);
    if (n > 0) {
        ringbuffer_enqueue(&e.queue, (uint32_t)n, ts, STREAM_FLAG_STILL);
        log_printf("%s: jpeg bytesGenerated=%d ext=0x%x\n", e.env->name, n, 0);
    }
}

// At most one line a while about frames dropped, whenever their count grew.
constexpr uint32_t kDropLogTicks = 10 * 90000;

uint32_t dropped_total(const Encoder &e)
{
    return e.droppedBefore + e.droppedEncoder;
}

void log_drops(Encoder &e, uint32_t now)
{
    uint32_t total = dropped_total(e);
    if (total == e.droppedLogged || (e.droppedLogged != 0 && ts_sub(now, e.dropLogTs) < kDropLogTicks))
        return;
    log_printf("%s: %u frames dropped (capture input lost %u, no free buffer %u, encoder %u)\n",
               e.env->name, total, capture_lost_pictures() - e.lostAtStart,
               e.env->missedPictures.load() - e.missedAtStart, e.droppedEncoder);
    e.droppedLogged = total;
    e.dropLogTs = now;
}

// Counts the pictures of the schedule missing before this one.
void count_gap(Encoder &e, uint32_t ts)
{
    if (e.havePicTs)
        e.droppedBefore += capture_missing_between(e.lastPicTs, ts,
                                                   capture_period_ticks(e.s.sourceRate, e.s.divisor));
    e.lastPicTs = ts;
    e.havePicTs = true;
    log_drops(e, ts);
}

// Takes the next picture for this encoder: the record, or NULL to go round
// (nothing yet, a token, a stale geometry) or on a broken fifo (*broken).
FrameRecord *next_picture(Encoder &e, bool *broken)
{
    *broken = false;
    if (Fifo_poll_timeout(e.env->hInFifo, 200) <= 0)
        return nullptr;
    FrameRecord *rec = nullptr;
    if (Fifo_get(e.env->hInFifo, &rec) != 0) {
        log_printf("%s: Fifo_get capture out fifo failed\n", e.env->name);
        *broken = true;
        return nullptr;
    }
    if ((uintptr_t)rec < 256 || rec->buf == nullptr)
        return nullptr;
    if (input_changed(e)) {
        Fifo_put(e.env->hOutFifo, rec);
        return nullptr;
    }
    if (!has_geometry(rec->buf, e.s)) {
        set_geometry(rec->buf, e.s);
        Fifo_put(e.env->hOutFifo, rec);
        return nullptr;
    }
    count_gap(e, rec->timestamp);
    return rec;
}

void log_rate(const VIDENC1_DynamicParams &d)
{
    log_printf("bitrate=%ld intraFrameQP=%ld interPFrameQP=%ld rcQ=%ld:%ld I=%ld:%ld\n", (long)d.targetBitRate,
               (long)d.qpIntra, (long)d.qpInter, (long)d.rcQMin, (long)d.rcQMax, (long)d.rcQMinI,
               (long)d.rcQMaxI);
}

// Whether Video[n] changed since the set-up in a way the encoder must
// follow.  New dynamic parameters go to the running instance at once (the
// codec keeps its stream where it can, else starts the next picture with an
// IDR and new headers); anything else marks a rebuild.  True when the loop
// must end for the rebuild.
bool settings_changed(Encoder &e)
{
    if (e.rebuild)
        return true;
    if (!e.env->settingsChanged.exchange(0))
        return false;
    VideoSettings now;
    video_read_settings(e.env->params, e.env->index, e.srcW, e.srcH, e.srcRate, &now);
    if (now.divisor != e.s.divisor)
        e.havePicTs = false; // the capture moves to the new schedule at its own pace
    int follow = video_follow_settings(e.s, now);
    if (follow == VIDEO_FOLLOW_REBUILD) {
        log_printf("%s: settings changed, setting up again\n", e.env->name);
        e.rebuild = true;
        return true;
    }
    if (follow == VIDEO_FOLLOW_NONE) {
        e.s = now;
        return false;
    }
    if (now.format == ES_H264 && e.h264) {
        VIDENC1_Params p;
        VIDENC1_DynamicParams d;
        video_h264_params(now, &p, &d);
        CodecLock lock;
        VIDENC1_Status st{};
        if (int rc = VIDENC1_control(e.h264, XDM_SETPARAMS, &d, &st); rc != VIDENC1_EOK) {
            log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x %s\n", __FILE__, __LINE__,
                       rc, st.extendedError, "H264_ERR");
            e.rebuild = true;
            return true;
        }
        e.dyn = d;
        log_rate(e.dyn);
    } else if (now.format == ES_JPEG && e.jpeg) {
        IMGENC1_Params p;
        IMGENC1_DynamicParams d;
        video_jpeg_params(now, &p, &d);
        ImageLock lock;
        if (IMGENC1_control(e.jpeg, XDM_SETPARAMS, &d, nullptr) != IMGENC1_EOK) {
            e.rebuild = true;
            return true;
        }
        e.jdyn = d;
        log_printf("JPEG quality = %ld\n", (long)d.qValue);
    }
    e.s = now;
    return false;
}

void h264_loop(Encoder &e)
{
    VideoEnv *env = e.env;
    while (!stopping(e) && !e.inputChanged && !settings_changed(e)) {
        bool broken;
        FrameRecord *rec = next_picture(e, &broken);
        if (broken)
            return;
        if (!rec)
            continue;
        uint32_t ts = rec->timestamp;
        stream_trace_mark(env->index + 1, ts, TRACE_ENC_TAKEN);
        if (env->snapshotRequest.exchange(0))
            take_still(e, rec->buf, ts);
        if (env->paused.load()) {
            if (e.haveLastTs)
                streamQueue_add_time_offset(&e.queue, ts - e.lastTs);
            e.lastTs = ts;
            e.haveLastTs = true;
            Fifo_put(env->hOutFifo, rec);
            continue;
        }
        e.lastTs = ts;
        e.haveLastTs = true;
        int64_t off = ringbuffer_preallocate(&e.queue, (uint32_t)e.maxFrameSize);
        if (off < 0) {
            e.droppedEncoder++;
            Fifo_put(env->hOutFifo, rec);
            continue;
        }
        uint8_t *base = (uint8_t *)Buffer_getUserPtr(rec->buf);
        XDM_BufDesc in{}, out{};
        in.numBufs = 2;
        in.bufs[0] = base;
        in.bufSizes[0] = e.s.lineLength * e.s.height;
        in.bufs[1] = base + (size_t)e.s.lineLength * e.s.height;
        in.bufSizes[1] = e.s.lineLength * e.s.height / 2;
        out.numBufs = 1;
        out.bufs[0] = (uint8_t *)e.queue.user + off;
        out.bufSizes[0] = e.maxFrameSize;
        VIDENC1_InArgs ia{(int32_t)e.frames, 1};
        VIDENC1_OutArgs oa{};
        uint32_t requests = env->keyframeRequests.load();
        bool force = keyframe_pacer_due(&e.pacer, requests, ts);
        int rc;
        {
            CodecLock lock;
            if (force) {
                e.dyn.forceFrame = IVIDEO_IDR_FRAME;
                VIDENC1_control(e.h264, XDM_SETPARAMS, &e.dyn, nullptr);
                e.dyn.forceFrame = -1;
            }
            if (env->bitrateChanged.exchange(0)) {
                uint32_t br = env->params->Video[env->index].BitRate;
                e.dyn.targetBitRate = (int)std::clamp<uint32_t>(br, 100000, 50000000);
                e.dyn.maxBitrateCVBR = (int)((int64_t)e.dyn.targetBitRate * 110 / 100);
                log_rate(e.dyn);
                VIDENC1_control(e.h264, XDM_SETPARAMS, &e.dyn, nullptr);
            }
            rc = VIDENC1_process(e.h264, &in, &out, &ia, &oa);
            if (force)
                VIDENC1_control(e.h264, XDM_SETPARAMS, &e.dyn, nullptr);
        }
        stream_trace_mark(env->index + 1, ts, TRACE_ENCODED);
        keyframe_pacer_done(&e.pacer, requests, ts,
                            rc == VIDENC1_EOK && oa.encodedFrameType == IVIDEO_IDR_FRAME, force);
        if (rc != VIDENC1_EOK) {
            e.droppedEncoder++;
            log_printf("VIDENC1_process() failed with error (%d ext: 0x%x %s)\n", rc, oa.extendedError,
                       "H264_ERR");
        } else {
            bool key = oa.encodedFrameType == IVIDEO_I_FRAME || oa.encodedFrameType == IVIDEO_IDR_FRAME;
            ringbuffer_enqueue(&e.queue, (uint32_t)oa.bytesGenerated, ts, key ? STREAM_FLAG_KEYFRAME : 0);
            e.bytes += (uint64_t)oa.bytesGenerated;
            e.frames++;
        }
        Fifo_put(env->hOutFifo, rec);
    }
}

void jpeg_loop(Encoder &e)
{
    VideoEnv *env = e.env;
    bool one_shot = env->snapshotRequest.exchange(0) != 0;
    log_printf("%s: start idx=%d %s\n", env->name, env->index, one_shot ? "snapshot" : "stream");
    while (!stopping(e) && !e.inputChanged && !settings_changed(e)) {
        bool broken;
        FrameRecord *rec = next_picture(e, &broken);
        if (broken)
            return;
        if (!rec)
            continue;
        uint32_t ts = rec->timestamp;
        if (video_picture_stale(ts, rec->time2, get_hw_timestamp())) {
            e.droppedEncoder++; // the encoder fell half a second behind
            Fifo_put(env->hOutFifo, rec);
            continue;
        }
        // Averaging several pictures into the first smooths the noise of a still.
        int extra = env->params->DVR_SnapshotDuration;
        FrameRecord *more[3] = {};
        int taken = 0;
        if (extra > 0 && e.s.width <= 720 && e.s.height <= 576) {
            int want = std::min(extra, 3);
            while (taken < want && !stopping(e)) {
                bool br;
                FrameRecord *r = next_picture(e, &br);
                if (br)
                    break;
                if (r)
                    more[taken++] = r;
            }
            if (taken > 0) {
                const uint8_t *pics[4] = {(const uint8_t *)Buffer_getUserPtr(rec->buf)};
                for (int k = 0; k < taken; k++)
                    pics[k + 1] = (const uint8_t *)Buffer_getUserPtr(more[k]->buf);
                size_t bytes = (size_t)BufferGfx_calcSize(e.s.pixfmt, e.s.lineLength, e.s.height);
                video_average_pictures((uint8_t *)Buffer_getUserPtr(rec->buf), pics, taken + 1, bytes);
            }
            for (int k = 0; k < taken; k++)
                Fifo_put(env->hOutFifo, more[k]);
        }
        int64_t off = ringbuffer_preallocate(&e.queue, (uint32_t)e.maxFrameSize);
        if (off >= 0) {
            int n = encode_jpeg(e, e.jpeg, &e.jdyn, rec->buf, (uint8_t *)e.queue.user + off, e.maxFrameSize);
            if (n <= 0)
                e.droppedEncoder++;
            if (n > 0) {
                ringbuffer_enqueue(&e.queue, (uint32_t)n, ts, STREAM_FLAG_KEYFRAME);
                e.bytes += (uint64_t)n;
                e.frames++;
                if (one_shot) {
                    log_printf("%s: one done (%d bytes)\n", env->name, n);
                    Fifo_put(env->hOutFifo, rec);
                    break;
                }
            }
        }
        Fifo_put(env->hOutFifo, rec);
    }
    log_printf("%s: exiting\n", env->name);
}

// The capture input, waited for in steps of 100 ms.
bool wait_input(int *w, int *h, int *rate)
{
    while (capture_get_input_size(w, h) != 0 || capture_get_source_rate() <= 0) {
        if (quitting())
            return false;
        quit_wait(100);
    }
    *rate = capture_get_source_rate();
    return true;
}

// One set-up and its encoder loop.  True when the capture input or the
// settings changed and the encoder must be set up again at once.
bool run_once(Encoder &e)
{
    VideoEnv *env = e.env;
    int w, h, rate;
    if (!wait_input(&w, &h, &rate))
        return false;
    e.srcW = w, e.srcH = h, e.srcRate = rate;
    e.inputChanged = false;
    e.rebuild = false;
    e.havePicTs = false; // the schedule may change with the set-up
    env->settingsChanged = 0; // read afresh just below
    video_get_parameters(env->params, env->index, w, h, rate, &e.s);
    if (env->codecReset.exchange(0))
        delete_codecs(e);
    if (setup_encoder(e) != 0) {
        wait_until_stop(e, true); // settings that work may come
    } else if (e.s.format == ES_H264) {
        capture_setformat(e, 6);
        env->encoding = 1;
        h264_loop(e);
        env->encoding = 0;
    } else if (e.s.format == ES_JPEG) {
        capture_setformat(e, e.s.pixfmt == ColorSpace_UYVY ? 5 : 6);
        env->encoding = 1;
        jpeg_loop(e);
        env->encoding = 0;
        if (!e.inputChanged && !e.rebuild)
            wait_until_stop(e); // after a one-shot still too
    } else {
        capture_setformat(e, e.s.format);
        wait_until_stop(e, true);
    }
    return (e.inputChanged || e.rebuild) && !stopping(e);
}

void run(Encoder &e)
{
    VideoEnv *env = e.env;
    while (!quitting()) {
        if (stream_wait_start(&e.runState) != 1)
            continue;
        e.bytes = e.frames = 0;
        e.haveLastTs = false;
        e.droppedBefore = e.droppedEncoder = e.droppedLogged = 0;
        e.lostAtStart = capture_lost_pictures();
        e.missedAtStart = env->missedPictures.load();
        e.startTs = get_hw_timestamp();
        while (run_once(e))
            if (e.inputChanged)
                log_printf("%s: capture input changed, setting up again\n", env->name);
        double secs = ts_sub(get_hw_timestamp(), e.startTs) / 90000.0;
        if (secs <= 0)
            secs = 1;
        log_printf("%s: stopped %g fps, %g kbps, %u frames dropped (capture input lost %u, no free buffer "
                   "%u, encoder %u)\n",
                   env->name, e.frames / secs, e.bytes * 8 / secs / 1000, dropped_total(e),
                   capture_lost_pictures() - e.lostAtStart, env->missedPictures.load() - e.missedAtStart,
                   e.droppedEncoder);
        log_printf("%s: snapshot=%d\n", env->name, env->snapshotRequest.load());
    }
}

} // namespace

void video_request_snapshot(int index)
{
    if (VideoEnv *v = get_video_env(index))
        v->snapshotRequest = 1;
}

void video_request_bitrate_change(int index)
{
    if (VideoEnv *v = get_video_env(index))
        v->bitrateChanged = 1;
}

void video_request_keyframe(int index)
{
    if (VideoEnv *v = get_video_env(index))
        v->keyframeRequests.fetch_add(1);
}

void video_request_settings(int index)
{
    if (VideoEnv *v = get_video_env(index))
        v->settingsChanged = 1;
}

void video_request_codec_reset(int index)
{
    if (VideoEnv *v = get_video_env(index))
        v->codecReset = 1;
}

void *videoThrFxn(void *arg)
{
    VideoEnv *env = static_cast<VideoEnv *>(arg);
    bool ok = env->index == 0 || env->index == 1;
    int slot = ok ? env->index : 0;
    auto e = std::make_unique<Encoder>(g_queues[slot], g_run_states[slot]);
    e->env = env;
    log_printf("%s: starting up\n", env->name);
    if (!ok)
        log_printf("%s: invalid encoder index %d\n", env->name, env->index);
    if (ok) {
        e->engine = Engine_open(env->engineName ? env->engineName : "encode", nullptr, nullptr);
        if (!e->engine) {
            log_printf("%s %d: Failed to open codec engine %s\n", __FILE__, __LINE__, env->engineName);
            ok = false;
        }
    }
    if (ok && !g_queue_bufs[slot]) {
        Buffer_Attrs a = Buffer_Attrs_DEFAULT;
        uint32_t bytes = slot == 0 ? STREAM_VIDEO1_BYTES : STREAM_VIDEO2_BYTES;
        uint32_t entries = slot == 0 ? STREAM_VIDEO1_ENTRIES : STREAM_VIDEO2_ENTRIES;
        Buffer_Handle buf = Buffer_create((Int32)bytes, &a);
        ok = buf && ringbuffer_init(&e->queue, buf, entries, STREAM_ALIGNMENT) == 0;
        if (ok) {
            g_queue_bufs[slot] = buf;
            stream_register(&e->runState, &e->queue, slot + 1);
        } else {
            log_printf("%s: failed to create the stream buffer\n", env->name);
            if (buf)
                Buffer_delete(buf);
        }
    }
    if (!ok)
        board.startup_failed = 1;
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (ok)
        run(*e);
    delete_codecs(*e);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    if (e->engine)
        Engine_close(e->engine);
    return nullptr;
}
