// A small real "rtp" side for the streaming tests: a scheduler and
// environment, a registered stream queue to publish frames into, and a
// puller that asks a source for frames the way a sink does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "live/liveMedia.hh"
#include "media/stream.h"
#include "tests/media/stream_fixture.h"

using Bytes = std::vector<uint8_t>;

struct LiveLoop {
    TaskScheduler *scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment *env = BasicUsageEnvironment::createNew(*scheduler);
    ~LiveLoop()
    {
        env->reclaim();
        delete scheduler;
    }
    // Runs the loop until *flag is set; after ms the loop sets it itself
    // (callers tell the two apart by what they collected).
    void run(char volatile *flag, unsigned ms)
    {
        struct Stop {
            static void fire(void *p) { *static_cast<char volatile *>(p) = 1; }
        };
        TaskToken t = scheduler->scheduleDelayedTask((int64_t)ms * 1000, Stop::fire, (void *)flag);
        scheduler->doEventLoop(flag);
        scheduler->unscheduleDelayedTask(t);
    }
};

// Publishes exact bytes as one frame.
inline uint32_t publish_bytes(TestStream &s, const Bytes &b, uint32_t ts, uint32_t flags = STREAM_FLAG_KEYFRAME)
{
    int64_t o = ringbuffer_preallocate(&s.q, (uint32_t)b.size());
    EXPECT_GE(o, 0);
    if (o >= 0 && !b.empty())
        memcpy(s.q.user + o, b.data(), b.size());
    return ringbuffer_enqueue(&s.q, (uint32_t)b.size(), ts, flags);
}

// Pulls frames from a source the way a sink does.
struct Puller {
    struct Frame {
        Bytes bytes;
        unsigned truncated;
        struct timeval pt;
    };
    FramedSource *source;
    LiveLoop &loop;
    std::vector<Frame> frames;
    Bytes buf;
    char volatile got = 0;
    bool closed = false;

    Puller(FramedSource *s, LiveLoop &l, unsigned maxSize = 100000) : source(s), loop(l), buf(maxSize) {}

    static void after(void *p, unsigned size, unsigned truncated, struct timeval pt, unsigned)
    {
        Puller *me = static_cast<Puller *>(p);
        me->frames.push_back({Bytes(me->buf.begin(), me->buf.begin() + size), truncated, pt});
        me->got = 1;
    }
    static void onClose(void *p)
    {
        Puller *me = static_cast<Puller *>(p);
        me->closed = true;
        me->got = 1;
    }
    // One frame: true when it came within ms.
    bool pull(unsigned ms = 500)
    {
        got = 0;
        size_t before = frames.size();
        source->getNextFrame(buf.data(), (unsigned)buf.size(), after, this, onClose, this);
        if (!got)
            loop.run(&got, ms);
        if (frames.size() == before && !closed)
            source->stopGettingFrames(); // timed out: take the request back
        return frames.size() > before;
    }
};
