// The display thread's CPU share on this machine, against ffmpeg decoding
// the same file in the same run.
//
// Three measurements, each over several seconds of wall time:
//  1. NTSC pass-through: the synthetic capture lends every picture to the
//     display, which copies it into a display buffer and queues it;
//  2. playback of a 720x480 H.264 + AAC MP4 (made by ffmpeg from the
//     synthetic source): the file playback decodes, the display shows;
//  3. the reference: ffmpeg (one thread) decoding the same file to null.
// Shares are CPU time over wall time of one thread (1.0 = one core busy);
// the ratios put them against ffmpeg's CPU time for a second of the file.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/display_control.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/display.h"
#include "media/output.h"
#include "media/sound.h"
#include "media/stream.h"
#include "platform/host.h"
#include "platform/sound_pcm.h"
#include "platform/synth_video.h"
#include "tests/support/display_wiring.h"
#include "video_overlay/overlay.h"

namespace {

using namespace std::chrono_literals;

double thread_cpu(std::thread &t)
{
    clockid_t id;
    struct timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU share of a thread over `seconds` of wall time.
double share(std::thread &t, double seconds)
{
    double c0 = thread_cpu(t), w0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (thread_cpu(t) - c0) / (now() - w0);
}

Fifo_Handle fifo() { return Fifo_create(&Fifo_Attrs_DEFAULT); }

std::string make_file(const std::string &dir, int seconds)
{
    std::string raw = dir + "/synth.uyvy", out = dir + "/bench.mp4";
    FILE *f = fopen(raw.c_str(), "wb");
    std::vector<uint8_t> pic(720 * 480 * 2);
    int frames = seconds * 30;
    for (int n = 0; n < frames; n++) {
        synth_draw_uyvy(pic.data(), 720, 480, 1440, n, false);
        fwrite(pic.data(), 1, pic.size(), f);
    }
    fclose(f);
    std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt uyvy422 -s 720x480 -r 30000/1001 -i " + raw +
                      " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset veryfast -b:v 3M -g 30 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2 " + out;
    if (system(cmd.c_str()) != 0)
        return "";
    unlink(raw.c_str());
    return out;
}

// ffmpeg's CPU seconds for decoding the file once, with one thread.
double ffmpeg_cpu(const std::string &file)
{
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i " + file + " -f null -";
    if (system(cmd.c_str()) != 0)
        return -1;
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const struct timeval &t) { return (double)t.tv_sec + t.tv_usec / 1e6; };
    return secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/r8126-display-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    host_options.root = dir;
    host_options.standard = 0;
    board.params = *param_default_block();
    ParamBlock &p = board.params;
    p.Capture.Standard = 5;
    p.Display.Standard = 5;
    p.Video[0].StreamMode = 2;
    p.Video[1].StreamMode = 3;
    p.Audio.SampleRate = 48000;
    sound_pcm_set_alsa_device("");
    overlay_init(&board.params);
    for (int i = 0; i < 2; i++) {
        board.video[i].hInFifo = fifo();
        board.video[i].hOutFifo = fifo();
    }
    board.capture = CaptureEnv{"capture", &board.params, nullptr, nullptr, {&board.video[0], &board.video[1]},
                               &board.display};
    display_wiring_setup();
    DisplayEnv &d = board.display;
    PlaybackEnv &pb = board.playback;
    OutputEnv &o = board.output;

    // Lent pictures are freed only after every thread has met here.
    Rendezvous_Handle cleanup = Rendezvous_create(4, &Rendezvous_Attrs_DEFAULT);
    board.capture.hRendezvousCleanup = d.hRendezvousCleanup = pb.hRendezvousCleanup = o.hRendezvousCleanup = cleanup;
    std::thread capture([] { captureThrFxn(&board.capture); });
    std::thread display([] { displayThrFxn(&board.display); });
    std::thread sound([] { soundPlaybackThrFxn(&board.playback); });
    std::thread output([] { outputThrFxn(&board.output); });
    while (!get_stream_run_state(OUTPUT_STREAM) || board.display.mode.load() != 4)
        usleep(10000);
    restore_live_display();
    std::this_thread::sleep_for(1s);

    std::printf("display thread, NTSC pass-through:\n");
    uint64_t f0 = VideoOut_framesShown();
    double pass = share(display, 5);
    std::printf("  CPU share %.4f (%.0f pictures shown in 5 s)\n", pass, (double)(VideoOut_framesShown() - f0));

    std::string file = make_file(dir, 12);
    if (file.empty()) {
        std::printf("ffmpeg could not make the file\n");
        return 1;
    }
    output_set_path((file.substr(dir.size())).c_str());
    p.Display.StreamFormat = 2;
    output_control.pause = 0;
    output_control.seek = 0;
    stream_set_state_by_id(OUTPUT_STREAM, 1);
    while (output_control.position.load() < 90000)
        usleep(10000);
    f0 = VideoOut_framesShown();
    double w0 = now(), oc0 = thread_cpu(output);
    double play = share(display, 8);
    double out_share = (thread_cpu(output) - oc0) / (now() - w0);
    std::printf("display thread, playback of a 720x480 H.264 + AAC file:\n");
    std::printf("  CPU share %.4f (%.0f pictures shown in 8 s)\n", play, (double)(VideoOut_framesShown() - f0));
    std::printf("file playback thread (reading and decoding): CPU share %.4f\n", out_share);
    stream_set_state_by_id(OUTPUT_STREAM, 0);

    double ff = ffmpeg_cpu(file);
    double ff_share = ff / 12.0; // CPU seconds per second of the file
    std::printf("reference, ffmpeg -threads 1 decoding the same file to null: %.3f CPU s for 12 s of it,"
                " a share of %.4f\n", ff, ff_share);
    if (ff_share > 0) {
        std::printf("\nratios against ffmpeg's decode (CPU per second of picture, below 1.0 is cheaper):\n");
        std::printf("  display, pass-through     %.3f\n", pass / ff_share);
        std::printf("  display, playback         %.3f\n", play / ff_share);
        std::printf("  file playback (decoding)  %.3f\n", out_share / ff_share);
    }

    set_quit_code(1);
    stream_stop_all();
    display_wakeup();
    for (int i = 0; i < 2; i++) {
        Fifo_flush(board.video[i].hInFifo);
        Fifo_flush(board.video[i].hOutFifo);
    }
    capture.join();
    display.join();
    sound.join();
    output.join();
    std::filesystem::remove_all(dir);
    return 0;
}
