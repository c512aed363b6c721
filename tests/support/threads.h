// The threads of this process, by id, from /proc/self/task: a test takes
// them before starting work and checks that what the work started is gone.
//
// A thread that was joined can stay listed for a moment: the kernel wakes
// the joiner early in the thread's exit and removes the task later, after
// it has let go of the memory map (which waits for the map's lock).  So a
// check gives the listing up to a second to catch up; a thread left running
// (a detached loop, a thread nobody stopped) is still there after it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

inline std::set<std::string> process_threads()
{
    // A sanitizer's runtime may start a thread of its own with the first
    // thread the program makes: one thread made and joined first puts it
    // in every listing.
    static const bool primed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)primed;
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(e.path().filename().string());
    return ids;
}

// The threads of now that were not there before.
inline std::set<std::string> threads_since(const std::set<std::string> &before)
{
    std::set<std::string> added;
    for (const std::string &id : process_threads())
        if (!before.count(id))
            added.insert(id);
    return added;
}

// The threads started since before that are still listed after a second.
inline std::set<std::string> threads_left_since(const std::set<std::string> &before)
{
    std::set<std::string> added = threads_since(before);
    for (int i = 0; i < 100 && !added.empty(); i++) {
        usleep(10000);
        added = threads_since(before);
    }
    return added;
}
