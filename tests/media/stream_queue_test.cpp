// The ring of a stream: reservation, publication, lookups, keyframes,
// callbacks; and a randomized check that no live frame is ever overwritten.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/hw.h"
#include "tests/media/stream_fixture.h"

namespace {

TEST(StreamQueue, RingOfFourKeepsThreeAndAligns)
{
    TestStream s(VIDEO_STREAM1, 4096, 4);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(s.publish(33, 1000 + i), i);
    std::lock_guard<std::mutex> g(s.q.mutex);
    EXPECT_EQ(stream_queue_live_count(&s.q), 3u);
    EXPECT_EQ(stream_queue_lookup(&s.q, 0), nullptr) << "oldest dropped";
    ASSERT_NE(stream_queue_lookup(&s.q, 1), nullptr);
    EXPECT_EQ(stream_queue_lookup(&s.q, 1)->offset, 64u) << "33 bytes at 0 leave the write offset at 64";
    EXPECT_EQ(stream_queue_lookup(&s.q, 3)->timestamp, 1003u);
    EXPECT_EQ(stream_queue_lookup(&s.q, 4), nullptr) << "not yet published";
}

TEST(StreamQueue, RefusesOversizeReservationAndClampsPublication)
{
    TestStream s(VIDEO_STREAM1, 1024, 8);
    EXPECT_LT(ringbuffer_preallocate(&s.q, 1024), 0);
    EXPECT_LT(ringbuffer_preallocate(&s.q, 5000), 0);
    int64_t o = ringbuffer_preallocate(&s.q, 100);
    ASSERT_EQ(o, 0);
    uint32_t seq = ringbuffer_enqueue(&s.q, 900, 1, STREAM_FLAG_KEYFRAME);
    std::lock_guard<std::mutex> g(s.q.mutex);
    EXPECT_EQ(stream_queue_lookup(&s.q, seq)->length, 100u) << "cut to the reservation";
    EXPECT_EQ(s.q.write_offset, 128u);
}

// The walk must cut every entry a reservation would overwrite.  Each row is
// a sequence of frame lengths in a 1000-byte buffer (alignment 1); after the
// last one, every live entry must lie outside the last frame's range.
TEST(StreamQueue, WrapCutsEveryOverlappingEntry)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> lengths;
    } cases[] = {
        // A[0,400) B[400,800) C[800,900) D[0,300) E[300,800), then F wraps
        // to [0,300): the previous lap's C (not overlapping) is the tail,
        // and D behind it overlaps.
        {"old lap entry ends the walk early", {400, 400, 100, 300, 500, 300}},
        // An empty entry at the start of the range with a frame behind it.
        {"empty entry at the start of the range", {0, 300, 300, 500}},
        {"exact fit up to the end", {500, 500, 500, 500}},
    };
    for (const auto &c : cases) {
        TestStream s(VIDEO_STREAM1, 1000, 16, 1);
        uint32_t last = 0;
        for (uint32_t len : c.lengths)
            last = s.publish(len, 1);
        std::lock_guard<std::mutex> g(s.q.mutex);
        StreamQueueEntry *f = stream_queue_lookup(&s.q, last);
        ASSERT_NE(f, nullptr) << c.what;
        for (uint32_t k = 2; k <= stream_queue_live_count(&s.q); k++) {
            StreamQueueEntry *e = stream_queue_lookup(&s.q, last + 1 - k);
            bool apart = e->offset + e->length <= f->offset || f->offset + f->length <= e->offset;
            if (e->length == 0)
                apart = e->offset < f->offset || e->offset >= f->offset + f->length || f->length == 0;
            EXPECT_TRUE(apart) << c.what << ": live entry " << last + 1 - k << " at " << e->offset
                               << "+" << e->length << " under frame at " << f->offset << "+"
                               << f->length;
        }
    }
}

// Random lengths (some empty, some near the buffer size), random wraps:
// after every publication each live entry still holds the bytes it was
// published with.
TEST(StreamQueue, RandomizedReservationNeverOverwritesLiveEntries)
{
    std::mt19937 rng(8126);
    for (int round = 0; round < 20; round++) {
        uint32_t size = 2000 + rng() % 30000;
        uint32_t entries = 1u << (2 + rng() % 6);
        uint32_t align = 1u << (rng() % 6);
        TestStream s(VIDEO_STREAM1, size, entries, align);
        for (int i = 0; i < 3000; i++) {
            uint32_t len;
            switch (rng() % 8) {
            case 0: len = 0; break;
            case 1: len = size - 1 - rng() % 64; break;
            default: len = rng() % (size / (1 + rng() % 8)); break;
            }
            uint32_t seq = s.publish(len, 1 + i, STREAM_FLAG_KEYFRAME, static_cast<int>((i * 7 + 3) & 0xFF));
            std::lock_guard<std::mutex> g(s.q.mutex);
            uint32_t live = stream_queue_live_count(&s.q);
            ASSERT_LT(live, entries);
            for (uint32_t k = 1; k <= live; k++) {
                uint32_t sq = seq + 1 - k;
                StreamQueueEntry *e = stream_queue_lookup(&s.q, sq);
                ASSERT_NE(e, nullptr);
                ASSERT_LE(uint64_t{e->offset} + e->length, size);
                int fill = static_cast<int>(((e->timestamp - 1) * 7 + 3) & 0xFF);
                for (uint32_t b = 0; b < e->length; b += 1 + e->length / 16)
                    ASSERT_EQ(static_cast<uint8_t>(s.q.user[e->offset + b]), fill)
                        << "round " << round << " frame " << sq << " overwritten at byte " << b;
            }
        }
    }
}

