// Helpers of the tests that run menu pages on a thread of their own.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "core/param_internal.h"
#include "ui/ui.h"

namespace menu_test {

// Conditions read settings the page thread writes under the settings
// mutex: they are read under it too.
inline bool cond_locked(const std::function<bool()> &cond)
{
    std::lock_guard<std::mutex> g(param_block_mutex());
    return cond();
}

inline bool wait_for(const std::function<bool()> &cond, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond_locked(cond))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond_locked(cond);
}

inline UiMenuView view_now()
{
    UiMenuView v;
    ui_get_view(&v);
    return v;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace menu_test
