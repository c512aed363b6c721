// The live video pipeline of the tests: the capture thread and both encoder
// threads wired as main wires them at boot, for tests that need real
// H.264 and JPEG frames in VIDEO_STREAM1 and VIDEO_STREAM2.
#pragma once

#include <thread>
#include <vector>

#include "core/board.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"

// Fills the environments of "videoA", "videoB" and "capture" in board.  As at
// boot, the capture thread frees its pictures only after both encoders have
// met it at the clean-up rendezvous.
inline void video_pipeline_setup()
{
    for (int i = 0; i < 2; i++) {
        VideoEnv &v = board.video[i];
        v.name = i ? "videoB" : "videoA";
        v.params = &board.params;
        v.index = i;
        v.engineName = "encode";
        v.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        v.hOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    }
    board.capture.name = "capture";
    board.capture.params = &board.params;
    board.capture.video[0] = &board.video[0];
    board.capture.video[1] = &board.video[1];
    board.capture.display = &board.display;
    Rendezvous_Handle cleanup = Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT);
    board.video[0].hRendezvousCleanup = cleanup;
    board.video[1].hRendezvousCleanup = cleanup;
    board.capture.hRendezvousCleanup = cleanup;
}

inline void video_pipeline_start(std::vector<std::thread> &threads)
{
    threads.emplace_back([] { videoThrFxn(&board.video[0]); });
    threads.emplace_back([] { videoThrFxn(&board.video[1]); });
    threads.emplace_back([] { captureThrFxn(&board.capture); });
}

// Asks every thread to end and wakes the ones blocked on their fifos; the
// caller joins them.
inline void video_pipeline_stop()
{
    set_quit_code(1);
    stream_stop_all();
    for (int i = 0; i < 2; i++) {
        Fifo_flush(board.video[i].hInFifo);
        Fifo_flush(board.video[i].hOutFifo);
    }
}
