// The DVR client library against a fake command service: commands and their
// results, time-outs without a service, replies the client must ignore or
// refuse, and a close that ends another thread's wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/params.h"
#include "fake_dvr_service.h"
#include "platform/host.h"
#include "remote/dvr_client.h"
#include "remote/dvr_server.h"
#include "video_overlay/overlay.h"

namespace {

class DvrClientTest : public ::testing::Test {
protected:
    ParamBlock block;
    void SetUp() override
    {
        param_use_block(&block);
        load_default_params();
        dvr_server_init(&block);
    }
    void TearDown() override { param_use_block(nullptr); }
};

TEST_F(DvrClientTest, CommandsReachTheServiceAndReturnResults)
{
    FakeDvrService svc;
    ASSERT_TRUE(svc.ok());
    ASSERT_GT(dvr_test_claim_offset(), 0);
    DvrClient *c = nullptr;
    ASSERT_EQ(dvr_client_open(3, svc.port(), nullptr, 2000, &c), 0);
    // Device 3's fixed ports, moved by the offset as the service's port is.
    EXPECT_EQ(dvr_client_local_port(c), host_port(DVR_SERVICE_PORT) + 6);
    EXPECT_EQ(dvr_client_event_port(c), host_port(DVR_SERVICE_PORT) + 7);
    uint32_t st = 0, version = 0, count = 0;
    EXPECT_EQ(dvr_cmd_firmware(c, &version, &st), 0);
    EXPECT_EQ(version >> 16, 0x0102u);
    EXPECT_EQ(dvr_cmd_set_count(c, 2, 12345, &st), 0);
    EXPECT_EQ(dvr_cmd_get_count(c, 2, &count, &st), 0);
    EXPECT_EQ(count, 12345u);
    EXPECT_EQ(dvr_cmd_record_stop(c, &st), DVR_ERR_STATE); // the device's own status
    char name[8];
    EXPECT_EQ(dvr_cmd_file_name(c, 5, 0, name, sizeof name, &st), DVR_ERR_RANGE);
    // An image in pieces of at most 240 bytes.
    std::vector<uint8_t> image(1000, 7);
    EXPECT_EQ(dvr_upload_image(c, 1, image.data(), image.size(), 0), 0);
    {
        std::lock_guard<std::mutex> g(svc.mutex);
        EXPECT_EQ(std::count(svc.commands.begin(), svc.commands.end(), 71), 5);
    }
    EXPECT_EQ(dvr_upload_image(c, 1, image.data(), 0, 0), DVR_ERR_RANGE);
    overlay_wait_loaders(10000); // the bytes went to an image loader of their own
    EXPECT_EQ(dvr_client_close(c), 0);
    std::lock_guard<std::mutex> g(svc.mutex);
    EXPECT_EQ(svc.commands.back(), 4); // unsubscribed on close
}

TEST_F(DvrClientTest, FaultyServices)
{
    DvrClient *c = nullptr;
    uint32_t st;
    {
        // Nobody listening (device 0's event port of the claimed offset,
        // which nothing binds): the time-out.
        ASSERT_GT(dvr_test_claim_offset(), 0);
        ASSERT_EQ(dvr_client_open(0, host_port(DVR_SERVICE_PORT) + 1, "127.0.0.1", 150, &c), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(dvr_cmd_status(c, &st), DVR_ERR_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
        dvr_client_close(c);
    }
    FakeDvrService svc;
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(dvr_client_open(0, svc.port(), nullptr, 2000, &c), 0);
    svc.short_first = true; // a 3-byte datagram is ignored, the wait goes on
    EXPECT_EQ(dvr_cmd_status(c, &st), 0);
    svc.short_first = false;
    svc.wrong_type = true;
    EXPECT_EQ(dvr_cmd_status(c, &st), DVR_ERR_TYPE);
    svc.wrong_type = false;
    EXPECT_EQ(dvr_cmd_status(c, &st), 0); // the handle stays usable
    dvr_client_close(c);
    EXPECT_EQ(dvr_client_open(0, svc.port(), "not an address", 100, &c), DVR_ERR_OPEN);
}

TEST_F(DvrClientTest, ALateReplyIsNotTakenForTheNextRequests)
{
    std::atomic<bool> slow{true};
    FakeDvrService svc([&](DvrPacket *req, DvrPacket *rep) {
        if (req->data[1] == 3 && slow.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dvr_dispatch_command(req, rep);
    });
    ASSERT_TRUE(svc.ok());
    DvrClient *c = nullptr;
    ASSERT_EQ(dvr_client_open(0, svc.port(), nullptr, 150, &c), 0);
    uint32_t st, version = 0;
    EXPECT_EQ(dvr_cmd_status(c, &st), DVR_ERR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the late reply is in
    EXPECT_EQ(dvr_cmd_firmware(c, &version, &st), 0);
    EXPECT_EQ(version >> 16, 0x0102u) << "the status reply read as the firmware's";
    dvr_client_close(c);
}

TEST_F(DvrClientTest, CloseEndsAWaitInAnotherThread)
{
    FakeDvrService svc;
    ASSERT_TRUE(svc.ok());
    svc.silent = true;
    DvrClient *c = nullptr;
    ASSERT_EQ(dvr_client_open(0, svc.port(), nullptr, 0, &c), 0); // waits for ever
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        uint32_t st;
        result = dvr_cmd_status(c, &st);
    });
    while (svc.requests.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dvr_client_close(c);
    waiter.join();
    EXPECT_EQ(result.load(), DVR_ERR_SHUTDOWN);
}

TEST(DvrClientRefs, CountUsers)
{
    uint32_t n = dvr_client_users();
    dvr_client_ref();
    dvr_client_ref();
    dvr_client_unref();
    EXPECT_EQ(dvr_client_users(), n + 1);
    dvr_client_unref();
    dvr_client_unref(); // never below 0
    EXPECT_EQ(dvr_client_users(), n > 0 ? n - 1 : 0);
}

} // namespace
