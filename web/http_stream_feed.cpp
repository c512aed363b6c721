// The shared feeds of the live media rows.  See http_stream_feed.h.
//
// Locks: the registry's, then a feed's `lock` (its ring, its readers, its
// stream state).  The producer's frame-ready callback takes none: it counts
// the frame and wakes the sending thread.

#include "web/http_stream_feed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"
#include "web/http_conn.h"
#include "web/http_stream.h"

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
    std::atomic<bool> woken{false};    // woken since the sending thread last served them
    std::atomic<uint64_t> held_ms{0};  // the oldest frame not woken for, 0 none
    std::mutex lock;
    StreamState st{};
    StreamCallback callback{};
    int file = -1;             // the ring: a memory file ...
    uint8_t *ring = nullptr;   // ... mapped here
    std::array<FeedChunk, HTTP_FEED_CHUNKS> chunks{};
    uint64_t first = 0; // oldest chunk held
    uint64_t next = 0;  // the next chunk to come
    uint32_t write = 0; // where the newest chunk ends
    std::vector<HttpFeedReader *> readers;
    std::atomic<uint32_t> news{0};
    uint32_t pumped = 0;
    uint64_t last_frame_ms = 0;

    FeedChunk &chunk(uint64_t s) { return chunks[s % HTTP_FEED_CHUNKS]; }
    ~HttpFeed()
    {
        if (ring)
            munmap(ring, HTTP_FEED_BYTES);
        if (file >= 0)
            close(file);
    }
};

namespace {

std::mutex registry_lock;
std::vector<HttpFeed *> feeds;

void feed_on_frame(void *arg, uint32_t)
{
    auto *f = static_cast<HttpFeed *>(arg);
    uint32_t n = f->news.fetch_add(1, std::memory_order_release) + 1;
    // Every client of the feed at once, every `batch` frames or once the
    // time bound passed: the sending thread then serves them all in one
    // pass, each with one send of what came since.  Pictures go out one by
    // one.
    if (f->batch > 1) {
        uint64_t now = http_now_ms();
        if (n % f->batch && now - f->woke_ms.load(std::memory_order_relaxed) < HTTP_STREAM_WAKE_MS) {
            uint64_t none = 0;
            f->held_ms.compare_exchange_strong(none, now, std::memory_order_relaxed);
            return;
        }
        f->woke_ms.store(now, std::memory_order_relaxed);
    }
    f->held_ms.store(0, std::memory_order_relaxed);
    f->woken.store(true, std::memory_order_release);
    http_send_wake();
}

// Makes the ring: a memory file of HTTP_FEED_BYTES, mapped.  Small pages
// only, so that punching one chunk's pages never has to split (or, failing
// that, zero) a larger page a socket still sends from.
bool feed_make_ring(HttpFeed *f)
{
    f->file = memfd_create("http-feed", MFD_CLOEXEC);
    if (f->file < 0 || ftruncate(f->file, HTTP_FEED_BYTES) < 0)
        return false;
    void *at = mmap(nullptr, HTTP_FEED_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, f->file, 0);
    if (at == MAP_FAILED)
        return false;
    f->ring = static_cast<uint8_t *>(at);
    madvise(at, HTTP_FEED_BYTES, MADV_NOHUGEPAGE);
    return true;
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
        const uint8_t *from = f->ring + c.offset + r->chunk_off;
        r->spill.assign(from, from + (c.length - r->chunk_off));
        r->spill_sent = 0;
        r->in_chunk = false;
        r->chunk_off = 0;
        r->chunk = s + 1;
    }
    f->first++;
}

// Room for a chunk of n bytes (n at most the ring's size), dropping what it
// overwrites: its offset.  Chunks follow each other without a gap, so that
// one send can carry several.  The pages the chunk is the first to enter
// in this turn of the ring are punched out of the file first (with what
// they held of dropped chunks): a socket still holding one from an earlier
// send keeps its bytes, and the chunk is written to fresh pages.  The page
// it shares with the chunk before it was entered, and punched, by that one.
uint32_t feed_reserve(HttpFeed *f, uint32_t n)
{
    uint32_t at = http_feed_place(f->write, n, HTTP_FEED_BYTES);
    uint32_t claim = http_feed_span(at + n) - at; // to the end of its last page
    while (f->next > f->first) {
        const FeedChunk &c = f->chunk(f->first);
        if (f->next - f->first < HTTP_FEED_CHUNKS &&
            !http_feed_overwrites(f->write, at, claim, c.offset, c.length))
            break;
        feed_drop_oldest(f);
    }
    uint32_t fresh = http_feed_span(at);
    if (fresh < at + claim &&
        fallocate(f->file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, fresh, at + claim - fresh) < 0)
        log_printf("%s: stream %d: pages not released: %s\n", __func__, f->stream_id, strerror(errno));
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
                stream_state_resync(&f->st);
            continue;
        }
        uint32_t at = feed_reserve(f, length);
        if (raw) {
            if (!stream_frame_copy(f->st.streamq, b, data, length, f->ring + at)) {
                // Overwritten before it was copied: go on at the next keyframe.
                stream_state_resync(&f->st);
                continue;
            }
        } else {
            std::memcpy(f->ring + at, data, length);
        }
        if (f->mode == StreamMode_Audio_PCM)
            http_pcm_to_network_order(f->ring + at, length);
        f->chunk(f->next) = {at, length, f->all_key || b->keyframe};
        f->next++;
        f->write = at + length;
        f->last_frame_ms = http_now_ms();
    }
    f->pumped = news - 1; // more may wait: look again at the next serve
}

