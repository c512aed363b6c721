// dvr_client_tool OFFSET STEP [ARG]: drives the functions of the DVR client
// library against a running r8126's DVR command service (127.0.0.1, port
// 12200 + OFFSET; the client's own ports are device 2's, 12204 and 12205
// plus OFFSET), for the end-to-end scripts, one step per run:
//   settings   the commands on settings, text blocks, encoders, an image
//   record [SECS]  subscribed to the recording bits: a recording of SECS
//              seconds (6 unless given) started, paused and resumed half
//              way and stopped, with the events of the start (naming the
//              file) and of the stop; prints "recorded NAME"
//   files      the file commands, a snapshot renamed and deleted, and the
//              playback commands refused while nothing plays
//   play NAME  plays NAME of the external drive
//   ff, rewind, normal   play control, then the play direction read back
//                        until it agrees (3 s at most)
//   seek N, pause, resume, stop   the other playback commands
//
// One line per call: "ok NAME ..." or "FAIL NAME ...".  A call passes when
// the service answered it with a reply the library decoded (a status the
// device gives, the status word that follows it) and, where the command
// returns values, the values agree with what was set before.  Exits 1 when
// a call failed, 2 on bad arguments.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host.h"
#include "remote/dvr_client.h"
#include "remote/dvr_packet.h"

