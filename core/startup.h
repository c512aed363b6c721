// The life of the process: start-up, the thread set, the wait for quit and
// the shutdown.  main() only calls r8126_main.
#pragma once

int r8126_main(int argc, char **argv);
