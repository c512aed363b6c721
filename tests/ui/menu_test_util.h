// Helpers of the tests that run menu pages on a thread of their own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

// Posts one key and returns once the page took it and waits for the next
// one (or finished, when done is given), so the view then shows what the key
// did.
inline void press(uint32_t key, const std::atomic<bool> *done = nullptr)
{
    ASSERT_TRUE(wait_for([] { return ui_peek_key() == 0; }));
    uint64_t before = ui_keys_taken();
    post_key_event(key);
    ASSERT_TRUE(wait_for([] { return ui_peek_key() == 0; }));
    wait_for([&] { return ui_keys_settled() > before || (done && done->load()); }, 5000);
}

// Waits for a menu whose title starts with title, moves the cursor to the
// line that starts with line and chooses it.  more is printed on failure.
inline void pick(const char *title, const char *line, const std::function<std::string()> &more = {})
{
    int want = -1;
    ASSERT_TRUE(wait_for([&] {
        UiMenuView v = view_now();
        if (!v.open || strncmp(v.title, title, strlen(title)) != 0)
            return false;
        for (int i = 0; i < v.lines; i++)
            if (strncmp(v.line[i], line, strlen(line)) == 0) {
                want = i;
                break;
            }
        return want >= 0;
    })) << "no menu " << title << " with " << line << " (menu: " << view_now().title << ")\n"
       << (more ? more() : std::string());
    for (int guard = 0; guard < 40 && view_now().cursor != want; guard++)
        press(view_now().cursor < want ? DVR_BTN_DOWN : DVR_BTN_UP);
    ASSERT_EQ(view_now().cursor, want) << "menu " << title;
    press(DVR_BTN_MENU_OK);
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace menu_test