namespace {

int g_failed = 0;
DvrClient *g_c = nullptr;

// A reply came: a status the device gives (never one of the interface's).
bool replied(int r) { return r < 128 || r == DVR_ERR_RENAME || r == DVR_ERR_NO_VIDEO; }

void report(const char *name, bool ok, int r, uint32_t st, const std::string &detail = "")
{
    printf("%s %s status=%d (%s) word=0x%x %s\n", ok ? "ok" : "FAIL", name, r, dvr_error_text(r), st,
           detail.c_str());
    fflush(stdout);
    if (!ok)
        g_failed++;
}

// A call that must get a reply with one of two statuses (want2 -1: only want).
void expect(const char *name, int r, uint32_t st, int want, int want2 = -1, bool values = true,
            const std::string &detail = "")
{
    report(name, replied(r) && (r == want || r == want2) && values, r, st, detail);
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char b[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    return b;
}

void settings_commands()
{
    uint32_t st = 0, n = 0;
    uint8_t a = 0, b = 0, d = 0;
    char text[160];
    int r = dvr_cmd_firmware(g_c, &n, &st);
    expect("firmware", r, st, 0, -1, n >> 16 == 0x0102, fmt("version=0x%x", n));
    r = dvr_cmd_model(g_c, &n, text, sizeof text, &st);
    expect("model", r, st, 0, -1, strcmp(text, "S8128") == 0, text);
    r = dvr_cmd_status(g_c, &st);
    expect("status", r, st, 0);
    r = dvr_cmd_noop(g_c, 1, &st);
    expect("noop", r, st, 0);
    r = dvr_cmd_zero(g_c, &a, &st);
    expect("zero", r, st, 0, -1, a == 0);
    time_t now = time(nullptr);
    r = dvr_cmd_set_clock(g_c, uint32_t(now), &st);
    expect("set_clock", r, st, 0);
    r = dvr_cmd_get_clock(g_c, &n, &st);
    expect("get_clock", r, st, 0, -1, std::labs(long(n) - long(now)) < 10, fmt("clock=%u", n));

    r = dvr_cmd_osd_text(g_c, 5, "LIBRARY", &st);
    expect("osd_text", r, st, 0);
    r = dvr_cmd_osd_position(g_c, 5, 300, 40, &st);
    expect("osd_position", r, st, 0);
    r = dvr_cmd_osd_position(g_c, 5, 600, 40, &st);
    expect("osd_position refused", r, st, DVR_ERR_RANGE);
    r = dvr_cmd_osd_background(g_c, 5, 1, &st);
    expect("osd_background", r, st, 0);
    r = dvr_cmd_osd_enable(g_c, 5, 1, &st);
    expect("osd_enable", r, st, 0);
    DvrOsdBlock blk{};
    r = dvr_cmd_osd_info(g_c, 5, &blk, &st);
    expect("osd_info", r, st, 0, -1, blk.enable == 1 && blk.background == 1 && blk.y == 300 && blk.x == 40,
           fmt("%d %d %d %d", blk.enable, blk.background, blk.y, blk.x));
    r = dvr_cmd_osd_enable(g_c, 5, 0, &st);
    expect("osd_enable off", r, st, 0);
    r = dvr_cmd_osd_formats(g_c, 3, 2, &st);
    expect("osd_formats", r, st, 0);
    r = dvr_cmd_osd_get_formats(g_c, &a, &b, &st);
    expect("osd_get_formats", r, st, 0, -1, a == 3 && b == 2, fmt("%d %d", a, b));

    r = dvr_cmd_capture_set(g_c, 4, 140, &st);
    expect("capture_set", r, st, 0);
    r = dvr_cmd_capture_get(g_c, 4, &a, &st);
    expect("capture_get", r, st, 0, -1, a == 140, fmt("%d", a));
    r = dvr_cmd_capture_set(g_c, 4, 128, &st);
    expect("capture_set back", r, st, 0);
    // NTSC, which the synthetic source gives, with the interpolation and
    // frame rate as they are.
    r = dvr_cmd_standard_get(g_c, &a, &b, &d, &st);
    expect("standard_get", r, st, 0, -1, a <= 1 && b <= 1, fmt("%d %d %d", a, b, d));
    r = dvr_cmd_standard_set(g_c, 0, b, d, &st);
    expect("standard_set", r, st, 0);
    r = dvr_cmd_standard_get(g_c, &a, &b, &d, &st);
    expect("standard_get NTSC", r, st, 0, -1, a == 0, fmt("%d %d %d", a, b, d));
    r = dvr_cmd_standard_set(g_c, 0, 0, 3, &st);
    expect("standard_set refused", r, st, DVR_ERR_RANGE);

    r = dvr_cmd_audio_input(g_c, 0, &st);
    expect("audio_input", r, st, 0);
    r = dvr_cmd_audio_volume(g_c, 3, 90, &st);
    expect("audio_volume", r, st, 0);
    r = dvr_cmd_audio_mute(g_c, 2, 1, &st);
    expect("audio_mute", r, st, 0);
    r = dvr_cmd_audio_agc(g_c, 1, 1, &st);
    expect("audio_agc", r, st, 0);
    DvrAudioState au{};
    r = dvr_cmd_audio_state(g_c, &au, &st);
    expect("audio_state", r, st, 0, -1,
           au.input == 0 && au.volume_left == 90 && au.volume_right == 90 && au.mute_left == 0 &&
               au.mute_right == 1 && au.agc_left == 1,
           fmt("%d %d %d %d %d %d %d", au.input, au.volume_left, au.volume_right, au.mute_left, au.mute_right,
               au.agc_left, au.agc_right));
    r = dvr_cmd_audio_mute(g_c, 2, 0, &st);
    expect("audio_mute off", r, st, 0);

    r = dvr_cmd_set_count(g_c, 3, 4321, &st);
    expect("set_count", r, st, 0);
    r = dvr_cmd_get_count(g_c, 3, &n, &st);
    expect("get_count", r, st, 0, -1, n == 4321, fmt("%u", n));
    r = dvr_cmd_set_scale(g_c, 3, 0.25, &st);
    expect("set_scale", r, st, 0);
    r = dvr_cmd_offboard_encoder(g_c, 3, 1, &st);
    expect("offboard_encoder", r, st, 0);
    double scale = 0;
    r = dvr_cmd_get_scale(g_c, 3, &scale, &a, &st);
    expect("get_scale", r, st, 0, -1, scale == 0.25 && a == 1, fmt("%g %d", scale, a));

    static const uint8_t image[500] = {0x42, 0x4d};
    r = dvr_upload_image(g_c, 6, image, sizeof image, 0);
    expect("upload_image", r, st, 0);
}

// The next event that changes the recording bit to recording (or not):
// other changes (a pause, a resume) may come first.
int wait_event(DvrEvent *e, bool recording)
{
    int er = DVR_ERR_TIMEOUT;
    for (int i = 0; i < 20; i++) {
        er = dvr_event_recv(g_c, e, 5000);
        if (er != 0 || ((e->changed & DVR_ST_RECORDING) && bool(e->status & DVR_ST_RECORDING) == recording))
            break;
    }
    return er;
}

// Starts a recording while subscribed and waits for its event.
std::string record_with_event()
{
    uint32_t st = 0;
    int port = dvr_client_event_port(g_c);
    int r = dvr_cmd_subscribe(g_c, 3, DVR_ST_RECORDING | DVR_ST_REC_PAUSED, uint16_t(port), &st);
    expect("subscribe", r, st, 0, -1, (st & DVR_ST_SUBSCRIBER) == 0, fmt("port=%d", port));
    char name[160] = "";
    r = dvr_cmd_record_start(g_c, 2, 0, name, sizeof name, &st);
    expect("record_start", r, st, 0, -1, name[0] && (st & DVR_ST_RECORDING), name);
    DvrEvent e{};
    int er = wait_event(&e, true);
    report("event of the recording", er == 0 && (e.changed & DVR_ST_RECORDING) && (e.status & DVR_ST_RECORDING), er,
           e.status, fmt("changed=0x%x label=%s", e.changed, e.label));
    return name;
}

// A recording of about secs seconds, paused and resumed half way.
void recording_commands(int secs)
{
    uint32_t st = 0;
    int r;
    std::string name = record_with_event();
    struct timespec ts = {secs / 2, 0};
    nanosleep(&ts, nullptr);
    r = dvr_cmd_record_pause(g_c, &st);
    expect("record_pause", r, st, 0, -1, (st & DVR_ST_REC_PAUSED) != 0);
    r = dvr_cmd_record_resume(g_c, &st);
    expect("record_resume", r, st, 0, -1, (st & DVR_ST_REC_PAUSED) == 0);
    nanosleep(&ts, nullptr);
    r = dvr_cmd_record_stop(g_c, &st);
    expect("record_stop", r, st, 0, -1, (st & DVR_ST_RECORDING) == 0);
    DvrEvent e{};
    int er = wait_event(&e, false);
    report("event of the stop", er == 0 && (e.changed & DVR_ST_RECORDING) && !(e.status & DVR_ST_RECORDING), er,
           e.status, fmt("changed=0x%x", e.changed));
    r = dvr_cmd_subscribe(g_c, 3, 0, 0, &st);
    expect("unsubscribe", r, st, 0);
    printf("recorded %s\n", name.c_str());
    fflush(stdout);
}

// The file commands on the recording just made, and the playback commands
// on it (state refusals included: a reply all the same).
void file_and_playback_commands()
{
    uint32_t st = 0, count = 0;
    char name[160] = "";
    int r = dvr_cmd_file_count(g_c, 2, &count, &st);
    expect("file_count", r, st, 0, -1, count >= 1, fmt("%u", count));
    r = dvr_cmd_file_name(g_c, 2, count ? count - 1 : 0, name, sizeof name, &st);
    expect("file_name", r, st, 0, -1, name[0] != 0, name);
    r = dvr_cmd_file_name(g_c, 2, count, name, sizeof name, &st);
    expect("file_name past the end", r, st, DVR_ERR_RANGE);
    r = dvr_cmd_file_rename(g_c, 2, "none.mp4", "x/y.mp4", &st);
    expect("file_rename refused", r, st, DVR_ERR_RANGE);
    r = dvr_cmd_file_delete(g_c, 2, "none.mp4", &st);
    expect("file_delete missing", r, st, DVR_ERR_NO_FILE);
    r = dvr_cmd_play(g_c, 2, "none.mp4", &st);
    expect("play missing", r, st, DVR_ERR_NO_FILE);
    r = dvr_cmd_view_snapshot(g_c, 2, "none.jpg", &st);
    expect("view_snapshot missing", r, st, DVR_ERR_NO_FILE);
    r = dvr_cmd_seek(g_c, 5, &st);
    expect("seek idle", r, st, DVR_ERR_STATE);
    r = dvr_cmd_play_stop(g_c, &st);
    expect("play_stop idle", r, st, DVR_ERR_STATE);
    r = dvr_cmd_play_pause(g_c, &st);
    expect("play_pause idle", r, st, DVR_ERR_STATE);
    r = dvr_cmd_play_resume(g_c, &st);
    expect("play_resume idle", r, st, DVR_ERR_STATE);
    r = dvr_cmd_play_control(g_c, 1, &st);
    expect("play_control idle", r, st, DVR_ERR_STATE);
    uint8_t dir = 9;
    r = dvr_cmd_play_direction(g_c, &dir, &st);
    expect("play_direction", r, st, 0, -1, dir == 0, fmt("%d", dir));
    char shot[160] = "";
    r = dvr_cmd_snapshot(g_c, 2, 0, shot, sizeof shot, &st);
    expect("snapshot", r, st, 0, -1, shot[0] != 0, shot);
    if (shot[0]) {
        struct timespec ts = {1, 0};
        nanosleep(&ts, nullptr);
        r = dvr_cmd_file_rename(g_c, 2, shot, "dvr-tool.jpg", &st);
        expect("file_rename", r, st, 0);
        r = dvr_cmd_file_delete(g_c, 2, "dvr-tool.jpg", &st);
        expect("file_delete", r, st, 0);
    }
}

// Play control, then the direction read back until it agrees: the control
// posts a key that the menu's playback loop takes a moment later.
void play_control(const char *name, uint8_t mode, uint8_t direction)
{
    uint32_t st = 0;
    int r = dvr_cmd_play_control(g_c, mode, &st);
    expect(name, r, st, 0);
    uint8_t dir = 9;
    for (int i = 0; i < 30; i++) {
        r = dvr_cmd_play_direction(g_c, &dir, &st);
        if (r != 0 || dir == direction)
            break;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    expect("play_direction", r, st, 0, -1, dir == direction, fmt("%d", dir));
}

int run_step(const char *step, const char *arg)
{
    uint32_t st = 0;
    int r;
    std::string s = step;
    if (s == "settings") {
        settings_commands();
    } else if (s == "record") {
        recording_commands(arg ? atoi(arg) : 6);
    } else if (s == "files") {
        file_and_playback_commands();
    } else if (s == "play" && arg) {
        r = dvr_cmd_play(g_c, 2, arg, &st);
        expect("play", r, st, 0, -1, (st & DVR_ST_PLAYING) != 0);
    } else if (s == "ff") {
        play_control("play_control ff", 1, 1);
    } else if (s == "rewind") {
        play_control("play_control rewind", 2, 2);
    } else if (s == "normal") {
        play_control("play_control normal", 0, 0);
    } else if (s == "seek" && arg) {
        r = dvr_cmd_seek(g_c, int16_t(atoi(arg)), &st);
        expect("seek", r, st, 0);
    } else if (s == "pause") {
        r = dvr_cmd_play_pause(g_c, &st);
        expect("play_pause", r, st, 0, -1, (st & DVR_ST_PLAY_PAUSED) != 0);
    } else if (s == "resume") {
        r = dvr_cmd_play_resume(g_c, &st);
        expect("play_resume", r, st, 0, -1, (st & DVR_ST_PLAY_PAUSED) == 0);
    } else if (s == "stop") {
        r = dvr_cmd_play_stop(g_c, &st);
        expect("play_stop", r, st, 0, -1, (st & DVR_ST_PLAYING) == 0);
    } else {
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OFFSET STEP [ARG]\n", argv[0]);
        return 2;
    }
    host_options.port_offset = atoi(argv[1]);
    int r = dvr_client_open(2, host_port(DVR_SERVICE_PORT), nullptr, 10000, &g_c);
    if (r != 0) {
        printf("FAIL open %s\n", dvr_error_text(r));
        return 1;
    }
    if (run_step(argv[2], argc > 3 ? argv[3] : nullptr) != 0) {
        fprintf(stderr, "%s: unknown step %s\n", argv[0], argv[2]);
        dvr_client_close(g_c);
        return 2;
    }
    dvr_client_close(g_c);
    printf("%d failed\n", g_failed);
    return g_failed ? 1 : 0;
}
