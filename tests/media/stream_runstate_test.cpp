// Run states and queue references: starting and stopping workers, the first
// consumer starting a producer and the last stopping it, and the races
// between them.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/quit.h"
#include "tests/media/stream_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(StreamRunState, StartStopAndWaitStart)
{
    // The fixture registers a run state for RECORD_STREAM; the checks below show that it starts
    // stopped, with stream_is_stopping reporting 1.
    TestRunState w(RECORD_STREAM);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0) << "registered stopped";
    EXPECT_EQ(stream_is_stopping(&w.rs), 1);

    stream_set_state_by_id(RECORD_STREAM, 1);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1);
    // Setting state 1 by id leaves a start pending. The worker's first wait consumes it and
    // returns 1 without blocking.
    EXPECT_EQ(stream_wait_start(&w.rs), 1) << "a pending start is taken at once";
    EXPECT_EQ(stream_is_stopping(&w.rs), 0);

    // Running with no start pending: waits (does not spin) and says 0.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stream_wait_start(&w.rs), 0);
    // This check only bounds the wait from below: a return well under 500 ms would mean the worker
    // loops instead of sleeping.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);

    // A stop that arrives while the worker waits wakes it with 0.
    std::atomic<int> got{-1};
    std::thread worker([&] { got = stream_wait_start(&w.rs); });
    // The sleep lets the worker enter its wait first, so the stop below exercises the wake-up path
    // rather than being seen on entry.
    std::this_thread::sleep_for(50ms);
    stream_set_state_by_id(RECORD_STREAM, 0);
    worker.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(stream_is_stopping(&w.rs), 1);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);

    // A start while running keeps it running and is honoured once.
    stream_set_state(&w.rs, 1);
    // A second start while running must not queue another start, so only the one wait below is
    // expected to return 1.
    stream_set_state(&w.rs, 1);
    EXPECT_EQ(stream_wait_start(&w.rs), 1);
}

TEST(StreamRunState, InvalidIdsChangeNothing)
{
    // The log ring is cleared so that the two counts at the end see only this loop: four ids, one
    // log line per call for each function.
    log_ring_reset();
    // All four ids are expected to be rejected: each read returns -1 and each call changes
    // nothing.
    for (int id : {-1, 12, 16, 99}) {
        stream_set_state_by_id(id, 1);
        EXPECT_EQ(stream_get_state_by_id(id), -1) << id;
        stream_restart(id);
        EXPECT_EQ(streamQueue_attach(id), -1);
    }
    EXPECT_EQ(log_count("stream_set_state_by_id: invalid streamid"), 4);
    EXPECT_EQ(log_count("stream_restart: invalid streamid"), 4);
}

TEST(StreamRunState, EventFdWrittenOnEveryChange)
{
    TestRunState w(SERIAL_STREAM);
    w.rs.event_fd = eventfd(0, EFD_NONBLOCK);
    ASSERT_GT(w.rs.event_fd, 0);
    stream_set_state(&w.rs, 1);
    stream_set_state(&w.rs, 0);
    uint64_t n = 0;
    // An eventfd read returns the sum of everything written since the last read. A total of 2
    // therefore covers both the start and the stop.
    ASSERT_EQ(read(w.rs.event_fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n, 2u);
    close(w.rs.event_fd);
}

TEST(StreamRunState, StopAllSparesSerialWhileRunning)
{
    // The quit code is cleared so the first stop_all runs with no quit pending, which is the case
    // that spares the serial stream.
    quit_reset();
    TestRunState serial(SERIAL_STREAM), rec(RECORD_STREAM);
    TestStream video(VIDEO_STREAM1, 4096, 8);
    for (int id : {SERIAL_STREAM, RECORD_STREAM, VIDEO_STREAM1})
        stream_set_state_by_id(id, 1);
    stream_stop_all();
    EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 1);
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
    set_quit_code(QUIT_EXIT);
    // Once QUIT_EXIT is set, stop_all stops the serial stream as well. quit_reset afterwards keeps
    // the code from leaking into later tests.
    stream_stop_all();
    EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 0);
    quit_reset();
}

TEST(StreamRunState, FirstAttachStartsLastDetachStopsAndResetsOffset)
{
    TestStream v(VIDEO_STREAM1, 4096, 8);
    // The first consumer's attach returns 0 and starts the producer. The second attach only raises
    // the count.
    ASSERT_EQ(streamQueue_attach(VIDEO_STREAM1), 0);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1);
    streamQueue_attach(VIDEO_STREAM1);
    streamQueue_add_time_offset(&v.q, 900);
    streamQueue_detach(&v.q);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1) << "one consumer left";
    // The 900-tick offset survives while one consumer remains. The last detach, below, both stops
    // the producer and clears the offset to 0.
    EXPECT_EQ(streamQueue_get_time_offset(&v.q), 900u);
    streamQueue_detach(&v.q);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
    EXPECT_EQ(streamQueue_get_time_offset(&v.q), 0u);
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
    streamQueue_detach(&v.q); // one too many: refused, count stays 0
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
}

TEST(StreamRunState, RestartOnlyWhatRunsOrHasConsumers)
{
    TestStream v(VIDEO_STREAM2, 4096, 8);
    stream_restart(VIDEO_STREAM2);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM2), 0) << "stopped, no consumers: stays stopped";
    // A restart of a stream that is stopped and has no consumers leaves both stop flags set
    // instead of starting it.
    EXPECT_EQ(v.flags(), STREAM_RUN_STOP | STREAM_RUN_STOPPED);
    streamQueue_attach(VIDEO_STREAM2);
    // The attach left a start pending, which this wait takes, so the restart below must create a
    // fresh one.
    EXPECT_EQ(stream_wait_start(&v.rs), 1);
    stream_restart(VIDEO_STREAM2);
    EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM2), 1);
    EXPECT_EQ(stream_wait_start(&v.rs), 1) << "the producer sees a fresh start";
    streamQueue_detach(&v.q);
}

// Attach and detach from many threads while restarts and stops go on: at
// every quiet point the producer runs exactly when consumers remain.
TEST(StreamRunState, AttachDetachRacesKeepStateConsistent)
{
    quit_reset();
    TestStream v(VIDEO_STREAM1, 4096, 8);
    std::atomic<bool> done{false};
    std::thread restarter([&] {
        while (!done) {
            stream_restart(VIDEO_STREAM1);
            std::this_thread::yield();
        }
    });
    // Each round runs 4 threads, each doing 20 attach/detach pairs, so 80 pairs per round and
    // 16000 over 200 rounds.
    for (int round = 0; round < 200; round++) {
        std::vector<std::thread> t;
        for (int k = 0; k < 4; k++)
            t.emplace_back([&, k] {
                for (int i = 0; i < 20; i++) {
                    streamQueue_attach(VIDEO_STREAM1);
                    // A third of the iterations, where (i + k) % 3 is 0, yield between attach and
                    // detach to widen the window in which others run.
                    if ((i + k) % 3)
                        streamQueue_detach(&v.q);
                    else {
                        std::this_thread::yield();
                        streamQueue_detach(&v.q);
                    }
                }
            });
        for (auto &x : t)
            x.join();
        // Quiet point (the restarter only ever stops and starts again).
        std::lock_guard<std::mutex> g(*stream_attach_lock(VIDEO_STREAM1));
        ASSERT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
        // With no consumers left, the restarter's concurrent restarts must still leave the
        // producer stopped.
        ASSERT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0) << "round " << round;
    }
    // The restarter polls this flag, so it must be set before the join below or the join would
    // never return.
    done = true;
    restarter.join();
}

} // namespace
