// Send lanes: helper threads that share out the system calls of one batch
// of writes with the event loop's thread, so that the writes of thousands
// of TCP clients are not all made on one core.
//
// What a lane owns: nothing between batches.  During a batch, the jobs it
// claims from the batch's shared index, and only those: it makes their
// system calls and fills in their results.  What the jobs point at (a
// socket's queued and gathered bytes, the shared wire buffers) belongs to
// the event loop's thread, which changes none of it while the batch runs:
// it takes a share of the jobs itself and returns only when every claimed
// job is done.  So after live_send_lanes_run the event loop owns everything
// again, and the writes on any one socket keep the order the event loop
// made them in.  Sessions, sinks and the sockets' bookkeeping are never
// touched by a lane.
//
// The lanes are made on first use: at most one fewer than the cores the
// process may run on, and at most LIVE_SEND_LANES_MAX (none on a single
// core), named "rtp-send".  A batch wakes one lane for every
// LIVE_SEND_LANES_JOBS_PER_HELPER jobs it has: a few hundred writes are
// quicker made on the caller alone than shared, and every lane woken is
// one more thread a busy machine may stop halfway through its share,
// which the caller then waits for.  One batch runs at a time (the callers
// serialise through the socket table's lock).
#pragma once

#include <cstddef>

#define LIVE_SEND_LANES_MAX 3u
#define LIVE_SEND_LANES_JOBS_PER_HELPER 1024u

// Runs fn(ctx, i) for every i in [0, n): on the calling thread and, for a
// large enough batch, on the lanes too.  Returns when all are done.  A job
// must not touch what another job of the same batch touches.
typedef void(LiveSendJobFunc)(void *ctx, size_t i);
void live_send_lanes_run(size_t n, LiveSendJobFunc *fn, void *ctx);

// Tests: the most helper lanes to use from now on (at most
// LIVE_SEND_LANES_MAX; started on demand), and the jobs of a batch for each
// lane it wakes.  Each returns the value it replaced.
unsigned live_send_lanes_set_helpers(unsigned helpers);
size_t live_send_lanes_set_jobs_per_helper(size_t n);
// Batches shared with the lanes so far.
unsigned long live_send_lanes_parallel_batches(void);
