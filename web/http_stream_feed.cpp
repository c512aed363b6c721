// The shared feeds of the live media rows.  See http_stream_feed.h.
//
// Locks: the registry's, then a feed's `lock` (its ring, its readers, its
// stream state), then its `wake_lock` (the reader list as the producer's
// frame-ready callback walks it), then a client's own lock.

#include "web/http_stream_feed.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"
#include "media/stream.h"
#include "media/stream_internal.h"
#include "media/stream_mode.h"
#include "media/stream_muxer.h"
#include "web/http_conn.h"
#include "web/http_stream.h"

StreamBuffer *stream_dequeue_step(StreamState *st, bool wait, bool *skipped);

namespace {

struct FeedChunk {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool key = false;
};

} // namespace

struct HttpFeed {
    int stream_id = 0;
    int mode = 0;
    bool all_key = false; // pictures and sound: every frame is a start
    uint32_t batch = 1;   // frames per wake-up of the clients at most
    std::atomic<uint64_t> woke_ms{0}; // when the clients were last woken
    std::atomic<bool> wake_all{false}; // news the waiting clients have not been woken for
    std::mutex lock;
    std::mutex wake_lock;
    StreamState st{};
    StreamCallback callback{};
    std::unique_ptr<uint8_t[]> ring;
    std::array<FeedChunk, HTTP_FEED_CHUNKS> chunks{};
    uint64_t first = 0; // oldest chunk held
    uint64_t next = 0;  // the next chunk to come
    uint32_t write = 0; // where the newest chunk ends
    std::vector<HttpFeedReader *> readers;
    std::atomic<uint32_t> news{0};
    uint32_t pumped = 0;
    uint64_t last_frame_ms = 0;

    FeedChunk &chunk(uint64_t s) { return chunks[s % HTTP_FEED_CHUNKS]; }
};

