// Ports for tests that start a server on a port of their choosing: the same
// registry the end-to-end scripts use (tests/e2e/harness.py).  A port is
// handed out only when no other test holds it (a lock file per port under
// /tmp/r8126-ports, or $R8126_PORT_LOCKS, held until this process ends) and
// it binds (TCP and UDP), so tests of several programs and checkouts running
// at once never get the same port.  Ports lie in 15000-30999, below the
// kernel's ephemeral range, where no outgoing connection takes them.
#pragma once

// The first of `count` consecutive ports held by this process, the first a
// multiple of `align` (2 for an RTP/RTCP pair); -1 when none is free.
int test_claim_port(int count = 1, int align = 1);
// A port offset for an r8126 instance (its --port-offset): every board port
// it binds (web 80, RTSP 554 and 8554, the stream defaults 1234-1238, RTMP
// 1935, the DVR service's 12200-12217) plus the offset is held by this
// process, as tests/e2e/harness.py's claim_offset holds them; -1 when none
// is free.
int test_claim_offset(void);
