// Consumers: where an attachment starts, how losses resynchronise, the
// muxed time line with audio interleave, stills, failures that must leave
// nothing half made, the drain at detach and stops reaching blocked readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/hw.h"
#include "core/quit.h"
#include "core/stream_mode.h"
#include "tests/media/stream_fixture.h"

namespace {

using namespace std::chrono_literals;

// Value-initialises the base, so every pointer and flag starts null or zero; the failure test
// relies on that to check nothing was set.
struct Consumer : StreamState {
    Consumer() : StreamState{} {}
};

class StreamConsumer : public ::testing::Test {
protected:
    // Clears the quit code, the forced muxer-create failure and the log ring, so log_count sees
    // only this test's messages.
    void SetUp() override
    {
        quit_reset();
        register_test_muxers();
        test_muxer_fail_create() = 0;
        log_ring_reset();
    }
    void TearDown() override { test_muxers_free_destroyed(); }
};

TEST_F(StreamConsumer, RawAttachSeesOnlyNewFramesInPlace)
{
    // The three frames published before the attach must not be handed out; the first frame read is
    // sequence 3.
    TestStream v(VIDEO_STREAM1, 1 << 16, 16);
    for (int i = 0; i < 3; i++)
        v.publish(100, 10 + i);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &c), 0);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1) << "first consumer starts the producer";
    // Raw readers see the published timestamps, so the expected ts values below carry no −5.
    streamQueue_add_time_offset(&v.q, 5); // raw dequeue ignores it
    v.publish(200, 50, 0);
    v.publish(300, 60, STREAM_FLAG_KEYFRAME | 0x4);
    // Expected sequence, length, timestamp, keyframe bit and marks for each frame; the extra flag
    // bit 0x4 is expected back as marks 2.
    struct Want { uint32_t seq, len, ts; unsigned key, marks; } want[] = {{3, 200, 50, 0, 0}, {4, 300, 60, 1, 2}};
    for (auto w : want) {
        StreamBuffer *b = stream_state_dequeue(&c);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->sequence, w.seq);
        EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), static_cast<Int32>(w.len));
        EXPECT_EQ(b->timestamp, w.ts);
        EXPECT_EQ(b->keyframe, w.key);
        EXPECT_EQ(b->marks, w.marks);
        std::lock_guard<std::mutex> g(v.q.mutex);
        // The buffer points straight into the queue's user area at the entry's offset, so no copy
        // is made.
        EXPECT_EQ(Buffer_getUserPtr(b->buf), v.q.user + stream_queue_lookup(&v.q, w.seq)->offset)
            << "raw frames are read in place";
    }
    // With nothing new, dqbuf returns null at once instead of waiting.
    EXPECT_EQ(stream_state_dqbuf(&c), nullptr) << "nothing new: no wait";
    stream_state_detach(&c);
    // Detaching the last consumer stops the producer again.
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
}

TEST_F(StreamConsumer, StartAtRecentKeyframe)
{
    TestStream v(VIDEO_STREAM1, 1 << 16, 16);
    uint32_t now = get_hw_timestamp();
    v.publish(100, now - 30, STREAM_FLAG_KEYFRAME);
    v.publish(100, now - 20, 0);
    Consumer c;
    c.flags = STREAM_STATE_START_AT_KEY;
    // The keyframe is only 30 ticks old and already queued, so the consumer starts at sequence 0
    // without the waited-for-keyframe flag.
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &c), 0);
    EXPECT_EQ(c.flags & STREAM_STATE_WAITED_KEY, 0);
    StreamBuffer *b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sequence, 0u);
    stream_state_detach(&c);
}

