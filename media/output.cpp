// The "output" thread: plays a recorded file to the display and the sound
// output.  A worker of the run state OUTPUT_STREAM: each start plays the
// file named by the current path until the run state is stopped (the end of
// the file only pauses it, so a rewind or a seek can go on), then gives the
// display back to the live picture and the sound back to its pass-through.
//
// Owns the decoders, the 18 picture buffers it lends to the display, the
// input bitstream buffer and the file with its reader.  The control words
// (output_control) are written by the menus and the DVR commands and read
// here each pass.  Readers: output_mp4.cpp (.mp4), output_ts.cpp (.ts),
// output_stream.cpp (anything else, as Display.StreamFormat says).
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/log.h"
#include "media/stream.h"
#include "media/output.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "media/display.h"
#include "media/output_internal.h"
#include "core/stream_mode.h"
#include "platform/codec_engine.h"
#include "platform/host.h"
#include "container/mp4.h"
#include "container/tsmux.h"

OutputControl output_control;

namespace {

std::mutex g_path_lock;
char g_path[256];

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool ends_with(const std::string &s, const char *ext)
{
    size_t n = strlen(ext);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, ext) == 0;
}

bool start_pending(OutputCtx &c)
{
    std::lock_guard<std::mutex> g(c.run.mutex);
    return (c.run.flags & STREAM_RUN_START) != 0;
}

int setup(OutputCtx &c)
{
    OutputEnv *env = c.env;
    Engine_Error ec = 0;
    c.engine = Engine_open(env->engineName ? env->engineName : "encode", nullptr, &ec);
    if (!c.engine) {
        log_error("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
        return -1;
    }
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 736};
    c.tab = BufTab_create(OUTPUT_BUFS, OUTPUT_BUF_SIZE, reinterpret_cast<Buffer_Attrs *>(&a));
    if (!c.tab) {
        log_error("%s %d: Failed to allocate contiguous buffers\n", env->name, __LINE__);
        return -1;
    }
    Buffer_Attrs plain = Buffer_Attrs_DEFAULT;
    c.in = Buffer_create(OUTPUT_IN_SIZE, &plain);
    if (!c.in) {
        log_error("%s %d: Failed to create output buffer\n", env->name, __LINE__);
        return -1;
    }
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    ref.reference = 1;
    c.inRef = Buffer_create(OUTPUT_IN_SIZE, &ref);
    if (!c.inRef) {
        log_error("%s %d: Failed to create reference buffer\n", env->name, __LINE__);
        return -1;
    }
    log_printf("output buffer size=%d\nmemtab4_size=%d\nmemtab5_size=%d\njpeg_buffer_size=%d\n", OUTPUT_BUF_SIZE,
               3328, 0, OUTPUT_BUF_SIZE);
    return 0;
}

// Step 2: the format, the decoders.  -1 stops the playback.
int choose_format(OutputCtx &c)
{
    OutputEnv *env = c.env;
    int sf = __atomic_load_n(&env->params->Display.StreamFormat, __ATOMIC_RELAXED);
    c.streamFormat = sf;
    log_printf("output started, format=%d\n", sf);
    if (c.kind != OutputCtx::PLAIN) {
        // A container file: its tables name the codec (set by the reader).
        c.muxType = c.kind == OutputCtx::MP4_FILE ? MUX_MP4 : MUX_TS;
    } else {
        c.muxType = stream_mode_mux_type(sf);
        c.esFormat = stream_mode_es_mode(sf);
        c.audioType = stream_mode_audio_type(sf);
    }
    log_printf("%s format is %x %x %x\n", env->name, c.esFormat, c.audioType, c.muxType);
    env->bytesDecoded = 0;
    env->codecTimeUs = 0;
    env->framesDecoded = 0;
    if (c.esFormat == ES_JPEG) {
        codec_lock();
        IDEC1_Params p = IDEC1_PARAMS_DEFAULT;
        c.idec = c.idec ? c.idec : Idec1_create(c.engine, "jpegdec", &p);
        codec_unlock();
        if (!c.idec) {
            log_error("%s %d: failed to create video decoder %s\n", env->name, __LINE__, "jpegdec");
            return -1;
        }
        c.decoderName = "jpegdec";
        return 0;
    }
    if (c.esFormat == ES_H264 || c.esFormat == ES_MPEG4 || c.esFormat == 16)
        return select_video_decoder(c, c.esFormat) ? 0 : -1;
    if (c.esFormat == ES_NONE) {
        c.decoderName = c.muxType == MUX_MP4 ? "MP4 no video" : "MPEG-TS no video";
        return 0;
    }
    log_error("%s %d: invalid format\n", env->name, __LINE__);
    return -1;
}

