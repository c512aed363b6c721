// Adapters from the stream layer's muxer table to the three containers.
//
// The stream layer owns the time line: each frame arrives with its time since
// the output's first keyframe and its duration, and audio that is late or not
// newer than the last has already been dropped.  Each adapter appends the
// frame's bytes to the consumer's mux buffer and, when they do not fit or the
// container refuses them, leaves the buffer's length as it was.

#include "recording/stream_muxers.h"

#include <cstdlib>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"
#include "container/flv.h"
#include "container/h264_params.h"
#include "container/mp4.h"
#include "container/tsmux.h"

namespace {

// ---- MPEG-TS ------------------------------------------------------------

void *ts_create(const StreamMuxParams *p)
{
    tsmux_ctx *ctx = tsmux_create();
    if (ctx == nullptr)
        return nullptr;
    ctx->pmt_pid = TSMUX_DEFAULT_PMT_PID;
    ctx->pcr_pid = TSMUX_DEFAULT_PCR_PID;
    ctx->video.pid = TSMUX_DEFAULT_VIDEO_PID;
    ctx->video.stream_type = p->es_format == ES_H264    ? TS_STREAM_TYPE_H264
                             : p->es_format == ES_MPEG4 ? TS_STREAM_TYPE_MPEG4_VIDEO
                                                        : 0;
    if (p->audio_type == AUDIO_AAC) {
        ctx->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
        ctx->audio.stream_type = TS_STREAM_TYPE_AAC;
    }
    return ctx;
}

int ts_video(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    tsmux_ctx *ctx = static_cast<tsmux_ctx *>(c);
    tsmux_set_video_time(ctx, f->time, (f->flags & STREAM_FLAG_KEYFRAME) != 0);
    size_t n = tsmux_write(ctx, ctx->video.pid, out->data + out->length, out->capacity - out->length, f->data,
                           f->length);
    if (n == 0)
        return -1;
    out->length += n;
    return 0;
}

int ts_audio(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    tsmux_ctx *ctx = static_cast<tsmux_ctx *>(c);
    if (ctx->audio.pid == 0)
        return -1;
    tsmux_set_audio_time(ctx, f->time);
    size_t n = tsmux_write(ctx, ctx->audio.pid, out->data + out->length, out->capacity - out->length, f->data,
                           f->length);
    if (n == 0)
        return -1;
    out->length += n;
    return 0;
}

void ts_destroy(void *c) { tsmux_delete(static_cast<tsmux_ctx *>(c)); }

// ---- FLV ----------------------------------------------------------------

struct FlvMux {
    flv_ctx *flv;
    bool header_pending;
    int channels;
    int rate_index; // of the AAC sampling frequency
};

// The AAC sampling frequency index of a rate (ISO/IEC 14496-3), 48 kHz's
// for a rate the table does not hold.
int aac_rate_index(uint32_t rate)
{
    static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                     24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; i++)
        if (rates[i] == rate)
            return i;
    return 3;
}

// The metadata tells what the stream is: the rates the encoders run at
// (kbit/s, as the format counts them) and the sound as it is captured.  The
// picture's size and frame rate come from the first keyframe's SPS
// (flv_mux_start); until then they are unknown (0).
void *flv_mux_create(const StreamMuxParams *p)
{
    FlvMux *m = static_cast<FlvMux *>(calloc(1, sizeof(FlvMux)));
    if (m == nullptr)
        return nullptr;
    m->flv = flv_create();
    if (m->flv == nullptr) {
        free(m);
        return nullptr;
    }
    const ParamBlock &params = board.params;
    if (p->audio_type == AUDIO_AAC) {
        uint32_t rate = params.Audio.SampleRate ? params.Audio.SampleRate : 48000;
        m->channels = params.Audio.Channels == 1 ? 1 : 2;
        m->rate_index = aac_rate_index(rate);
        m->flv->audiocodecid = FLV_CODEC_AAC;
        m->flv->audiodatarate = params.Audio.BitRate / 1000.0;
        m->flv->audiosamplerate = rate;
        m->flv->audiosamplesize = 16;
        m->flv->stereo = m->channels == 2;
        m->flv->aac_packet_type = 1;
    }
    m->flv->videocodecid = FLV_CODEC_AVC;
    if (p->stream_id == 1 || p->stream_id == 2)
        m->flv->videodatarate = params.Video[p->stream_id - 1].BitRate / 1000.0;
    m->header_pending = true;
    return m;
}

// The picture's size and frame rate from the SPS in front of a keyframe.
void flv_take_picture_format(flv_ctx *flv, const StreamMuxFrame *f)
{
    std::vector<uint8_t> sps, pps;
    H264SpsInfo info{};
    if (!(f->flags & STREAM_FLAG_KEYFRAME) || !h264_parameter_sets({f->data, f->length}, &sps, &pps) ||
        sps.empty() || h264_sps_info(sps, &info) != 0)
        return;
    flv->width = (uint32_t)info.width;
    flv->height = (uint32_t)info.height;
    if (info.num_units_in_tick)
        flv->framerate = info.time_scale / (2.0 * info.num_units_in_tick);
}