// A live start never hands out an old picture: the newest frame when it is
// a fresh keyframe, else the next keyframe published (a keyframe some
// frames back, or one the encoder made long ago, is passed over).  Raw and
// muxed consumers alike.
TEST_F(StreamConsumer, LiveStartIsTheNewestFreshKeyframeOrTheNextOne)
{
    struct Row {
        const char *what;
        std::vector<std::pair<int32_t, uint32_t>> before; // age in ticks, flags
        std::vector<uint32_t> after;                      // flags of frames published after the attach
        uint32_t first;                                   // sequence of the first frame handed out
        // −1 means there is no usable keyframe in the queue: it is empty or holds only a still.
        int since;                                        // stream_frames_since_keyframe before the attach
    } rows[] = {
        {"newest is a fresh keyframe", {{6000, STREAM_FLAG_KEYFRAME}, {3000, 0}, {1000, STREAM_FLAG_KEYFRAME}},
         {0, 0}, 2, 0},
        {"keyframe one frame back", {{4000, STREAM_FLAG_KEYFRAME}, {1000, 0}}, {0, STREAM_FLAG_KEYFRAME, 0}, 3, 1},
        {"newest keyframe is stale", {{90000, STREAM_FLAG_KEYFRAME}}, {0, STREAM_FLAG_KEYFRAME}, 2, 0},
        {"a still is no keyframe", {{1000, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL}}, {STREAM_FLAG_KEYFRAME}, 1, -1},
        {"empty queue", {}, {0, 0, STREAM_FLAG_KEYFRAME}, 2, -1},
    };
    for (const Row &r : rows) {
        for (int mode : {StreamMode_H264_ES, StreamMode_H264_TS}) {
            SCOPED_TRACE(std::string(r.what) + (mode == StreamMode_H264_TS ? " (muxed)" : " (raw)"));
            TestStream v(VIDEO_STREAM1, 1 << 16, 16);
            uint32_t now = get_hw_timestamp();
            for (auto [age, flags] : r.before)
                v.publish(100, now - (uint32_t)age, flags);
            EXPECT_EQ(stream_frames_since_keyframe(&v.q), r.since);
            Consumer c;
            c.flags = STREAM_STATE_START_LIVE;
            // 3003 ticks is one frame at 90000 / 3003 ≈ 29.97 frames per second.
            c.videoFrameTicks = 3003;
            ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, mode, &c), 0);
            uint32_t ts = get_hw_timestamp();
            for (uint32_t flags : r.after)
                v.publish(100, ts += 3003, flags);
            StreamBuffer *b = stream_state_dequeue(&c); // published already: no wait
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->sequence, r.first);
            EXPECT_EQ(b->keyframe, 1u);
            stream_state_detach(&c);
            // The muxer is released by its own call after the queue detach, in both modes.
            muxer_detach(&c);
        }
    }
}

TEST_F(StreamConsumer, FallingBehindJumpsOnceToOldestLiveKeyframe)
{
    // Only 8 entries, so publishing 20 frames without reading overwrites the consumer's position.
    TestStream v(VIDEO_STREAM1, 1 << 16, 8);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &c), 0);
    for (uint32_t i = 0; i < 20; i++) // keyframes at 0, 4, 8, 12, 16
        v.publish(100, 100 + i, i % 4 == 0 ? STREAM_FLAG_KEYFRAME : 0);
    // Live: 13..19; the oldest live keyframe is 16.
    uint32_t expect = 16;
    // A single jump to 16 and then 17, 18, 19 without further loss; 20 at the end means all four
    // were read.
    for (StreamBuffer *b; (b = stream_state_dqbuf(&c)) != nullptr; expect++)
        EXPECT_EQ(b->sequence, expect);
    EXPECT_EQ(expect, 20u);
    EXPECT_EQ(log_count("was lost"), 1);
    stream_state_detach(&c);
}

TEST_F(StreamConsumer, LossWithNoKeyframeLeftWaitsForTheNextOne)
{
    // Keyframe 0 is overwritten, so no keyframe is left in the live entries to resume at.
    TestStream v(VIDEO_STREAM1, 1 << 16, 8);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &c), 0);
    for (uint32_t i = 0; i < 20; i++)
        v.publish(100, 100 + i, i == 0 ? STREAM_FLAG_KEYFRAME : 0);
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        v.publish(100, 200, 0);                    // 20: no place to resume
        v.publish(100, 201, STREAM_FLAG_KEYFRAME); // 21
    });
    auto t0 = std::chrono::steady_clock::now();
    StreamBuffer *b = stream_state_dequeue(&c);
    producer.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sequence, 21u);
    // The producer sleeps 50 ms, so a return after at least 40 ms shows that dequeue blocked
    // instead of handing out frame 20.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms) << "blocked, did not spin back";
    EXPECT_EQ(log_count("was lost"), 1);
    stream_state_detach(&c);
}

