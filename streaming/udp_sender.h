// The UDP/TCP/multicast stream senders' entry points besides the thread
// body (core/workers.h).
#pragma once

#include "core/env.h"

// Formats sender env->index's status text (at most 99 characters), which
// UDP[n].Status shows while the sender runs.
void udp_set_status(UdpEnv *env, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sender index's status text (UDP[n].Status), a copy for the calling
// thread; NULL for an index other than 0 and 1.
const char *udp_get_status(int index);
