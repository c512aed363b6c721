// The live-path trace: off it keeps nothing; on, the marks that three
// threads make for the same pictures end up in one record per picture, in
// order, with the capture instant placed on the trace's clock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/hw.h"
#include "media/stream.h"
#include "media/stream_trace.h"

TEST(StreamTrace, MarksFromSeveralThreadsMeetInOneRecordPerPicture)
{
    StreamTraceFrame f[64];
    stream_trace_enable(false);
    stream_trace_mark(VIDEO_STREAM1, 1000, TRACE_HANDOFF);
    EXPECT_EQ(stream_trace_frames(VIDEO_STREAM1, f, 64), 0u);

    stream_trace_enable(true);
    uint32_t now = get_hw_timestamp();
    const int kPictures = 40;
    auto stages = [&](int first, int last) {
        for (int i = 0; i < kPictures; i++)
            for (int s = first; s <= last; s++)
                stream_trace_mark(VIDEO_STREAM1, now - 150000 + 3003u * (uint32_t)i, s, s == TRACE_SENT ? 7u : 0u);
    };
    std::thread capture(stages, TRACE_HANDOFF, TRACE_HANDOFF);
    capture.join(); // each picture is started by its hand-off, as in the pipeline
    std::thread encoder(stages, TRACE_ENC_TAKEN, TRACE_PUBLISHED);
    std::thread rtp(stages, TRACE_SOURCE, TRACE_SENT);
    encoder.join();
    rtp.join();
    stream_trace_mark(VIDEO_STREAM2, now, TRACE_HANDOFF); // another stream's trace
    size_t n = stream_trace_frames(VIDEO_STREAM1, f, 64);
    stream_trace_enable(false);

    ASSERT_EQ(n, (size_t)kPictures);
    int64_t mono = stream_trace_now_ns();
    for (int i = 0; i < kPictures; i++) {
        EXPECT_EQ(f[i].ts, now - 150000 + 3003u * (uint32_t)i);
        for (int s = 0; s < TRACE_STAGES; s++)
            EXPECT_NE(f[i].mark_ns[s], 0) << "picture " << i << " stage " << s;
        EXPECT_EQ(f[i].rtp_ts, 7u);
        // Captured as long ago as its timestamp says.
        double ago = (double)(mono - f[i].capture_ns) / 1e9;
        EXPECT_NEAR(ago, (150000 - 3003.0 * i) / 90000, 0.25) << i;
    }
}
