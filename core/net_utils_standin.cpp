// Stand-in for the network, telnet and clock utilities that the settings
// reach.  The clock moves the process-wide time offset, never the host.

#include <sys/time.h>

#include "core/log.h"
#include "core/param_links.h"
#include "platform/host.h"

void init_network(ParamBlock *params) { log_printf("%s: start\n", __func__); }

void telnet_set_enabled(int enable) { log_printf("%s: %d\n", __func__, enable); }

int set_system_tm(struct tm *tm)
{
    time_t wanted = mktime(tm);
    if (wanted == (time_t)-1)
        return -1;
    struct timeval now;
    host_gettimeofday(&now);
    int64_t shown = (int64_t)now.tv_sec * 1000000 + now.tv_usec;
    host_set_time_offset_us(host_time_offset_us() + (int64_t)wanted * 1000000 - shown);
    return 0;
}

// The PC has no wireless access point of the board: the address reads as a
// failed query would.
const char *get_wlan0_address(void) { return "0.0.0.0"; }
