// main's whole work: stop an older instance, build board, load the board
// information and the settings, start the platform runtime, create the 19
// workers behind the two rendezvous of 20, wait for a quit request, then
// stop everything in a fixed order.  main has no loop of its own.
//
// The host differs from the board in three places: real-time priorities and
// nice -20 only with --realtime (and only when the system allows them), the
// reboot and halt at the end only end the process with their own exit
// status, and the quit signals are taken by a watcher thread (signals.h).

#include "app/startup.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/fd_budget.h"
#include "core/flash.h"
#include "core/board_io.h"
#include "core/gpio.h"
#include "core/net_utils.h"
#include "core/hw.h"
#include "core/display_control.h"
#include "core/log.h"
#include "core/params.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/root_prepare.h"
#include "app/signals.h"
#include "core/workers.h"
#include "media/display.h"
#include "media/stream.h"
#include "platform/codec_engine.h"
#include "platform/host.h"
#include "platform/video_out.h"
#include "live/Boolean.hh"
#include "recording/filesys.h"
#include "recording/firmware.h"
#include "recording/stream_muxers.h"
#include "remote/dvr_server.h"
#include "remote/dvr_service.h"
#include "remote/serial.h"
#include "video_overlay/overlay.h"

namespace {


pthread_attr_t thread_attrs;
bool realtime_ok = false;
Rendezvous_Handle hRendezvousInit;
Rendezvous_Handle hRendezvousCleanup;
Pause_Handle hPause;

Fifo_Handle new_fifo()
{
    return Fifo_create(&Fifo_Attrs_DEFAULT);
}

template <typename Env> void fill_head(Env *env, const char *name)
{
    env->name = name;
    env->params = &board.params;
    env->hRendezvousInit = hRendezvousInit;
    env->hRendezvousCleanup = hRendezvousCleanup;
}

// Creates one worker at the maximum FIFO priority minus its offset.  Without
// real-time scheduling the thread runs at normal priority.
int start_worker(const char *name, void *(*entry)(void *), void *env, int offset)
{
    pthread_attr_t *attrs = nullptr;
    if (realtime_ok) {
        struct sched_param sp = {};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - offset;
        if (pthread_attr_setschedparam(&thread_attrs, &sp) != 0)
            return -2;
        attrs = &thread_attrs;
    }
    // Test seam: --set inject.thread_fail=NAME makes that thread's creation fail.
    const char *fail = host_option("inject.thread_fail");
    if (fail && strcmp(fail, name) == 0)
        return -1;
    int i = board.threads_started.load();
    int rc = pthread_create(&board.tid[i], attrs, entry, env);
    if (rc == EPERM && attrs) {
        // The system refused real-time scheduling: run the rest normally.
        log_printf("%s: real-time scheduling not allowed, using normal scheduling\n", "main");
        realtime_ok = false;
        rc = pthread_create(&board.tid[i], nullptr, entry, env);
    }
    if (rc != 0)
        return -1;
    pthread_setname_np(board.tid[i], name);
    board.tid_name[i] = name;
    board.threads_started.store(i + 1);
    return 0;
}

// ---- the workers, in the order they start (their thread numbers)
//
// Each prepares its record (name, settings, the rendezvous, the fifos it
// reads and returns on) before its thread runs; a prepare step answers
// NULL, or what failed.

const char *prepare_capture(void)
{
    // An input and a return fifo for each encoder.
    for (int i = 0; i < 2; i++) {
        board.video[i].hInFifo = new_fifo();
        board.video[i].hOutFifo = new_fifo();
        if (!board.video[i].hInFifo || !board.video[i].hOutFifo)
            return "Failed to open capture fifos";
    }
    fill_head(&board.capture, "capture");
    board.capture.video[0] = &board.video[0];
    board.capture.video[1] = &board.video[1];
    board.capture.display = &board.display;
    return nullptr;
}

// Both encoders' records, before either runs.
const char *prepare_videos(void)
{
    for (int i = 0; i < 2; i++) {
        fill_head(&board.video[i], i == 0 ? "videoA" : "videoB");
        board.video[i].index = i;
        board.video[i].engineName = "encode";
    }
    return nullptr;
}

// Its input (shared by capture and the file playback) and a return fifo to
// each of them.
const char *prepare_display(void)
{
    board.display.hInFifo = new_fifo();
    board.display.hCaptureOutFifo = new_fifo();
    board.display.hOutFifo = new_fifo();
    if (!board.display.hInFifo || !board.display.hCaptureOutFifo || !board.display.hOutFifo)
        return "Failed to open display fifos";
    fill_head(&board.display, "display");
    board.display.mode.store(1);
    board.display.playback = &board.playback;
    return nullptr;
}

const char *prepare_overlay(void)
{
    board.overlay.hInFifo = new_fifo();
    board.overlay.hOutFifo = new_fifo();
    if (!board.overlay.hInFifo || !board.overlay.hOutFifo)
        return "Failed to open overlay fifos";
    fill_head(&board.overlay, "overlay");
    board.overlay.display = &board.display;
    return nullptr;
}

const char *prepare_httpd(void)
{
    fill_head(&board.httpd, "httpd");
    return nullptr;
}

// The four audio stream records, and the playback's fifos, which "sound" is
// handed before "playback" starts.
const char *prepare_sound(void)
{
    static const char *const audio_names[4] = {"audioA", "audioB", "audioC", "audioD"};
    for (int i = 0; i < 4; i++) {
        AudioEnv &a = board.audio[i];
        a.name = audio_names[i];
        a.params = &board.params;
        a.engineName = "encode";
        a.sampleRate = 48000;
        a.bytesPerSecond = 192000;
        a.channels = 2;
        a.numFifos = i < 3 ? 4 : 2;
        for (int f = 0; f < a.numFifos; f++)
            if ((a.hFifo[f] = new_fifo()) == nullptr)
                return "Failed to open audio fifo";
    }
    board.playback.hInFifo = new_fifo();
    board.playback.hOutFifo = new_fifo();
    if (!board.playback.hInFifo || !board.playback.hOutFifo)
        return "Failed to open sound playback fifos";
    hPause = Pause_create(&Pause_Attrs_DEFAULT);
    if (hPause == nullptr)
        return "Failed to create pause object";
    fill_head(&board.sound, "sound");
    board.sound.engineName = "encode";
    for (int i = 0; i < 4; i++)
        board.sound.audio[i] = &board.audio[i];
    board.sound.playback = &board.playback;
    return nullptr;
}

const char *prepare_playback(void)
{
    fill_head(&board.playback, "playback");
    board.playback.engineName = "encode";
    board.playback.hPause = hPause;
    return nullptr;
}

const char *prepare_gpio(void)
{
    board.gpio.hAlarmFifo = new_fifo();
    fill_head(&board.gpio, "gpio");
    return board.gpio.hAlarmFifo ? nullptr : "Failed to create gpio thread";
}

const char *prepare_output(void)
{
    fill_head(&board.output, "output");
    board.output.engineName = "encode";
    board.output.hPause = hPause;
    board.output.display = &board.display;
    board.output.playback = &board.playback;
    return nullptr;
}

const char *prepare_rtp(void)
{
    fill_head(&board.rtp, "rtp");
    for (int i = 0; i < 3; i++)
        board.rtp.audio[i] = &board.audio[i];
    board.rtp.video[0] = &board.video[0];
    board.rtp.video[1] = &board.video[1];
    return nullptr;
}

const char *prepare_udp(int i)
{
    fill_head(&board.udp[i], i == 0 ? "udpA" : "udpB");
    board.udp[i].index = i;
    return nullptr;
}

// "rtmpA" and "rtmpB" send a stream each; "rtmpC" is the listener.
const char *prepare_rtmp(int i)
{
    static const char *const rtmp_names[3] = {"rtmpA", "rtmpB", "rtmpC"};
    fill_head(&board.rtmp[i], rtmp_names[i]);
    board.rtmp[i].index = i;
    board.rtmp[i].listenSocket.store(-1);
    return nullptr;
}

const char *prepare_record(int i)
{
    fill_head(&board.record[i], i == 0 ? "record" : "snapshot");
    board.record[i].runStateId = i == 0 ? 13 : 14;
    return nullptr;
}

const char *prepare_serial(void)
{
    fill_head(&board.serial, "serial");
    return nullptr;
}

struct WorkerStart {
    const char *name;
    const char *(*prepare)(void);
    void *(*entry)(void *);
    void *env;
    int priority; // below the highest real-time priority
    const char *failure;
};

const WorkerStart kWorkers[] = {
    {"capture", prepare_capture, captureThrFxn, &board.capture, 3, "Failed to create capture thread"},
    {"videoA", prepare_videos, videoThrFxn, &board.video[0], 1, "Failed to create video thread"},
    {"videoB", nullptr, videoThrFxn, &board.video[1], 1, "Failed to create image thread"},
    {"display", prepare_display, displayThrFxn, &board.display, 7, "Failed to create display thread"},
    {"overlay", prepare_overlay, overlayThrFxn, &board.overlay, 15, "Failed to create overlay thread"},
    {"httpd", prepare_httpd, httpdThrFxn, &board.httpd, 12, "Failed to create httpd thread"},
    {"sound", prepare_sound, soundCaptureThrFxn, &board.sound, 9, "Failed to create sound thread"},
    {"playback", prepare_playback, soundPlaybackThrFxn, &board.playback, 9,
     "Failed to create sound playback thread"},
    {"gpio", prepare_gpio, gpioThrFxn, &board.gpio, 4, "Failed to create gpio thread"},
    {"output", prepare_output, outputThrFxn, &board.output, 14, "Failed to create output thread"},
    {"rtp", prepare_rtp, rtpThrFxn, &board.rtp, 8, "Failed to create RTP thread"},
    {"udpA", [] { return prepare_udp(0); }, udpThrFxn, &board.udp[0], 8, "Failed to create udp thread"},
    {"udpB", [] { return prepare_udp(1); }, udpThrFxn, &board.udp[1], 8, "Failed to create udp thread"},
    {"rtmpA", [] { return prepare_rtmp(0); }, rtmpThrFxn, &board.rtmp[0], 8, "Failed to create rtmp thread"},
    {"rtmpB", [] { return prepare_rtmp(1); }, rtmpThrFxn, &board.rtmp[1], 8, "Failed to create rtmp thread"},
    {"rtmpC", [] { return prepare_rtmp(2); }, rtmpListenThrFxn, &board.rtmp[2], 8,
     "Failed to create rtmp thread"},
    {"record", [] { return prepare_record(0); }, record_thread, &board.record[0], 10,
     "Failed to create record thread"},
    {"snapshot", [] { return prepare_record(1); }, record_thread, &board.record[1], 11,
     "Failed to create record thread"},
    {"serial", prepare_serial, serialThrFxn, &board.serial, 2, "Failed to create serial thread"},
};
static_assert(sizeof kWorkers / sizeof kWorkers[0] == BOARD_THREAD_COUNT, "one entry per worker thread");

void console_if_wanted(bool wanted)
{
    if (!wanted)
        return;
    host_run({"/sbin/getty", "-n", "-l", "/bin/sh", "115200", "/dev/ttyS0"});
}

int main_fail(int line, const char *text)
{
    log_error("%s %d: %s\n", "main", line, text);
    board.startup_failed = 1;
    return -1;
}

// The board before its threads: an older instance stopped, the board's
// record, flash, firmware journal, registers, the settings and the codec
// runtime.  1 when the Wi-Fi tools are present.
int board_up(void)
{
    stop_other_instance();

    board_reset();
    board.main_tid = pthread_self();
    fd_budget_init();

    bool console_wanted = false;
    char line[128];

    mtd_open();
    flash_read_board_info();
    firmware_recover();
    board.firmware_time = get_firmware_time();
    reg_map_init();

    if (read_first_line(host_path("/sys/class/video4linux/v4l-subdev0/name").c_str(), line, sizeof line) == 0 &&
        strcmp(line, "DAVINCI CCDC") == 0) {
        char path[96];
        for (int i = 0; i <= 6; i++) {
            snprintf(path, sizeof path, "/sys/class/video4linux/v4l-subdev%d/name", i);
            if (read_first_line(host_path(path).c_str(), line, sizeof line) == 0)
                log_printf("v4l-subdev%d is %s\n", i, line);
        }
        for (int i = 0; i <= 7; i++) {
            snprintf(path, sizeof path, "/sys/class/video4linux/video%d/name", i);
            if (read_first_line(host_path(path).c_str(), line, sizeof line) == 0)
                log_printf("video%d is %s\n", i, line);
        }
        console_wanted = true;
    }

    board_init();
    customzip_load();
    int wifi_tools = extract_wifi_from_flash() == 1;
    wifi_set_present(wifi_tools);
    init_params(&board.params);
    {
        uint32_t addr;
        memcpy(&addr, board.params.LogUDPAddr, sizeof addr);
        if (addr != 0)
            log_udp_connect(addr, 0);
    }
    overlay_init(&board.params);
    console_if_wanted(console_wanted || board.params.DeveloperMode);

    log_terminal("\n\n%s, Serial #%u, Firmware %d build %d, safe_boot=%d\n\n", board_model_string, board.serial_number,
               BOARD_MODEL_NUMBER, BOARD_BUILD_NUMBER, board_safe_boot());

    if (host_options.realtime && setpriority(PRIO_PROCESS, 0, -20) != 0)
        log_printf("%s: nice -20 not allowed\n", "main");
    CERuntime_init();
    Dmai_init();
    board.hCpu = Cpu_create(&Cpu_Attrs_DEFAULT);

    // The streaming library's wall time follows the board's clock offset.
    live_set_wall_clock(host_gettimeofday);
    return wifi_tools;
}

// The threads' attributes and rendezvous, then the workers in their order;
// 0, or -1 when one could not be started (logged).
int start_workers(void)
{
    if (stream_muxers_register() != 0)
        return main_fail(__LINE__, "Failed to register the stream muxers");
    if (signals_install() != 0)
        return main_fail(__LINE__, "Failed to install signal handlers");

    if (pthread_attr_init(&thread_attrs) != 0)
        return main_fail(__LINE__, "Failed to initialize thread attrs");
    if (host_options.realtime) {
        if (pthread_attr_setinheritsched(&thread_attrs, PTHREAD_EXPLICIT_SCHED) != 0)
            return main_fail(__LINE__, "Failed to set schedule inheritance attribute");
        if (pthread_attr_setschedpolicy(&thread_attrs, SCHED_FIFO) != 0)
            return main_fail(__LINE__, "Failed to set FIFO scheduling policy");
        realtime_ok = true;
    }
    hRendezvousInit = Rendezvous_create(BOARD_RENDEZVOUS_COUNT, &Rendezvous_Attrs_DEFAULT);
    hRendezvousCleanup = Rendezvous_create(BOARD_RENDEZVOUS_COUNT, &Rendezvous_Attrs_DEFAULT);
    if (hRendezvousInit == nullptr || hRendezvousCleanup == nullptr)
        return main_fail(__LINE__, "Failed to create rendezvous");

    for (const WorkerStart &w : kWorkers) {
        if (const char *why = w.prepare ? w.prepare() : nullptr)
            return main_fail(__LINE__, why);
        int err = start_worker(w.name, w.entry, w.env, w.priority);
        if (err == -2)
            return main_fail(__LINE__, "Failed to set scheduler parameters");
        if (err != 0)
            return main_fail(__LINE__, w.failure);
    }
    return 0;
}

// The running appliance: the DVR service, the rendezvous with every
// worker, the Wi-Fi at start, then the wait for a quit request.
void run(int wifi_tools)
{
    dvr_server_init(&board.params);
    dvr_service_start();
    // The board starts with the display idle; the setting reads the live
    // picture the display goes to from there (0 lies outside its range).
    board.params.Display.DisplayMode = DISPLAY_MODE_LIVE;
    get_hw_timestamp();
    log_printf("%s: rendezvous %d\n", "main", BOARD_RENDEZVOUS_COUNT);
    Rendezvous_meet(hRendezvousInit);
    log_printf("main rendezvous met\n");

    if (check_hw_timestamp() != 0)
        log_printf("WARNING: timestamp counter check failed!\n");

    quit_wait(1000);
    log_printf("wifi enable = %i\n", board.params.WifiEnable);
    if (wifi_tools && board.params.WifiEnable && quit_wait(2000) == QUIT_RUN) {
        run_program("/Wifi/wifi_run.sh", (const char *)nullptr);
        init_network(&board.params);
    }

    quit_wait(-1);
}

// Stops everything in a fixed order; the process's exit status.
int shut_down(void)
{
    // After a start-up failure the workers already running must end too;
    // quit code 1 only syncs at the end, like the code 0 it replaces.
    if (board.startup_failed)
        set_quit_code(QUIT_EXIT);
    quit_begin_shutdown();
    dvr_server_shutdown();
    stream_stop_all();
    display_wakeup();
    if (hRendezvousInit)
        Rendezvous_force(hRendezvousInit);
    if (board.overlay.hInFifo)
        Fifo_flush(board.overlay.hInFifo);
    for (int i = 0; i < 2; i++) {
        if (board.video[i].hInFifo)
            Fifo_flush(board.video[i].hInFifo);
        if (board.video[i].hOutFifo)
            Fifo_flush(board.video[i].hOutFifo);
    }
    serial_global_quit();

    if (hRendezvousCleanup) {
        // Workers never created will never meet the clean-up rendezvous.
        int started = board.threads_started.load();
        if (started < BOARD_THREAD_COUNT)
            Rendezvous_absent(hRendezvousCleanup, BOARD_THREAD_COUNT - started);
        log_printf("Before main rendezvousCleanup (waiting for %d threads)\n", BOARD_RENDEZVOUS_COUNT);
        Rendezvous_meet(hRendezvousCleanup);
        log_printf("main cleanup rendezvous met (soundThreadCrashes=%d)\n", board.soundThreadCrashes.load());
    }
    for (int i = 0; i < board.threads_started.load(); i++)
        pthread_join(board.tid[i], nullptr);
    // The helper threads: a network restart, image loaders, a firmware
    // write and the display's viewer end before the process does.
    param_apply_stop();
    if (overlay_wait_loaders(10000) != 0)
        log_printf("%s: image loaders still running\n", "main");
    firmware_stop();
    VideoOut_stopViewer();
    // Last: the serial thread's tavik client talks to it until it ends.
    dvr_service_stop();
    // Settings applied in the last moments are still waiting to be coalesced.
    if (int r = param_save_flush(); r < 0)
        log_printf("save_param_block returned %d\n", r);

    filesys_unmount_all();
    if (board.hCpu) {
        Cpu_delete(board.hCpu);
        board.hCpu = nullptr;
    }
    CERuntime_exit();
    reboot_or_halt();
    signals_stop();
    mtd_close();

    int code = get_quit_code();
    if (board.startup_failed) {
        log_printf("%s: start-up failed\n", "main");
        return 1;
    }
    return host_exit_status(code);
}

} // namespace

int r8126_main(int argc, char **argv)
{
    if (startup_connect() != 0)
        return 2;
    int rc = host_parse_args(argc, argv);
    if (rc != 0)
        return rc > 0 ? 0 : 2;
    root_prepare_register();
    if (host_init(host_options.root) != 0)
        return 2;
    log_terminal_init();
    int wifi_tools = board_up();
    if (start_workers() == 0)
        run(wifi_tools);
    return shut_down();
}