// Step 1: opens the file and its reader.  False: nothing to play.
bool open_file(OutputCtx &c)
{
    char path[256];
    output_get_path(path, sizeof path);
    if (path[0] == '\0') {
        log_printf("output filename is empty\n");
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        return false;
    }
    c.path = host_path(path);
    c.file = fopen(c.path.c_str(), "rb");
    if (!c.file) {
        log_printf("input file could not be opened: %s\n", path);
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        return false;
    }
    c.firstPicture = true;
    c.started = false;
    c.decodeFailures = 0;
    c.inUsed = 0;
    c.esFormat = ES_NONE;
    c.audioType = AUDIO_NONE;
    int rc = 0;
    c.kind = ends_with(c.path, ".mp4") ? OutputCtx::MP4_FILE
             : ends_with(c.path, ".ts") ? OutputCtx::TS_FILE
                                        : OutputCtx::PLAIN;
    if (c.kind == OutputCtx::MP4_FILE)
        rc = output_mp4_open(c);
    else if (c.kind == OutputCtx::TS_FILE)
        rc = output_ts_open(c);
    else
        rc = output_plain_open(c);
    log_printf("%s: mux=%p ts_demux=%p file=%p\n", "readInit", (void *)c.mux, (void *)c.ts, (void *)c.file);
    if (rc != 0) {
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        return false;
    }
    return true;
}

void close_file(OutputCtx &c)
{
    log_printf("%s: mux=%p ts_demux=%p file=%p\n", "readDone", (void *)c.mux, (void *)c.ts, (void *)c.file);
    output_readers_close(c);
    if (c.file) {
        fclose(c.file);
        c.file = nullptr;
        log_printf("closed output file\n");
    }
}

// A file pulled away (its drive removed) ends the playback; a read from a
// descriptor of a deleted file would go on to its end unnoticed.
bool file_gone(OutputCtx &c)
{
    int64_t now = now_ns();
    if (now - c.lastPresenceCheckNs < 1000000000LL)
        return false;
    c.lastPresenceCheckNs = now;
    struct stat st;
    if (stat(c.path.c_str(), &st) == 0)
        return false;
    log_printf("%s: %s is gone, playback ends\n", c.env->name, c.path.c_str());
    output_control.pause = OUTPUT_NOT_PLAYABLE;
    return true;
}

