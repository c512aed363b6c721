// Coalesced settings saves.  apply_params asks for a save after every change,
// and a burst of changes (a script posting forms, a page of fields posted one
// by one) must not write a flash copy each time: every 16 copies cost an
// erase of a 128 KiB block.  The first request after a quiet window is
// written at once by the caller, so a single change is on flash when apply
// returns; requests within PARAM_SAVE_WINDOW_MS of the last write stay
// pending and are written by a helper thread when the window has passed.
// A burst therefore writes at most one copy per window, and a kill -9 loses
// at most the changes made since the last write, never an older copy.
//
// Owns the pending flag, the time of the last write and the helper thread
// (started when a save is first deferred, gone once nothing is pending; its
// handle is joined by the next start, param_save_flush and
// param_save_forget).  Shutdown
// and callers that need the settings durable call param_save_flush.  Saves run under save_lock, which param_use_block also
// takes: switching the current block waits for a running save and drops a
// save pending for the block being left.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/param_internal.h"
#include "core/params.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(PARAM_SAVE_WINDOW_MS);

struct SaveState {
    std::mutex lock; // the fields below
    std::condition_variable wake;
    bool pending = false;
    bool failed = false; // the last save failed: the next flush tries again
    bool helper_running = false;
    std::thread helper;   // the last helper started; joinable until joined
    bool written = false;       // last_write holds a time
    Clock::time_point last_write;
    std::mutex save_lock; // held across one save
};

// Never destroyed: a helper still waiting when the process exits must not
// find its mutex gone.
SaveState &state()
{
    static SaveState *s = new SaveState;
    return *s;
}

int save_now()
{
    SaveState &st = state();
    std::lock_guard<std::mutex> s(st.save_lock);
    int r = save_param_block(get_params());
    std::lock_guard<std::mutex> g(st.lock);
    st.failed = r < 0;
    return r;
}

void paramSaveThrFxn()
{
    SaveState &st = state();
    std::unique_lock<std::mutex> g(st.lock);
    while (st.pending) {
        Clock::time_point due = st.last_write + kWindow;
        if (Clock::now() < due) {
            st.wake.wait_until(g, due);
            continue;
        }
        st.pending = false;
        st.last_write = Clock::now();
        g.unlock();
        int r = save_now();
        if (r < 0)
            log_printf("save_param_block returned %d\n", r);
        g.lock();
    }
    st.helper_running = false;
}

} // namespace

int param_save_request(void)
{
    SaveState &st = state();
    std::unique_lock<std::mutex> g(st.lock);
    Clock::time_point now = Clock::now();
    if (!st.pending && (!st.written || now - st.last_write >= kWindow)) {
        // Claimed before the lock is let go: a request racing this one
        // falls into the window and waits for the helper.
        st.written = true;
        st.last_write = now;
        g.unlock();
        return save_now();
    }
    st.pending = true;
    if (!st.helper_running) {
        // A helper that cleared helper_running has let go of the lock for
        // good: joining it here only waits for its return.
        if (st.helper.joinable())
            st.helper.join();
        st.helper_running = true;
        st.helper = std::thread(paramSaveThrFxn);
    }
    st.wake.notify_all();
    return 1;
}

int param_save_flush(void)
{
    SaveState &st = state();
    bool was_pending;
    std::thread helper;
    {
        std::lock_guard<std::mutex> g(st.lock);
        was_pending = st.pending || st.failed;
        st.pending = false;
        if (was_pending) {
            st.written = true;
            st.last_write = Clock::now();
        }
        st.wake.notify_all();
        helper = std::move(st.helper);
    }
    // Nothing pending, the helper ends (after a save it already started);
    // one that a later request kept busy ends after that request's save.
    if (helper.joinable())
        helper.join();
    if (was_pending)
        return save_now();
    // A save the helper already started is on flash once this returns.
    std::lock_guard<std::mutex> g(st.save_lock);
    return 0;
}

void param_save_forget(void)
{
    SaveState &st = state();
    std::thread helper;
    {
        std::lock_guard<std::mutex> s(st.save_lock);
        std::lock_guard<std::mutex> g(st.lock);
        st.pending = false;
        st.failed = false;
        st.written = false;
        st.wake.notify_all();
        helper = std::move(st.helper);
    }
    // With nothing pending the helper ends without saving.
    if (helper.joinable())
        helper.join();
}
