// Stand-in for the UDP senders' status texts (UDP[n].Status).

#include "core/param_links.h"

const char *udp_get_status(int index) { return nullptr; }