// One muxed MP4 consumer with AAC: start at a keyframe, durations, and the
// audio rules (too old before the start, empty, after the video frame).
TEST_F(StreamConsumer, MuxedTimeLineAndAudioInterleave)
{
    TestStream v(VIDEO_STREAM1, 1 << 20, 64), a(AAC_STREAM, 1 << 16, 64);
    Consumer c;
    c.videoFrameTicks = 3003;
    c.audioFrameTicks = 1920;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_MP4, &c), 0);
    auto *m = static_cast<TestMuxer *>(c.muxer);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params.audio_type, AUDIO_AAC);
    EXPECT_EQ(stream_get_state_by_id(AAC_STREAM), 1);

    // The existing note covers the start time; the records below carry times relative to it, so
    // the first is 0.
    const uint32_t t = 0x7FFFFF00u; // crosses the signed boundary on the way
    v.publish(500, t - 3003, 0, 0x11);               // not a keyframe: skipped
    a.publish(50, t - 5000, STREAM_FLAG_KEYFRAME, 0xA0); // >1000 before the first frame
    a.publish(50, t - 500, STREAM_FLAG_KEYFRAME, 0xA1);  // just before: kept (MP4)
    a.publish(0, t - 100, STREAM_FLAG_KEYFRAME);         // empty: passed over
    a.publish(50, t + 1000, STREAM_FLAG_KEYFRAME, 0xA2); // after this frame
    v.publish(800, t, STREAM_FLAG_KEYFRAME, 0x22);
    StreamBuffer *b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c.startTS, t);
    EXPECT_EQ(b->sequence, 1u);
    // The skipped non-keyframe is logged once. Of the audio, only 0xA1 is written before the first
    // frame, with its 1920 ticks shortened by the 500 that fall before the start.
    ASSERT_EQ(m->records.size(), 2u);
    EXPECT_EQ(m->records[0].kind, 'V');
    EXPECT_EQ(m->records[0].time, 0u);
    EXPECT_EQ(m->records[0].duration, 3003u);
    EXPECT_EQ(m->records[0].first, 0x22);
    EXPECT_EQ(m->records[1].kind, 'A');
    EXPECT_EQ(m->records[1].first, 0xA1);
    EXPECT_EQ(m->records[1].duration, 1920u - 500u);
    // The expected size counts 16 bytes on top of each of the two payloads.
    EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), static_cast<Int32>(16 + 800 + 16 + 50));
    EXPECT_EQ(log_count("SHOULD START WITH KEYFRAME"), 1);

    v.publish(700, t + 3003, 0, 0x33);
    b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(m->records.size(), 4u);
    EXPECT_EQ(m->records[2].time, 3003u);
    EXPECT_EQ(m->records[2].duration, 3003u);
    // The audio frame stamped after the first video frame is written only with the second.
    EXPECT_EQ(m->records[3].first, 0xA2) << "audio after the first frame waited for the second";
    EXPECT_EQ(m->records[3].duration, 1500u);
    stream_state_detach(&c);
    muxer_detach(&c);
    // Detach destroys the muxer and stops the audio producer the attach had started.
    EXPECT_EQ(test_muxers_destroyed().back(), m);
    EXPECT_EQ(stream_get_state_by_id(AAC_STREAM), 0);
}

// A pause of the encoder adds to the video queue's time offset: video,
// audio and the elapsed time all close over it.
TEST_F(StreamConsumer, PauseClosesUpInVideoAndAudio)
{
    // The TS mode with AAC attaches to both queues, so the pause offset has to close up audio as
    // well as video.
    TestStream v(VIDEO_STREAM1, 1 << 20, 64), a(AAC_STREAM, 1 << 16, 64);
    Consumer c;
    c.videoFrameTicks = 3000;
    c.audioFrameTicks = 1920;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS, &c), 0);
    auto *m = static_cast<TestMuxer *>(c.muxer);
    const uint32_t t = 1000000;
    v.publish(100, t, STREAM_FLAG_KEYFRAME);
    ASSERT_NE(stream_state_dequeue(&c), nullptr);
    // 450000 ticks is 5 s at 90 kHz. Video at t + 453000 then maps to 3000 and audio at t + 451000
    // to 1000.
    streamQueue_add_time_offset(&v.q, 450000); // 5 s paused
    a.publish(50, t + 450000 + 1000, STREAM_FLAG_KEYFRAME);
    v.publish(100, t + 450000 + 3000, 0);
    ASSERT_NE(stream_state_dequeue(&c), nullptr);
    ASSERT_EQ(m->records.size(), 3u);
    EXPECT_EQ(m->records[1].time, 3000u);
    EXPECT_EQ(m->records[1].duration, 3000u);
    EXPECT_EQ(m->records[2].kind, 'A');
    EXPECT_EQ(m->records[2].time, 1000u) << "audio on the same closed-up time line";
    stream_state_detach(&c);
    muxer_detach(&c);
}