// The header, and for AAC the AudioSpecificConfig tag, before the first frame.
int flv_mux_start(FlvMux *m, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    if (!m->header_pending)
        return 0;
    flv_take_picture_format(m->flv, f);
    size_t n = flv_write_header(m->flv, out->data + out->length, out->capacity - out->length);
    if (n == 0)
        return -1;
    out->length += n;
    if (m->flv->audiocodecid == FLV_CODEC_AAC) {
        // AAC LC, the sampling frequency index, the channel configuration.
        const uint8_t asc[2] = {(uint8_t)(0x10 | m->rate_index >> 1),
                                (uint8_t)((m->rate_index & 1) << 7 | m->channels << 3)};
        m->flv->aac_packet_type = 0;
        m->flv->audio_timestamp = 0;
        n = flv_write_tag(m->flv, FLV_TAG_AUDIO, out->data + out->length, out->capacity - out->length, asc,
                          sizeof asc);
        m->flv->aac_packet_type = 1;
        if (n == 0)
            return -1;
        out->length += n;
    }
    m->header_pending = false;
    return 0;
}

int flv_mux_video(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    FlvMux *m = static_cast<FlvMux *>(c);
    size_t start = out->length;
    bool was_pending = m->header_pending;
    auto undo = [&] {
        out->length = start;
        m->header_pending = was_pending;
        return -1;
    };
    if (flv_mux_start(m, f, out) != 0)
        return undo();
    m->flv->video_timestamp = f->time / 90;
    const uint8_t *data = f->data;
    size_t length = f->length;
    if (f->flags & STREAM_FLAG_KEYFRAME) {
        m->flv->avc_packet_type = 0;
        size_t n = flv_write_avc_header(m->flv, out->data + out->length, out->capacity - out->length, &data, &length);
        if (n == 0)
            return undo();
        out->length += n;
    }
    m->flv->avc_packet_type = 1;
    size_t n = flv_write_tag(m->flv, FLV_TAG_VIDEO, out->data + out->length, out->capacity - out->length, data,
                             length);
    if (n == 0)
        return undo();
    out->length += n;
    return 0;
}

int flv_mux_audio(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    FlvMux *m = static_cast<FlvMux *>(c);
    if (m->flv->audiocodecid != FLV_CODEC_AAC || m->header_pending)
        return -1; // the stream starts with a video keyframe
    m->flv->audio_timestamp = f->time / 90;
    size_t n = flv_write_tag(m->flv, FLV_TAG_AUDIO, out->data + out->length, out->capacity - out->length, f->data,
                             f->length);
    if (n == 0)
        return -1;
    out->length += n;
    return 0;
}

void flv_mux_destroy(void *c)
{
    FlvMux *m = static_cast<FlvMux *>(c);
    if (m == nullptr)
        return;
    flv_delete(m->flv);
    free(m);
}

// ---- MP4 ----------------------------------------------------------------

// The consumer that attached adds the tracks (1 video, 2 audio) and, for a
// file, the file itself; in memory the muxer writes into the mux buffer.
void *mp4_mux_create(const StreamMuxParams *) { return mp4_create(); }

int mp4_mux_write(mp4_muxer *m, uint32_t track, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    mp4_buf_put(m, out->data + out->length, out->capacity - out->length);
    mp4_write_track(m, track, f->data, f->length, f->duration);
    size_t n = mp4_buf_take(m);
    if (mp4_get_error(m) != 0)
        return -1;
    out->length += n;
    return 0;
}

int mp4_mux_video(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    return mp4_mux_write(static_cast<mp4_muxer *>(c), 1, f, out);
}

int mp4_mux_audio(void *c, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    mp4_muxer *m = static_cast<mp4_muxer *>(c);
    if (mp4_mux_write(m, 2, f, out) != 0) {
        log_printf("mp4 error writing audio\n");
        return -1;
    }
    return 0;
}

void mp4_mux_destroy(void *c)
{
    mp4_muxer *m = static_cast<mp4_muxer *>(c);
    if (m == nullptr)
        return;
    mp4_finalize(m);
    mp4_delete(m);
}

} // namespace

const StreamMuxerOps tsmux_stream_ops = {"mpegts", MUX_TS, ts_create, ts_video, ts_audio, ts_destroy};
const StreamMuxerOps flv_stream_ops = {"flv", MUX_FLV, flv_mux_create, flv_mux_video, flv_mux_audio,
                                       flv_mux_destroy};
const StreamMuxerOps mp4_stream_ops = {"mp4", MUX_MP4, mp4_mux_create, mp4_mux_video, mp4_mux_audio,
                                       mp4_mux_destroy};

int stream_muxers_register(void)
{
    int rc = 0;
    rc |= stream_muxer_register(&tsmux_stream_ops);
    rc |= stream_muxer_register(&flv_stream_ops);
    rc |= stream_muxer_register(&mp4_stream_ops);
    return rc ? -1 : 0;
}
