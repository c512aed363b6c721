// Small socket helpers shared by the library's network classes.
#pragma once

#include <netinet/in.h>
#include "live/Boolean.hh"

// Makes a socket non-blocking and close-on-exec.  0 or -1.
int live_set_nonblocking(int sock);
// Our address as seen on a connected socket (0.0.0.0 when unknown).
struct in_addr live_local_address(int sock);
// The address this host sends from to dest (the routing table's choice;
// 0.0.0.0 when there is no route).
struct in_addr live_source_address_toward(struct in_addr dest);
