// Thread meeting points of the host media library: the rendezvous that the
// thread set meets at start-up and clean-up, and the pause object that holds
// a worker while the user pauses playback.
//
// A rendezvous opens when its count of parties has met, then arms itself
// again for the next round (a generation number tells waiters of the old
// round that they were released).  Rendezvous_force opens it for good until
// Rendezvous_reset, so that shutdown never waits on a thread that is stuck.
// Rendezvous_absent is for a start-up that failed half-way: the parties
// whose threads were never created stop counting.
//
// Owns: the mutex and condition of each object.  Called by main and every
// worker thread (rendezvous), by the output and playback threads (pause).
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/dmai.h"

const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT = {};
const Pause_Attrs Pause_Attrs_DEFAULT = {};

struct Rendezvous_Object {
    std::mutex lock;
    std::condition_variable cond;
    Int parties = 0;   // count for a full round
    Int waiting = 0;   // met in this round
    unsigned generation = 0;
    bool forced = false;
};

struct Pause_Object {
    std::mutex lock;
    std::condition_variable cond;
    bool on = false;
};

namespace {

// Caller holds the lock.  Opens the round when everyone still counted met.
void release_if_complete(Rendezvous_Object *r)
{
    if (r->waiting >= r->parties) {
        r->waiting = 0;
        r->generation++;
        r->cond.notify_all();
    }
}

} // namespace

Rendezvous_Handle Rendezvous_create(Int count, const Rendezvous_Attrs *attrs)
{
    if (count <= 0)
        return nullptr;
    auto *r = new (std::nothrow) Rendezvous_Object;
    if (r)
        r->parties = count;
    return r;
}

Int Rendezvous_delete(Rendezvous_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    delete h;
    return Dmai_EOK;
}

void Rendezvous_meet(Rendezvous_Handle h)
{
    if (!h)
        return;
    std::unique_lock<std::mutex> g(h->lock);
    if (h->forced)
        return;
    unsigned round = h->generation;
    h->waiting++;
    release_if_complete(h);
    h->cond.wait(g, [&] { return h->forced || h->generation != round; });
}

void Rendezvous_force(Rendezvous_Handle h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->forced = true;
    h->cond.notify_all();
}

void Rendezvous_reset(Rendezvous_Handle h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->forced = false;
    h->waiting = 0;
}

void Rendezvous_absent(Rendezvous_Handle h, Int n)
{
    if (!h || n <= 0)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->parties = n >= h->parties ? 0 : h->parties - n;
    release_if_complete(h);
}

Pause_Handle Pause_create(const Pause_Attrs *attrs)
{
    return new (std::nothrow) Pause_Object;
}

Int Pause_delete(Pause_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    delete h;
    return Dmai_EOK;
}

void Pause_test(Pause_Handle h)
{
    if (!h)
        return;
    std::unique_lock<std::mutex> g(h->lock);
    h->cond.wait(g, [&] { return !h->on; });
}

void Pause_on(Pause_Handle h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->on = true;
}

void Pause_off(Pause_Handle h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->on = false;
    h->cond.notify_all();
}
