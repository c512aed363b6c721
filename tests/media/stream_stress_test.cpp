// The stream layer under real threads: a video and an audio producer that
// follow their run states, consumers (raw and muxed) that attach, read, fall
// behind and detach over and over, and a controller that stops and restarts
// the producer in between.  Every consumer must see frames in order, a
// keyframe after every loss, muxed frames intact, and nobody may hang.
// Meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/quit.h"
#include "core/stream_mode.h"
#include "tests/media/stream_fixture.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> torn_frames{0};
std::atomic<int> muxed_frames{0};

// Frames carry a 0 byte (so no frame looks like a JPEG picture, which the
// muxed dequeue refuses), their sequence number in the next 4 bytes and its
// low byte everywhere else; the muxer (which gets the consumer's copy)
// checks.
int check_frame(const StreamMuxFrame *f)
{
    if (f->length < 5)
        return 0;
    uint32_t seq;
    memcpy(&seq, f->data + 1, 4);
    for (size_t i = 5; i < f->length; i += 97)
        if (f->data[i] != static_cast<uint8_t>(seq))
            torn_frames++;
    return 0;
}

struct CheckingMuxer {
    uint32_t last = 0;
    bool any = false;
    int bad = 0;
};

const StreamMuxerOps checking_ops = {
    "checking",
    MUX_TS,
    [](const StreamMuxParams *) -> void * { return new CheckingMuxer; },
    [](void *c, const StreamMuxFrame *f, StreamMuxOutput *out) {
        auto *m = static_cast<CheckingMuxer *>(c);
        uint32_t seq;
        memcpy(&seq, f->data + 1, 4);
        if ((m->any && seq != m->last + 1 && !(f->flags & STREAM_FLAG_KEYFRAME)) ||
            (!m->any && !(f->flags & STREAM_FLAG_KEYFRAME))) {
            fprintf(stderr, "muxed frame %u after %u (any=%d) flags %x\n", seq, m->last, m->any, f->flags);
            m->bad++;
        }
        m->any = true;
        m->last = seq;
        muxed_frames++;
        return check_frame(f);
    },
    [](void *, const StreamMuxFrame *f, StreamMuxOutput *) { return check_frame(f); },
    [](void *c) {
        auto *m = static_cast<CheckingMuxer *>(c);
        if (m->bad)
            torn_frames += 1000; // out of order or no keyframe after a loss
        delete m;
    },
};

void produce(TestStream &s, std::atomic<bool> &done, uint32_t max_len, int key_every, uint32_t tick)
{
    std::mt19937 rng(s.id);
    uint32_t ts = 1000;
    while (!done) {
        if (!stream_wait_start(&s.rs))
            continue;
        while (!done && !stream_is_stopping(&s.rs)) {
            uint32_t len = 5 + rng() % max_len;
            int64_t o = ringbuffer_preallocate(&s.q, len);
            ASSERT_GE(o, 0);
            uint32_t seq;
            {
                std::lock_guard<std::mutex> g(s.q.mutex);
                seq = s.q.next_seq; // only this thread publishes
            }
            memset(s.q.user + o, static_cast<uint8_t>(seq), len);
            s.q.user[o] = 0;
            memcpy(s.q.user + o + 1, &seq, 4);
            ringbuffer_enqueue(&s.q, len, ts += tick,
                               seq % key_every == 0 ? STREAM_FLAG_KEYFRAME : 0);
            if (rng() % 4 == 0)
                std::this_thread::sleep_for(50us);
        }
    }
}

TEST(StreamStress, ProducersConsumersRestartsAndStops)
{
    quit_reset();
    log_ring_reset();
    stream_muxer_register(&checking_ops);
    TestStream video(VIDEO_STREAM1, 256 * 1024, 64), audio(AAC_STREAM, 64 * 1024, 64);
    std::atomic<bool> done{false}, consumers_done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 2400 && !consumers_done; i++)
            std::this_thread::sleep_for(100ms);
        if (!consumers_done) {
            fprintf(stderr, "stream stress test hung\n");
            abort();
        }
    });
    std::thread vp([&] { produce(video, done, 20000, 10, 3003); });
    std::thread ap([&] { produce(audio, done, 400, 1, 1920); });
    std::thread controller([&] {
        std::mt19937 rng(7);
        while (!consumers_done) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
            if (rng() % 3 == 0) {
                stream_set_state_by_id(VIDEO_STREAM1, 0); // a stop ...
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
            stream_restart(VIDEO_STREAM1); // ... and a restart
        }
    });

    constexpr int kConsumers = 6, kCycles = 500;
    std::atomic<int> disorder{0}, no_key_after_loss{0}, losses{0}, frames{0};
    std::vector<std::thread> consumers;
    for (int k = 0; k < kConsumers; k++)
        consumers.emplace_back([&, k] {
            std::mt19937 rng(100 + k);
            bool muxed = k % 2 == 1;
            for (int cycle = 0; cycle < kCycles; cycle++) {
                StreamState st{};
                int mode = muxed ? StreamMode_H264_AAC_TS : StreamMode_H264_ES;
                if (rng() % 2)
                    st.flags = STREAM_STATE_START_AT_KEY;
                if (stream_state_attach(VIDEO_STREAM1, mode, &st) < 0) {
                    disorder++;
                    continue;
                }
                bool any = false;
                uint32_t last = 0;
                int want = 1 + rng() % 12;
                for (int got = 0, tries = 0; got < want && tries < 40; tries++) {
                    StreamBuffer *b = stream_state_dequeue(&st);
                    if (!b)
                        continue; // a stop or restart: look again
                    got++;
                    frames++;
                    if (!muxed) {
                        if (any && b->sequence != last + 1) {
                            losses++;
                            if (!b->keyframe)
                                no_key_after_loss++;
                        }
                        if (any && static_cast<int32_t>(b->sequence - last) <= 0)
                            disorder++;
                        any = true;
                        last = b->sequence;
                    }
                    if (rng() % 8 == 0) // fall behind
                        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 25));
                }
                stream_state_detach(&st);
                muxer_detach(&st);
            }
        });
    for (auto &c : consumers)
        c.join();
    consumers_done = true;
    controller.join();
    done = true; // producers notice within their wait slice
    vp.join();
    ap.join();
    watchdog.join();

    EXPECT_EQ(disorder.load(), 0);
    EXPECT_EQ(no_key_after_loss.load(), 0);
    EXPECT_EQ(torn_frames.load(), 0) << "a muxed frame was torn, out of order or unkeyed";
    EXPECT_GT(frames.load(), kConsumers * kCycles / 2);
    EXPECT_GT(muxed_frames.load(), 0);
    EXPECT_GT(losses.load(), 0) << "consumers were meant to fall behind";
    EXPECT_EQ(stream_attach_count_by_id(VIDEO_STREAM1), 0);
    EXPECT_EQ(stream_attach_count_by_id(AAC_STREAM), 0);
    EXPECT_EQ(stream_get_state_by_id(AAC_STREAM), 0) << "last detach stopped the audio";
}

} // namespace
