// Small socket helpers shared by the library's network classes.
#pragma once

#include <netinet/in.h>
#include "live/Boolean.hh"

// Makes a socket non-blocking and close-on-exec.  0 or -1.
int live_set_nonblocking(int sock);
// Our address as seen on a connected socket (0.0.0.0 when unknown).
struct in_addr live_local_address(int sock);