// Step 5: the end of a file's playback.
void end_playback(OutputCtx &c)
{
    OutputEnv *env = c.env;
    DisplayEnv *disp = env->display;
    uint32_t frames = env->framesDecoded;
    output_clear_queues(c);
    c.pendingTimes.clear();
    log_printf("%s stopped, %llu bytes decoded, lastpacket=%d drain=%d state=%d\n", env->name,
               (unsigned long long)env->bytesDecoded.load(), 0, 0, output_control.pause.load());
    if (frames) {
        double wall_ms = (double)(now_ns() - c.startNs) / 1e6;
        double codec_ms = (double)env->codecTimeUs.load() / 1000.0;
        log_printf("%s %lu frames, codec time %llu ms (%f%%) %f FPS\n", env->name, (unsigned long)frames,
                   (unsigned long long)(codec_ms), wall_ms > 0 ? 100.0 * codec_ms / wall_ms : 0.0,
                   wall_ms > 0 ? frames * 1000.0 / wall_ms : 0.0);
    }
    if (get_quit_code() == QUIT_RUN && c.tab) {
        // Every picture comes back from the display before the table is
        // touched again; a display that stopped running is not waited for
        // beyond a few seconds.
        for (int waited = 0; waited < 3000; waited += 5) {
            int busy = -1;
            for (int i = 0; i < BufTab_getNumBufs(c.tab) && busy < 0; i++)
                if (Buffer_getUseMask(BufTab_getBuf(c.tab, i)) & 2)
                    busy = i;
            if (busy < 0)
                break;
            if (waited % 1000 == 0)
                log_printf("waiting on buf %d %x\n", busy, Buffer_getUseMask(BufTab_getBuf(c.tab, busy)));
            display_sleep_ms(5);
        }
        log_printf("all bufs reclaimed\n");
        BufTab_collapse(c.tab);
        BufTab_freeAll(c.tab);
    }
    if (disp) {
        log_printf("before turn off display, envp->display->mode=%d\n", disp->mode.load());
        int four = 4;
        disp->mode.compare_exchange_strong(four, 0);
        disp->syncToAudio = 0;
        log_printf("before turn off display, getting buffers\n");
        // The display, back on the live picture, drains the same fifo at
        // the same moment: a count seen here may be gone at the get, so
        // the get never waits.
        FrameRecord *rec = nullptr;
        while (Fifo_get_nonblocking(disp->hOutFifo, &rec) == 0 && rec) {
            if ((uintptr_t)rec < 256)
                continue;
            rec->buf = nullptr;
            Fifo_put(disp->hInFifo, rec);
        }
    }
    close_file(c);
    if (env->playback) {
        // The sound output goes back to the user's rate and the live sound.
        env->playback->fileRate = 0;
        env->playback->audioPassthru = env->params->DVR_AudioPassthru ? 1 : 0;
    }
    env->error = 0;
    log_printf("%s done start=%d stop=%d\n", env->name, start_pending(c) ? 1 : 0,
               stream_is_stopping(&c.run));
    codec_lock();
    if (c.vdec)
        Vdec2_delete(c.vdec);
    c.vdec = nullptr;
    c.vdecFormat = 0;
    if (c.idec)
        Idec1_delete(c.idec);
    c.idec = nullptr;
    codec_unlock();
    if (!start_pending(c) && get_quit_code() == QUIT_RUN) {
        display_sleep_ms(300);
        if (!start_pending(c))
            select_video_decoder(c, ES_H264);
    }
}

void play(OutputCtx &c)
{
    OutputEnv *env = c.env;
    c.startNs = now_ns();
    c.lastPresenceCheckNs = c.startNs;
    c.sequence = 0;
    c.sync = AudioSyncAverages{};
    c.keyOnly = false;
    c.readingAhead = false;
    output_clear_queues(c);
    c.pendingTimes.clear();
    if (env->playback)
        env->playback->fileRate = 0;
    if (!open_file(c)) {
        close_file(c);
        return;
    }
    if (env->playback)
        env->playback->audioPassthru = 0;
    if (choose_format(c) != 0) {
        env->error = -1;
        output_control.pause = OUTPUT_NOT_PLAYABLE;
        stream_set_state(&c.run, 0);
        end_playback(c);
        return;
    }
    DisplayEnv *disp = env->display;
    if (disp) {
        disp->colorSpace = c.esFormat == ES_JPEG ? ColorSpace_UYVY : ColorSpace_YUV420PSEMI;
        // Paced by the sound once its clock is this file's (output_pump).
        output_mark_clock(c);
        disp->mode = 4;
        log_printf("%s start %s   displaymode=%d lastpacket=%d drain=%d start=%d stop=%d\n", env->name,
                   c.decoderName, disp->mode.load(), 0, 0, start_pending(c) ? 1 : 0, stream_is_stopping(&c.run));
    }
    while (!output_should_stop(c)) {
        // What was read goes on as the display and the sound take it; the
        // reader reads on while the read-ahead has room.
        bool moved = output_pump(c);
        if (!output_room_to_read(c)) {
            if (file_gone(c))
                break;
            if (!moved)
                output_sleep(c, 5);
            continue;
        }
        OutputStep step = c.kind == OutputCtx::MP4_FILE ? output_mp4_step(c)
                          : c.kind == OutputCtx::TS_FILE ? output_ts_step(c)
                                                         : output_plain_step(c);
        if (step == STEP_END || file_gone(c))
            break;
    }
    end_playback(c);
}

} // namespace