TEST(StreamQueue, SequenceWrapsAndLookupStaysConstantTime)
{
    TestStream s(AAC_STREAM, 4096, 8);
    {
        std::lock_guard<std::mutex> g(s.q.mutex);
        s.q.next_seq = 0xFFFFFFFEu;
    }
    EXPECT_EQ(s.publish(10, 1), 0xFFFFFFFEu);
    EXPECT_EQ(s.publish(10, 2), 0xFFFFFFFFu);
    EXPECT_EQ(s.publish(10, 3), 0u);
    std::lock_guard<std::mutex> g(s.q.mutex);
    EXPECT_EQ(stream_queue_lookup(&s.q, 0xFFFFFFFFu)->timestamp, 2u);
    EXPECT_EQ(stream_queue_lookup(&s.q, 0)->timestamp, 3u);
    EXPECT_EQ(stream_queue_lookup(&s.q, 1), nullptr);
    EXPECT_EQ(stream_queue_lookup(&s.q, 0xFFFFFFFDu), nullptr);
}

// A raw reader copies a frame out only while the entry is still the one it
// took: once the producer reserved over it, or reused the same bytes for a
// later frame, nothing is copied.
TEST(StreamQueue, FrameCopyOnlyOfTheLiveEntry)
{
    TestStream s(AAC_STREAM, 4096, 8);
    uint32_t seq = s.publish(1000, 1, STREAM_FLAG_KEYFRAME, 0x11);
    StreamBuffer b{};
    const uint8_t *data;
    {
        std::lock_guard<std::mutex> g(s.q.mutex);
        const StreamQueueEntry *e = stream_queue_lookup(&s.q, seq);
        ASSERT_NE(e, nullptr);
        data = reinterpret_cast<const uint8_t *>(s.q.user) + e->offset;
    }
    b.sequence = seq;
    std::vector<uint8_t> out(1000, 0);
    ASSERT_TRUE(stream_frame_copy(&s.q, &b, data, 1000, out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(1000, 0x11));
    EXPECT_FALSE(stream_frame_copy(&s.q, &b, data, 999, out.data())) << "length of another frame";
    // Three more frames of 1000 bytes wrap the 4096-byte ring over the first.
    for (int i = 0; i < 4; i++)
        s.publish(1000, 2 + i, 0, 0x22);
    std::fill(out.begin(), out.end(), 0);
    EXPECT_FALSE(stream_frame_copy(&s.q, &b, data, 1000, out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(1000, 0)) << "nothing copied from an entry given up";
}

TEST(StreamQueue, Keyframes)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    uint32_t ts, seq;
    EXPECT_EQ(stream_oldest_keyframe(&s.q, &seq), 0) << "empty ring: not found, not sequence 0";
    uint32_t now = get_hw_timestamp();
    s.publish(100, now - 200000, STREAM_FLAG_KEYFRAME);                   // 0: old keyframe
    s.publish(100, now - 100, 0);                                         // 1
    s.publish(100, now - 50, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL);   // 2: still, not a key
    EXPECT_EQ(stream_recent_keyframe(&s.q, &ts, &seq), 0) << "newest keyframe is older than 1 s";
    s.publish(100, now - 10, STREAM_FLAG_KEYFRAME);                       // 3
    s.publish(100, now, 0);                                               // 4
    ASSERT_EQ(stream_recent_keyframe(&s.q, &ts, &seq), 1);
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(ts, now - 10);
    ASSERT_EQ(stream_oldest_keyframe(&s.q, &seq), 1);
    EXPECT_EQ(seq, 0u) << "sequence 0 is a real answer";
}

// The head of the newest keyframe, copied without attaching: stills and
// plain frames are passed over, the age limit holds, the copy is cut to
// the room given, and a given-up entry is never read.
TEST(StreamQueue, KeyframeHeadCopy)
{
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    uint8_t out[64];
    EXPECT_EQ(stream_copy_keyframe_head(&s.q, 0x7fffffff, out, sizeof out), 0u) << "empty ring";
    uint32_t now = get_hw_timestamp();
    s.publish(100, now - 200000, STREAM_FLAG_KEYFRAME, 0x11);
    s.publish(10, now - 100, 0, 0x22);
    s.publish(20, now - 50, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL, 0x33);
    EXPECT_EQ(stream_copy_keyframe_head(&s.q, 90000, out, sizeof out), 0u) << "older than allowed";
    ASSERT_EQ(stream_copy_keyframe_head(&s.q, 0x7fffffff, out, sizeof out), 64u) << "cut to the room";
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[63], 0x11);
    s.publish(30, now - 10, STREAM_FLAG_KEYFRAME, 0x44);
    ASSERT_EQ(stream_copy_keyframe_head(&s.q, 90000, out, sizeof out), 30u);
    EXPECT_EQ(out[29], 0x44);
    EXPECT_EQ(stream_copy_keyframe_head(&s.q, 90000, out, 0), 0u);
    EXPECT_EQ(stream_copy_keyframe_head(nullptr, 90000, out, sizeof out), 0u);
    // A frame given up by its producer ends the live run: the keyframe
    // before it is not the stream's current one.
    ringbuffer_preallocate(&s.q, 16);
    ringbuffer_enqueue(&s.q, 0, now, STREAM_FLAG_KEYFRAME);
    EXPECT_EQ(stream_copy_keyframe_head(&s.q, 0x7fffffff, out, sizeof out), 0u);
}

