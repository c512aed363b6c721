// Small real streams for the stream-layer tests: a registered queue over a
// media buffer with its run state, a recording test muxer, and a look at
// the log ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/support/log_count.h"
#include "media/stream.h"
#include "media/stream_muxer.h"

struct TestStream {
    int id;
    Buffer_Handle buf;
    StreamQueue q;
    StreamRunState rs;
    TestStream(int id_, uint32_t bytes, uint32_t entries, uint32_t align = 32) : id(id_)
    {
        buf = Buffer_create(static_cast<Int32>(bytes), &Buffer_Attrs_DEFAULT);
        stream_register(&rs, &q, id);
        EXPECT_EQ(ringbuffer_init(&q, buf, entries, align), 0);
    }
    ~TestStream()
    {
        stream_register(nullptr, nullptr, id);
        Buffer_delete(buf);
    }
    // Publishes a frame filled with `fill`; returns its sequence number.
    uint32_t publish(uint32_t len, uint32_t ts, uint32_t flags = STREAM_FLAG_KEYFRAME, int fill = -1)
    {
        int64_t o = ringbuffer_preallocate(&q, len);
        EXPECT_GE(o, 0);
        if (o >= 0 && len)
            memset(q.user + o, fill < 0 ? static_cast<int>(q.next_seq & 0xFF) : fill, len);
        return ringbuffer_enqueue(&q, len, ts, flags);
    }
    uint32_t flags() { std::lock_guard<std::mutex> g(rs.mutex); return rs.flags; }
};

// A run-state-only stream (writers, senders).
struct TestRunState {
    int id;
    StreamRunState rs;
    explicit TestRunState(int id_) : id(id_) { stream_register(&rs, nullptr, id); }
    ~TestRunState() { stream_register(nullptr, nullptr, id); }
};

// What the test muxer was given, one record per frame: kind 'V' or 'A'.
struct MuxRecord {
    char kind;
    uint32_t time, duration, length, flags;
    uint8_t first;
};

struct TestMuxer {
    StreamMuxParams params;
    std::vector<MuxRecord> records;
    bool fail_video = false;
};

inline std::vector<TestMuxer *> &test_muxers_destroyed()
{
    static std::vector<TestMuxer *> v;
    return v;
}
// Frees the muxers kept for reading after their destroy (each test's end).
inline void test_muxers_free_destroyed()
{
    for (TestMuxer *m : test_muxers_destroyed())
        delete m;
    test_muxers_destroyed().clear();
}
inline int &test_muxer_fail_create()
{
    static int n = 0;
    return n;
}

// Appends a 16-byte header and the frame: room is checked as a real muxer
// must, and nothing is written when it does not fit.
inline int test_mux_write(TestMuxer *m, char kind, const StreamMuxFrame *f, StreamMuxOutput *out)
{
    if ((kind == 'V' && m->fail_video) || out->capacity - out->length < 16 + f->length)
        return -1;
    uint8_t *p = out->data + out->length;
    p[0] = static_cast<uint8_t>(kind);
    memcpy(p + 4, &f->time, 4);
    memcpy(p + 8, &f->duration, 4);
    uint32_t len = static_cast<uint32_t>(f->length);
    memcpy(p + 12, &len, 4);
    memcpy(p + 16, f->data, f->length);
    out->length += 16 + f->length;
    m->records.push_back({kind, f->time, f->duration, len, f->flags, f->length ? f->data[0] : uint8_t{0}});
    return 0;
}

inline const StreamMuxerOps *test_muxer_ops(int mux_type)
{
    static StreamMuxerOps ops[4];
    StreamMuxerOps &o = ops[mux_type];
    o.name = "testmux";
    o.mux_type = mux_type;
    o.create = [](const StreamMuxParams *p) -> void * {
        if (test_muxer_fail_create() > 0) {
            test_muxer_fail_create()--;
            return nullptr;
        }
        auto *m = new TestMuxer;
        m->params = *p;
        return m;
    };
    o.video = [](void *c, const StreamMuxFrame *f, StreamMuxOutput *out) {
        return test_mux_write(static_cast<TestMuxer *>(c), 'V', f, out);
    };
    o.audio = [](void *c, const StreamMuxFrame *f, StreamMuxOutput *out) {
        return test_mux_write(static_cast<TestMuxer *>(c), 'A', f, out);
    };
    o.destroy = [](void *c) {
        // Kept (not freed) so tests can read what the muxer saw to the end.
        test_muxers_destroyed().push_back(static_cast<TestMuxer *>(c));
    };
    return &o;
}

inline void register_test_muxers()
{
    for (int k = 1; k <= 3; k++)
        stream_muxer_register(test_muxer_ops(k));
}

