// Signal handling of the process.
//
// SIGINT, SIGTERM and SIGALRM are blocked in every thread and taken by one
// watcher thread with sigwaitinfo, so quitting takes locks and logs in an
// ordinary thread, never inside a handler.  SIGSEGV, SIGFPE and SIGBUS have
// real handlers that only use async-signal-safe calls and never return into
// the faulting instruction.  SIGPIPE is ignored: a write to a socket whose
// peer is gone fails with EPIPE.
#pragma once

// Blocks the quit signals in the calling thread (call before creating any
// thread, so every thread inherits the mask) and starts the watcher.
int signals_install(void);
// Stops the watcher (end of main).
void signals_stop(void);