// The client's next send: false when it has had everything.  Holds f->lock.
bool feed_next(HttpFeed *f, HttpFeedReader *r, HttpFeedSpan *span)
{
    for (;;) {
        if (r->header_sent < r->header.size()) {
            *span = {reinterpret_cast<const uint8_t *>(r->header.data()) + r->header_sent, -1, 0,
                     r->header.size() - r->header_sent, r->positioned};
            return true;
        }
        if (r->header_only)
            return false;
        if (r->spill_sent < r->spill.size()) {
            *span = {r->spill.data() + r->spill_sent, -1, 0, r->spill.size() - r->spill_sent, false};
            return true;
        }
        if (!r->spill.empty()) {
            r->spill.clear();
            r->spill.shrink_to_fit();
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
            return false;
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
        *span = {nullptr, f->file, uint64_t(c.offset) + r->chunk_off, c.length - r->chunk_off, false};
        // Without part headers, the chunks that follow it in the ring go
        // in the same send.
        for (uint64_t k = r->chunk; !r->multipart && k + 1 < f->next; k++) {
            const FeedChunk &a = f->chunk(k), &b = f->chunk(k + 1);
            if (b.offset != a.offset + a.length)
                break;
            span->length += b.length;
        }
        return true;
    }
}

// n bytes of the client's last span went out.
void feed_advance(HttpFeed *f, HttpFeedReader *r, size_t n)
{
    if (r->header_sent < r->header.size()) {
        r->header_sent += n;
        return;
    }
    if (r->spill_sent < r->spill.size()) {
        r->spill_sent += n;
        return;
    }
    while (n) {
        size_t left = f->chunk(r->chunk).length - r->chunk_off;
        r->in_chunk = true;
        if (n < left) {
            r->chunk_off += n;
            return;
        }
        n -= left;
        r->chunk++;
        r->in_chunk = false;
        r->chunk_off = 0;
    }
}

// Sends the client what it has not had, until its socket is full.
void feed_serve_one(HttpFeed *f, HttpFeedReader *r, HttpFeedSendFn send, uint64_t now)
{
    HttpFeedSpan span;
    while (!r->ended && feed_next(f, r, &span)) {
        ssize_t n = send(r, span);
        if (n < 0) {
            r->ended = true;
            return;
        }
        if (n == 0)
            return;
        r->sent_ms = now;
        feed_advance(f, r, static_cast<size_t>(n));
    }
    if (r->header_only && r->header_sent == r->header.size())
        r->ended = true;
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

uint32_t http_feed_span(uint32_t n)
{
    return (n + HTTP_FEED_PAGE - 1) & ~(HTTP_FEED_PAGE - 1);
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
        if (!feed_make_ring(made.get())) {
            log_printf("%s: stream %d: no ring: %s\n", __func__, stream_id, strerror(errno));
            return nullptr;
        }
        if (stream_state_attach(stream_id, mode, &made->st) < 0)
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
    r->join_next = f->next;
    r->joined_ms = http_now_ms();
    r->sent_ms = r->joined_ms;
    f->readers.push_back(r);
    return f;
}

void http_feed_leave(HttpFeed *f, HttpFeedReader *r)
{
    std::unique_lock<std::mutex> g(registry_lock);
    {
        std::lock_guard<std::mutex> fg(f->lock);
        auto it = std::find(f->readers.begin(), f->readers.end(), r);
        if (it != f->readers.end())
            f->readers.erase(it);
        if (!f->readers.empty())
            return;
    }
    feeds.erase(std::find(feeds.begin(), feeds.end(), f));
    g.unlock();
    stream_remove_callback(f->stream_id, &f->callback);
    stream_state_abandon(&f->st);
    log_printf("%s: stream %d mode 0x%x no longer shared\n", __func__, f->stream_id, f->mode);
    delete f;
}

uint64_t http_feed_serve(HttpFeed *f, HttpFeedReader *only, HttpFeedSendFn send)
{
    std::lock_guard<std::mutex> g(f->lock);
    feed_pump(f);
    uint64_t now = http_now_ms();
    if (only) {
        feed_serve_one(f, only, send, now);
    } else {
        for (HttpFeedReader *r : f->readers)
            feed_serve_one(f, r, send, now);
    }
    return f->last_frame_ms;
}

bool http_feed_due(HttpFeed *f, uint64_t now)
{
    if (f->woken.exchange(false, std::memory_order_acquire))
        return true;
    // Frames held back, and none since to wake the clients: the stream
    // paused, and what came goes out now.
    uint64_t held = f->held_ms.load(std::memory_order_relaxed);
    return held && now - held >= HTTP_STREAM_WAKE_MS &&
           f->held_ms.compare_exchange_strong(held, 0, std::memory_order_relaxed);
}

uint64_t http_feed_last_frame(HttpFeed *f)
{
    std::lock_guard<std::mutex> g(f->lock);
    return f->last_frame_ms;
}

int http_feed_stream(const HttpFeed *f) { return f->stream_id; }
int http_feed_mode(const HttpFeed *f) { return f->mode; }

unsigned http_feed_count(void)
{
    std::lock_guard<std::mutex> g(registry_lock);
    return static_cast<unsigned>(feeds.size());
}
