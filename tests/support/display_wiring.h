// The display side of board wired as main wires it: the display, the sound
// playback and the file playback environments with their fifos, for the
// tests and the benchmark that run those threads in-process.
#pragma once

#include "core/board.h"

inline void display_wiring_setup()
{
    auto fifo = [] { return Fifo_create(&Fifo_Attrs_DEFAULT); };
    DisplayEnv &d = board.display;
    d.name = "display";
    d.params = &board.params;
    d.hInFifo = fifo();
    d.hCaptureOutFifo = fifo();
    d.hOutFifo = fifo();
    d.playback = &board.playback;
    PlaybackEnv &p = board.playback;
    p.name = "playback";
    p.params = &board.params;
    p.engineName = "encode";
    p.hInFifo = fifo();
    p.hOutFifo = fifo();
    OutputEnv &o = board.output;
    o.name = "output";
    o.params = &board.params;
    o.engineName = "encode";
    o.display = &board.display;
    o.playback = &board.playback;
}
