// Descriptor budget of the network services (see fd_budget.h).
#include "core/fd_budget.h"

#include "core/log.h"

#include <sys/resource.h>

unsigned fd_budget_share(unsigned limit, FdBudgetService service)
{
    if (service == FD_BUDGET_RTMP) {
        // RTSP and the web get equal shares, so twice one share plus the reserve is taken. At 8192
        // each share is 2500, 5256 is taken and 2936 is left, capped at 500; at 1024 each share is
        // 384, all 1024 is taken and nothing is left, so the floor of 16 applies.
        unsigned taken = FD_BUDGET_RESERVE + 2 * fd_budget_share(limit, FD_BUDGET_RTSP);
        unsigned left = limit > taken ? limit - taken : 0;
        if (left < FD_BUDGET_RTMP_FLOOR)
            return FD_BUDGET_RTMP_FLOOR;
        return left < FD_BUDGET_RTMP_MAX ? left : FD_BUDGET_RTMP_MAX;
    }
    // An even split: RTSP and the web face the same kind of load.
    if (limit <= FD_BUDGET_RESERVE + 16)
        return 8;
    unsigned share = (limit - FD_BUDGET_RESERVE) / 2;
    return share < FD_BUDGET_SERVICE_MAX ? share : FD_BUDGET_SERVICE_MAX;
}

static unsigned current_limit(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    // Clamped to 2^30 so the limit fits an unsigned.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1u << 30)
        return 1u << 30;
    return (unsigned)rl.rlim_cur;
}

unsigned fd_budget_init(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < FD_BUDGET_WANTED) {
        rlim_t want = FD_BUDGET_WANTED;
        // The soft limit may not pass the hard one, so the request stops there; a failed raise
        // keeps the old limit and is only logged.
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
            want = rl.rlim_max;
        if (want > rl.rlim_cur) {
            rl.rlim_cur = want;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                log_printf("%s: open-file limit stays at %u\n", __func__, current_limit());
        }
    }
    unsigned limit = current_limit();
    log_printf("%s: open-file limit %u, RTSP %u, web %u and RTMP %u connections\n", __func__, limit,
               fd_budget_share(limit, FD_BUDGET_RTSP), fd_budget_share(limit, FD_BUDGET_HTTP),
               fd_budget_share(limit, FD_BUDGET_RTMP));
    return limit;
}

unsigned fd_budget_connections(FdBudgetService service)
{
    // Reads the limit afresh on each call, so a later change of the soft limit is followed.
    return fd_budget_share(current_limit(), service);
}
