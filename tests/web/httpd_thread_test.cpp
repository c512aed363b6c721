// The "httpd" thread: it starts the daemon on the board's port 80 plus the
// port offset, rebuilds it when the network start-up asks, and ends with the
// daemon stopped when the quit code is set.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/env.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/host.h"
#include "tests/support/http_client.h"
#include "tests/support/test_ports.h"
#include "web/httpd.h"

namespace {


bool eventually(bool (*check)(), int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

TEST(HttpdThread, StartsRebuildsAndQuits)
{
    ParamBlock block;
    param_use_block(&block);
    load_default_params();
    quit_reset();
    int saved_offset = host_options.port_offset;
    int port = test_claim_port();
    host_options.port_offset = port - 80;

    EXPECT_EQ(httpd_request_rebuild(), -1) << "no listener yet: nothing to wait for";
    HttpdEnv env{};
    env.name = "httpd";
    std::thread worker(httpdThrFxn, &env);
    ASSERT_TRUE(eventually([] { return httpd_running() != 0; }, 3000));
    EXPECT_EQ(httpd_port(), port);
    EXPECT_EQ(http_get(port, "/").status, 303);

    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(httpd_request_rebuild(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1100));
    ASSERT_TRUE(eventually([] { return httpd_running() != 0; }, 3000));
    EXPECT_EQ(http_get(port, "/").status, 303) << "the fresh daemon answers";

    set_quit_code(QUIT_EXIT);
    worker.join();
    EXPECT_EQ(httpd_running(), 0);
    EXPECT_EQ(http_get(port, "/").status, 0);

    quit_reset();
    host_options.port_offset = saved_offset;
    param_use_block(nullptr);
}

} // namespace
