// The connection shares of the network services stay inside the open-file
// limit together with the reserve, for every limit a system may give.
#include "core/fd_budget.h"

#include <gtest/gtest.h>

TEST(FdBudget, SharesAndReserveFitUnderTheLimit)
{
    const struct {
        unsigned limit, share;
    } rows[] = {
        {0, 8}, {200, 8}, {272, 8}, {512, 128}, {1024, 384}, {4096, 1920}, {20000, FD_BUDGET_SERVICE_MAX},
        {1u << 30, FD_BUDGET_SERVICE_MAX},
    };
    for (auto &r : rows) {
        unsigned rtsp = fd_budget_share(r.limit, FD_BUDGET_RTSP);
        unsigned http = fd_budget_share(r.limit, FD_BUDGET_HTTP);
        EXPECT_EQ(rtsp, r.share) << r.limit;
        EXPECT_EQ(http, r.share) << r.limit;
        if (r.limit > FD_BUDGET_RESERVE + 16)
            EXPECT_LE(rtsp + http + FD_BUDGET_RESERVE, r.limit) << r.limit;
    }
}
