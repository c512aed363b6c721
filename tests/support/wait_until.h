// Waiting in a test for something another thread does: poll a condition
// until it holds or a deadline passes.  Used in place of a fixed sleep, so
// a test waits no longer than the work takes and fails, at its deadline,
// when the work never happens.  The deadline is generous (a loaded host and
// the sanitizer builds are slow); it is a bound on a fault, not a timing.
#pragma once

#include <chrono>
#include <thread>

// True as soon as cond() holds, false when it still does not after
// `deadline`; cond() is tried once more at the deadline.
template <class Cond>
bool wait_until(Cond &&cond, std::chrono::milliseconds deadline = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}