namespace {

std::mutex registry_lock;
std::vector<HttpFeed *> feeds;

void feed_on_frame(void *arg, uint32_t)
{
    auto *f = static_cast<HttpFeed *>(arg);
    uint32_t n = f->news.fetch_add(1, std::memory_order_release) + 1;
    // Every client of the feed at once, every `batch` frames or once the
    // time bound passed: the web server then serves them all in one pass,
    // each with one send of what came since.  Pictures go out one by one.
    if (f->batch > 1) {
        uint64_t now = http_now_ms();
        if (n % f->batch && now - f->woke_ms.load(std::memory_order_relaxed) < HTTP_STREAM_WAKE_MS)
            return;
        f->woke_ms.store(now, std::memory_order_relaxed);
    }
    // One waiting client is resumed from here; the web server thread,
    // reading for it, resumes the others (feed_wake_others), so that it
    // wakes once and serves them all in its next pass instead of waking
    // for each resume as this loop goes.  The news reach every client, so
    // that one about to suspend reads again instead.
    f->wake_all.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> g(f->wake_lock);
    bool resumed = false;
    for (HttpFeedReader *r : f->readers)
        resumed = http_notify(r->wake, !resumed) || resumed;
}

// In the web server thread, from any client's read: resumes the clients
// still waiting since the last wake-up.  Holds f->lock.
void feed_wake_others(HttpFeed *f, HttpFeedReader *self)
{
    if (!f->wake_all.exchange(false, std::memory_order_acq_rel))
        return;
    std::lock_guard<std::mutex> g(f->wake_lock);
    for (HttpFeedReader *r : f->readers)
        if (r != self)
            http_notify(r->wake, true);
}

// Drops the oldest chunk.  A client in the middle of it keeps the rest in
// its spill buffer and goes on with the next chunk.
void feed_drop_oldest(HttpFeed *f)
{
    uint64_t s = f->first;
    const FeedChunk &c = f->chunk(s);
    for (HttpFeedReader *r : f->readers) {
        if (!r->positioned || r->chunk != s || !r->in_chunk)
            continue;
        const uint8_t *from = f->ring.get() + c.offset + r->chunk_off;
        r->spill.assign(from, from + (c.length - r->chunk_off));
        r->spill_sent = 0;
        r->in_chunk = false;
        r->chunk_off = 0;
        r->chunk = s + 1;
    }
    f->first++;
}

// Room for a chunk of n bytes (n at most the ring's size), dropping what it
// overwrites: its offset.
uint32_t feed_reserve(HttpFeed *f, uint32_t n)
{
    uint32_t at = http_feed_place(f->write, n, HTTP_FEED_BYTES);
    while (f->next > f->first) {
        const FeedChunk &c = f->chunk(f->first);
        if (f->next - f->first < HTTP_FEED_CHUNKS &&
            !http_feed_overwrites(f->write, at, n, c.offset, c.length))
            break;
        feed_drop_oldest(f);
    }
    return at;
}

// Takes every frame the stream published since the last look.  Holds f->lock.
void feed_pump(HttpFeed *f)
{
    uint32_t news = f->news.load(std::memory_order_acquire);
    if (news == f->pumped)
        return;
    f->pumped = news;
    bool raw = f->st.muxOps == nullptr;
    for (int i = 0; i < 256; i++) {
        bool skipped = false;
        StreamBuffer *b = stream_dequeue_step(&f->st, false, &skipped);
        if (!b) {
            if (skipped)
                continue;
            return;
        }
        if (b->still || !b->buf)
            continue;
        Int32 used = Buffer_getNumBytesUsed(b->buf);
        auto *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
        if (used <= 0 || !data)
            continue;
        auto length = static_cast<uint32_t>(used);
        if (length > HTTP_FEED_BYTES / 2) {
            log_printf("%s: stream %d frame of %u bytes dropped\n", __func__, f->stream_id, length);
            if (raw)
                f->st.flags |= STREAM_STATE_NEED_KEY1;
            continue;
        }
        uint32_t at = feed_reserve(f, length);
        if (raw) {
            if (!stream_frame_copy(f->st.streamq, b, data, length, f->ring.get() + at)) {
                // Overwritten before it was copied: go on at the next keyframe.
                f->st.flags |= STREAM_STATE_NEED_KEY1;
                continue;
            }
        } else {
            std::memcpy(f->ring.get() + at, data, length);
        }
        f->chunk(f->next) = {at, length, f->all_key || b->keyframe};
        f->next++;
        f->write = at + length;
        f->last_frame_ms = http_now_ms();
    }
    f->pumped = news - 1; // more may wait: look again on the next read
}

size_t copy_out(char *buffer, size_t room, const uint8_t *from, size_t left, size_t *done)
{
    size_t n = std::min(room, left);
    std::memcpy(buffer, from, n);
    *done += n;
    return n;
}

} // namespace

uint32_t http_feed_place(uint32_t write, uint32_t n, uint32_t size)
{
    return write + n > size ? 0 : write;
}

bool http_feed_overwrites(uint32_t write, uint32_t at, uint32_t n, uint32_t offset, uint32_t length)
{
    if (offset < at + n && at < offset + length)
        return true;
    // Wrapped: the tail after the newest chunk is given up too.
    return at < write && offset >= write;
}

HttpFeed *http_feed_join(int stream_id, int mode, HttpFeedReader *r)
{
    std::lock_guard<std::mutex> g(registry_lock);
    HttpFeed *f = nullptr;
    for (HttpFeed *each : feeds)
        if (each->stream_id == stream_id && each->mode == mode)
            f = each;
    if (!f) {
        auto made = std::make_unique<HttpFeed>();
        made->stream_id = stream_id;
        made->mode = mode;
        int es = stream_mode_es_mode(mode);
        bool video = stream_id == VIDEO_STREAM1 || stream_id == VIDEO_STREAM2;
        made->all_key = es == ES_JPEG || !video;
        made->batch = std::max(1u, r->batch);
        if (es == ES_JPEG)
            made->st.flags = STREAM_STATE_START_AT_KEY; // the newest picture at once
        else if (video)
            made->st.flags = STREAM_STATE_START_LIVE;
        made->ring.reset(new (std::nothrow) uint8_t[HTTP_FEED_BYTES]);
        if (!made->ring || stream_state_attach(stream_id, mode, &made->st) < 0)
            return nullptr;
        made->last_frame_ms = http_now_ms();
        made->callback.fn = feed_on_frame;
        made->callback.arg = made.get();
        stream_add_callback(stream_id, &made->callback);
        f = made.release();
        feeds.push_back(f);
        log_printf("%s: stream %d mode 0x%x shared from seq=%u\n", __func__, stream_id, mode, f->st.seq);
    }
    std::lock_guard<std::mutex> fg(f->lock);
    std::lock_guard<std::mutex> wg(f->wake_lock);
    r->join_next = f->next;
    r->joined_ms = http_now_ms();
    f->readers.push_back(r);
    return f;
}

