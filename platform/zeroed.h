// Zeroed memory that costs the process nothing until it is written.
//
// The board keeps its media memory apart (contiguous memory, the video
// registers); what a PC process maps for it counts against the process
// only where written.  A block of at least ZEROED_MAP_FROM bytes is a
// mapping of its own, whose pages the kernel gives as zeros on their first
// write and takes back when the block is freed; a smaller one comes from
// the heap, cleared.  Used by the media buffers (dmai_buffer.cpp), the
// register window (regs.cpp) and the RTP sinks' packet buffers (live/).
#pragma once

#include <cstddef>

#define ZEROED_MAP_FROM (64u * 1024u)

// n zeroed bytes (at least one), page aligned when n >= ZEROED_MAP_FROM;
// NULL when memory runs out.
void *zeroed_alloc(size_t n);
// Frees what zeroed_alloc(n) gave, with the same n.  NULL is ignored.
void zeroed_free(void *p, size_t n);