TEST_F(StreamConsumer, StillsJpegAndMuxerFailures)
{
    // A 4 MiB queue leaves room for a still larger than STREAM_MUX_BUF_SIZE.
    TestStream v(VIDEO_STREAM1, 4 << 20, 64);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_TS, &c), 0);
    auto *m = static_cast<TestMuxer *>(c.muxer);
    // A still passes untouched, whatever the muxer.
    v.publish(1000, 5, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL, 0x5A);
    StreamBuffer *b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->still);
    EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), 1000);
    EXPECT_EQ(static_cast<uint8_t>(Buffer_getUserPtr(b->buf)[999]), 0x5A);
    EXPECT_TRUE(m->records.empty());
    // A still larger than the mux buffer is dropped, not written past it.
    v.publish(STREAM_MUX_BUF_SIZE + 1, 6, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL);
    EXPECT_EQ(stream_state_dequeue(&c), nullptr);
    // A JPEG picture is never muxed; a 1-byte frame is not mistaken for one.
    int64_t o = ringbuffer_preallocate(&v.q, 4);
    memcpy(v.q.user + o, "\xFF\xD8\xFF\xE0", 4);
    ringbuffer_enqueue(&v.q, 4, 7, STREAM_FLAG_KEYFRAME);
    EXPECT_EQ(stream_state_dequeue(&c), nullptr);
    EXPECT_EQ(log_count("attempting to mux JPEG"), 1);
    // A frame of the single byte 0xFF is too short to be a JPEG and must be muxed.
    v.publish(1, 8, STREAM_FLAG_KEYFRAME, 0xFF);
    ASSERT_NE(stream_state_dequeue(&c), nullptr);
    // Frames that do not fit, or that the muxer refuses: 0 bytes, not the
    // previous frame's count.
    v.publish(STREAM_MUX_BUF_SIZE, 9, 0);
    b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), 0);
    m->fail_video = true;
    v.publish(10, 10, 0);
    b = stream_state_dequeue(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), 0);
    stream_state_detach(&c);
    muxer_detach(&c);
}

TEST_F(StreamConsumer, FailedAttachLeavesNothingHalfMade)
{
    TestStream v(VIDEO_STREAM1, 1 << 16, 16);
    // Stream 3 has no queue in this test and 16 is out of range; the first two cases fail after
    // the queue was found.
    struct Case { const char *what; int id, mode; bool fail_create; } cases[] = {
        {"muxer cannot be made", VIDEO_STREAM1, StreamMode_H264_MP4, true},
        {"audio queue missing", VIDEO_STREAM1, StreamMode_H264_AAC_TS, false},
        {"no such stream", 3, StreamMode_H264_ES, false},
        {"invalid id", 16, StreamMode_H264_ES, false},
    };
    for (auto cs : cases) {
        test_muxer_fail_create() = cs.fail_create ? 1 : 0;
        Consumer c;
        EXPECT_LT(stream_state_attach(cs.id, cs.mode, &c), 0) << cs.what;
        EXPECT_EQ(c.streamq, nullptr) << cs.what;
        EXPECT_EQ(c.muxer, nullptr) << cs.what;
        EXPECT_EQ(c.muxBuf, nullptr) << cs.what;
        EXPECT_EQ(c.internalBuf.buf, nullptr) << cs.what;
        // A failure must undo any attach count or producer start made before it.
        EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0) << cs.what;
        EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0) << cs.what << ": producer not started";
        // The consumer loops on dequeue: it must sleep, not spin.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(stream_state_dequeue(&c), nullptr);
        // At least 50 ms shows that dequeue on an unattached consumer sleeps.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    }
}

