// The display side of the system wired as main wires it: the display
// thread, the sound playback thread and the file playback thread on board's
// environments, optionally with the live picture (capture and both encoders)
// and the sound capture.  The display's pictures are read back through the
// output device; the sound output is written to a WAV file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/display_control.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/display.h"
#include "media/output.h"
#include "media/sound.h"
#include "media/stream.h"
#include "platform/sound_pcm.h"
#include "platform/video_out.h"
#include "tests/support/display_wiring.h"
#include "tests/support/picture_check.h"
#include "tests/support/video_pipeline.h"
#include "video_overlay/overlay.h"

namespace display_fixture {

using namespace std::chrono_literals;

inline std::vector<std::thread> &threads()
{
    static std::vector<std::thread> t;
    return t;
}

// Starts the threads: with `live`, the capture and both encoders too, and
// the sound capture when `sound` is given.
inline void start(bool live, SoundEnv *sound = nullptr)
{
    overlay_init(&board.params);
    display_wiring_setup();
    // As at boot, no thread frees what it lends before every thread that
    // may hold it has met the clean-up rendezvous.
    Rendezvous_Handle cleanup = Rendezvous_create(live ? 6 : 3, &Rendezvous_Attrs_DEFAULT);
    board.display.hRendezvousCleanup = cleanup;
    board.playback.hRendezvousCleanup = cleanup;
    board.output.hRendezvousCleanup = cleanup;
    if (live) {
        video_pipeline_setup();
        Rendezvous_delete(board.capture.hRendezvousCleanup); // the encoders' own, replaced
        board.video[0].hRendezvousCleanup = cleanup;
        board.video[1].hRendezvousCleanup = cleanup;
        board.capture.hRendezvousCleanup = cleanup;
        video_pipeline_start(threads());
    }
    if (sound)
        threads().emplace_back([sound] { soundCaptureThrFxn(sound); });
    threads().emplace_back([] { displayThrFxn(&board.display); });
    threads().emplace_back([] { soundPlaybackThrFxn(&board.playback); });
    threads().emplace_back([] { outputThrFxn(&board.output); });
    // The display starts on the file playback's output (mode 4).
    while (!get_stream_run_state(OUTPUT_STREAM) || board.display.mode.load() != 4)
        usleep(10000);
    // As the menus do at their start: the display shows the live picture.
    restore_live_display();
}

inline void stop()
{
    set_quit_code(1);
    stream_stop_all();
    display_wakeup();
    for (int i = 0; i < 2; i++) {
        if (board.video[i].hInFifo)
            Fifo_flush(board.video[i].hInFifo);
        if (board.video[i].hOutFifo)
            Fifo_flush(board.video[i].hOutFifo);
    }
    for (auto &t : threads())
        t.join();
    threads().clear();
}

// The picture on the display now, as the PNG a user would get.
// Waits up to `seconds` for a picture when none is on screen yet.
inline RgbPicture screen(double seconds = 2)
{
    std::string path = ::testing::TempDir() + "display." + std::to_string(getpid()) + ".png";
    for (int i = 0; i <= (int)(seconds * 100); i++) {
        if (VideoOut_savePng(path.c_str()) == 0) {
            RgbPicture p = read_png(path);
            unlink(path.c_str());
            return p;
        }
        std::this_thread::sleep_for(10ms);
    }
    return RgbPicture{};
}

// The counter on screen, read from the device's picture itself (fast
// enough to follow every picture shown); -1 when unreadable.
inline long screen_counter()
{
    static std::vector<uint8_t> buf(720 * 576 * 2 + 65536);
    VideoOutFormat f{};
    if (VideoOut_snapshot(&f, buf.data(), buf.size()) != 0 || f.width < 240 || f.height < 64)
        return -1;
    bool nv12 = f.pixelformat == VIDEO_OUT_NV12;
    return synth_counter_with([&](int x, int y) {
        size_t at = (size_t)y * f.bytesperline + (nv12 ? (size_t)x : 2 * (size_t)x + 1);
        return buf[at] > 128;
    });
}

// Waits until cond() holds (checked every 10 ms); false after `seconds`.
template <typename F> bool wait_until(F cond, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

inline bool logged(const char *text)
{
    std::string ring(LOG_RING_SIZE, '\0');
    ring.resize(log_ring_copy(0, ring.data(), ring.size()));
    return ring.find(text) != std::string::npos;
}

} // namespace display_fixture