void http_feed_leave(HttpFeed *f, HttpFeedReader *r)
{
    std::unique_lock<std::mutex> g(registry_lock);
    {
        std::lock_guard<std::mutex> fg(f->lock);
        std::lock_guard<std::mutex> wg(f->wake_lock);
        auto it = std::find(f->readers.begin(), f->readers.end(), r);
        if (it != f->readers.end())
            f->readers.erase(it);
        if (!f->readers.empty())
            return;
    }
    feeds.erase(std::find(feeds.begin(), feeds.end(), f));
    g.unlock();
    stream_remove_callback(f->stream_id, &f->callback);
    http_stream_detach(&f->st);
    log_printf("%s: stream %d mode 0x%x no longer shared\n", __func__, f->stream_id, f->mode);
    delete f;
}

size_t http_feed_read(HttpFeed *f, HttpFeedReader *r, char *buffer, size_t maximum, uint64_t *last_ms)
{
    std::lock_guard<std::mutex> g(f->lock);
    feed_wake_others(f, r);
    feed_pump(f);
    *last_ms = std::max(f->last_frame_ms, r->joined_ms);
    size_t out = 0;
    while (out < maximum) {
        if (r->header_sent < r->header.size()) {
            out += copy_out(buffer + out, maximum - out, reinterpret_cast<const uint8_t *>(r->header.data()) +
                                                            r->header_sent, r->header.size() - r->header_sent,
                            &r->header_sent);
            continue;
        }
        if (r->spill_sent < r->spill.size()) {
            out += copy_out(buffer + out, maximum - out, r->spill.data() + r->spill_sent,
                            r->spill.size() - r->spill_sent, &r->spill_sent);
            continue;
        }
        if (!r->spill.empty()) {
            r->spill.clear();
            r->spill_sent = 0;
        }
        if (!r->positioned) {
            // The newest frame at the join when it is a keyframe, else the
            // next keyframe.
            r->positioned = true;
            r->chunk = r->join_next > 0 ? r->join_next - 1 : 0;
            r->need_key = true;
        }
        if (r->chunk < f->first) {
            r->skips++;
            r->chunk = f->first;
            r->need_key = true;
            r->in_chunk = false;
        }
        if (r->chunk >= f->next)
            break;
        const FeedChunk &c = f->chunk(r->chunk);
        if (!r->in_chunk) {
            if (r->need_key && !c.key) {
                r->chunk++;
                continue;
            }
            r->need_key = false;
            r->in_chunk = true;
            r->chunk_off = 0;
            if (r->multipart) {
                r->header = http_stream_part_header(r->parts++, r->content_type.c_str(), c.length);
                r->header_sent = 0;
                continue;
            }
        }
        out += copy_out(buffer + out, maximum - out, f->ring.get() + c.offset + r->chunk_off,
                        c.length - r->chunk_off, &r->chunk_off);
        if (r->chunk_off == c.length) {
            r->chunk++;
            r->in_chunk = false;
            r->chunk_off = 0;
        }
    }
    return out;
}

unsigned http_feed_count(void)
{
    std::lock_guard<std::mutex> g(registry_lock);
    return static_cast<unsigned>(feeds.size());
}
