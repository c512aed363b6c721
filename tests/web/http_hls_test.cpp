// The HLS segmenter's thread: a run that ended on its own is taken over by
// the next request's run, and the daemon's stop ends a running one and
// leaves no thread behind.  Segments held by clients that do not read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_mode.h"
#include "tests/media/stream_fixture.h"
#include "tests/support/threads.h"
#include "tests/web/http_fixture.h"
#include "web/http_stream.h"

namespace {

using namespace std::chrono_literals;

class HttpHlsTest : public HttpFixture {
protected:
    const StreamMuxerOps *saved_ts = nullptr;

    void SetUp() override
    {
        HttpFixture::SetUp();
        block.Video[0].StreamMode = StreamMode_H264_AAC_TS;
        saved_ts = stream_muxer_find(MUX_TS);
        stream_muxer_register(test_muxer_ops(MUX_TS));
    }
    void TearDown() override
    {
        HttpFixture::TearDown();
        if (saved_ts)
            stream_muxer_register(saved_ts);
        test_muxers_free_destroyed();
    }
    static bool running_becomes(bool want)
    {
        for (int i = 0; i < 300 && http_hls_running(0) != want; i++)
            std::this_thread::sleep_for(10ms);
        return http_hls_running(0) == want;
    }
};

TEST_F(HttpHlsTest, SegmenterThreadsAreJoined)
{
    const auto before = process_threads();
    // Without a stream to attach to, each run ends at once and the playlist
    // is answered empty; each request starts a run in the ended one's place.
    for (int i = 0; i < 3; i++) {
        HttpReply r = http_get(port, "/streamA.m3u8");
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_NE(r.body.find("#EXTM3U"), std::string::npos) << i;
        ASSERT_TRUE(running_becomes(false)) << i;
    }
    EXPECT_TRUE(threads_left_since(before).empty());

    // With a stream the run waits for frames until it is stopped.
    TestStream video{VIDEO_STREAM1, 1 << 20, 16}, audio{AAC_STREAM, 1 << 16, 16};
    http_raw(port, "GET /streamA.m3u8 HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr, 300);
    ASSERT_TRUE(running_becomes(true));
    EXPECT_FALSE(threads_since(before).empty());
    httpd_stop();
    EXPECT_FALSE(http_hls_running(0));
    EXPECT_TRUE(threads_left_since(before).empty()) << "a segmenter outlived the stop";
}

// A segment's bytes are one copy that every answer sends from.  Answers
// still sending a segment the ring let go of hold it; past the bound on
// such bytes, new segment requests are answered 503 until they let go.
TEST_F(HttpHlsTest, SegmentsHeldByClientsThatDoNotReadAreBounded)
{
    TestStream video{VIDEO_STREAM1, 16u << 20, 256}, audio{AAC_STREAM, 1 << 16, 16};
    std::atomic<bool> stop{false};
    std::thread publisher;
    const uint64_t saved = hls_retired_max;
    // Whatever ends the test, the segmenter stops before the streams go.
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        stop = true;
        if (publisher.joinable())
            publisher.join();
        hls_retired_max = saved;
        httpd_stop();
    }};
    http_raw(port, "GET /streamA.m3u8 HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr, 300);
    ASSERT_TRUE(running_becomes(true));
    // A keyframe every 40 pictures of 150 kB: segments of 6 MB, more than
    // the kernel takes into the socket of a client that reads nothing.  A
    // player asks for the playlist at every segment, which keeps the
    // segmenter going.
    publisher = std::thread([&] {
        for (uint32_t i = 0; !stop; i++) {
            video.publish(150000, i * 3000, i % 40 == 0 ? STREAM_FLAG_KEYFRAME : 0);
            if (i % 40 == 20 && i > 40) // once the first segment is cut: no wait
                http_get(port, "/streamA.m3u8");
            std::this_thread::sleep_for(3ms);
        }
    });
    auto segment_status = [&](const char *name) { return http_get(port, name).status; };
    for (int i = 0; i < 300 && segment_status("/streamA0.ts") != 200; i++)
        std::this_thread::sleep_for(10ms);

    hls_retired_max = 1;
    std::vector<int> holders;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&to, sizeof to), 0);
        const std::string ask = "GET /streamA0.ts HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), (ssize_t)ask.size());
        holders.push_back(fd);
    }
    // The ring moves on past the slot they hold: its bytes are retired,
    // once for all eight.
    for (int i = 0; i < 500 && http_hls_retired_bytes() == 0; i++)
        std::this_thread::sleep_for(10ms);
    uint64_t retired = http_hls_retired_bytes();
    EXPECT_GT(retired, 0u);
    EXPECT_LT(retired, 2u * 40u * 150100u) << "one copy, whatever the number of answers";
    HttpReply busy = http_get(port, "/streamA1.ts");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");

    for (int fd : holders)
        close(fd);
    for (int i = 0; i < 500 && http_hls_retired_bytes() != 0; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(http_hls_retired_bytes(), 0u) << "the answers let go when their clients left";
    EXPECT_EQ(segment_status("/streamA1.ts"), 200);
}

} // namespace
