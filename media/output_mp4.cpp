// MP4 files for the file playback: the MP4 reader walks the sample tables
// and names each sample (offset, time, size, sync flag); this file reads
// the sample's bytes, prefixes a sync sample with the decoder configuration,
// turns length-prefixed NAL units into start codes and hands the access
// unit to the decoder, and sends sound samples to the sound playback thread.
// It also carries out pause, fast forward (sync samples only), rewind
// (sync samples backwards) and seeks.
//
// The reader calls back for the sound samples of a step first and for the
// video sample last; a video track without a sync table gets the sound
// flag too, so the samples of one step are gathered and the last one is
// taken as the video sample when none carries a video flag.  Track times
// are converted to 90 kHz for the display and the sound.
#include <cerrno>
#include <cstring>

#include "platform/annexb.h"
#include "core/log.h"
#include "media/display.h"
#include "media/output_internal.h"
#include "core/stream_mode.h"
#include "media/video.h"
#include "container/mp4.h"

namespace {

struct Sample {
    uint64_t offset, time;
    uint32_t size;
    int flag;
};

struct Gather {
    std::vector<Sample> samples;
};

int gather_cb(void *client, uint64_t offset, uint64_t time, uint32_t size, int flag)
{
    static_cast<Gather *>(client)->samples.push_back(Sample{offset, time, size, flag});
    return 0;
}

uint32_t to90k(uint64_t t, uint32_t scale)
{
    if (scale == 0 || scale == 90000)
        return (uint32_t)t;
    return (uint32_t)((unsigned __int128)t * 90000 / scale);
}

bool read_at(OutputCtx &c, uint64_t offset, uint8_t *dst, uint32_t size)
{
    if (fseeko(c.file, (off_t)offset, SEEK_SET) != 0) {
        log_printf("fseeko: %s\n", strerror(errno));
        return false;
    }
    size_t got = fread(dst, 1, size, c.file);
    if (got != size) {
        log_printf("Failed to fread rc=%d len=%u\n", (int)got, size);
        return false;
    }
    return true;
}

void sound_sample(OutputCtx &c, const Sample &s)
{
    if (c.keyOnly || output_control.seek.load() != 0)
        return;
    uint8_t buf[4096];
    if (s.size == 0 || s.size > sizeof buf) {
        log_printf("%s: AAC sample of %u bytes dropped\n", c.env->name, s.size);
        return;
    }
    if (!read_at(c, s.offset, buf, s.size)) {
        c.sampleFailed = true;
        return;
    }
    output_send_audio(c, buf, s.size, to90k(s.time, c.soundScale), false);
}

void video_sample(OutputCtx &c, const Sample &s, bool has_sync_table)
{
    bool sync = has_sync_table ? s.flag == 1 : true;
    if (c.keyOnly && !sync)
        return;
    if (!c.started && !sync) {
        log_printf("can't start playback on non-I-frame\n");
        return;
    }
    size_t prefix = sync ? c.param.size() : 0;
    if ((size_t)s.size + prefix > OUTPUT_IN_SIZE) {
        log_printf("Ringbuffer overflow\n");
        stream_set_state(&c.run, 0);
        return;
    }
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    if (prefix)
        memcpy(in, c.param.data(), prefix);
    if (!read_at(c, s.offset, in + prefix, s.size)) {
        c.sampleFailed = true;
        return;
    }
    std::span<uint8_t> sample(in + prefix, s.size);
    if (c.esFormat == ES_H264 && !output_lengths_to_start_codes(sample) && s.size >= 8 &&
        annexb_start_code_length(sample) == 0) {
        const uint8_t *b = sample.data();
        log_printf("%s: mdat error len=%d %02x %02x %02x %02x %02x %02x %02x %02x\n", c.env->name, (int)s.size, b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    uint32_t ts = to90k(s.time, c.videoScale);
    c.started = c.started || sync;
    output_queue_video(c, in, prefix + s.size, ts);
}

// One step of the reader (forward or back) and the samples it named.
int play_step(OutputCtx &c, bool reverse)
{
    Gather g;
    mp4_set_sample_callback(c.mux, gather_cb, &g);
    int rc = reverse ? mp4_play_reverse(c.mux) : mp4_play(c.mux);
    // Which callback was the video sample: the one with a video flag; in a
    // file whose video track has no sync table (every flag is 2), the last
    // one of a step that succeeded.
    long video = -1;
    for (size_t i = 0; i < g.samples.size(); i++)
        if (g.samples[i].flag != 2) {
            video = (long)i;
            c.videoSyncTable = true;
        }
    if (video < 0 && !c.videoSyncTable && rc == 0 && !g.samples.empty())
        video = (long)g.samples.size() - 1;
    bool has_sync_table = c.videoSyncTable;
    for (size_t i = 0; i < g.samples.size() && !output_should_stop(c); i++) {
        if ((long)i == video)
            video_sample(c, g.samples[i], has_sync_table);
        else if (c.soundTrack != 0)
            sound_sample(c, g.samples[i]);
    }
    return rc;
}

} // namespace

int output_mp4_open(OutputCtx &c)
{
    c.mux = mp4_create_reader();
    if (!c.mux)
        return -1;
    mp4_set_file(c.mux, c.file);
    c.videoTrack = c.soundTrack = 0;
    c.param.clear();
    c.sampleFailed = false;
    c.videoSyncTable = false;
    uint32_t vfourcc = 0;
    for (uint32_t id = 1; id <= 32; id++) {
        uint32_t f = mp4_get_fourcc(c.mux, id);
        if (!c.videoTrack && (f == MP4_FOURCC('a', 'v', 'c', '1') || f == MP4_FOURCC('m', 'p', '4', 'v'))) {
            c.videoTrack = id;
            vfourcc = f;
        } else if (!c.soundTrack && f == MP4_FOURCC('m', 'p', '4', 'a')) {
            c.soundTrack = id;
        }
    }
    if (!c.videoTrack) {
        const char *err = mp4_strerror(c.mux);
        log_printf("%s %d: failed to determine mp4 video format %s\n", c.env->name, __LINE__, err ? err : "");
        return -1;
    }
    c.esFormat = vfourcc == MP4_FOURCC('a', 'v', 'c', '1') ? ES_H264 : ES_MPEG4;
    c.videoScale = mp4_get_timescale(c.mux, c.videoTrack);
    log_printf("%s: mp4 video format %s track %d  (%ld)\n", c.env->name, c.esFormat == ES_H264 ? "avc1" : "mp4v",
               (int)c.videoTrack, (long)c.videoScale);
    size_t n = mp4_get_parameter_size(c.mux);
    if (n > 0 && n < 65536) {
        c.param.resize(n);
        mp4_get_parameter_data(c.mux, c.param.data());
    }
    c.audioType = AUDIO_NONE;
    if (c.soundTrack) {
        c.soundScale = mp4_get_timescale(c.mux, c.soundTrack);
        log_printf("%s: mp4 audio format AAC track %d\n", c.env->name, (int)c.soundTrack);
        c.audioType = AUDIO_AAC;
        // Raw AAC frames carry no rate: the track's sample entry names it,
        // and the sound output runs at it while the file plays.
        uint32_t rate = mp4_get_samplerate(c.mux, c.soundTrack);
        if (rate != 44100 && rate != 48000)
            rate = c.soundScale == 44100 || c.soundScale == 48000 ? c.soundScale : 0;
        if (c.env->playback) {
            c.env->playback->audioAdts = 0;
            c.env->playback->fileRate = rate;
        }
        c.sync.period = 1920;
    }
    return 0;
}

OutputStep output_mp4_step(OutputCtx &c)
{
    int pause = output_control.pause.load();
    int32_t seek = output_control.seek.load();
    if (pause != OUTPUT_PLAYING && seek == 0) {
        output_sleep(c, 100);
        return STEP_GO_ON;
    }
    int rc;
    c.keyOnly = seek == OUTPUT_REWIND || seek == OUTPUT_FAST_FORWARD;
    output_set_sync(c, !c.keyOnly);
    if (seek == OUTPUT_REWIND) {
        rc = play_step(c, true);
        if (rc < 0) {
            output_control.pause = OUTPUT_PAUSED;
            output_control.seek.compare_exchange_strong(seek, 0);
            return STEP_GO_ON;
        }
    } else if (seek == OUTPUT_FAST_FORWARD || seek == 0) {
        rc = play_step(c, false);
    } else {
        int64_t target = (int64_t)output_control.position.load() + seek;
        if (target < 0)
            target = 0;
        log_printf("seek to %f\n", (double)target / 90000.0);
        output_discard(c);
        uint64_t ticks = (uint64_t)((unsigned __int128)(uint64_t)target * c.videoScale / 90000);
        mp4_seek(c.mux, 0, ticks);
        output_control.seek.compare_exchange_strong(seek, 0);
        c.started = false;
        rc = play_step(c, false);
    }
    output_control.loading = 0;
    if (c.sampleFailed) {
        output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: sample could not be read, file not playable\n", c.env->name);
        return STEP_END;
    }
    if (rc < 0) {
        const char *text = mp4_strerror(c.mux);
        log_printf("mp4 %p %s\n", (void *)c.mux, text ? text : "eof");
        if (!text) {
            output_drain(c);
            // A seek or speed asked for while the last pictures played out
            // is the next step's: the end is not reached for it.
            if (output_control.seek.load() != seek)
                return STEP_GO_ON;
        }
        output_control.pause = text ? OUTPUT_NOT_PLAYABLE : OUTPUT_END_OF_FILE;
        output_control.seek.compare_exchange_strong(seek, 0);
    }
    return STEP_GO_ON;
}
