// The HLS segmenter's thread: a run that ended on its own is taken over by
// the next request's run, and the daemon's stop ends a running one and
// leaves no thread behind.

#include <chrono>
#include <string>
#include <thread>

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

} // namespace
