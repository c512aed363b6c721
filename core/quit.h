// GlobalQuit: the process's quit code with its mutex and condition.
//   0 run, 1 quit, 2 quit and reboot, 3 quit and halt.
// Every change broadcasts the condition and sets the event byte that the
// RTSP event loop watches.
#pragma once

#include <cstdint>

enum QuitCode { QUIT_RUN = 0, QUIT_EXIT = 1, QUIT_REBOOT = 2, QUIT_HALT = 3 };

int get_quit_code(void);
// Sets the code (a non-zero code is never lowered back to 0 by a later quit
// request) and wakes every waiter.
void set_quit_code(int code);
// Blocks until the quit code is non-zero, or until ms pass (ms < 0: forever).
// Returns the quit code.
int quit_wait(int ms);
// The quit code without the lock, for signal handlers.
int quit_code_relaxed(void);
// main has begun the shutdown (also after a start-up failure, when the code
// stays 0): quit_wait returns, and workers that only wait end.
void quit_begin_shutdown(void);
bool quit_shutdown_begun(void);
// The byte the RTSP loop watches; set to 1 on every quit request.
volatile char *quit_event_byte(void);
// Tests only: back to 0.
void quit_reset(void);
