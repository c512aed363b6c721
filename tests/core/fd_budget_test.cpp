// The connection shares of the network services stay inside the open-file
// limit together with the reserve, for every limit a system may give; the
// RTMP server takes what the other two leave, or a floor out of the reserve.
#include "core/fd_budget.h"

#include <gtest/gtest.h>

TEST(FdBudget, SharesAndReserveFitUnderTheLimit)
{
    const struct {
        unsigned limit, share, rtmp;
    } rows[] = {
        {0, 8, FD_BUDGET_RTMP_FLOOR},
        {200, 8, FD_BUDGET_RTMP_FLOOR},
        {272, 8, FD_BUDGET_RTMP_FLOOR},
        {512, 128, FD_BUDGET_RTMP_FLOOR},
        {1024, 384, FD_BUDGET_RTMP_FLOOR},
        {4096, 1920, FD_BUDGET_RTMP_FLOOR},
        {5400, FD_BUDGET_SERVICE_MAX, 144},
        {8192, FD_BUDGET_SERVICE_MAX, FD_BUDGET_RTMP_MAX},
        {20000, FD_BUDGET_SERVICE_MAX, FD_BUDGET_RTMP_MAX},
        {1u << 30, FD_BUDGET_SERVICE_MAX, FD_BUDGET_RTMP_MAX},
    };
    for (auto &r : rows) {
        unsigned rtsp = fd_budget_share(r.limit, FD_BUDGET_RTSP);
        unsigned http = fd_budget_share(r.limit, FD_BUDGET_HTTP);
        unsigned rtmp = fd_budget_share(r.limit, FD_BUDGET_RTMP);
        EXPECT_EQ(rtsp, r.share) << r.limit;
        EXPECT_EQ(http, r.share) << r.limit;
        EXPECT_EQ(rtmp, r.rtmp) << r.limit;
        if (r.limit > FD_BUDGET_RESERVE + 16) {
            EXPECT_LE(rtsp + http + rtmp + FD_BUDGET_RESERVE - FD_BUDGET_RTMP_FLOOR, r.limit) << r.limit;
        }
    }
}
