// apply_params: commit the live settings to flash and act on the restarts
// that the changes marked in the RestartMask.
//
// The mask is taken and cleared under its mutex and the restarts run after
// it is released: a worker being restarted may itself set a setting (and so
// mark a bit) without waiting on this thread.  Called by the menus, the web
// interface, the configuration upload and the DVR commands.  The restarts
// of run states, encoders and overlays belong to the subsystems above,
// which listen (param_apply_listen); the network, display mode, users and
// RTSP restarts are the settings' own.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/param_internal.h"
#include "core/display_control.h"
#include "core/net_utils.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/listeners.h"
#include "core/users.h"
#include "core/stream_mode.h"

namespace {
ListenerSet<param_apply_fn> apply_listeners;
std::mutex address_lock;
char current_address[16];

// The user records the RTSP server was last told about.
struct AppliedUsers {
    std::mutex lock;
    bool known = false;
    UserRecord user[PARAM_USER_COUNT];
};
AppliedUsers applied_users;

// True when the live records differ from the ones last applied, which they
// then become.
bool users_changed_since_applied(const ParamBlock *p)
{
    UserRecord now[PARAM_USER_COUNT];
    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        std::memcpy(now, p->User, sizeof now);
    }
    std::lock_guard<std::mutex> g(applied_users.lock);
    bool changed = !applied_users.known || std::memcmp(now, applied_users.user, sizeof now) != 0;
    std::memcpy(applied_users.user, now, sizeof now);
    applied_users.known = true;
    return changed;
}

// The network comes up again on a thread of its own (the access point's
// daemons take a while); a change made while it runs brings it up once more
// after it, with the settings of that moment.  The thread ends when nothing
// is pending and is joined by the next start and by param_apply_stop.
struct NetworkRestart {
    std::mutex lock; // the fields below
    bool pending = false;
    bool running = false;
    std::thread thread;
};

// Never destroyed: a restart still running when the process exits must not
// find its mutex gone.
NetworkRestart &network_restart()
{
    static NetworkRestart *n = new NetworkRestart;
    return *n;
}

void networkRestartThrFxn(ParamBlock *p)
{
    NetworkRestart &n = network_restart();
    std::unique_lock<std::mutex> g(n.lock);
    while (n.pending) {
        n.pending = false;
        g.unlock();
        init_network(p);
        g.lock();
    }
    n.running = false;
}

void request_network_restart(ParamBlock *p)
{
    NetworkRestart &n = network_restart();
    std::lock_guard<std::mutex> g(n.lock);
    n.pending = true;
    if (n.running)
        return;
    // A thread that cleared running has let go of the lock for good.
    if (n.thread.joinable())
        n.thread.join();
    n.running = true;
    n.thread = std::thread(networkRestartThrFxn, p);
}
} // namespace

void param_apply_stop(void)
{
    NetworkRestart &n = network_restart();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(n.lock);
        n.pending = false;
        t = std::move(n.thread);
    }
    if (t.joinable())
        t.join();
}

void param_users_applied(void) { users_changed_since_applied(get_params()); }

const char *param_current_address(void)
{
    static thread_local char copy[16];
    std::lock_guard<std::mutex> g(address_lock);
    std::memcpy(copy, current_address, sizeof copy);
    return copy;
}

int param_apply_listen(param_apply_fn fn) { return apply_listeners.add(fn); }

void param_apply_unlisten(param_apply_fn fn) { apply_listeners.remove(fn); }

void apply_params(void)
{
    ParamBlock *p = get_params();
    int r = param_save_request();
    if (r < 0)
        log_printf("save_param_block returned %d\n", r);

    uint32_t mask = restart_mask_take();
    auto bit = [mask](int b) { return (mask >> b) & 1u; };

    // The two encoders cannot run H.264 and MPEG-4 at once: the stream that
    // changed decides, before either is restarted with its mode.
    for (int i = 1; i <= 2; i++)
        if (bit(i))
            check_h264_mpeg4_conflict(p, i - 1);
    // The subsystems above restart their run states (bits 1..15), hand the
    // encoders their new settings and lay the overlay texts out again.
    apply_listeners.each([&](param_apply_fn fn) { fn(mask, p); });
    if (bit(RESTART_NETWORK)) {
        request_network_restart(p);
        int mode = p->NetworkMode;
        if (mode == 1 || mode == 2) {
            const uint8_t *a = p->Net[mode - 1].Addr;
            std::lock_guard<std::mutex> g(address_lock);
            std::snprintf(current_address, sizeof current_address, "%d.%d.%d.%d", a[0], a[1],
                          a[2], a[3]);
        }
    }
    if (bit(RESTART_DISPLAY_MODE))
        apply_display_settings();
    if (users_changed_since_applied(p) || bit(RESTART_USERS)) {
        check_user_permissions();
        *quit_event_byte() = 1;
    }
    if (bit(RESTART_RTSP))
        *quit_event_byte() = 2;
}
