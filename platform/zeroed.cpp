// Zeroed memory: see zeroed.h.
#include "platform/zeroed.h"

#include <sys/mman.h>

#include <cstdlib>

void *zeroed_alloc(size_t n)
{
    if (n >= ZEROED_MAP_FROM) {
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // A zero-byte request is raised to one byte, so callers get a real block instead of whatever
    // calloc(0) returns.
    return calloc(n ? n : 1, 1);
}

void zeroed_free(void *p, size_t n)
{
    if (!p)
        return;
    // The same n as zeroed_alloc picks the same branch, so a mapping goes to munmap and heap
    // memory goes to free.
    if (n >= ZEROED_MAP_FROM)
        munmap(p, n);
    else
        free(p);
}