TEST(StreamQueue, EmptyPublicationWakesNobodyAndCallbacksRunOnce)
{
    TestStream s(PCM_STREAM, 4096, 8);
    std::atomic<int> calls{0};
    std::atomic<uint32_t> last{0};
    StreamCallback cb{nullptr, nullptr, nullptr};
    cb.fn = [](void *arg, uint32_t seq) {
        auto *p = static_cast<std::pair<std::atomic<int> *, std::atomic<uint32_t> *> *>(arg);
        (*p->first)++;
        *p->second = seq;
    };
    std::pair<std::atomic<int> *, std::atomic<uint32_t> *> arg{&calls, &last};
    cb.arg = &arg;
    stream_add_callback(PCM_STREAM, &cb);
    stream_add_callback(PCM_STREAM, &cb); // already linked: stays once
    stream_add_callback(16, &cb);         // invalid id: nothing
    s.publish(10, 5);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(s.publish(0, 0), 1u) << "counted";
    EXPECT_EQ(calls.load(), 1) << "but no callback";
    s.publish(10, 6);
    EXPECT_EQ(last.load(), 2u);
    stream_remove_callback(PCM_STREAM, &cb);
    EXPECT_EQ(cb.next, nullptr);
    s.publish(10, 7);
    EXPECT_EQ(calls.load(), 2);
}

// Removing a callback while the producer publishes: once removal returns,
// the record is never called again (it may be freed at once).
TEST(StreamQueue, CallbackRemovalRacesPublication)
{
    TestStream s(PCM_STREAM, 1 << 16, 64);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (uint32_t i = 1; !stop; i++)
            s.publish(16, i);
    });
    for (int i = 0; i < 300; i++) {
        struct Rec {
            StreamCallback cb;
            std::atomic<bool> removed{false};
            std::atomic<bool> late{false};
        };
        auto *r = new Rec;
        r->cb = {nullptr,
                 [](void *a, uint32_t) {
                     auto *rr = static_cast<Rec *>(a);
                     if (rr->removed)
                         rr->late = true;
                 },
                 r};
        stream_add_callback(PCM_STREAM, &r->cb);
        std::this_thread::yield();
        stream_remove_callback(PCM_STREAM, &r->cb);
        r->removed = true;
        std::this_thread::yield();
        ASSERT_FALSE(r->late.load());
        delete r;
    }
    stop = true;
    producer.join();
}

TEST(StreamQueue, RegistryChecksIds)
{
    TestStream s(VIDEO_STREAM2, 4096, 4);
    log_ring_reset();
    struct Case { int id; bool found; } cases[] = {
        {VIDEO_STREAM2, true}, {3, false}, {16, false}, {-1, false}, {12, false}};
    for (auto c : cases)
        EXPECT_EQ(get_stream_queue(c.id) != nullptr, c.found) << c.id;
    EXPECT_EQ(log_count("get_stream_queue: invalid streamid"), 4);
    EXPECT_STREQ(stream_queue_name(&s.q), "VIDEO_STREAM2");
    StreamQueue other;
    EXPECT_STREQ(stream_queue_name(&other), "unknown stream");
}

TEST(StreamQueue, InitRefusesBadGeometry)
{
    StreamQueue q;
    Buffer_Handle b = Buffer_create(1024, &Buffer_Attrs_DEFAULT);
    EXPECT_LT(ringbuffer_init(&q, b, 6, 32), 0);
    EXPECT_LT(ringbuffer_init(&q, b, 8, 24), 0);
    EXPECT_LT(ringbuffer_init(&q, nullptr, 8, 32), 0);
    EXPECT_LT(ringbuffer_preallocate(&q, 10), 0) << "an uninitialised queue gives no room";
    EXPECT_EQ(ringbuffer_init(&q, b, 8, 32), 0);
    Buffer_delete(b);
}

} // namespace
