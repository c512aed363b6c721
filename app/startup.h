// The life of the process: start-up, the thread set, the wait for quit and
// the shutdown.  main() only calls r8126_main.
#pragma once

int r8126_main(int argc, char **argv);

// Wires the subsystems: each folder registers what it offers the folders
// below it (app/connect.cpp); r8126_main does it first, and so does every
// test and benchmark program as it starts.  0, or -1 when a registration
// was refused or one the program needs is missing (each named on stderr).
int startup_connect(void);
