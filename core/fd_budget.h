// The process's descriptor budget: how many connections each network service
// may hold so that, together, they never starve the rest of the system.
//
// At start fd_budget_init raises the soft open-file limit as far as the hard
// limit allows (up to FD_BUDGET_WANTED), keeps FD_BUDGET_RESERVE descriptors
// for files, devices, pipes and the services' own listeners, and splits the
// rest between the RTSP server and the web server.  Each service caps its
// connections at its share and pauses accepting when it runs out, so one
// service flooded with connections can neither push the other past its
// limit nor make a recording fail to open its file.  The RTMP server, one
// thread per player, takes what the other two leave (at most
// FD_BUDGET_RTMP_MAX), and a small floor out of the reserve when they leave
// nothing.
#pragma once

#define FD_BUDGET_WANTED 8192u
#define FD_BUDGET_RESERVE 256u
// Neither service is ever given more than this, however high the limit.
#define FD_BUDGET_SERVICE_MAX 2500u
#define FD_BUDGET_RTMP_MAX 500u
#define FD_BUDGET_RTMP_FLOOR 16u

enum FdBudgetService { FD_BUDGET_RTSP = 0, FD_BUDGET_HTTP = 1, FD_BUDGET_RTMP = 2 };

// Raises the soft limit; returns the limit in force afterwards.
unsigned fd_budget_init(void);
// Pure split of a limit: the number of connections one service may hold.
unsigned fd_budget_share(unsigned open_file_limit, FdBudgetService service);
// The share of the current soft limit.
unsigned fd_budget_connections(FdBudgetService service);
