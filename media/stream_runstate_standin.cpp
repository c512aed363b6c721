// Stand-in for the run-state calls of the stream layer that the settings
// reach (Recording.State, UDP[n].State, apply_params restarts).  Remembers
// each state as a flag so that the status rows read back what was asked.

#include <atomic>

#include "core/log.h"
#include "core/param_links.h"

namespace {
std::atomic<int> standin_state[16];
}

void stream_set_state_by_id(int id, int on)
{
    if (id < 0 || id > 15) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return;
    }
    standin_state[id] = on == 1;
}

int stream_get_state_by_id(int id)
{
    if (id < 0 || id > 15) {
        log_printf("%s: invalid streamid %d\n", __func__, id);
        return -1;
    }
    return standin_state[id].load();
}

void stream_restart(int id)
{
    if (id < 0 || id > 15)
        log_printf("%s: invalid streamid %d\n", __func__, id);
}
