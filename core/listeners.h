// ListenerSet: the few subscribers of one kind of event that a lower folder
// offers to the folders above it.
//
// The folder that raises the event owns the set and names the event in its
// own terms (the capture found or lost the picture, a drive was inserted,
// the menu opened); the folders above add their handler at start-up and
// are called on the raiser's thread, in the order they were added, with
// none of the raiser's locks held.  Nobody below ever names a function
// above.  The slots are atomic: a handler may be added or removed while
// another thread raises the event.
#pragma once

#include <atomic>

template <typename T, int N = 4> class ListenerSet {
public:
    // 0; -1 when t is NULL or every slot is taken.  Adding a handler that is
    // already there keeps the one.
    int add(T t)
    {
        if (!t)
            return -1;
        for (auto &slot : slots_)
            if (slot.load(std::memory_order_acquire) == t)
                return 0;
        for (auto &slot : slots_) {
            T empty = nullptr;
            if (slot.compare_exchange_strong(empty, t, std::memory_order_acq_rel))
                return 0;
        }
        return -1;
    }

    void remove(T t)
    {
        for (auto &slot : slots_) {
            T expected = t;
            slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        }
    }

    // Calls f(handler) for each handler added.
    template <typename F> void each(F &&f) const
    {
        for (auto &slot : slots_)
            if (T t = slot.load(std::memory_order_acquire))
                f(t);
    }

    bool empty() const
    {
        for (auto &slot : slots_)
            if (slot.load(std::memory_order_acquire))
                return false;
        return true;
    }

private:
    std::atomic<T> slots_[N]{};
};