bool output_should_stop(OutputCtx &c)
{
    return get_quit_code() != QUIT_RUN || quit_shutdown_begun() || stream_is_stopping(&c.run);
}

bool output_sleep(OutputCtx &c, int ms)
{
    for (int left = ms; left > 0; left -= 20) {
        if (output_should_stop(c))
            return false;
        display_sleep_ms(left < 20 ? left : 20);
    }
    return !output_should_stop(c);
}

void output_fail(OutputCtx &c, int pause_state, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf("%s", text);
    output_control.pause = pause_state;
}

// The display output's status (Display.Status while OUTPUT_STREAM runs).
const char *display_get_status(void)
{
    switch (output_control.pause.load()) {
    case OUTPUT_PLAYING:
        return output_control.loading.load() ? "Loading" : "Playing";
    case OUTPUT_PAUSED:
        return "Paused";
    case OUTPUT_END_OF_FILE:
        return "End of file";
    case OUTPUT_NOT_PLAYABLE:
        return "File not playable";
    default:
        return "Unsupported resolution";
    }
}

const char *display_output_text(char *text, size_t size)
{
    if (!text || !size)
        return "";
    const DisplayEnv &d = board.display;
    const char *standard = display_std_name(d.standard.load());
    if (d.error.load() < 0) {
        snprintf(text, size, "%s", "Failed");
        return text;
    }
    switch (d.mode.load()) {
    case 0: // idle shows one pattern frame on its way to pass-through
    case 1:
        snprintf(text, size, "Live picture (%s)", standard);
        break;
    case 2:
        snprintf(text, size, "Colour bars (%s)", standard);
        break;
    case 3:
        snprintf(text, size, "%s", "Test flash");
        break;
    case 4: {
        // The display starts in this mode and keeps it until someone
        // chooses; only a running playback puts pictures into it.
        if (stream_get_state_by_id(OUTPUT_STREAM) != 1) {
            snprintf(text, size, "%s", "Starting");
            break;
        }
        char path[256];
        output_get_path(path, sizeof path);
        const char *name = strrchr(path, '/');
        snprintf(text, size, "%s: %s", display_get_status(), name ? name + 1 : path);
        break;
    }
    default:
        snprintf(text, size, "%s", "Starting");
    }
    return text;
}

void output_set_path(const char *path)
{
    std::lock_guard<std::mutex> g(g_path_lock);
    snprintf(g_path, sizeof g_path, "%s", path ? path : "");
}

void output_get_path(char *out, size_t size)
{
    if (!out || size == 0)
        return;
    std::lock_guard<std::mutex> g(g_path_lock);
    snprintf(out, size, "%s", g_path);
}

void *outputThrFxn(void *arg)
{
    OutputEnv *env = static_cast<OutputEnv *>(arg);
    OutputCtx *cp = new OutputCtx;
    OutputCtx &c = *cp;
    c.env = env;
    log_printf("%s: starting up\n", env->name);
    register_thread_cpuclock(env->name);
    stream_register(&c.run, nullptr, OUTPUT_STREAM);
    bool ok = setup(c) == 0;
    if (!ok)
        env->error = -1;
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (ok) {
        select_video_decoder(c, ES_H264);
        if (env->params->Display.StartMode == 1)
            stream_set_state(&c.run, 1);
        while (get_quit_code() == QUIT_RUN && !quit_shutdown_begun()) {
            if (stream_wait_start(&c.run) != 1)
                continue;
            play(c);
        }
    }
    stream_register(nullptr, nullptr, OUTPUT_STREAM);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    close_file(c);
    codec_lock();
    if (c.vdec)
        Vdec2_delete(c.vdec);
    if (c.idec)
        Idec1_delete(c.idec);
    codec_unlock();
    if (c.tab)
        BufTab_delete(c.tab);
    Buffer_delete(c.in);
    Buffer_delete(c.inRef);
    if (c.engine)
        Engine_close(c.engine);
    print_thread_cputime(pthread_self(), env->name);
    int status = env->error.load();
    delete cp;
    return reinterpret_cast<void *>((intptr_t)(status < 0 ? -1 : 0));
}
