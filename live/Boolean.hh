// Basic types shared by every class of the streaming library: the Boolean
// byte, the port-number width and the wall clock the library reads.
//
// The library keeps the shapes (createNew factories, Medium::close, static
// callback trampolines with a client-data pointer) that streaming code in our
// field is written against, so that code reads naturally on top of it.  It
// holds nothing specific to any one product.
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>

typedef unsigned char Boolean;
#ifndef True
#define True ((Boolean)1)
#define False ((Boolean)0)
#endif

typedef u_int16_t portNumBits;

// Wall time as the library sees it (RTCP sender reports, RTP timestamp
// bases).  An application whose clock is not the host's installs its own
// reader once at start; the default reads CLOCK_REALTIME.
typedef int (*LiveWallClockFunc)(struct timeval *tv);
void live_set_wall_clock(LiveWallClockFunc fn);
int live_gettimeofday(struct timeval *tv);
// Microseconds on the monotonic clock, for timers and deadlines.
int64_t live_monotonic_us(void);