TEST_F(StreamConsumer, DetachDrainsPublishedFramesIntoTheMuxer)
{
    TestStream v(VIDEO_STREAM1, 1 << 20, 64);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_MP4, &c), 0);
    auto *m = static_cast<TestMuxer *>(c.muxer);
    v.publish(100, 1000, STREAM_FLAG_KEYFRAME);
    ASSERT_NE(stream_state_dequeue(&c), nullptr);
    // Five frames published and not yet read when the detach comes.
    for (int i = 1; i <= 5; i++)
        v.publish(100, 1000 + 3000 * i, 0);
    auto t0 = std::chrono::steady_clock::now();
    stream_state_detach(&c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms) << "the drain never waits";
    // One record from the dequeue plus the five drained on detach.
    EXPECT_EQ(m->records.size(), 6u);
    EXPECT_EQ(c.streamq, nullptr);
    muxer_detach(&c);
    EXPECT_EQ(c.muxer, nullptr);
    EXPECT_EQ(c.muxBuf, nullptr);
}

// A recorder blocked on a paused encoder must still see its own Stop.
TEST_F(StreamConsumer, StopWakesABlockedDequeue)
{
    TestStream v(VIDEO_STREAM1, 1 << 16, 16);
    // The recorder's run state; its start and stop come through RECORD_STREAM.
    TestRunState rec(RECORD_STREAM);
    stream_set_state_by_id(RECORD_STREAM, 1);
    ASSERT_EQ(stream_wait_start(&rec.rs), 1);
    Consumer c;
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_MP4, &c), 0);
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        while (!stream_is_stopping(&rec.rs))
            stream_state_dequeue(&c);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());
    auto t0 = std::chrono::steady_clock::now();
    // Stopping the recorder must wake the dequeue blocked on the idle video queue within 150 ms.
    stream_set_state_by_id(RECORD_STREAM, 0);
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
    stream_state_detach(&c);
    muxer_detach(&c);
}

TEST_F(StreamConsumer, TimedReadsAndPauseOffsetForRawReaders)
{
    TestStream p(PCM_STREAM, STREAM_PCM_BYTES, STREAM_PCM_ENTRIES);
    Consumer c;
    ASSERT_EQ(stream_state_attach(PCM_STREAM, StreamMode_Audio_PCM, &c), 0);
    EXPECT_EQ(c.internalBuf2.buf, nullptr) << "audio modes need no second holder";
    EXPECT_EQ(c.streamq2, nullptr) << "nor a second reference to their own queue";
    EXPECT_EQ(stream_attach_count_by_id(PCM_STREAM), 1);
    auto t0 = std::chrono::steady_clock::now();
    // With nothing published, a 60 ms timeout returns null after roughly that wait, not at once
    // and not for ever.
    EXPECT_EQ(stream_state_dqbuf_timeout(&c, 60), nullptr);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 55ms);
    EXPECT_LT(waited, 1s);
    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        p.publish(STREAM_PCM_FRAME_BYTES, 9000);
    });
    // Applied before the frame arrives, so 9000 − 1000 gives the expected 8000.
    streamQueue_add_time_offset(&p.q, 1000);
    StreamBuffer *b = stream_state_dqbuf_timeout(&c, 2000);
    producer.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->timestamp, 8000u) << "dqbuf hands out the closed-up time";
    EXPECT_EQ(Buffer_getNumBytesUsed(b->buf), static_cast<Int32>(STREAM_PCM_FRAME_BYTES));
    stream_state_detach(&c);
}

TEST_F(StreamConsumer, ElapsedTime)
{
    TestStream v(VIDEO_STREAM1, 1 << 16, 16);
    Consumer c;
    // A consumer that was never attached has nothing elapsed.
    EXPECT_EQ(stream_state_elapsed(&c), 0u);
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_MP4, &c), 0);
    uint32_t now = get_hw_timestamp();
    // The start frame is 90000 ticks old. After the 45000-tick pause, elapsed is about 90000 −
    // 45000 = 45000 plus the test's own running time, checked to within 9000 ticks (0.1 s).
    v.publish(100, now - 90000, STREAM_FLAG_KEYFRAME);
    ASSERT_NE(stream_state_dequeue(&c), nullptr);
    streamQueue_add_time_offset(&v.q, 45000);
    uint32_t e = stream_state_elapsed(&c);
    EXPECT_GE(e, 45000u);
    EXPECT_LT(e, 45000u + 9000u);
    stream_set_global_start(0);
    EXPECT_EQ(stream_state_elapsed(nullptr), 0u) << "no power-on recording: nothing elapsed";
    stream_state_detach(&c);
    muxer_detach(&c);
}

} // namespace
