// Small socket helpers shared by the library's network classes.
#pragma once

#include <netinet/in.h>
#include "live/Boolean.hh"

// Makes a socket non-blocking and close-on-exec.  0 or -1.
int live_set_nonblocking(int sock);
// Writes all of the buffer to a stream socket, waiting at most timeoutMs in
// total for room; never raises SIGPIPE.  0 or -1 (the peer is gone or stuck).
int live_send_all(int sock, const void *data, size_t len, int timeoutMs);
// Our address as seen on a connected socket (0.0.0.0 when unknown).
struct in_addr live_local_address(int sock);
